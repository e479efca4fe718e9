// `tolvane mcp` end to end: the real binary started by the official MCP
// client, its exchanges, aggregator and REST sources replaced by the loopback
// fakes of fake_markets, its data folder in a temporary directory.
//
// Run by ctest (label e2e) with TOLVANE_BIN, FAKE_MARKETS_BIN and
// TOLVANE_SOURCE_DIR set.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const TOLVANE_BIN = process.env.TOLVANE_BIN;
const FAKE_MARKETS_BIN = process.env.FAKE_MARKETS_BIN;
const SOURCE_DIR = process.env.TOLVANE_SOURCE_DIR;

// Tool calls may wait for the market or the first scan; none of them should
// come near this.
const CALL_TIMEOUT_MS = 150_000;

const EXCHANGES = ["Binance", "Bybit", "MEXC", "Gate", "OKX"];
const VENUES = [...EXCHANGES, "Jupiter"];
const TAKER_FEE_BPS = { Binance: 10, Bybit: 10, MEXC: 5, Gate: 10, OKX: 10, Jupiter: 0 };

const round2 = (x) => Math.round(x * 100) / 100;

// Rounded to 0.01 on both sides: equal, or one step apart when the two sums
// land on either side of a rounding boundary.
function assertNear(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) <= 0.0100001, `${what}: ${actual} vs ${expected}`);
}

// Starts the fakes and reads the line that tells where they listen.
async function startFakes() {
  const child = spawn(FAKE_MARKETS_BIN, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`fake_markets ended early (${code})`)));
  });
  return { child, ...JSON.parse(first) };
}

