// The web side of the agent program's stand-in (see agent.mjs): its web
// interface (login by password with a session cookie and a CSRF token,
// sessions, history, scheduled tasks, API keys, health) and, when ws.mjs is
// beside this file, its websocket on the same server.
//
//   node agent.mjs [--port N] [--host 127.0.0.1]     (port 0: any free port)
//
// stdout, one JSON object per line:
//   {"listening": <port>}                              once, when ready
//   {"connection": <n>}                                a TCP connection opened (n from 1)
//   {"req": {"method","path","csrf","cookie","body"}}  every request, before its answer
//   {"ack": "<cmd>"}                                   a stdin command handled
//   {"unknown": "<cmd>"}                               a stdin command nobody handles
// stdin, one JSON object per line (the process ends when stdin closes):
//   {"cmd":"add_session","session":{...},"messages":[...]}   messages optional
//   {"cmd":"add_task","task":{...}}
//   {"cmd":"fault","method":"GET","path":"/api/sessions","times":1,"status":401,
//    "body":"<raw text>","repeat":1,"prefix":"","delay_ms":0}
//        the next `times` requests with that method and path (with or without
//        the query) get `status` and `prefix` followed by `body` written
//        `repeat` times, after `delay_ms`
//   {"cmd":"expire_sessions"}                          forget every login
//   {"cmd":"sync"}                                     nothing; its ack follows every
//                                                      line logged before it
// The password is $TESSARINE_PASSWORD, by default "quvexmalor".
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';

const SESSION_COOKIE = 'tessarine_session';
const BODY_MAX = 1 << 20;
const LINE_MAX = 64 << 20;

function parseArgs(argv) {
  const opts = { port: 0, host: '127.0.0.1' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') opts.port = Number(argv[++i]);
    else if (argv[i] === '--host') opts.host = argv[++i];
  }
  return opts;
}

function log(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const password = process.env.TESSARINE_PASSWORD ?? 'quvexmalor';

// Shared with the websocket side: apiKeys and sessions are its to read.
const state = {
  apiKeys: new Set(),
  sessions: [],
  histories: new Map(),  // session_key -> messages
  tasks: [],
  logins: new Map(),     // session id -> CSRF token
};
const faults = [];

function random(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

function sessionId(req) {
  const header = req.headers.cookie;
  if (!header) return null;
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() === SESSION_COOKIE) return part.slice(eq + 1).trim();
  }
  return null;
}

function send(res, status, value, headers = {}) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function takeFault(method, pathname, fullPath) {
  const i = faults.findIndex((f) => f.method === method && (f.path === pathname || f.path === fullPath));
  if (i < 0) return null;
  const f = faults[i];
  if (--f.times <= 0) faults.splice(i, 1);
  return f;
}

function answerFault(res, f) {
  const answer = async () => {
    const prefix = Buffer.from(f.prefix ?? '', 'utf8');
    const chunk = Buffer.from(f.body ?? '', 'utf8');
    const repeat = Math.max(0, f.repeat ?? 1);
    res.writeHead(f.status ?? 500, { 'Content-Length': prefix.length + chunk.length * repeat });
    let closed = false;
    res.once('close', () => { closed = true; });
    res.write(prefix);
    for (let i = 0; i < repeat && !closed; i++) {
      if (!res.write(chunk)) {
        // Past the socket's buffer: go on once the peer drained it, or stop
        // when it went away.
        await new Promise((resolve) => {
          const done = () => {
            res.off('drain', done);
            res.off('close', done);
            resolve();
          };
          res.on('drain', done);
          res.on('close', done);
        });
      }
    }
    if (!closed) res.end();
  };
  if (f.delay_ms > 0) setTimeout(answer, f.delay_ms);
  else answer();
}

// Authentication of one request: null when it may go on, else the answer given.
function refuse(req, res, sid) {
  if (!sid || !state.logins.has(sid)) {
    send(res, 401, { error: 'unauthorized' });
    return true;
  }
  if (req.method !== 'GET' && req.headers['x-csrf-token'] !== state.logins.get(sid)) {
    send(res, 403, { error: 'bad csrf token' });
    return true;
  }
  return false;
}

