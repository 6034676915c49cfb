#!/usr/bin/env node
// An ACP agent that writes its standard output byte by byte as a test needs
// it, for what an SDK-built agent never sends: frames split anywhere, many
// frames in one write, an oversized line, invalid UTF-8, requests with a
// string id. It answers "initialize" and "session/new" (session "raw-1"),
// refuses "session/load", and acts out its mode when a "session/prompt"
// arrives:
//
//   node raw.mjs <mode>
//     byte-split    a chunk "split" and the prompt's answer, one byte per write
//     utf8-split    a chunk "h\u00e9llo \u20ac\ud83d\ude00" cut inside "\u20ac" across two writes, then the answer
//     many          200 chunks "m0".."m199" and the answer in one write
//     oversized     a chunk "before", then a line of 32 MiB + 1 bytes; no answer
//     at-limit      a notification line of exactly 32 MiB, then the answer
//     invalid-utf8  a chunk whose text holds the byte 0xFF between "a" and "b", a chunk "after", the answer
//     string-id     a permission request with the id "perm-1"; the answer once the client replied
//     unknown       a request "x/unknown" with id 7; the answer once the client replied
//     flood         12000 chunks "c0".."c11999" and the answer in one write
//     noise         a line of 1000 "x", an empty line, a line "\r", a line of three blanks, the answer
//     deep          an update nested 200000 arrays deep, a chunk "after", the answer
//     endless       a chunk "before", then 40 MiB with no line feed; stays open, never answers
//     quiet         answers the prompt with {"stopReason": "end_turn"}
//
// Every line read from standard input is appended to the file ACP_FAKE_RECORD
// as {"raw": line}.
import fs from "node:fs";
import readline from "node:readline";

const mode = process.argv[2] ?? "quiet";
const recordFile = process.env.ACP_FAKE_RECORD;
const MiB32 = 32 * 1024 * 1024;

const out = (data) => {
  const buf = typeof data === "string" ? Buffer.from(data, "utf8") : data;
  for (let off = 0; off < buf.length; ) {
    try {
      off += fs.writeSync(1, buf, off, buf.length - off);
    } catch (e) {
      if (e.code !== "EAGAIN") throw e;
    }
  }
};
const frame = (obj) => JSON.stringify(obj) + "\n";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const chunk = (text) =>
  frame({
    jsonrpc: "2.0",
    method: "session/update",
    params: { sessionId: "raw-1", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } },
  });
const answer = (id, result) => frame({ jsonrpc: "2.0", id, result });

const waiting = new Map(); // id of our request -> resolve
async function ask(id, method, params) {
  const reply = new Promise((resolve) => waiting.set(JSON.stringify(id), resolve));
  out(frame({ jsonrpc: "2.0", id, method, params }));
  return reply;
}

async function prompt(id) {
  const end = answer(id, { stopReason: "end_turn" });
  switch (mode) {
    case "byte-split": {
      const bytes = Buffer.from(chunk("split") + end, "utf8");
      for (let i = 0; i < bytes.length; i++) {
        out(bytes.subarray(i, i + 1));
        await sleep(1);
      }
      return;
    }
    case "utf8-split": {
      const bytes = Buffer.from(chunk("h\u00e9llo \u20ac\ud83d\ude00"), "utf8");
      const euro = bytes.indexOf(Buffer.from("\u20ac", "utf8"));
      out(bytes.subarray(0, euro + 1));
      await sleep(50);
      out(bytes.subarray(euro + 1));
      out(end);
      return;
    }
    case "many": {
      let all = "";
      for (let i = 0; i < 200; i++) all += chunk(`m${i}`);
      out(all + end);
      return;
    }
    case "oversized": {
      out(chunk("before"));
      out(Buffer.alloc(MiB32 + 1, "a"));
      out("\n");
      return;
    }
    case "at-limit": {
      const head = '{"jsonrpc":"2.0","method":"x/pad","params":{"pad":"';
      const tail = '"}}';
      out(head + "p".repeat(MiB32 - head.length - tail.length) + tail + "\n");
      out(end);
      return;
    }
    case "invalid-utf8": {
      const text = chunk("a#b");
      const at = text.indexOf("#");
      out(Buffer.concat([Buffer.from(text.slice(0, at)), Buffer.from([0xff]), Buffer.from(text.slice(at + 1))]));
      out(chunk("after"));
      out(end);
      return;
    }
    case "string-id": {
      await ask("perm-1", "session/request_permission", {
        sessionId: "raw-1",
        toolCall: { toolCallId: "t1", title: "Edit" },
        options: [{ optionId: "a", name: "Allow", kind: "allow_once" }],
      });
      out(end);
      return;
    }
    case "unknown": {
      await ask(7, "x/unknown", {});
      out(end);
      return;
    }
    case "flood": {
      let all = "";
      for (let i = 0; i < 12000; i++) all += chunk(`c${i}`);
      out(all + end);
      return;
    }
    case "noise":
      out("x".repeat(1000) + "\n\n\r\n   \n" + end);
      return;
    case "endless": {
      out(chunk("before"));
      const block = Buffer.alloc(1024 * 1024, "a");
      for (let i = 0; i < 40; i++) out(block);
      setInterval(() => {}, 60000);
      return;
    }
    case "deep": {
      const depth = 200000;
      out('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"raw-1","update":' +
        "[".repeat(depth) + "]".repeat(depth) + "}}\n");
      out(chunk("after") + end);
      return;
    }
    default:
      out(end);
  }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  if (recordFile) fs.appendFileSync(recordFile, JSON.stringify({ raw: line }) + "\n");
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  if (msg.method === undefined && msg.id !== undefined) {
    const resolve = waiting.get(JSON.stringify(msg.id));
    if (resolve) {
      waiting.delete(JSON.stringify(msg.id));
      resolve(msg);
    }
    return;
  }
  switch (msg.method) {
    case "initialize":
      out(answer(msg.id, { protocolVersion: 1, agentCapabilities: {} }));
      return;
    case "session/new":
      out(answer(msg.id, { sessionId: "raw-1" }));
      return;
    case "session/load":
      out(frame({ jsonrpc: "2.0", id: msg.id, error: { code: -32002, message: "unknown session" } }));
      return;
    case "session/prompt":
      prompt(msg.id);
      return;
  }
});
rl.on("close", () => process.exit(0));
