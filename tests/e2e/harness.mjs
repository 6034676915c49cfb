// What every end-to-end test needs: a private X server (Xvfb), a private
// session bus, WebKitWebDriver, and WebDriver sessions that launch a program
// of ours with --automation. Everything runs with HOME, the XDG directories
// and the runtime directory inside one temporary directory.
//
// Test files run at the same time (one CTest entry each), so nothing here is
// shared between two harnesses: Xvfb picks a free display itself
// (-displayfd), each harness has its own bus daemon, and the driver listens
// on a port the kernel picks (--port=0), read back from /proc, so no other
// test can take it between choosing and binding.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { By, Capabilities, WebDriver, WebElement, error as driverError } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const XVFB = process.env.XVFB || 'Xvfb';
const WEBKIT_WEBDRIVER = process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver';

export const OUT_DIR = path.resolve(process.env.E2E_OUT_DIR || 'build/e2e');
const logsOpened = new Set();

const DBUS_DAEMON = process.env.DBUS_DAEMON || 'dbus-daemon';

// The inodes of the sockets process `pid` holds (empty when it is gone).
function socketInodes(pid) {
  const inodes = new Set();
  let fds = [];
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { return inodes; }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  return inodes;
}

// Every listening TCP socket of the machine, as [inode, port].
function listeningSockets() {
  const found = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let lines = [];
    try { lines = fs.readFileSync(table, 'utf8').split('\n').slice(1); } catch { /* no IPv6 */ }
    for (const line of lines) {
      // sl local_address rem_address st ... uid timeout inode; state 0A is LISTEN.
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A') found.push([f[9], parseInt(f[1].split(':')[1], 16)]);
    }
  }
  return found;
}

// The TCP port on which process `pid` listens, found through the inodes of
// its sockets in /proc; undefined while it listens on none.
function listeningPort(pid) {
  const inodes = socketInodes(pid);
  return listeningSockets().find(([inode]) => inodes.has(inode))?.[1];
}

// The processes listening on TCP `port`, as "pid (command)".
function listenersOn(port) {
  const wanted = new Set(listeningSockets().filter(([, p]) => p === port).map(([inode]) => inode));
  const found = [];
  for (const entry of wanted.size ? fs.readdirSync('/proc') : []) {
    if (!/^\d+$/.test(entry) || ![...socketInodes(entry)].some((inode) => wanted.has(inode))) continue;
    let name = '?';
    try { name = fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim(); } catch { /* ended */ }
    found.push(`${entry} (${name})`);
  }
  return found;
}

// Whether process `pid` runs `binary`.
function runsBinary(pid, binary) {
  try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === binary; } catch { return false; }
}

// `pid` and the processes below it.
function processTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) || []));
  return tree;
}

// Waits until the driver `proc`, or a program it started (a wrapper's
// child), listens; resolves with its port.
async function driverPort(proc, deadline, logPath) {
  for (;;) {
    if (proc.exitCode !== null || proc.signalCode !== null) {
      throw new Error(`WebKitWebDriver ended (${proc.exitCode ?? proc.signalCode}) before listening; see ${logPath}`);
    }
    const port = processTree(proc.pid).map(listeningPort).find(Boolean);
    if (port) return port;
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not listen within 20 s; see ${logPath}`);
    await delay(50);
  }
}

export function delay(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A click waits, as a person does, until its element takes clicks: one that
// is still sliding in or being squeezed by a layout in motion, or that sits
// under the welcome overlay while a page that has just loaded decides where
// to start, is tried again for up to 10 s. After that the click fails with
// the driver's error.
const CLICK_WAIT_MS = 10000;
const clickOnce = WebElement.prototype.click;
WebElement.prototype.click = async function clickWhenItTakesClicks() {
  const deadline = Date.now() + CLICK_WAIT_MS;
  for (;;) {
    try {
      return await clickOnce.call(this);
    } catch (err) {
      const notYet = err instanceof driverError.ElementNotInteractableError
        || err instanceof driverError.ElementClickInterceptedError;
      if (!notYet || Date.now() >= deadline) throw err;
    }
    await delay(50);
  }
};

// Starts Xvfb on a free display; resolves with its number.
function startXvfb(log) {
  return new Promise((resolve, reject) => {
    // Keys typed by xdotool on a loaded machine may be held down long enough
    // to repeat: the autorepeat delay is pushed out of reach (30 s).
    const proc = spawn(XVFB, ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-ardelay', '30000'], {
      stdio: ['ignore', 'ignore', log, 'pipe'],
    });
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display within 20 s')), 20000);
    proc.once('error', (err) => { clearTimeout(timer); reject(err); });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited with ${code}`)); });
    proc.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        proc.removeAllListeners('exit');
        resolve({ proc, display: `:${text.trim()}` });
      }
    });
  });
}

