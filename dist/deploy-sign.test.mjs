import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

import DeploySign from './deploy-sign.js';

const { signCapable, commandLine, isSignatureRejection } = DeploySign;

test('as a classic script it publishes the global DeploySign and nothing else', () => {
  const source = readFileSync(new URL('./deploy-sign.js', import.meta.url), 'utf8');
  const page = vm.createContext({});
  vm.runInContext(source, page);
  assert.deepEqual(Object.keys(page), ['DeploySign']);
  assert.deepEqual(Object.keys(page.DeploySign), Object.keys(DeploySign));
  assert.equal(page.DeploySign.isSignatureRejection('Signature verification FAILED'), true);
});

test('a runtime can be signed through Connect only when the project lists it', () => {
  const project = { signing_runtimes: ['prod', 'edge'] };
  const cases = [
    ['listed', project, 'prod', true],
    ['not listed', project, 'dev', false],
    ['no runtime', project, undefined, false],
    ['empty runtime', project, '', false],
    ['no project', null, 'prod', false],
    ['no list', { runtimes: ['prod'] }, 'prod', false],
    ['list that is not an array', { signing_runtimes: 'prod' }, 'prod', false],
    ['listed in another case', project, 'Prod', false],
  ];
  for (const [name, p, runtime, want] of cases) assert.equal(signCapable(p, runtime), want, name);
});

test('the command line of a deploy', () => {
  const cases = [
    [['r', 'd', false, 't'], 'lunaric deploy r -d root@d --target t'],
    [['r', 'd', true, 't'], 'lunaric deploy r -d root@d --target t --connect-sign'],
    [['prod', '10.0.2.2:2222', false, undefined], 'lunaric deploy prod -d root@10.0.2.2:2222'],
    [['prod', 'board.local', true, null], 'lunaric deploy prod -d root@board.local --connect-sign'],
    [['prod', 'board.local', 'yes', ''], 'lunaric deploy prod -d root@board.local'],
  ];
  for (const [args, want] of cases) assert.equal(commandLine(...args), want, JSON.stringify(args));
});

test('signature refusals are recognised in any case, anywhere in the line', () => {
  const cases = [
    ['update: signature verification failed for metadata', true],
    ['ERROR: Insufficient valid signatures (1 of 2)', true],
    ['SIGNATURE VERIFICATION FAILED', true],
    ['signature verified', false],
    ['insufficient signatures', false],
    ['', false],
    [undefined, false],
    [null, false],
  ];
  for (const [text, want] of cases) assert.equal(isSignatureRejection(text), want, String(text));
});
