#!/usr/bin/env node
// An ACP agent for the chat client's tests, built on @agentclientprotocol/sdk
// and speaking the protocol on its standard input and output.
//
// A prompt whose text is a JSON object is a script (any other text is echoed
// back as one message chunk):
//   {"steps": [step, ...], "stopReason": "end_turn"}
// Steps, in order:
//   {"message": "text"} {"thought": "text"} {"user": "text"}   chunks
//   {"toolCall": {...}} {"toolUpdate": {...}}                    fields of the update
//   {"commands": [{"name", "description"}]}
//   {"permission": {"options": [...], "toolCall": {...}}}       the client's answer is recorded
//   {"request": {"method", "params"}}                            the client's answer is recorded
//   {"flood": n, "size": s}   n message chunks "c0", "c1", ... (with a size: "c0 xxx…", s bytes each)
//   {"waitCancel": true, "honour": bool}   waits for session/cancel; honour ends the turn "cancelled"
//   {"sleep": ms}
//   {"die": code}                                                exits at once
//   {"orphan": seconds}   leaves a detached "sleep" holding stdout (its pid recorded), then exits 0
//   {"never": true}                                              the prompt is never answered
//   {"fail": "message"}                                          answers the prompt with an error
//
// Environment:
//   ACP_FAKE_RECORD     a file that gets one JSON line per event: {"launch"},
//                       {"env"} (some variables, the directory and the user), {"request": method, "params"}, {"permission": answer},
//                       {"answer": ...}, {"cancel": sessionId}, {"orphan": pid}
//   ACP_FAKE_SESSIONS   a JSON file {"sessions": [{"sessionId", "cwd", "title",
//                       "updatedAt", "history": [update, ...]}]}: session/load
//                       replays the history of a known id and refuses others;
//                       session/new adds its session; session/list lists them
//   ACP_FAKE_INIT       "never": initialize is never answered
//   ACP_FAKE_NPX_HASH   an npx cache entry: while HOME/.npm/_npx/<hash> exists,
//                       npm's ENOTEMPTY failure is written to stderr and the
//                       agent exits 1 (with ACP_FAKE_NPX_KEEP=1 the entry is
//                       made first, so every launch fails)
//   ACP_FAKE_STDERR     lines written to stderr at start ("\n"-separated)
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Readable, Writable } from "node:stream";

const recordFile = process.env.ACP_FAKE_RECORD;
function record(entry) {
  if (recordFile) fs.appendFileSync(recordFile, JSON.stringify(entry) + "\n");
}

record({ launch: process.pid });
record({
  env: {
    CLAUDECODE: process.env.CLAUDECODE ?? null,
    ANTHROPIC_API_KEY: process.env.ANTHROPIC_API_KEY ?? null,
    ANTHROPIC_MODEL: process.env.ANTHROPIC_MODEL ?? null,
    cwd: process.cwd(),
    user: os.userInfo().username,
  },
});

if (process.env.ACP_FAKE_STDERR) {
  for (const line of process.env.ACP_FAKE_STDERR.split("\n")) process.stderr.write(line + "\n");
}

const npxHash = process.env.ACP_FAKE_NPX_HASH;
if (npxHash) {
  const entry = path.join(process.env.HOME ?? "/nonexistent", ".npm", "_npx", npxHash);
  const keep = process.env.ACP_FAKE_NPX_KEEP === "1";
  if (keep) fs.mkdirSync(path.join(entry, "node_modules"), { recursive: true });
  if (fs.existsSync(entry)) {
    process.stderr.write("npm error code ENOTEMPTY\n");
    process.stderr.write("npm error syscall rename\n");
    process.stderr.write(`npm error path ${entry}/node_modules/@zed-industries/claude-code-acp\n`);
    process.stderr.write("npm error errno -39\n");
    process.stderr.write(
      `npm error ENOTEMPTY: directory not empty, rename '${entry}/node_modules/a' -> '${entry}/node_modules/b'\n`,
    );
    process.stderr.write("npm error A complete log of this run can be found in: /tmp/npm.log\n", () => process.exit(1));
    await new Promise(() => {});
  }
}

// The SDK is loaded after the start-up lines above, which a test may be
// waiting for.
const acp = await import("@agentclientprotocol/sdk");