async function waitForDriver(url, deadline) {
  for (;;) {
    try {
      const res = await fetch(`${url}/status`, { signal: AbortSignal.timeout(2000) });
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not answer at ${url}`);
    await delay(100);
  }
}

// The program's identifier, which names its data directory under
// XDG_DATA_HOME; desktop_state.json lies there.
export const APP_IDENTIFIER = 'com.corvane.lunaricdesktop';

// The accounts the suites sign in with; a home counts them as onboarded.
export const SUITE_ACCOUNTS = Object.freeze(['ada@example.com', 'ops@example.com']);

export function desktopStatePath(home) {
  return path.join(home, '.local/share', APP_IDENTIFIER, 'desktop_state.json');
}

// A desktop state in which the welcome wizard has been completed, with no VM
// installed, signed out and for `accounts`.
function writeCompletedFirstRun(home, accounts) {
  const file = desktopStatePath(home);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({
    onboarding_dismissed: false,
    last_update_check_at: null,
    first_run_completed: true,
    onboarded_accounts: [...accounts],
    onboarded_without_vm: true,
    permissions: {},
  }, null, 2));
}

// A port nobody listens on at the moment, for a program to listen on later.
// Taken below the kernel's range of ephemeral ports: a port from that
// range, as `listen(0)` gives, can be handed to any outgoing connection or
// other `listen(0)` before the program binds it.
function ephemeralPortsStart() {
  try {
    const first = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    if (first > 13000) return first;
  } catch { /* not Linux's file: the usual start */ }
  return 32768;
}
const LOW_PORTS = { first: ephemeralPortsStart() - 12000, count: 12000 };
function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}
export async function freePort() {
  for (let tries = 0; tries < 200; tries++) {
    const port = LOW_PORTS.first + Math.floor(Math.random() * LOW_PORTS.count);
    if (await portIsFree(port)) return port;
  }
  throw new Error('no free port below the ephemeral range');
}

// WebKit's line when a program could not open the inspector server that a
// driver reaches it through.
const INSPECTOR_NOT_STARTED = /Failed to start remote inspector server/;

class InspectorUnreachable extends Error {}

export class Harness {
  // Xvfb and the environment; WebKitWebDriver too unless `driver` is false.
  // With `wrapper` (a program and its arguments) the driver is started by
  // that program, which gets the driver's command line after them; its
  // standard input and output stay open to the test as `this.wrapperIo`.
  //
  // The home starts with the first run completed (signed out, and for the
  // accounts in `onboardedAccounts`), so the welcome wizard stays out of the
  // way; `firstRun: 'fresh'` leaves it as a new installation has it.
  async start({ driver = true, wrapper = null, firstRun = 'completed', onboardedAccounts = SUITE_ACCOUNTS } = {}) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-e2e-'));
    const runtimeDir = path.join(this.home, 'run');
    fs.mkdirSync(runtimeDir, { mode: 0o700 });
    if (firstRun === 'completed') writeCompletedFirstRun(this.home, onboardedAccounts);
    fs.mkdirSync(OUT_DIR, { recursive: true });
    // One log per test file; a file's second harness appends to it.
    this.logPath = path.join(OUT_DIR, `${path.basename(process.argv[1] || 'e2e', '.mjs')}.log`);
    this.logFd = fs.openSync(this.logPath, logsOpened.has(this.logPath) ? 'a+' : 'w+');
    logsOpened.add(this.logPath);
    const xvfb = await startXvfb(this.logFd);
    this.xvfb = xvfb.proc;
    this.env = {
      ...process.env,
      DISPLAY: xvfb.display,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local/share'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      XDG_STATE_HOME: path.join(this.home, '.local/state'),
      XDG_RUNTIME_DIR: runtimeDir,
      GDK_BACKEND: 'x11',
      // Accessibility off, in the toolkit and in WebKit's web processes,
      // which are sent to a bus that is not there (an empty address counts
      // as none): one that reaches the accessibility bus asks it for the
      // registry, and on a busy machine may wait 25 s for it.
      NO_AT_BRIDGE: '1',
      WEBKIT_A11Y_BUS_ADDRESS: `unix:path=${path.join(runtimeDir, 'no-accessibility-bus')}`,
      // Files run side by side: each program's tool server gets a port of
      // its own unless the test chose one.
      LUNARIC_MCP_PORT: process.env.LUNARIC_MCP_PORT ?? String(await freePort()),
    };
    this.mcpPort = Number(this.env.LUNARIC_MCP_PORT);
    delete this.env.WAYLAND_DISPLAY;
    delete this.env.DBUS_SESSION_BUS_ADDRESS;
    if (!driver) return;
    // The driver, and every program it launches, on a session bus of its
    // own, its socket in the test's runtime directory (so it goes with the
    // home, however the bus ends); its address is in this.env, so a test can
    // launch a program a second time on the same bus.
    // What the bus starts on demand lives in the test's home too.
    this.bus = spawn(DBUS_DAEMON, ['--session', '--nofork', '--print-address=1', `--address=unix:dir=${runtimeDir}`], {
      env: this.env,
      stdio: ['ignore', 'pipe', this.logFd],
    });
    this.env.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve, reject) => {
      let text = '';
      this.bus.stdout.on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
      this.bus.once('exit', () => reject(new Error('dbus-daemon ended')));
    });
    this.wrapper = wrapper;
    await this.startDriver();
  }

  async startDriver() {
    const command = [WEBKIT_WEBDRIVER, '--port=0', '--host=127.0.0.1'];
    if (this.wrapper) command.unshift(...this.wrapper);
    this.driver = spawn(command[0], command.slice(1), {
      env: this.env,
      stdio: [this.wrapper ? 'pipe' : 'ignore', this.wrapper ? 'pipe' : this.logFd, this.logFd],
      detached: true,
    });
    if (this.wrapper) this.wrapperIo = { stdin: this.driver.stdin, stdout: this.driver.stdout };
    const deadline = Date.now() + 20000;
    this.url = `http://127.0.0.1:${await driverPort(this.driver, deadline, this.logPath)}`;
    await waitForDriver(this.url, deadline);
  }

  // A driver that waits for a program that will never answer knows no way
  // out of it: it goes, with what it started, and a new one takes its place.
  async restartDriver() {
    const old = this.driver;
    const ended = new Promise((resolve) => {
      if (old.exitCode !== null || old.signalCode !== null) resolve();
      else old.once('exit', resolve);
    });
    try { process.kill(-old.pid, 'SIGKILL'); } catch { /* gone */ }
    await ended;
    await this.startDriver();
  }

  // A WebDriver session running `binary --automation`, once its first window
  // shows its page.
  //
  // Two starts are tried again (twice at most), each with a line in the log:
  //
  // Now and then, on a loaded machine, WebKit's network process has the web
  // process of a starting program killed: the page's first question to it
  // (whether cookies are enabled) can arrive before the program's own
  // process has told it which site the page may use. WebKit reloads the page,
  // but it ends a driven session when a page's web process is killed, and
  // the driver then knows the session no more. The loss at any later point
  // fails the test as it always did.
  //
  // The driver hands the program a port for its inspector that it found
  // free a moment before; something else may bind it meanwhile. The program
  // then runs without an inspector (WebKit says so in the log) while the
  // driver waits for one forever: the program ends, and so does the driver,
  // which a new one replaces.
  async session(binary, args = []) {
    for (let attempt = 1; ; attempt += 1) {
      let driver = null;
      try {
        driver = await this.startSession(binary, args);
        await until('the first window\'s page', () => driver.executeScript(
          'return location.href !== "about:blank" && document.readyState !== "loading"').catch((err) => {
          // A look that the page's load interrupts counts as "not yet".
          if (err instanceof driverError.NoSuchSessionError) throw err;
          return false;
        }));
        return driver;
      } catch (err) {
        const lost = err instanceof driverError.NoSuchSessionError;
        const unreached = err instanceof InspectorUnreachable && !this.wrapper;
        if (!(lost || unreached) || attempt === 3) throw err;
        this.log(lost
          ? `[harness] the driver lost its session while the program's first page loaded `
            + `(start ${attempt}): the program is started again\n`
          : `[harness] ${err.message} (start ${attempt}): the program and the driver are started again\n`);
        if (driver) await driver.quit().catch(() => {});
        // The program outlives the lost session; a second one would only
        // hand its start to it.
        await this.endProgram(binary);
        if (unreached) await this.restartDriver();
      }
    }
  }

  // Ends every run of `binary` that the driver started, with what it started.
  async endProgram(binary) {
    const doomed = processTree(this.driver.pid).filter((pid) => runsBinary(pid, binary)).flatMap(processTree);
    for (const pid of doomed) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await until('the end of the lost program', () => !doomed.some(running), 10000);
  }

  async startSession(binary, args) {
    const caps = new Capabilities();
    caps.set('webkitgtk:browserOptions', { binary, args: ['--automation', ...args] });
    const executor = new Executor(new HttpClient(this.url));
    const logFrom = fs.fstatSync(this.logFd).size;
    const driver = WebDriver.createSession(executor, caps);
    const created = driver.getSession().then(() => true, () => true);
    for (;;) {
      if (await Promise.race([created, delay(250).then(() => false)])) break;
      if (INSPECTOR_NOT_STARTED.test(this.logSince(logFrom))) {
        throw new InspectorUnreachable('the program could not listen on the inspector port the driver gave it');
      }
    }
    await driver.getSession();
    this.noteLostSession(driver, binary);
    await driver.manage().setTimeouts({ script: 20000, pageLoad: 30000, implicit: 0 });
    return driver;
  }

  log(text) {
    if (this.logFd !== undefined) fs.writeSync(this.logFd, text);
  }

  // Writes the stacks of every thread of the running `binary` of this home
  // into the log (gdb attached for a moment), for a test that saw the
  // program stop short: where it waits is where to look.
  logProgramStacks(binary) {
    for (const pid of processesWithHome(this.home).filter((p) => runsBinary(p, binary))) {
      let stacks;
      try {
        stacks = execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt'], {
          timeout: 60000, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 * 1024 * 1024,
        }).toString();
      } catch (err) {
        stacks = `gdb failed: ${err.message}\n${err.stdout ?? ''}`;
      }
      this.log(`[harness] the stacks of ${binary} (${pid}):\n${stacks}\n[harness] end of the stacks\n`);
    }
  }

  // What the log gained from byte `from` on.
  logSince(from) {
    const size = fs.fstatSync(this.logFd).size;
    if (size <= from) return '';
    const bytes = Buffer.alloc(size - from);
    fs.readSync(this.logFd, bytes, 0, bytes.length, from);
    return bytes.toString('utf8');
  }

  // The first time the driver says the session is gone, the log gets what
  // is known of the program it drove: whether it still runs, and who now
  // listens on the inspector port that the driver reached it through.
  noteLostSession(driver, binary) {
    // Looked for after the first answers only: the program shows in /proc
    // with this home once the driver has reached it.
    let program;
    let inspector = null;
    let looks = 10;
    const find = () => {
      looks -= 1;
      program = processesWithHome(this.home).find((pid) => runsBinary(pid, binary));
      try {
        const entry = fs.readFileSync(`/proc/${program}/environ`, 'latin1').split('\0')
          .find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='));
        inspector = entry ? entry.slice(entry.indexOf('=') + 1) : null;
      } catch { /* not found */ }
    };
    const execute = driver.execute.bind(driver);
    let noted = false;
    driver.execute = async (command) => {
      try {
        const result = await execute(command);
        if (program === undefined && looks > 0) find();
        return result;
      } catch (err) {
        if (!noted && err instanceof driverError.NoSuchSessionError) {
          noted = true;
          const port = inspector ? Number(inspector.split(':').pop()) : NaN;
          const listeners = Number.isFinite(port) ? listenersOn(port) : [];
          this.log(`[harness] the driver lost its session (${command.getName()}): `
            + `program ${program ?? '?'} ${program && running(program) ? 'still runs' : 'is gone'}; `
            + `inspector ${inspector ?? '?'} listened on by ${listeners.join(', ') || 'nobody'}; `
            + `the driver said: ${err.message || '(nothing)'}\n`);
        }
        throw err;
      }
    };
  }

  // Kills `pid` when it is one of this test's processes (started with its
  // home). A pid read from a file or kept from earlier in the test may have
  // ended, and a busy machine soon gives its number to another test's
  // process.
  killOwn(pid) {
    if (!(pid > 1) || !this.home || !running(pid) || !startedWithHome(pid, this.home)) return;
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }

  // Kills the stand-in VM's QEMU and guest agent that its pid files name,
  // whatever the test left running.
  killLeftoverVm() {
    if (!this.home) return;
    for (const name of ['qemu.pid', 'qga.pid']) {
      let pid;
      try {
        pid = Number.parseInt(fs.readFileSync(path.join(this.home, '.lunaric/vm', name), 'utf8'), 10);
      } catch {
        continue;
      }
      this.killOwn(pid);
    }
  }

  // Ends the stand-in VM (its ssh server, QEMU and guest agent), whatever a
  // test left running, before stop() removes the home holding their pid
  // files.
  stopStandInVm() {
    if (!this.home) return;
    try {
      execFileSync(VM_SSH_SERVER, ['stop', path.join(this.home, '.lunaric/vm')]);
    } catch { /* reported by the test that failed */ }
    this.killLeftoverVm();
  }

  async stop() {
    if (this.driver) {
      try { process.kill(-this.driver.pid, 'SIGTERM'); } catch { /* gone */ }
    }
    if (this.bus) this.bus.kill('SIGTERM');
    if (this.xvfb) this.xvfb.kill('SIGTERM');
    if (this.logFd !== undefined) fs.closeSync(this.logFd);
    // A VM the stand-in CLI left running (QEMU and the guest agent daemonize)
    // ends with the home it lives in.
    this.killLeftoverVm();
    if (this.home) {
      // The program's web and network processes may still be writing their
      // caches into the home for a moment after it ended: every process
      // started with this home ends first (killed after 10 s).
      await endProcessesOf(this.home, 10000);
      // A file written between the listing and the removal of its folder
      // makes the folder's removal fail: the whole removal is tried again.
      for (let attempt = 1; ; attempt += 1) {
        try {
          fs.rmSync(this.home, { recursive: true, force: true });
          break;
        } catch (err) {
          if (!['ENOTEMPTY', 'EBUSY'].includes(err.code) || attempt >= 50) throw err;
          await delay(100);
        }
      }
    }
  }
}

