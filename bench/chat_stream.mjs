// The agent chat's figures in the real program, with the ACP test agent
// (tests/fakes/acp/agent.mjs, built on the protocol's SDK) as the local
// adapter of the "agent" settings:
//
//   node bench/chat_stream.mjs <lunaric-desktop>
//
// 1. First-token latency: "send" to the first "agent_chunk" in the page,
//    over CHAT_BENCH_PROMPTS (200) prompts, against the agent's own prompt to
//    first update time over a bare pipe (a driver reading its output), with
//    the prompts sent at the pace the page's loop sent them (an agent woken
//    from idle answers slower than one kept busy) and back to back; beside
//    them, the round trip of a command with little to do from the same page
//    (what every call of the page costs before an agent is involved).
// 2. A 2,000-chunk answer: "send" until the last chunk is in the page's DOM,
//    with the page's own handler, against the arrival of "agent_end" in the
//    page; the final markup is checked against one rendering of the whole
//    text.
// 3. Throughput: one turn of 100,000 message chunks of 64 bytes and one of
//    2,000 of 16 KiB, from the page's "send" until "agent_end", counted by a
//    listener the bench puts in the chat page in place of the page's own
//    (so the page's rendering is not in the figure), against the same agent
//    and turn piped to `cat >/dev/null` in the same run (from the prompt's
//    write until the agent has written the turn and exited).
// 4. The same turns to a listener in the main page, with the chat frame
//    taken out: what is left without the relay of each event from the main
//    page into the frame. These come later in the session than those of 3,
//    whose first large turn is its slowest (the web process grows its heap
//    then); to set them side by side, repeat a turn in CHAT_BENCH_TURNS.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { By } from 'selenium-webdriver';

import { Harness, openAgentChat, until } from '../tests/e2e/harness.mjs';

const [APP] = process.argv.slice(2);
const AGENT = path.resolve('tests/fakes/acp/agent.mjs');
const NODE = process.execPath;
const PROMPTS = Number(process.env.CHAT_BENCH_PROMPTS || 200);
// CHAT_BENCH_TURNS: "100000x64,2000x16384" by default. The turns run last,
// as one of them can bring the page down (see the note it prints).
const TURNS = (process.env.CHAT_BENCH_TURNS || '100000x64,2000x16384').split(',').map((t) => {
  const [chunks, size] = t.split('x').map(Number);
  return { chunks, size };
});

const script = (...steps) => JSON.stringify({ steps });
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const summary = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return { p50: pct(s, 50), p99: pct(s, 99), max: s[s.length - 1], mean: s.reduce((a, b) => a + b, 0) / s.length };
};

