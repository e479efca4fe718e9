#!/usr/bin/env bash
# The running window's cost: tolvane under a virtual X server, against the
# loopback fakes quoting five followed assets (SOL, BTC, ETH, WIF, JUP) on the
# five exchanges every 50 ms each (20 quotes/s per asset and exchange) and on
# the aggregator as its request budget allows. Three runs, one after the other:
#   still     the fakes' prices never change (only the quote ages move);
#   moving    every quote takes a random step on every 50 ms tick;
#   replayed  no tolvane: build/bench/replay_edits opens the same window host
#             with the same page and stylesheet and sends it the edit batches
#             the moving run sent, at the times it sent them. This is the web
#             engine's own cost for those edits; the moving run's excess over
#             it is what our code adds.
# Each run measures, after a warm-up, over DURATION seconds, the CPU time of
# the root process and of the web engine's processes (its children) together,
# and samples their resident memory together: summed over the processes, and
# (as root, with build/bench/resident_pages) with each physical page counted
# once, so that the libraries all three map count once and not three times.
# After each tolvane run the script checks that the window showed the fakes'
# Binance quote for SOL of that moment (the moving run holds the walk first):
# the quote's texts must reach the recorded edits, and the page rebuilt from
# them must read them.
#
#   bench/window_load.sh [build folder]     (DURATION=60 WARMUP=15 by default)
set -euo pipefail

build=${1:-build}
duration=${DURATION:-60}
warmup=${WARMUP:-15}
fakes_bin="$build/tests/e2e/e2e_fake_markets"
pages_bin="$build/bench/resident_pages"
tolvane_bin="$build/tolvane"
replay_bin="$build/bench/replay_edits"
for bin in "$fakes_bin" "$tolvane_bin" "$replay_bin"; do
  [ -x "$bin" ] || { echo "window_load: $bin is missing; build first" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "window_load: Xvfb is missing (scripts/install-deps)" >&2; exit 1; }

home=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-load.XXXXXX")
pids_to_end=()
cleanup() {
  for pid in "${pids_to_end[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids_to_end[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$home"
}
trap cleanup EXIT

# A display of its own.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$home/display" 2>/dev/null &
pids_to_end+=($!)
for _ in $(seq 50); do [ -s "$home/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$home/display")"

# The fakes, and the variables that point tolvane at them.
coproc FAKES { exec "$fakes_bin" --shell --symbols "${FAKE_SYMBOLS:-SOL,BTC,ETH,WIF,JUP}"; }
pids_to_end+=("$FAKES_PID")
while IFS= read -r line <&"${FAKES[0]}"; do
  [ "$line" = "# ready" ] && break
  eval "$line"
done

# Five followed assets, three of them with a Solana token.
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home"
mkdir -p "$XDG_DATA_HOME/Pellinor"
cat >"$XDG_DATA_HOME/Pellinor/watchlist.json" <<'EOF'
[
  {"symbol": "SOL", "jupiter": {"mint": "So11111111111111111111111111111111111111112", "decimals": 9, "name": "Wrapped SOL"}},
  {"symbol": "BTC", "jupiter": null},
  {"symbol": "ETH", "jupiter": null},
  {"symbol": "WIF", "jupiter": {"mint": "EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm", "decimals": 6, "name": "dogwifhat"}},
  {"symbol": "JUP", "jupiter": {"mint": "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN", "decimals": 6, "name": "Jupiter"}}
]
EOF

# The root process and every process below it (the web engine's).
family() {
  local pid=$1
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do family "$child"; done
}
cpu_ticks() {  # utime + stime of one process, 0 once it is gone
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$1"/stat 2>/dev/null || echo 0
}
memory_kb() {  # resident, proportional and once-counted memory of the family, in kB
  local rss=0 pss=0 once=0 pid kb pids
  pids=$(family "$1")
  if [ -x "$pages_bin" ]; then
    # shellcheck disable=SC2086
    read -r once _ < <("$pages_bin" $pids 2>/dev/null || echo 0)
  fi
  for pid in $pids; do
    kb=$(awk '/^Rss:/ { print $2 }' /proc/"$pid"/smaps_rollup 2>/dev/null || echo 0)
    rss=$((rss + ${kb:-0}))
    kb=$(awk '/^Pss:/ { print $2 }' /proc/"$pid"/smaps_rollup 2>/dev/null || echo 0)
    pss=$((pss + ${kb:-0}))
  done
  echo "$rss $pss ${once:-0}"
}