// Whether process `pid` was started with HOME=home.
function startedWithHome(pid, home) {
  try {
    return fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${home}`);
  } catch {
    return false;  // gone, or another user's
  }
}

// The processes of this user started with HOME=home.
function processesWithHome(home) {
  return fs.readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry) && Number(entry) !== process.pid)
    .map(Number)
    .filter((pid) => startedWithHome(pid, home));
}

// Waits until no process started with this home is left, killing what is
// still there after `limitMs`.
async function endProcessesOf(home, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const left = processesWithHome(home).filter(running);
    if (left.length === 0) return;
    if (Date.now() >= deadline) {
      for (const pid of left) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
      return;
    }
    await delay(100);
  }
}

// Runs `fn` in the page and resolves with what it hands to `done`; calls of
// core.invoke settle as {ok: value} or {err: message}.
export function inPage(driver, fn, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err }));
     (${fn})(done, settle, ...Array.prototype.slice.call(arguments, 0, -1));`,
    ...args,
  );
}

export async function invoke(driver, cmd, args) {
  return inPage(driver, (done, settle, c, a) => settle(window.__VOREL__.core.invoke(c, a)).then(done), cmd, args);
}

// Helpers the suites share.
// Polls `fn` until it gives a truthy value, which it returns.
export async function until(what, fn, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(100);
  }
}