function route(req, res, url, body, sid) {
  const { pathname } = url;
  if (req.method === 'GET' && pathname === '/api/health') return send(res, 200, { status: 'ok' });

  if (req.method === 'POST' && pathname === '/api/auth/login') {
    if (body && typeof body === 'object' && body.password === password) {
      const id = random(16);
      const csrf = random(16);
      state.logins.set(id, csrf);
      return send(res, 200, { ok: true, csrf_token: csrf }, {
        'Set-Cookie': `${SESSION_COOKIE}=${id}; Path=/; HttpOnly; SameSite=Strict`,
      });
    }
    return send(res, 401, { ok: false, error: 'bad password' });
  }

  if (refuse(req, res, sid)) return;

  if (req.method === 'GET' && pathname === '/api/sessions') return send(res, 200, { sessions: state.sessions });

  if (req.method === 'GET' && pathname === '/api/history') {
    const key = url.searchParams.get('session_key');
    const s = state.sessions.find((x) => x.session_key === key);
    if (!s) return send(res, 404, { error: 'no such session' });
    return send(res, 200, { chat_id: s.chat_id, session_key: s.session_key, messages: state.histories.get(key) ?? [] });
  }

  if (req.method === 'GET' && pathname === '/api/scheduler/tasks') {
    const statuses = url.searchParams.get('status');
    const chatId = url.searchParams.get('chat_id');
    let tasks = state.tasks;
    if (statuses !== null) {
      const wanted = new Set(statuses.split(','));
      tasks = tasks.filter((t) => wanted.has(t.status));
    }
    if (chatId !== null) tasks = tasks.filter((t) => String(t.chat_id) === chatId);
    return send(res, 200, { tasks });
  }

  const action = pathname.match(/^\/api\/scheduler\/tasks\/(-?\d+)\/(pause|resume|cancel)$/);
  if (req.method === 'POST' && action) {
    const t = state.tasks.find((x) => String(x.id) === action[1]);
    if (!t) return send(res, 404, { error: 'no such task' });
    t.status = { pause: 'paused', resume: 'active', cancel: 'cancelled' }[action[2]];
    return send(res, 200, { status: t.status });
  }

  const one = pathname.match(/^\/api\/scheduler\/tasks\/(-?\d+)$/);
  if (req.method === 'DELETE' && one) {
    const i = state.tasks.findIndex((x) => String(x.id) === one[1]);
    if (i >= 0) state.tasks.splice(i, 1);
    return send(res, 200, { deleted: i >= 0 });
  }

  if (req.method === 'POST' && pathname === '/api/auth/api_keys') {
    const key = `tk_${random(16)}`;
    state.apiKeys.add(key);
    return send(res, 200, { api_key: key });
  }

  if (req.method === 'POST' && pathname === '/api/delete_session') {
    const key = body && typeof body === 'object' ? body.session_key : undefined;
    const i = state.sessions.findIndex((x) => x.session_key === key);
    if (i >= 0) {
      state.sessions.splice(i, 1);
      state.histories.delete(key);
    }
    return send(res, 200, { deleted: i >= 0 });
  }

  return send(res, 404, { error: 'not found' });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  let tooLarge = false;
  req.on('data', (c) => {
    size += c.length;
    if (size > BODY_MAX) tooLarge = true;
    else chunks.push(c);
  });
  req.on('end', () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const fullPath = url.pathname + url.search;
    let body = null;
    if (!tooLarge && size > 0) {
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        body = null;
      }
    }
    const sid = sessionId(req);
    log({ req: { method: req.method, path: fullPath, csrf: req.headers['x-csrf-token'] ?? null, cookie: sid !== null, body } });
    if (tooLarge) return send(res, 413, { error: 'body too large' });
    const f = takeFault(req.method, url.pathname, fullPath);
    if (f) return answerFault(res, f);
    route(req, res, url, body, sid);
  });
});

let connections = 0;
server.on('connection', () => log({ connection: ++connections }));

let wsSide = null;
const wsPath = new URL('./ws.mjs', import.meta.url);
if (fs.existsSync(wsPath)) {
  const { attachWebsocket } = await import(wsPath.href);
  wsSide = attachWebsocket(server, { state, log });
}

async function handle(cmd) {
  switch (cmd.cmd) {
    // Changes nothing: its acknowledgement comes after every line logged before it.
    case 'sync':
      return true;
    case 'add_session': {
      const s = cmd.session;
      state.sessions = state.sessions.filter((x) => x.session_key !== s.session_key);
      state.sessions.push(s);
      if (Array.isArray(cmd.messages)) state.histories.set(s.session_key, cmd.messages);
      return true;
    }
    case 'add_task':
      state.tasks.push(cmd.task);
      return true;
    case 'fault':
      faults.push({ ...cmd, times: cmd.times ?? 1 });
      return true;
    case 'expire_sessions':
      state.logins.clear();
      return true;
    case 'sync':
      return true;
    default:
      return wsSide ? Boolean(await wsSide.handle(cmd)) : false;
  }
}

const opts = parseArgs(process.argv.slice(2));
server.listen(opts.port, opts.host, () => {
  log({ listening: server.address().port });
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  // Commands run one after another, in the order they came.
  let queue = Promise.resolve();
  rl.on('line', (line) => {
    if (line.length > LINE_MAX || line.trim() === '') return;
    queue = queue.then(async () => {
      let cmd;
      try {
        cmd = JSON.parse(line);
      } catch {
        log({ unknown: null });
        return;
      }
      if (await handle(cmd)) log({ ack: cmd.cmd });
      else log({ unknown: cmd.cmd ?? null });
    });
  });
  rl.on('close', () => queue.then(() => process.exit(0)));
});