// The agent alone: handshake, then `run(agent)`; its output goes where
// `sink` says.
async function withAgent(sink, run) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'chat-bench-agent-'));
  const record = path.join(work, 'record.jsonl');
  fs.writeFileSync(record, '');
  const child = sink
    ? spawn('sh', ['-c', `'${NODE}' '${AGENT}' | ${sink}`], { stdio: ['pipe', 'inherit', 'inherit'], env: { ...process.env, ACP_FAKE_RECORD: record } })
    : spawn(NODE, [AGENT], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ACP_FAKE_RECORD: record } });
  const write = (frame) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...frame })}\n`);
  write({ id: 0, method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } });
  write({ id: 1, method: 'session/new', params: { cwd: work, mcpServers: [] } });
  await until('the agent\'s session', () => fs.readFileSync(record, 'utf8').includes('session/new'), 30000);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  try {
    return await run({ child, write, exited });
  } finally {
    child.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The floor of a turn: the prompt's write until the agent has written every
// update into `cat` and exited.
function floorTurn({ chunks, size }) {
  return withAgent('cat >/dev/null', async ({ write, exited }) => {
    const t0 = performance.now();
    write({ id: 2, method: 'session/prompt', params: { sessionId: 's', prompt: [{ type: 'text', text: script({ flood: chunks, size }, { die: 0 }) }] } });
    await exited;
    return (performance.now() - t0) / 1000;
  });
}

// The agent's own first-update time over a bare pipe, a prompt every
// `paceMs` (0: each as soon as the last turn ended).
function floorFirstUpdate(paceMs) {
  return withAgent(null, async ({ child, write }) => {
    const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity })[Symbol.asyncIterator]();
    const next = async (pred) => {
      for (;;) {
        const { value, done } = await lines.next();
        if (done) throw new Error('the agent ended');
        if (pred(value)) return;
      }
    };
    const times = [];
    let last = 0;
    for (let i = 0; i < PROMPTS; i++) {
      const id = 10 + i;
      const wait = last + paceMs - performance.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
      const t0 = performance.now();
      last = t0;
      write({ id, method: 'session/prompt', params: { sessionId: 's', prompt: [{ type: 'text', text: `hello ${i}` }] } });
      await next((l) => l.includes('"session/update"'));
      times.push(performance.now() - t0);
      await next((l) => l.includes(`"id":${id}`) && l.includes('stopReason'));
    }
    return times;
  });
}

// A turn's figures: the page's `b` (chunks, bytes, t0 and end on the page's
// clock) against the floor's seconds.
function turnLine(turn, floor, b) {
  const secs = (b.end - b.t0) / 1000;
  return `  ${turn.chunks} x ${turn.size} B: page ${(b.chunks / secs).toFixed(0)} updates/s, ${(b.bytes / secs / 1048576).toFixed(2)} MiB/s in ${secs.toFixed(2)} s;`
    + ` cat ${(turn.chunks / floor).toFixed(0)} updates/s, ${(turn.chunks * turn.size / floor / 1048576).toFixed(2)} MiB/s in ${floor.toFixed(2)} s;`
    + ` ${(floor / secs).toFixed(2)} x the floor (target 0.5), ${turn.chunks - b.chunks} lost`;
}

async function main() {
  const harness = new Harness();
  await harness.start();
  let driver;
  try {
    driver = await openAgentChat(harness, APP, {
      agent: { backend: 'claude-code', adapters: { 'claude-code': { command: NODE, args: [AGENT] } } },
    });
    await until('the agent', () => driver.executeScript('return document.getElementById("status").textContent === "ready"'), 60000);

    // The bench's listener: counts and times chunks, and hands events on to
    // the page's own handler only when asked.
    await driver.executeScript(`
      const handlers = window.__chatEventHandlers;
      const page = handlers['chat-event'];
      const b = window.__bench = { forward: true, chunks: 0, bytes: 0, first: null, end: null, any: null };
      handlers['chat-event'] = (p) => {
        if (b.any === null) b.any = performance.now();
        if (p && p.type === 'agent_chunk') {
          b.chunks++;
          b.bytes += p.text.length;
          if (b.first === null) b.first = performance.now();
        } else if (p && p.type === 'agent_end') {
          b.end = performance.now();
          if (b.ended) setTimeout(b.ended, 0);
        }
        if (b.forward) page(p);
      };
      b.send = (text, forward) => {
        Object.assign(b, { forward, chunks: 0, bytes: 0, first: null, end: null, ended: null, any: null });
        b.t0 = performance.now();
        window.__lunaricChatBridge.postMessage({ type: 'send', text });
      };`);
    // WebKitWebDriver now and then fails to read a script's result while the
    // page is flooded with events: such a poll counts as "not yet".
    const poll = (script) => driver.executeScript(script).catch((err) => {
      if (/Could not parse script result/.test(err.message)) return false;
      throw err;
    });
    const whenEnded = (ms) => until('the end of the turn', () => poll('return window.__bench.end !== null'), ms);
    // A reset ends the agent and starts another: the transcript is emptied
    // at once, but the status still reads "ready" until the old agent's end
    // is seen. The new one is there once the page says "Agent ready." again.
    const resetChat = async () => {
      await driver.executeScript('window.__lunaricChatBridge.postMessage({ type: "reset" })');
      await until('a new session', () => driver.executeScript(`
        return document.getElementById("status").textContent === "ready"
          && document.querySelectorAll(".bubble.agent").length === 0
          && [...document.querySelectorAll(".bubble.system")].some((n) => n.textContent === "Agent ready.")`), 60000);
    };
    const readBench = () => driver.executeScript('const b = window.__bench; return { chunks: b.chunks, bytes: b.bytes, t0: b.t0, first: b.first, end: b.end, any: b.any, origin: performance.timeOrigin };');

    console.log('agent chat, ACP test agent (SDK) as the local adapter, this machine:', os.cpus().length, 'CPUs');
    console.log(`1. first-token latency over ${PROMPTS} prompts`);
    const pageTimes = [];
    const echoTimes = [];
    const sentAt = [];
    // Each prompt is sent and awaited by one script that the driver waits
    // on without polling: a poll of the page while the answer is on its way
    // would take the page's main thread from the answer.
    await driver.manage().setTimeouts({ script: 30000 });
    // The main page notes, on one clock with the frame's, when each prompt
    // reached it from the frame and when the turn's first event reached it
    // from the program.
    await driver.switchTo().defaultContent();
    await driver.executeScript(`
      const hops = window.__benchHops = { sent: [], event: [] };
      let waiting = false;
      window.addEventListener('message', (e) => {
        if (e.data && e.data.__chatBridge === 'invoke' && e.data.cmd === 'chat_send' && e.data.args.msg.type === 'send') {
          hops.sent.push(performance.timeOrigin + performance.now());
          waiting = true;
        }
      }, true);
      window.__VOREL__.event.listen('chat-event', () => {
        if (waiting) hops.event.push(performance.timeOrigin + performance.now());
        waiting = false;
      });`);
    await driver.switchTo().frame(await driver.findElement(By.id('chat-frame')));
    const frameTimes = [];
    for (let i = 0; i < PROMPTS; i++) {
      sentAt.push(performance.now());
      await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        window.__bench.send(arguments[0], true);
        window.__bench.ended = () => done(null);`, `hello ${i}`);
      await until('ready', () => driver.executeScript('return document.getElementById("status").textContent === "ready"'), 30000);
      const b = await readBench();
      pageTimes.push(b.first - b.t0);
      echoTimes.push(b.any - b.t0);
      frameTimes.push([b.origin + b.t0, b.origin + b.any]);
    }
    await driver.switchTo().defaultContent();
    const hops = await driver.executeScript('return window.__benchHops');
    await driver.switchTo().frame(await driver.findElement(By.id('chat-frame')));
    const hop = (f) => summary(frameTimes.map((times, i) => f(times, i)));
    const pace = sentAt.length > 1 ? summary(sentAt.slice(1).map((t, i) => t - sentAt[i])).p50 : 0;
    const page = summary(pageTimes);
    // What a call costs before an agent is involved, at the prompts' pace,
    // in its two halves: from the chat frame to the main page and back (a
    // command the main page refuses itself), and from the main page to the
    // program and back (a command that reads the agent settings' file).
    const timedCalls = (call) => driver.executeAsyncScript(`
      const [pace, count, done] = arguments;
      (async () => {
        const times = [];
        for (let i = 0; i < count; i++) {
          await new Promise((resolve) => setTimeout(resolve, pace));
          const t0 = performance.now();
          await (${call}).catch(() => {});
          times.push(performance.now() - t0);
        }
        done(times);
      })();`, Math.round(pace), PROMPTS);
    const relayTrips = summary(await timedCalls("window.bridgeInvoke('get_agent_backend_label', {})"));
    await driver.switchTo().defaultContent();
    const mainTrips = summary(await timedCalls("window.__VOREL__.core.invoke('get_agent_backend_label', {})"));
    await driver.switchTo().frame(await driver.findElement(By.id('chat-frame')));
    const paced = summary(await floorFirstUpdate(pace));
    const bare = summary(await floorFirstUpdate(0));
    const line = (name, v) => console.log(`  ${name.padEnd(42)} p50 ${v.p50.toFixed(2)} ms  p99 ${v.p99.toFixed(2)} ms  max ${v.max.toFixed(2)} ms  mean ${v.mean.toFixed(2)} ms`);
    line('page', page);
    line('page, to the turn\'s first event (before the agent)', summary(echoTimes));
    if (hops.sent.length === PROMPTS && hops.event.length === PROMPTS) {
      line('  of which: the prompt, frame to main page', hop(([sent], i) => hops.sent[i] - sent));
      line('  the main page to the program and back', hop((_, i) => hops.event[i] - hops.sent[i]));
      line('  the event, main page to frame', hop(([, first], i) => first - hops.event[i]));
    }
    line(`pipe, a prompt every ${pace.toFixed(0)} ms as the page`, paced);
    line('pipe, prompts back to back', bare);
    line('chat frame to the main page and back', relayTrips);
    line('main page to the program and back', mainTrips);
    console.log(`  p50 difference ${(page.p50 - paced.p50).toFixed(2)} ms at the page's pace,`
      + ` ${(page.p50 - bare.p50).toFixed(2)} ms against prompts back to back (target 5 ms)`);

    console.log('2. a 2,000-chunk answer into the page\'s DOM');
    await resetChat();
    await driver.executeScript(`
      const b = window.__bench;
      b.shown = null;
      const seen = () => {
        const md = [...document.querySelectorAll('.bubble.agent .md')].pop();
        if (md && md.textContent.includes('c1999')) { b.shown = performance.now(); return; }
        requestAnimationFrame(seen);
      };
      requestAnimationFrame(seen);
      b.send(arguments[0], true);`, script({ flood: 2000 }));
    await until('the answer in the DOM', () => driver.executeScript('return window.__bench.shown !== null && window.__bench.end !== null'), 120000);
    const dom = await driver.executeScript(`
      const b = window.__bench;
      const md = [...document.querySelectorAll('.bubble.agent .md')].pop();
      return { events: b.end - b.t0, shown: b.shown - b.t0, html: md.innerHTML, text: md.textContent };`);
    const { renderMarkdown } = await import('../dist/chat-markdown.js');
    const whole = Array.from({ length: 2000 }, (_, i) => `c${i}`).join('');
    const same = dom.html === renderMarkdown(whole);
    console.log(`  in the DOM after ${dom.shown.toFixed(0)} ms; "agent_end" came after ${dom.events.toFixed(0)} ms;`
      + ` ${(dom.shown / dom.events).toFixed(2)} x; final markup ${same ? 'the same as' : 'DIFFERENT from'} one rendering of the whole text`);
    console.log('3. one turn streamed to a chat-event listener in the chat page, against the agent piped to cat');
    let pageUp = true;
    for (const turn of TURNS) {
      const floor = await floorTurn(turn);
      try {
        await driver.executeScript('window.__bench.send(arguments[0], false)', script({ flood: turn.chunks, size: turn.size }));
        await whenEnded(600000);
        console.log(turnLine(turn, floor, await readBench()));
        // The page's transcript starts again empty for what follows.
        await driver.executeScript('window.__bench.forward = true');
        await resetChat();
      } catch (err) {
        console.log(`  ${turn.chunks} x ${turn.size} B: cat ${(turn.chunks / floor).toFixed(0)} updates/s in ${floor.toFixed(2)} s; the page did not take it: ${err.name}: ${err.message.split('\n')[0]}`);
        pageUp = false;
        break;
      }
    }

    if (pageUp) {
      console.log('4. the same turns to a chat-event listener in the main page, the chat frame taken out');
      await driver.switchTo().defaultContent();
      await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        document.getElementById('chat-frame').remove();
        const b = window.__mainBench = { chunks: 0, bytes: 0, t0: null, end: null };
        b.send = (text) => {
          Object.assign(b, { chunks: 0, bytes: 0, end: null, t0: performance.now() });
          window.__VOREL__.core.invoke('chat_send', { msg: { type: 'send', text } });
        };
        Promise.resolve(window.__VOREL__.event.listen('chat-event', (e) => {
          const p = e.payload;
          if (p && p.type === 'agent_chunk') {
            b.chunks++;
            b.bytes += p.text.length;
          } else if (p && p.type === 'agent_end') {
            b.end = performance.now();
          }
        })).then(() => done(), (err) => done(String(err)));`);
      for (const turn of TURNS) {
        const floor = await floorTurn(turn);
        await driver.executeScript('window.__mainBench.send(arguments[0])', script({ flood: turn.chunks, size: turn.size }));
        await until('the end of the turn', () => poll('return window.__mainBench.end !== null'), 600000);
        console.log(turnLine(turn, floor, await driver.executeScript(
          'const b = window.__mainBench; return { chunks: b.chunks, bytes: b.bytes, t0: b.t0, end: b.end };')));
      }
    }

  } finally {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
  }
}

await main();