export function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\S+ \(.*\) [ZX]/s.test(stat);
  } catch {
    return false;
  }
}

// Switches to the window showing `title`. In the main window it then waits
// (up to 15 s) for the welcome wizard, which the page shows until its entry
// routing has decided, to be gone; `{ wizard: 'any' }` skips that wait.
// A window that the program has only just opened may not answer yet (the
// driver then fails to read its title): the windows are looked at again,
// for up to 15 s, until one shows `title`.
export async function switchToTitle(driver, title, { wizard = 'closed' } = {}) {
  const deadline = Date.now() + 15000;
  for (;;) {
    let failure = null;
    for (const handle of await driver.getAllWindowHandles()) {
      try {
        await driver.switchTo().window(handle);
        if ((await driver.getTitle()) !== title) continue;
      } catch (err) {
        failure = err;
        continue;
      }
      if (wizard === 'closed') await wizardSettled(driver);
      return handle;
    }
    if (Date.now() >= deadline) throw failure || new Error(`no window shows "${title}"`);
    await delay(100);
  }
}

// Waits for a page without a shown welcome wizard; gives up quietly after
// 15 s, leaving the test to fail on what it finds.
async function wizardSettled(driver) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    const settled = await driver.executeScript(
      `if (document.readyState === 'loading') return false;
       const w = document.getElementById('first-run-wizard');
       return !w || !w.classList.contains('open');`).catch(() => true);
    if (settled) return;
    await delay(100);
  }
}

