// How a start that cannot go on ends.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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
});
