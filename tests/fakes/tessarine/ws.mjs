// The agent's websocket as the desktop uses it: on an upgrade at "/" it sends
// a challenge event first, accepts a connect request whose token is one of the
// API keys it issued (state.apiKeys), records session subscriptions, and then
// pushes whatever a test asks for. Every frame it receives, every pong, every
// connection and every close is written as one JSON line through `log`.
//
//   const { attachWebsocket } = await import('./ws.mjs');
//   const wsSide = attachWebsocket(httpServer, { state, log });
//   wsSide.handle({ cmd: 'ws_push', frame: { type: 'event', event: 'tick' } });  // true: handled
//
// Frames it sends: the challenge {"type":"event","event":"connect.challenge",
// "payload":{"nonce","ts"}}; a reply {"type":"res","id","ok":true,"payload"}
// or {"type":"res","id","ok":false,"error":{"code","message"}} to each request
// (a refused token is answered, then the connection closed with 1008).
//
// Lines written (conn: the connection's number, from 1):
//   {"ws_upgrade":{"conn","path","host","headers"}}  {"ws_open":{"conn"}}
//   {"ws":<frame parsed, or null>,"text":<frame as received>,"conn"}   (binary: "binary":<bytes>)
//   {"ws_auth":{"conn","ok"}}  {"ws_subscribed":{"conn","keys"}}  {"ws_pong":{"conn","payload"}}
//   {"ws_closed":{"conn","code","reason"}}
//
// Test commands (the main program acknowledges each handled one with
// {"ack":<its name>}; a command that reaches connections also writes
// {"ws_sent":{"cmd":<its name>,"connections":<how many>}} first):
//   {"cmd":"ws_push","frame":<object: sent as JSON | string: sent as it is>}  to every connection
//   {"cmd":"ws_ping","payload":"text"}                        a ping on every connection
//   {"cmd":"ws_close","code":1000,"abrupt":false}             close every connection (abrupt:
//                                                             the TCP connection is dropped)
//   {"cmd":"ws_stall"}                                        every connection stops reading
//                                                             (pings go unanswered)
//   {"cmd":"ws_fault","first":"binary"|"silence"|"close"|"text-not-json"|"hang-upgrade"|"refuse"}
//                                                             for the next connection only
//   {"cmd":"ws_flood","count":N,"size":B}                     N JSON frames of about B bytes
//                                                             to every connection, in order;
//                                                             {"ws_flood_done":{...}} when sent
//      with "stamp":true each payload also has "t", the send time in ms on the
//      monotonic clock (fractional); with "every_ms":M a frame goes every M ms;
//      with "conn":C only to connection C
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

const FAULTS = new Set(['binary', 'silence', 'close', 'text-not-json', 'hang-upgrade', 'refuse']);