const sessionsFile = process.env.ACP_FAKE_SESSIONS;
function loadSessions() {
  if (!sessionsFile || !fs.existsSync(sessionsFile)) return [];
  return JSON.parse(fs.readFileSync(sessionsFile, "utf8")).sessions ?? [];
}
function saveSessions(sessions) {
  if (sessionsFile) fs.writeFileSync(sessionsFile, JSON.stringify({ sessions }));
}

const cancels = new Map(); // sessionId -> resolve functions waiting for a cancel
let cancelled = new Set();

function waitForCancel(sessionId) {
  if (cancelled.has(sessionId)) return Promise.resolve();
  return new Promise((resolve) => {
    const list = cancels.get(sessionId) ?? [];
    list.push(resolve);
    cancels.set(sessionId, list);
  });
}

async function runStep(step, sessionId, client) {
  const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
  if ("message" in step)
    return update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: step.message } });
  if ("thought" in step)
    return update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: step.thought } });
  if ("user" in step) return update({ sessionUpdate: "user_message_chunk", content: { type: "text", text: step.user } });
  if ("toolCall" in step) return update({ sessionUpdate: "tool_call", ...step.toolCall });
  if ("toolUpdate" in step) return update({ sessionUpdate: "tool_call_update", ...step.toolUpdate });
  if ("commands" in step) return update({ sessionUpdate: "available_commands_update", availableCommands: step.commands });
  if ("flood" in step) {
    const size = step.size ?? 0;
    for (let i = 0; i < step.flood; i++) {
      const text = size ? `c${i} `.padEnd(size, "x") : `c${i}`;
      await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
    }
    return;
  }
  if ("permission" in step) {
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: step.permission.toolCall ?? { toolCallId: "t1", title: "Write file" },
      options: step.permission.options ?? [],
    });
    record({ permission: answer });
    return;
  }
  if ("request" in step) {
    try {
      const answer = await client.request(step.request.method, step.request.params ?? {});
      record({ answer: { result: answer ?? null } });
    } catch (e) {
      record({ answer: { error: { code: e.code, message: e.message } } });
    }
    return;
  }
  if ("sleep" in step) return new Promise((r) => setTimeout(r, step.sleep));
  if ("waitCancel" in step) {
    await waitForCancel(sessionId);
    if (step.honour) return "cancelled";
    return;
  }
  if ("die" in step) process.exit(step.die);
  if ("orphan" in step) {
    const child = spawn("sleep", [String(step.orphan)], { detached: true, stdio: ["ignore", "inherit", "ignore"] });
    record({ orphan: child.pid });
    child.unref();
    process.exit(0);
  }
  if ("never" in step) return new Promise(() => {});
  if ("fail" in step) throw new acp.RequestError(-32000, step.fail);
}

const app = acp
  .agent({ name: "acp-test-agent" })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    record({ request: "initialize", params });
    if (process.env.ACP_FAKE_INIT === "never") return new Promise(() => {});
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: true, sessionCapabilities: { list: {} } },
    };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    record({ request: "session/new", params });
    const sessions = loadSessions();
    const sessionId = `sess-${process.pid}-${sessions.length + 1}`;
    sessions.push({ sessionId, cwd: params.cwd, history: [] });
    saveSessions(sessions);
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    record({ request: "session/load", params });
    const found = loadSessions().find((s) => s.sessionId === params.sessionId);
    if (!found) throw acp.RequestError.resourceNotFound(params.sessionId);
    for (const update of found.history ?? [])
      await client.notify(acp.methods.client.session.update, { sessionId: params.sessionId, update });
    return {};
  })
  .onRequest(acp.methods.agent.session.list, ({ params }) => {
    record({ request: "session/list", params });
    return {
      sessions: loadSessions().map(({ sessionId, cwd, title, updatedAt }) => ({ sessionId, cwd, title, updatedAt })),
    };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    record({ request: "session/prompt", params });
    const sessionId = params.sessionId;
    cancelled.delete(sessionId);
    const text = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
    let script;
    try {
      script = JSON.parse(text);
    } catch {
      script = null;
    }
    if (!script || typeof script !== "object" || !Array.isArray(script.steps)) {
      script = { steps: [{ message: text }] };
    }
    for (const step of script.steps) {
      const outcome = await runStep(step, sessionId, client);
      if (outcome === "cancelled") return { stopReason: "cancelled" };
    }
    return { stopReason: script.stopReason ?? "end_turn" };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    record({ cancel: params.sessionId });
    cancelled.add(params.sessionId);
    for (const resolve of cancels.get(params.sessionId) ?? []) resolve();
    cancels.delete(params.sessionId);
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
process.exit(0);
