// A scripted passthrough agent for the end-to-end tests: it listens on the
// VM state directory's control.sock, greets every connection with a hello
// line, answers each device_available with attached (the device nodes given
// for its "vid:pid") or attach_error (when an error is given for it), and
// keeps every line it receives byte for byte.
//
//   const agent = new ControlAgent();
//   await agent.start(path.join(vmDir, 'control.sock'), {
//     attach: { '0955:7523': { dev_paths: ['/dev/ttyACM0'] } },
//     errors: { '1a86:7523': 'usbip: device busy' },
//   });
//   agent.send({ type: 'request_twiddle', request_id: 7 });
//   await agent.waitFor((line) => line.includes('"twiddle_result"'));
//   agent.hangUp();            // closes the open connections; the socket stays
//   await agent.stop();        // stops listening and removes the socket
//
// With `timestamps: true`, agent.times[i] is when agent.lines[i] arrived:
// process.hrtime.bigint() (CLOCK_MONOTONIC, in ns) taken as its last chunk
// was read.
import fs from 'node:fs';
import net from 'node:net';

const DEFAULT_HELLO = { type: 'hello', kver: '6.1.0-test', agent_version: '0.9.0' };

export class ControlAgent {
  constructor() {
    this.lines = [];        // every line received, without its line feed, in order
    this.times = [];        // with `timestamps`, the arrival of each line (ns)
    this.connections = 0;   // connections accepted so far
    this.sockets = new Set();
    this.server = null;
    this.path = null;
    this.waiters = [];
  }

  // Listens on `path` (an old socket file there is removed first). Options:
  // `attach` and `errors` keyed by "vid:pid"; `quiet` the "vid:pid" keys
  // left unanswered (their attach stays pending); `hello` the greeting
  // object, or null for none; `timestamps` to fill `times`.
  async start(path, { attach = {}, errors = {}, quiet = [], hello = DEFAULT_HELLO, timestamps = false } = {}) {
    this.path = path;
    this.timestamps = timestamps;
    this.attach = attach;
    this.errors = errors;
    this.quiet = new Set(quiet);
    this.hello = hello;
    try { fs.unlinkSync(path); } catch { /* absent */ }
    this.server = net.createServer((socket) => this.serve(socket));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(path, () => {
        this.server.off('error', reject);
        resolve();
      });
    });
    return this;
  }

  serve(socket) {
    this.connections += 1;
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    if (this.hello) socket.write(`${JSON.stringify(this.hello)}\n`);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      const at = this.timestamps ? process.hrtime.bigint() : undefined;
      pending = Buffer.concat([pending, chunk]);
      let nl;
      while ((nl = pending.indexOf(0x0a)) !== -1) {
        const line = pending.subarray(0, nl).toString('utf8');
        pending = pending.subarray(nl + 1);
        this.lines.push(line);
        if (this.timestamps) this.times.push(at);
        this.answer(socket, line);
        this.wake();
      }
    });
    this.wake();
  }

  answer(socket, line) {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (!msg || msg.type !== 'device_available') return;
    const key = `${msg.vid}:${msg.pid}`;
    if (this.quiet.has(key)) return;
    const reply = key in this.errors
      ? { type: 'attach_error', loc: msg.loc, error: this.errors[key] }
      : { type: 'attached', loc: msg.loc, dev_paths: this.attach[key]?.dev_paths ?? [] };
    socket.write(`${JSON.stringify(reply)}\n`);
  }

  // Sends one message (an object, written as one JSON line, or a string
  // written as given) on every open connection.
  send(message) {
    const text = typeof message === 'string' ? message : `${JSON.stringify(message)}\n`;
    for (const s of this.sockets) s.write(text);
  }

  // Resolves with the first received line for which `predicate(line)`
  // holds, or rejects after `timeoutMs`.
  waitFor(predicate, timeoutMs = 10000) {
    return this.until(() => this.lines.find(predicate), 'no such line', timeoutMs);
  }

  // Resolves once at least `n` connections were accepted.
  waitForConnections(n, timeoutMs = 10000) {
    return this.until(() => (this.connections >= n ? this.connections : undefined), 'no connection', timeoutMs);
  }

  until(probe, what, timeoutMs) {
    return new Promise((resolve, reject) => {
      const first = probe();
      if (first !== undefined) {
        resolve(first);
        return;
      }
      const waiter = () => {
        const value = probe();
        if (value === undefined) return false;
        clearTimeout(timer);
        resolve(value);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`control agent: ${what}`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }

  wake() {
    this.waiters = this.waiters.filter((w) => !w());
  }

  // Closes every open connection; the agent keeps listening.
  hangUp() {
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
  }

  // Stops listening, closes every connection and removes the socket file.
  async stop() {
    this.hangUp();
    if (this.server) await new Promise((resolve) => this.server.close(() => resolve()));
    this.server = null;
    try { fs.unlinkSync(this.path); } catch { /* already gone */ }
  }
}
