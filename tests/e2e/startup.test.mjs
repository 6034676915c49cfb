// How a start that cannot go on ends.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Harness } from './harness.mjs';

const DEMO = process.env.VOREL_DEMO;
const LIMIT = { timeout: 60000 };

function run(args, env) {
  return new Promise((resolve) => {
    const proc = spawn(DEMO, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.once('exit', (code) => resolve({ code, stderr }));
  });
}

describe('start-up', { skip: !DEMO && 'VOREL_DEMO is not set' }, () => {
  const harness = new Harness();
  before(() => harness.start({ driver: false }), LIMIT);
  after(() => harness.stop(), LIMIT);

  test('a failing setup hook ends the program with status 101 and its error', LIMIT, async () => {
    const { code, stderr } = await run(['--fail-setup'], harness.env);
    assert.equal(code, 101);
    assert.match(stderr, /^Failed to setup app: the tray could not be made$/m);
  });

  test('without a display the program ends with a message', LIMIT, async () => {
    const env = { ...harness.env };
    delete env.DISPLAY;
    const { code, stderr } = await run([], env);
    assert.equal(code, 1);
    assert.match(stderr, /cannot open the display/);
  });

  // The driver gives a starting program a port for the inspector it reaches
  // the program through, one it found free a moment before. Here something
  // takes that port first, on the first start only: the program runs without
  // an inspector, and the start is tried again with a new driver.
  test('a start whose inspector port was taken is tried again', LIMIT, async () => {
    const driven = new Harness();
    await driven.start();
    try {
      const marker = path.join(driven.home, 'port-taken');
      const launcher = path.join(driven.home, 'take-the-port-once');
      fs.writeFileSync(launcher, `#!${process.execPath}
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const run = () => spawn(${JSON.stringify(DEMO)}, process.argv.slice(2), { stdio: 'inherit' })
  .once('exit', (code) => process.exit(code ?? 1));
if (fs.existsSync(${JSON.stringify(marker)})) {
  run();
} else {
  fs.writeFileSync(${JSON.stringify(marker)}, '');
  const address = process.env.WEBKIT_INSPECTOR_SERVER;
  const at = address.lastIndexOf(':');
  // Connections are taken and never answered.
  net.createServer(() => {}).listen(Number(address.slice(at + 1)), address.slice(0, at), run);
}
`, { mode: 0o755 });
      const driver = await driven.session(launcher);
      assert.equal(await driver.executeScript('return document.readyState !== "loading"'), true);
      const log = fs.readFileSync(driven.logPath, 'utf8');
      assert.match(log, /Failed to start remote inspector server/);
      assert.match(log, /the program and the driver are started again/);
      await driver.quit();
    } finally {
      await driven.stop();
    }
  });
});
