// One instance per session: a second launch of the program hands its
// arguments to the running one and ends with status 0.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Harness } from './harness.mjs';

const DEMO = process.env.VOREL_DEMO;
const LIMIT = { timeout: 90000 };

function waitExit(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null) resolve(proc.exitCode);
    else proc.once('exit', (code) => resolve(code));
  });
}

describe('single instance', { skip: !DEMO && 'VOREL_DEMO is not set' }, () => {
  const harness = new Harness();
  let bus;
  let env;

  before(async () => {
    await harness.start({ driver: false });
    // A session bus for these launches only.
    bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:dir=${harness.env.XDG_RUNTIME_DIR}`],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    const address = await new Promise((resolve, reject) => {
      let text = '';
      bus.stdout.on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
      bus.once('exit', () => reject(new Error('dbus-daemon ended')));
    });
    env = { ...harness.env, DBUS_SESSION_BUS_ADDRESS: address };
  }, LIMIT);

  after(async () => {
    if (bus) bus.kill('SIGTERM');
    await harness.stop();
  }, LIMIT);

  test('a second launch reaches the first, which can be told to quit', LIMIT, async () => {
    const first = spawn(DEMO, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let firstErr = '';
    first.stderr.on('data', (d) => { firstErr += d; });
    // The first instance is ready once it owns the name.
    const deadline = Date.now() + 20000;
    for (;;) {
      const owned = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/',
        'org.freedesktop.DBus.NameHasOwner', 'string:dev.vorel.demo'], { env, encoding: 'utf8' });
      if (owned.stdout.includes('boolean true')) break;
      assert.ok(Date.now() < deadline, 'the first instance never took its bus name');
      await new Promise((r) => setTimeout(r, 50));
    }

    const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'vorel-second-'));
    const second = spawn(DEMO, ['one', 'two'], { env, cwd, stdio: 'ignore' });
    assert.equal(await waitExit(second), 0);
    await new Promise((r) => {
      const check = () => (firstErr.includes('second launch') ? r() : setTimeout(check, 20));
      check();
    });
    assert.match(firstErr, new RegExp(`\\[demo\\] second launch from ${cwd} with 3 arguments`));
    assert.equal(first.exitCode, null, 'the first instance keeps running');

    const quitter = spawn(DEMO, ['--quit'], { env, stdio: 'ignore' });
    assert.equal(await waitExit(quitter), 0);
    assert.equal(await waitExit(first), 3);
    assert.match(firstErr, /\[demo\] exiting with status 3/);
    fs.rmSync(cwd, { recursive: true, force: true });
  });
});
