import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import WfStatus from './wf-status.js';

const { TRACKED, stageFor, applyDone, settledStatus } = WfStatus;

test('as a classic script it publishes the global WfStatus and nothing else', () => {
  const source = readFileSync(new URL('./wf-status.js', import.meta.url), 'utf8');
  const page = vm.createContext({});
  vm.runInContext(source, page);
  assert.deepEqual(Object.keys(page), ['WfStatus']);
  assert.deepEqual(Object.keys(page.WfStatus), Object.keys(WfStatus));
  assert.equal(page.WfStatus.stageFor('connect-upload'), 'upload');
  assert.deepEqual([...TRACKED], ['install', 'build', 'provision', 'deploy', 'upload']);
  assert.ok(Object.isFrozen(TRACKED));
});

test('the stage an action completes', () => {
  const cases = [
    ['install', 'install'], ['build', 'build'], ['provision', 'provision'], ['deploy', 'deploy'], ['upload', 'upload'],
    ['connect-fleet-deploy', 'deploy'], ['connect-upload', 'upload'],
    ['clean', null], ['unlock', null], ['connect-init', null], ['Install', null], ['', null], [undefined, null],
    ['toString', null], ['__proto__', null],
  ];
  for (const [action, want] of cases) assert.equal(stageFor(action), want, `action ${action}`);
});

test('a succeeded action changes the stage set in place', () => {
  const cases = [
    // name, stages before, action, stages after
    ['a fresh install starts over', ['install', 'build', 'provision', 'deploy'], 'install', ['install']],
    ['build after install', ['install'], 'build', ['install', 'build']],
    ['fleet deploy counts as deploy', ['install', 'build'], 'connect-fleet-deploy', ['install', 'build', 'deploy']],
    ['upload', ['install', 'build', 'deploy'], 'connect-upload', ['install', 'build', 'deploy', 'upload']],
    ['clean leaves the set alone', ['install', 'build'], 'clean', ['install', 'build']],
    ['unlock leaves the set alone', ['install'], 'unlock', ['install']],
    ['a repeated stage stays once', ['install', 'build'], 'build', ['install', 'build']],
    ['an empty set gets its first stage', [], 'provision', ['provision']],
  ];
  for (const [name, before, action, after] of cases) {
    const set = new Set(before);
    const out = applyDone(set, action);
    assert.equal(out, set, `${name}: the same set comes back`);
    assert.deepEqual([...set].sort(), [...after].sort(), name);
  }
});

test('the settled status of a stage set, first matching row first', () => {
  const cases = [
    [[], 'Not installed · run Install', ''],
    [['build', 'deploy', 'upload'], 'Not installed · run Install', ''],
    [['install'], 'Installed · ready to build', 'ready'],
    [['install', 'build'], 'Runtime ready to deploy or provision', 'ready'],
    [['install', 'build', 'provision'], 'Complete', 'ready'],
    [['install', 'deploy'], 'Complete', 'ready'],
    [['install', 'build', 'deploy', 'upload'], 'Ready to OTA fleet', 'ready'],
    [['install', 'upload'], 'Ready to OTA fleet', 'ready'],
  ];
  for (const [stages, text, mode] of cases) {
    assert.deepEqual(settledStatus(new Set(stages)), { text, mode }, stages.join(',') || '(none)');
  }
  assert.deepEqual(settledStatus(undefined), { text: 'Not installed · run Install', mode: '' });
});
