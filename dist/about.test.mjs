import assert from 'node:assert/strict';
import { test } from 'node:test';

import { aboutView } from './about.js';

const INFO = {
  version: '1.0.0-rc.7', build_date: '2026-08-19T00:14:16Z', git_hash: 'abc1234', profile: 'release',
  vorel_version: '2.11.5', os: 'Debian GNU/Linux 12 (bookworm)', kernel: 'Linux 6.1.0', arch: 'x86_64',
  render_backend: 'WebKitGTK 4.1 / GTK 3',
};

test('a full answer fills every row and the diagnostics in order', () => {
  const v = aboutView(INFO);
  assert.equal(v.versionLine, 'Version 1.0.0-rc.7 · release');
  assert.deepEqual(v.build.map((r) => r.label), ['Version', 'Build date', 'Commit', 'Profile', 'Vorel']);
  assert.deepEqual(v.system.map((r) => `${r.label}=${r.value}`),
    ['OS=Debian GNU/Linux 12 (bookworm)', 'Kernel=Linux 6.1.0', 'Architecture=x86_64', 'Render backend=WebKitGTK 4.1 / GTK 3']);
  assert.equal(v.diagnostics.split('\n').length, 9);
  assert.equal(v.diagnostics.split('\n')[2], 'Commit: abc1234');
});

test('missing values show a dash and leave the diagnostics value empty', () => {
  const v = aboutView({ ...INFO, os: '', kernel: null, version: undefined });
  assert.equal(v.system[0].value, '—');
  assert.equal(v.system[1].value, '—');
  assert.equal(v.versionLine, 'release');
  const lines = v.diagnostics.split('\n');
  assert.equal(lines[0], 'Version: ');
  assert.equal(lines[5], 'OS: ');
  assert.equal(aboutView(null).versionLine, 'Version…');
  assert.equal(aboutView({ version: '2' }).versionLine, 'Version 2');
});