function serverEnvironment(fakes, home) {
  return {
    PATH: process.env.PATH,
    HOME: join(home, "home"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    NO_COLOR: "1",
    ...fakes.env,
  };
}

// The text of a tool result, parsed when it is not an error.
function toolValue(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  assert.equal(result.isError, false, result.content[0].text);
  return JSON.parse(result.content[0].text);
}

function watchlistFile(home) {
  return JSON.parse(readFileSync(join(home, "data", "Pellinor", "watchlist.json"), "utf8"));
}

async function eventually(check, limitMs = 5000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

describe("tolvane mcp under the MCP client", () => {
  let fakes;
  let home;
  let transport;
  let client;
  let serverProcess;
  let stderr = "";

  const call = (name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: CALL_TIMEOUT_MS });

  before(async () => {
    fakes = await startFakes();
    home = mkdtempSync(join(tmpdir(), "tolvane-e2e-"));
    transport = new StdioClientTransport({
      command: TOLVANE_BIN,
      args: ["mcp"],
      env: serverEnvironment(fakes, home),
      stderr: "pipe",
    });
    transport.stderr.on("data", (chunk) => (stderr += chunk));
    client = new Client({ name: "tolvane-e2e", version: "1.0.0" });
    await client.connect(transport);
    serverProcess = transport._process;
  });

  after(async () => {
    await client?.close();
    fakes?.child.stdin.end();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it("initializes with the server record", () => {
    assert.deepEqual(client.getServerVersion(), { name: "tolvane", version: "0.1.48" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.match(client.getInstructions(), /^Tolvane follows crypto assets on Binance, Bybit, OKX, MEXC, Gate/);
  });

  it("lists the five tools as the golden text has them", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ["watchlist", "asset", "add_asset", "remove_asset", "new_listings"],
    );
    const golden = JSON.parse(readFileSync(join(SOURCE_DIR, "tests/src/mcp/fixtures/tools_list_reply.jsonl"), "utf8"));
    assert.deepEqual(tools, golden.result.tools);
  });

  it("shows the watchlist once the fakes quote", async () => {
    const row = await eventually(async () => {
      const { assets } = toolValue(await call("watchlist", {}));
      assert.equal(assets.length, 1);
      assert.ok(assets[0].gate, "the Gate listing check has answered");
      // On a busy machine the last exchange may connect after the check.
      assert.ok(assets[0].venues_fresh >= 5, `venues_fresh ${assets[0].venues_fresh}`);
      return assets[0];
    }, 30_000);
    assert.equal(row.symbol, "SOL");
    assert.deepEqual(row.jupiter_token, { mint: "So11111111111111111111111111111111111111112", name: "Wrapped SOL" });
    assert.equal(row.gate, "Gate trades the USDT pair");
    assert.equal(row.venues_listing, 6);
    assert.ok(Math.abs(row.price_usdt - 150.0) < 0.011, `price_usdt ${row.price_usdt}`);
  });

  it("describes an asset with the venues and routes the fakes imply", async () => {
    const asset = await eventually(async () => {
      const value = toolValue(await call("asset", { symbol: "$sol" }));
      assert.ok(value.venues.every((v) => !v.stale), JSON.stringify(value.venues));
      return value;
    }, 30_000);
    assert.equal(asset.symbol, "SOL");
    assert.deepEqual(
      asset.venues.map((v) => v.venue),
      VENUES,
    );
    for (const row of asset.venues) {
      const [bid, ask] = fakes.quotes[row.venue];
      assert.equal(row.connection, "connected", row.venue);
      assert.equal(row.not_listed, false, row.venue);
      assert.equal(row.taker_fee_bps, TAKER_FEE_BPS[row.venue], row.venue);
      if (row.venue === "Jupiter") {
        // A round trip through whole base units: exact to a few millionths.
        assert.ok(Math.abs(row.bid - bid) < 1e-3 && Math.abs(row.ask - ask) < 1e-3, JSON.stringify(row));
      } else {
        assert.equal(row.bid, bid, row.venue);
        assert.equal(row.ask, ask, row.venue);
        assertNear(row.spread_bps, round2(((ask - bid) / ((ask + bid) / 2)) * 1e4), row.venue);
      }
    }
    // MEXC is the cheapest and OKX the richest: the best route buys on one
    // and sells on the other.
    const [mexcBid, mexcAsk] = fakes.quotes.MEXC;
    const [okxBid, okxAsk] = fakes.quotes.OKX;
    const mid = (bid, ask) => (bid + ask) / 2;
    const gross = ((okxBid - mexcAsk) / ((mid(okxBid, okxAsk) + mid(mexcBid, mexcAsk)) / 2)) * 1e4;
    const best = asset.routes[0];
    assert.equal(best.buy_on, "MEXC");
    assert.equal(best.sell_on, "OKX");
    assertNear(best.gross_bps, round2(gross), "gross_bps");
    assertNear(best.net_bps, round2(gross - TAKER_FEE_BPS.MEXC - TAKER_FEE_BPS.OKX), "net_bps");
    assert.ok(best.best_gross_bps_seen >= best.gross_bps);
    assert.ok(asset.routes.length <= 10);
    assert.ok(asset.routes.every((r, i) => i === 0 || r.gross_bps <= asset.routes[i - 1].gross_bps));
    assert.ok(asset.events.length <= 20);
    assert.ok(asset.events.some((e) => e.kind === "edge"), JSON.stringify(asset.events));
    assert.equal(asset.gate, "Gate trades the USDT pair");
  });

  it("finds the leader of price moves while it watches", async () => {
    fakes.child.stdin.write("move\n");
    const asset = toolValue(await call("asset", { symbol: "SOL", watch_secs: 6 }));
    assert.ok(asset.moves_measured > 0, `moves_measured ${asset.moves_measured}`);
    for (const follower of ["Bybit", "MEXC", "Gate", "OKX"]) {
      const pair = asset.lead_lag.find((p) => p.leader === "Binance" && p.follower === follower);
      assert.ok(pair, `Binance leads ${follower}: ${JSON.stringify(asset.lead_lag)}`);
      assert.ok(pair.moves_matched >= 1);
      // The fakes follow 150 ms late, quoting every 50 ms.
      assert.ok(pair.median_delay_ms >= 50 && pair.median_delay_ms <= 400, JSON.stringify(pair));
    }
    assert.ok(
      asset.lead_lag.some((p) => p.leader === "Binance" && p.reliable),
      JSON.stringify(asset.lead_lag),
    );
    assert.ok(!asset.lead_lag.some((p) => p.follower === "Binance" && p.reliable), JSON.stringify(asset.lead_lag));
  });

  it("adds an asset, as watchlist.json shows", async () => {
    const added = toolValue(await call("add_asset", { symbol: "wif" }));
    assert.deepEqual(added, { added: "WIF", jupiter_token: "dogwifhat" });
    await eventually(() =>
      assert.deepEqual(watchlistFile(home).map((a) => a.symbol), ["SOL", "WIF"]),
    );
    const wif = watchlistFile(home)[1];
    assert.deepEqual(wif.jupiter, {
      mint: "EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm",
      decimals: 6,
      name: "dogwifhat",
    });
  });

  it("removes it again, as watchlist.json shows", async () => {
    const removed = toolValue(await call("remove_asset", { symbol: "WIF" }));
    assert.deepEqual(removed, { removed: "WIF", watchlist: ["SOL"] });
    await eventually(() => assert.deepEqual(watchlistFile(home).map((a) => a.symbol), ["SOL"]));
    const missing = await call("remove_asset", { symbol: "WIF" });
    assert.equal(missing.isError, true);
    assert.equal(missing.content[0].text, "WIF is not in the watchlist");
  });

  it("reports the new listings of the fake REST data", async () => {
    const listings = toolValue(await call("new_listings", {}));
    assert.equal(listings.tokens, 1, JSON.stringify(listings));
    assert.equal(listings.sources_failed, undefined, JSON.stringify(listings.sources_failed));
    assert.match(listings.last_scan, /^\d\d:\d\d:\d\d$/);
    const [row] = listings.shown;
    assert.equal(row.symbol, "NEW");
    assert.equal(row.name, "New Token");
    assert.deepEqual(
      row.trades_on.map((t) => t.exchange),
      ["Gate", "MEXC", "Bybit", "OKX"],
    );
    assert.equal(row.binance_futures, true);
    assert.equal(row.binance_alpha, false);
    assert.equal(row.new_since_start, false);
    assert.equal(row.market_cap_usd, 2500000);
    assert.match(row.age, /^3 d ago$/);
    assert.ok(Number.isInteger(row.score));
    assert.ok(row.signals.every((s) => s.startsWith("+") || s.startsWith("-")));

    const fresh = toolValue(await call("new_listings", { fresh_only: true, limit: 0 }));
    assert.deepEqual(fresh.shown, []);
    assert.equal(fresh.tokens, 1);
  });

  it("answers an unknown tool with a tool error", async () => {
    const result = await call("nope", {});
    assert.equal(result.isError, true);
    assert.deepEqual(result.content, [{ type: "text", text: "no tool nope" }]);
  });

  it("ends with status 0 when its standard input closes", async () => {
    const exited = new Promise((resolve) => serverProcess.once("exit", (code, signal) => resolve({ code, signal })));
    await client.close();
    client = undefined;
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.doesNotMatch(stderr, /\x1b\[/, "NO_COLOR keeps escape sequences out of the log");
  });
});

describe("tolvane mcp on raw lines", () => {
  it("writes nothing but protocol lines, skips broken ones and exits 0 at the end of input", async () => {
    const fakes = await startFakes();
    const home = mkdtempSync(join(tmpdir(), "tolvane-e2e-"));
    try {
      const server = spawn(TOLVANE_BIN, ["mcp"], {
        env: serverEnvironment(fakes, home),
        stdio: ["pipe", "pipe", "pipe"],
      });
      let stdout = "";
      server.stdout.on("data", (chunk) => (stdout += chunk));
      server.stderr.resume();
      const exited = new Promise((resolve) => server.once("exit", (code, signal) => resolve({ code, signal })));
      server.stdin.write('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}}\r\n');
      server.stdin.write("not json\n");
      server.stdin.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
      server.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
      server.stdin.end('{"jsonrpc":"2.0","id":"last","method":"ping"}');
      assert.deepEqual(await exited, { code: 0, signal: null });

      const lines = stdout.split("\n");
      assert.equal(lines.pop(), "", "every reply ends with a line feed");
      const replies = lines.map((line) => JSON.parse(line));
      assert.ok(replies.every((r) => r.jsonrpc === "2.0"));
      assert.equal(replies.length, 4);
      assert.equal(replies[0].result.protocolVersion, "2025-06-18");
      const notJson = { error: { code: -32700, message: "not JSON" }, id: null, jsonrpc: "2.0" };
      assert.deepEqual(replies[1], notJson);
      assert.deepEqual(replies[2], notJson);
      assert.deepEqual(replies[3], { id: "last", jsonrpc: "2.0", result: {} });
    } finally {
      fakes.child.stdin.end();
      rmSync(home, { recursive: true, force: true });
    }
  });
});

// One `tolvane mcp` fed these lines (then the end of its input); its replies,
// parsed, once it has exited.
async function runLines(fakes, home, lines) {
  const server = spawn(TOLVANE_BIN, ["mcp"], { env: serverEnvironment(fakes, home), stdio: ["pipe", "pipe", "pipe"] });
  let stdout = "";
  server.stdout.on("data", (chunk) => (stdout += chunk));
  server.stderr.resume();
  const exited = new Promise((resolve) => server.once("exit", (code) => resolve(code)));
  server.stdin.end(lines.map((line) => JSON.stringify(line) + "\n").join(""));
  assert.equal(await exited, 0);
  return stdout.split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
}

function toolCall(id, name, args) {
  return { jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args } };
}

const HANDSHAKE = [
  { jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2025-06-18" } },
  { jsonrpc: "2.0", method: "notifications/initialized" },
];

describe("tolvane mcp processes sharing one data folder", () => {
  let fakes;
  let home;
  before(async () => {
    fakes = await startFakes();
  });
  after(() => fakes.child.stdin.end());

  const writeWatchlist = (symbols) => {
    mkdirSync(join(home, "data", "Pellinor"), { recursive: true });
    const entries = symbols.map((symbol) => ({ symbol, jupiter: null }));
    writeFileSync(join(home, "data", "Pellinor", "watchlist.json"), JSON.stringify(entries, null, 2));
  };

  it("answers a remove sent right after the handshake from the file's list", async () => {
    home = mkdtempSync(join(tmpdir(), "tolvane-e2e-"));
    try {
      writeWatchlist(["SOL", "ETH"]);
      const replies = await runLines(fakes, home, [...HANDSHAKE, toolCall(1, "remove_asset", { symbol: "ETH" })]);
      const reply = replies.find((r) => r.id === 1);
      assert.equal(reply.result.isError, false, reply.result.content[0].text);
      assert.deepEqual(JSON.parse(reply.result.content[0].text), { removed: "ETH", watchlist: ["SOL"] });
      assert.deepEqual(watchlistFile(home).map((a) => a.symbol), ["SOL"]);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });

  it("keeps the adds of two processes made at the same instant", async () => {
    home = mkdtempSync(join(tmpdir(), "tolvane-e2e-"));
    try {
      writeWatchlist(["SOL"]);
      const [first, second] = await Promise.all([
        runLines(fakes, home, [...HANDSHAKE, toolCall(1, "add_asset", { symbol: "AAA" })]),
        runLines(fakes, home, [...HANDSHAKE, toolCall(1, "add_asset", { symbol: "BBB" })]),
      ]);
      for (const [replies, symbol] of [[first, "AAA"], [second, "BBB"]]) {
        const reply = replies.find((r) => r.id === 1);
        assert.equal(JSON.parse(reply.result.content[0].text).added, symbol, reply.result.content[0].text);
      }
      assert.deepEqual(watchlistFile(home).map((a) => a.symbol).sort(), ["AAA", "BBB", "SOL"]);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});
