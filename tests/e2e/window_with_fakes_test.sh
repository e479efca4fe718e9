#!/usr/bin/env bash
# window_with_fakes under the display of the test run: the user's own home is
# left alone (an older data folder there is neither moved nor deleted), the
# trade panel's node is the fakes' one on loopback, and stopping the window
# ends the fakes and removes the temporary folder.
#
#   window_with_fakes_test.sh <build folder> <window_with_fakes>
set -euo pipefail

build=$1
script=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-wwf-test.XXXXXX")
run=
cleanup() {
  # A failed check leaves the window running: end it, and with it the run.
  if [ -n "$run" ] && kill -0 "$run" 2>/dev/null; then
    pkill -TERM -P "$run" -x tolvane || true
    wait "$run" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/log" >&2 || true; exit 1; }

# An older data folder in the user's home, with a key file in it.
mkdir -p "$work/home/.config/quarnel"
echo '[1,2,3]' >"$work/home/.config/quarnel/hot-wallet.json"

HOME="$work/home" TMPDIR="$work" NO_COLOR=1 "$script" "$build" >"$work/log" 2>&1 &
run=$!

# The start-up has found its data folder once it names the aggregator client.
for _ in $(seq 300); do
  grep -q "Jupiter: " "$work/log" && break
  kill -0 "$run" 2>/dev/null || fail "window_with_fakes ended on its own"
  sleep 0.1
done
grep -q "Jupiter: " "$work/log" || fail "the window did not start"

[ -f "$work/home/.config/quarnel/hot-wallet.json" ] || fail "the older data folder left the user's home"
toml=$(echo "$work"/tolvane-offline.*/data/Pellinor/trade.toml)
[ -f "$toml" ] || fail "no trade.toml in the temporary data folder"
grep -Eq '^rpc_url = "http://127\.0\.0\.1:[0-9]+/rpc"$' "$toml" || fail "rpc_url is not the fakes' node: $(cat "$toml")"

# Ending the window ends the run: the fakes stop and the folder goes.
tolvane=$(pgrep -P "$run" -x tolvane) || fail "no tolvane under window_with_fakes"
kill -TERM "$tolvane"
for _ in $(seq 100); do
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$run" 2>/dev/null; then
  pkill -KILL -P "$run" || true
  kill -KILL "$run" || true
  fail "window_with_fakes did not end with its window"
fi
wait "$run" || true
compgen -G "$work/tolvane-offline.*" >/dev/null && fail "the temporary folder is still there"
[ -f "$work/home/.config/quarnel/hot-wallet.json" ] || fail "the older data folder is gone"
echo "ok"
