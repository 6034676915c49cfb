#!/usr/bin/env node
// A stdio tool server that goes wrong in one chosen way, for what a server
// built on the SDK never does. It reads one JSON message per line and, unless
// its mode says otherwise, answers `initialize` with an MCP result and
// `tools/list` with three tools.
//
//   node faults.mjs <mode>
//     banner        before each answer: a banner line, blank lines, a log
//                   notification, a request with the string id "1", an
//                   answer to another id, an id 1.0, a line that is not JSON;
//                   its answer then ends with "\r\n"
//     exit1         writes "fatal: cannot open the database" to stderr, exits 1
//     silent        writes 25 stderr lines (line 23 has 2000 "x", line 24
//                   2500 "é", line 25 ends with "\r\n"), starts a helper in
//                   its own process group, never answers
//     escape        writes "starting helper" to stderr, starts a helper in a
//                   session of its own that keeps stderr open for 20 s, exits 1
//     no-tools      tools/list answered with {"result": {}}
//     tools-object  tools/list answered with {"result": {"tools": {}}}
//     error         initialize answered with an error whose message is "database locked"
//     error-bare    initialize answered with an error without a message
//     no-result     initialize answered without a result
//     close-stdin   closes its standard input once initialize has come, then answers it
//     long-line     initialize answered on one line of 96 KiB
//
// FAKE_MCP_RECORD: a file that gets every line read, one per line.
// FAKE_MCP_PIDFILE: where a helper's process id is written.
import { spawn } from "node:child_process";
import fs from "node:fs";

const mode = process.argv[2] ?? "";
const record = process.env.FAKE_MCP_RECORD;
const pidFile = process.env.FAKE_MCP_PIDFILE;

const write = (fd, text) => {
  const buf = Buffer.from(text, "utf8");
  for (let off = 0; off < buf.length; ) {
    try {
      off += fs.writeSync(fd, buf, off, buf.length - off);
    } catch (e) {
      if (e.code !== "EAGAIN") throw e;
    }
  }
};
const send = (message, end = "\n") => write(1, JSON.stringify(message) + end);

const initializeResult = {
  protocolVersion: "2024-11-05",
  capabilities: { tools: {} },
  serverInfo: { name: "faults", version: "0.0.1" },
};
const threeTools = ["a", "b", "c"].map((name) => ({ name, inputSchema: { type: "object" } }));

function answer(message) {
  const { id, method } = message;
  if (method === "initialize") {
    if (mode === "error") return send({ jsonrpc: "2.0", id, error: { code: -32603, message: "database locked" } });
    if (mode === "error-bare") return send({ jsonrpc: "2.0", id, error: { code: -32603 } });
    if (mode === "no-result") return send({ jsonrpc: "2.0", id });
    if (mode === "long-line")
      return send({ jsonrpc: "2.0", id, result: { ...initializeResult, instructions: "i".repeat(96 * 1024) } });
    if (mode === "banner") {
      write(1, "faults stand-in 0.0.1 ready\n\n   \n");
      send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "warming up" } });
      send({ jsonrpc: "2.0", id: "1", method: "ping" });
      send({ jsonrpc: "2.0", id: 7, result: {} });
      write(1, '{"jsonrpc":"2.0","id":1.0,"result":{}}\n');
      write(1, "{not json\n");
      return send({ jsonrpc: "2.0", id, result: initializeResult }, "\r\n");
    }
    return send({ jsonrpc: "2.0", id, result: initializeResult });
  }
  if (method === "tools/list") {
    if (mode === "no-tools") return send({ jsonrpc: "2.0", id, result: {} });
    if (mode === "tools-object") return send({ jsonrpc: "2.0", id, result: { tools: {} } });
    if (mode === "banner") write(1, "listing tools\n");
    return send({ jsonrpc: "2.0", id, result: { tools: threeTools } }, mode === "banner" ? "\r\n" : "\n");
  }
}

function helper(options) {
  const child = spawn(process.execPath, ["-e", "setTimeout(() => {}, 20000)"], options);
  if (pidFile) fs.writeFileSync(pidFile, String(child.pid));
  child.unref();
}

if (mode === "exit1") {
  write(2, "fatal: cannot open the database\n");
  process.exit(1);
}
if (mode === "silent") {
  for (let i = 1; i <= 25; i++) {
    if (i === 23) write(2, "x".repeat(2000) + "\n");
    else if (i === 24) write(2, "é".repeat(2500) + "\n");
    else if (i === 25) write(2, "line 25\r\n");
    else write(2, `line ${i}\n`);
  }
  helper({ stdio: "ignore" });
  setInterval(() => {}, 1000);
} else if (mode === "escape") {
  write(2, "starting helper\n");
  helper({ detached: true, stdio: ["ignore", "ignore", "inherit"] });
  process.exit(1);
} else {
  // Reads its input without Node's stream machinery, so that close-stdin can
  // close the descriptor itself.
  let pending = "";
  let closed = false;
  const buf = Buffer.alloc(65536);
  while (!closed) {
    let n;
    try {
      n = fs.readSync(0, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === "EAGAIN") continue;
      throw e;
    }
    if (n === 0) break;
    pending += buf.toString("utf8", 0, n);
    let lf;
    while ((lf = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, lf);
      pending = pending.slice(lf + 1);
      if (record) fs.appendFileSync(record, line + "\n");
      const message = JSON.parse(line);
      if (mode === "close-stdin" && message.method === "initialize") {
        fs.closeSync(0);
        closed = true;
        answer(message);
        setInterval(() => {}, 1000);
        break;
      }
      answer(message);
    }
  }
}