export function attachWebsocket(httpServer, { state, log }) {
  const wss = new WebSocketServer({ noServer: true });
  const conns = new Map(); // number -> { ws, authed, subscribed: Set }
  const hung = new Set(); // sockets whose upgrade is never answered
  let nextConn = 1;
  let fault = null;

  httpServer.on('upgrade', (req, socket, head) => {
    const conn = nextConn++;
    const path = req.url;
    log({ ws_upgrade: { conn, path, host: req.headers.host ?? null, headers: req.headers } });
    const first = fault;
    fault = null;
    if (new URL(path, 'http://agent').pathname !== '/') {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    if (first === 'hang-upgrade') {
      hung.add(socket);
      socket.on('close', () => hung.delete(socket));
      socket.on('error', () => {});
      return;
    }
    if (first === 'refuse') {
      socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => serve(ws, conn, first));
  });

  function serve(ws, conn, first) {
    const c = { ws, authed: false, subscribed: new Set() };
    conns.set(conn, c);
    log({ ws_open: { conn } });
    ws.on('error', () => {});
    ws.on('pong', (data) => log({ ws_pong: { conn, payload: data.toString('utf8') } }));
    ws.on('close', (code, reason) => {
      conns.delete(conn);
      log({ ws_closed: { conn, code, reason: reason.toString('utf8') } });
    });
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        log({ ws: null, binary: data.length, conn });
        return;
      }
      const text = data.toString('utf8');
      let frame = null;
      try {
        frame = JSON.parse(text);
      } catch {
        // logged as null: the test sees what came
      }
      log({ ws: frame, text, conn });
      if (frame && frame.type === 'req') answer(c, conn, frame);
    });

    switch (first) {
      case 'binary':
        ws.send(Buffer.from([0x01, 0x02, 0x03]), { binary: true });
        return;
      case 'silence':
        return;
      case 'close':
        ws.close(1000, 'bye');
        return;
      case 'text-not-json':
        ws.send('hello, this is not json');
        return;
      default:
        ws.send(
          JSON.stringify({
            type: 'event',
            event: 'connect.challenge',
            payload: { nonce: randomBytes(16).toString('hex'), ts: Date.now() },
          }),
        );
    }
  }

  function reply(c, id, ok, payloadOrError) {
    const res = { type: 'res', id, ok };
    if (ok) res.payload = payloadOrError;
    else res.error = payloadOrError;
    c.ws.send(JSON.stringify(res));
  }

  function answer(c, conn, frame) {
    const { id, method, params } = frame;
    if (method === 'connect') {
      const token = params?.auth?.token;
      const ok = typeof token === 'string' && state.apiKeys.has(token);
      log({ ws_auth: { conn, ok } });
      if (ok) {
        c.authed = true;
        reply(c, id, true, { type: 'hello-ok', protocol: params?.maxProtocol ?? null });
      } else {
        reply(c, id, false, { code: 'unauthorized', message: 'invalid api key' });
        c.ws.close(1008, 'unauthorized');
      }
      return;
    }
    if (!c.authed) {
      reply(c, id, false, { code: 'unauthorized', message: 'connect first' });
      return;
    }
    if (method === 'sessions.subscribe') {
      const keys = Array.isArray(params?.sessionKeys) ? params.sessionKeys.filter((k) => typeof k === 'string') : [];
      for (const k of keys) c.subscribed.add(k);
      log({ ws_subscribed: { conn, keys } });
      reply(c, id, true, { subscribed: [...c.subscribed] });
      return;
    }
    reply(c, id, false, { code: 'unknown_method', message: `unknown method ${method}` });
  }

  async function flood(count, size, { stamp = false, everyMs = 0, only = null } = {}) {
    const targets = only === null ? [...conns.values()] : [conns.get(only)].filter(Boolean);
    const pad = 'x'.repeat(Math.max(0, size - (stamp ? 90 : 64)));
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    let bytes = 0;
    for (let seq = 0; seq < count; seq++) {
      if (everyMs > 0 && seq > 0) await sleep(everyMs);
      const t = stamp ? `,"t":${(Number(process.hrtime.bigint()) / 1e6).toFixed(3)}` : '';
      const text = `{"type":"event","event":"flood","payload":{"seq":${seq}${t},"pad":"${pad}"}}`;
      bytes += text.length;
      const sends = targets
        .filter((c) => c.ws.readyState === c.ws.OPEN)
        .map((c) => new Promise((resolve) => c.ws.send(text, () => resolve())));
      // Wait for the socket now and then so a large flood does not pile up here.
      if (seq % 64 === 63 || seq === count - 1) await Promise.all(sends);
    }
    log({ ws_flood_done: { count, bytes, connections: targets.length } });
  }

  function handle(cmd) {
    switch (cmd.cmd) {
      case 'ws_push': {
        const text = typeof cmd.frame === 'string' ? cmd.frame : JSON.stringify(cmd.frame);
        let sent = 0;
        for (const c of conns.values()) {
          if (c.ws.readyState !== c.ws.OPEN) continue;
          c.ws.send(text);
          sent++;
        }
        log({ ws_sent: { cmd: 'ws_push', connections: sent } });
        return true;
      }
      case 'ws_ping': {
        let sent = 0;
        for (const c of conns.values()) {
          if (c.ws.readyState !== c.ws.OPEN) continue;
          c.ws.ping(String(cmd.payload ?? ''));
          sent++;
        }
        log({ ws_sent: { cmd: 'ws_ping', connections: sent } });
        return true;
      }
      case 'ws_close': {
        const n = conns.size;
        for (const c of conns.values()) {
          if (cmd.abrupt) c.ws.terminate();
          else c.ws.close(cmd.code ?? 1000, 'closed by test');
        }
        for (const s of hung) s.destroy();
        log({ ws_sent: { cmd: 'ws_close', connections: n } });
        return true;
      }
      case 'ws_stall': {
        for (const c of conns.values()) c.ws._socket?.pause();
        log({ ws_sent: { cmd: 'ws_stall', connections: conns.size } });
        return true;
      }
      case 'ws_fault': {
        if (!FAULTS.has(cmd.first)) return false;
        fault = cmd.first;
        return true;
      }
      case 'ws_flood': {
        const count = Number(cmd.count ?? 1);
        const size = Number(cmd.size ?? 128);
        const only = cmd.conn === undefined ? null : Number(cmd.conn);
        flood(count, size, { stamp: cmd.stamp === true, everyMs: Number(cmd.every_ms ?? 0), only })
          .catch((e) => log({ ws_flood_error: String(e) }));
        return true;
      }
      default:
        return false;
    }
  }

  return { handle };
}