// Starts the program with `agent` (and `tessarine`, when given) as the
// "agent" settings of its vm_settings.json, opens the Agent panel as a
// person would and leaves the driver in the chat frame once its page has
// loaded. Returns the driver.
export async function openAgentChat(harness, app, { agent, tessarine }) {
  const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
  fs.mkdirSync(path.dirname(settings), { recursive: true });
  fs.writeFileSync(settings, JSON.stringify(tessarine ? { agent, tessarine } : { agent }));
  const driver = await harness.session(app);
  await switchToTitle(driver, 'Lunaric');
  await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
  await driver.findElement(By.id('agent-pill')).click();
  // The panel slides in; its frame takes keys once it is all there.
  await until('the open panel', () => driver.executeScript(
    'return document.getElementById("chat-panel").getBoundingClientRect().width >= 319'));
  await driver.switchTo().frame(await driver.findElement(By.id('chat-frame')));
  await until('the chat page', () => driver.executeScript(
    'return document.readyState === "complete" && Boolean(document.getElementById("status"))'));
  return driver;
}

// Answers the native folder dialog titled `title` with `dir`, as a person
// would, on the keyboard of the harness's X server: leave the "Recent" list
// the dialog opens on for the home folder (Alt+Home; a path typed over
// "Recent" is not taken), type the path into the location field (Ctrl+L)
// and press Enter.
export async function answerFolderDialog(harness, title, dir) {
  const env = { ...process.env, DISPLAY: harness.env.DISPLAY };
  const xdotool = (...args) => execFileSync('xdotool', args, { env });
  const win = await until(`the dialog "${title}"`, () => {
    try {
      return execFileSync('xdotool', ['search', '--name', `^${title}$`], { env, encoding: 'utf8' }).trim().split('\n')[0];
    } catch {
      return '';
    }
  });
  await delay(500); // let the dialog map and take the focus
  xdotool('windowfocus', '--sync', win);
  xdotool('key', 'alt+Home');
  await delay(300);
  xdotool('key', 'ctrl+l');
  await delay(300);
  xdotool('type', '--delay', '20', dir);
  await delay(300);
  xdotool('key', 'Return');
}