# measure PID LABEL: the warm-up, then DURATION seconds of the family's CPU
# and memory; the CPU figure (% of one core) is left in $cpu_percent.
measure() {
  local root=$1 label=$2 pid mine kb used=0 names began ended
  sleep "$warmup"
  kill -0 "$root" 2>/dev/null || { echo "window_load: the $label run ended early" >&2; return 1; }
  declare -A start
  for pid in $(family "$root"); do start[$pid]=$(cpu_ticks "$pid"); done
  names=$(for pid in $(family "$root"); do cat /proc/"$pid"/comm; done | sort | uniq -c | tr -s ' ' | paste -sd, -)
  local rss_max=0 rss_sum=0 pss_sum=0 once_sum=0 samples=0 pss once
  began=$(date +%s.%N)
  for _ in $(seq $((duration / 5))); do
    sleep 5
    read -r kb pss once < <(memory_kb "$root")
    rss_sum=$((rss_sum + kb))
    pss_sum=$((pss_sum + pss))
    once_sum=$((once_sum + once))
    samples=$((samples + 1))
    [ "$kb" -gt "$rss_max" ] && rss_max=$kb
  done
  ended=$(date +%s.%N)
  echo "== $label"
  for pid in $(family "$root"); do
    mine=$(($(cpu_ticks "$pid") - ${start[$pid]:-0}))
    used=$((used + mine))
    kb=$(awk '/^Rss:/ { print $2 }' /proc/"$pid"/smaps_rollup 2>/dev/null || echo 0)
    echo "  $(cat /proc/"$pid"/comm 2>/dev/null): $mine ticks, $((kb / 1024)) MB resident"
  done
  cpu_percent=$(awk -v used="$used" -v hz="$(getconf CLK_TCK)" -v began="$began" -v ended="$ended" \
    'BEGIN { printf "%.2f", used / hz / (ended - began) * 100 }')
  awk -v cpu="$cpu_percent" -v began="$began" -v ended="$ended" -v max="$rss_max" \
      -v avg="$((rss_sum / samples))" -v pss="$((pss_sum / samples))" -v once="$((once_sum / samples))" \
      -v names="$names" 'BEGIN {
    printf "processes: %s\n", names
    printf "measured: %.1f s after a warm-up\n", ended - began
    printf "CPU: %s %% of one core (the process and the web engine together)\n", cpu
    printf "resident memory: %.1f MB on average, %.1f MB at most (together)\n", avg / 1024, max / 1024
    printf "proportional memory (shared pages split between the processes): %.1f MB on average\n", pss / 1024
    if (once > 0)
      printf "resident memory with each page counted once: %.1f MB on average\n", once / 1024
    else
      printf "resident memory with each page counted once: not measured (needs root and %s)\n", "resident_pages"
  }'
}

# shows_quote RECORD: the fakes' Binance quote for SOL reaches the edits
# recorded in RECORD (waiting up to 20 s for it), and is on the page that
# replaying them all builds.
shows_quote() {
  local record=$1 bid ask
  echo quote >&"${FAKES[1]}"
  read -r bid ask <&"${FAKES[0]}"
  for _ in $(seq 200); do
    grep -qF "\"$bid\"" "$record" && grep -qF "\"$ask\"" "$record" && break
    sleep 0.1
  done
  "$replay_bin" --at-once "$record" "$home/page.txt" 2>>"$home/replay.log"
  if grep -qF "$bid" "$home/page.txt" && grep -qF "$ask" "$home/page.txt"; then
    echo "shown: SOL on Binance $bid / $ask, as the fakes quote it"
  else
    echo "window_load: the window does not show the fakes' quote for SOL on Binance ($bid / $ask)" >&2
    return 1
  fi
}

# run_app LABEL: one tolvane run, measured, its edits recorded in $home/LABEL.edits.
run_app() {
  local label=$1 pid
  rm -f "$home/$label.edits"
  TOLVANE_RECORD_EDITS="$home/$label.edits" NO_COLOR=1 TOLVANE_LOG=warn DISABLE_UPDATE_CHECK=1 \
    "$tolvane_bin" >"$home/$label.log" 2>&1 &
  pid=$!
  pids_to_end+=("$pid")
  measure "$pid" "$label" || { cat "$home/$label.log" >&2; return 1; }
  echo hold >&"${FAKES[1]}"
  shows_quote "$home/$label.edits"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

run_app still
still=$cpu_percent
echo walk >&"${FAKES[1]}"
run_app moving
moving=$cpu_percent

"$replay_bin" "$home/moving.edits" 2>>"$home/replay.log" &
replay_pid=$!
pids_to_end+=("$replay_pid")
measure "$replay_pid" "replayed (the moving run's edits, no tolvane)"
floor=$cpu_percent
wait "$replay_pid" || { echo "window_load: the replay failed:" >&2; cat "$home/replay.log" >&2; exit 1; }

echo "== summary"
awk -v still="$still" -v moving="$moving" -v floor="$floor" -v batches="$(wc -l <"$home/moving.edits")" 'BEGIN {
  printf "CPU, %% of one core: still %s, moving %s, replayed floor %s; moving / floor = %.2f\n", still, moving, floor, moving / floor
  printf "the moving run sent %d edit batches\n", batches
}'