// Opens the project in `directory` from its card on the projects list and
// waits for its detail view. The list is drawn again as scans report: a card
// replaced between finding and clicking it is looked for again.
// Whether `element` stays in the same place for three animation frames
// (false when it leaves the page, or still moves after a second). The driver
// clicks where it measured an element: while the layout slides or is drawn
// anew, that point can belong to another element by the time the click
// lands, so a click waits for this first.
export function settled(driver, element) {
  return driver.executeAsyncScript(`
    const [el, done] = arguments;
    let last = null;
    let same = 0;
    let frames = 0;
    const look = () => {
      if (!el.isConnected || ++frames > 60) return done(false);
      const r = el.getBoundingClientRect();
      const at = [r.left, r.top, r.width, r.height].join();
      same = at === last ? same + 1 : 0;
      last = at;
      if (same >= 3) return done(true);
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);`, element);
}

export async function openProjectCard(driver, directory, name) {
  // Which view shows: "list", or the name of the project whose detail shows.
  const view = () => driver.executeScript(`
    if (document.getElementById('project-detail-view').hidden) return 'list';
    return document.getElementById('project-detail-name').textContent;`);
  // The driver clicks where it measured a card: while the list is drawn anew
  // (scans report) or still moves into place, that point can be another
  // card's or none. The card is clicked once it stays in place, and again
  // when no detail came of the click.
  let clickedAt = 0;
  let otherSince = null;
  await until(`the detail of ${name}`, async () => {
    const shown = await view();
    if (shown === name) return true;
    if (shown !== 'list') {
      // Another project's detail, for a second (not a name still changing):
      // a click that landed on another card.
      otherSince ??= Date.now();
      if (Date.now() - otherSince > 1000) {
        await driver.findElement(By.id('project-detail-back')).click();
        otherSince = null;
      }
      return false;
    }
    otherSince = null;
    if (Date.now() - clickedAt < 3000) return false;  // the last click's detail may still come
    const card = (await driver.findElements(By.css(`.project-card[data-directory="${directory}"]`)))[0];
    if (!card) return false;
    try {
      if (!(await settled(driver, card))) return false;
      await card.click();
      clickedAt = Date.now();
    } catch (err) {
      if (!(err instanceof driverError.StaleElementReferenceError)) throw err;
    }
    return false;
  });
}

// The stand-in VM with its own ssh server (tests/support/vm-sshd.sh), for
// the stand-in CLI's `set vm.ssh-server` setting.
export const VM_SSH_SERVER = new URL('../support/vm-sshd.sh', import.meta.url).pathname;

// Why the stand-in VM cannot run here, or false: it needs root for its
// namespaces, sshd, unshare, runuser and QEMU.
export function standInVmUnavailable() {
  const which = (prog) => (process.env.PATH || '').split(':').some((d) => d && fs.existsSync(path.join(d, prog)));
  return (!process.env.LUNARIC_DESKTOP && 'LUNARIC_DESKTOP is not set')
    || (!process.env.FAKE_LUNARIC_DIR && 'FAKE_LUNARIC_DIR is not set')
    || (process.getuid() !== 0 && 'the VM stand-in needs root for its namespaces')
    || (!fs.existsSync('/usr/sbin/sshd') && 'sshd is not installed')
    || (!fs.existsSync('/usr/sbin/runuser') && 'runuser is not installed')
    || (!which('unshare') && 'unshare is not installed')
    || (!which('qemu-system-x86_64') && 'QEMU is not installed');
}

