import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ADD_PACKAGE_LABEL, PACKAGES_HINT, ROW_HEIGHT, addButtonLabel, addCommand, addMenuView, addTexts, alternativeKey,
  chevronTitle, compareVersions, detailFacts, displayRows, enterTarget, errorText, exploreContext, groupPackages,
  normalizeQuery, rowWindow, statusText, versionToAdd,
} from './explorer-model.js';

// One FeedPackage row as list_target_packages answers it.
function row(name, displayVersion, { arch = 'noarch', repo = 'base', summary = '' } = {}) {
  const [version, release = ''] = displayVersion.replace(/^\d+:/, '').split('-');
  return { name, version, release, arch, summary, repo, display_version: displayVersion };
}

test('the context needs a project with a directory, release, channel and a target', () => {
  const project = { directory: '/p/board', distro_release: 'scarthgap', distro_channel: 'stable', default_target: 'qemux86-64' };
  const cases = [
    ['the selector wins', project, 'rpi4', { target: 'rpi4', key: '/p/board::scarthgap::stable::rpi4' }],
    ['an empty selector falls back to the default', project, '', { target: 'qemux86-64', key: '/p/board::scarthgap::stable::qemux86-64' }],
    ['no selector value at all', project, undefined, { target: 'qemux86-64', key: '/p/board::scarthgap::stable::qemux86-64' }],
    ['no project', null, 'rpi4', null],
    ['no release', { ...project, distro_release: '' }, 'rpi4', null],
    ['no channel', { ...project, distro_channel: undefined }, 'rpi4', null],
    ['no target anywhere', { ...project, default_target: null }, '', null],
    ['no directory', { ...project, directory: '' }, 'rpi4', null],
  ];
  for (const [what, p, selected, want] of cases) {
    const ctx = exploreContext(p, selected);
    if (want === null) {
      assert.equal(ctx, null, what);
      continue;
    }
    assert.equal(ctx.target, want.target, what);
    assert.equal(ctx.key, want.key, what);
    assert.deepEqual([ctx.directory, ctx.release, ctx.channel], ['/p/board', 'scarthgap', 'stable'], what);
  }
});

test('versions compare naturally, run by run', () => {
  const cases = [
    // a, b, sign of compare(a, b)
    ['1.10-r0', '1.9-r0', 1],
    ['1.9-r0', '1.10-r0', -1],
    ['1.2-r0', '1.2-r0', 0],
    ['1.2-r10', '1.2-r9', 1],
    ['1.2', '1.2.1', -1], // a missing run is empty, which orders first
    ['1.02', '1.2', 0], // digit runs by value
    ['1.2a', '1.2b', -1], // non-digit runs by string order
    ['1.2-rc1', '1.2-r0', 1], // "rc" after "r"
    ['1:1.0-r0', '1.5-r0', 1], // ":" after "."
    ['12345678901234567890.1', '12345678901234567891.0', -1], // beyond a double's exact range
    ['', '0', -1],
    ['', '', 0],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(Math.sign(compareVersions(a, b)), want, `${a} vs ${b}`);
    assert.equal(Math.sign(compareVersions(b, a)), 0 - want, `${b} vs ${a}`);
  }
});

test('rows group by exact name, newest first, one row per build', () => {
  const cases = [
    {
      what: 'the same build in two repositories keeps the first repository; another arch is an alternative',
      raw: [
        row('curl', '8.5-r0', { repo: 'base', summary: 'from base' }),
        row('curl', '8.5-r0', { repo: 'extra', summary: 'from extra' }),
        row('curl', '8.5-r0', { repo: 'extra', arch: 'aarch64' }),
      ],
      want: [['curl', 'base 8.5-r0 noarch', ['extra 8.5-r0 aarch64']]],
    },
    {
      what: '1.10 is newer than 1.9',
      raw: [row('zlib', '1.9-r0'), row('zlib', '1.10-r0'), row('zlib', '1.2-r0')],
      want: [['zlib', 'base 1.10-r0 noarch', ['base 1.9-r0 noarch', 'base 1.2-r0 noarch']]],
    },
    {
      what: 'equal versions keep their order (a stable sort)',
      raw: [row('a', '1.0-r0', { arch: 'x86_64' }), row('a', '1.0-r0', { arch: 'aarch64' }), row('a', '2.0-r0')],
      want: [['a', 'base 2.0-r0 noarch', ['base 1.0-r0 x86_64', 'base 1.0-r0 aarch64']]],
    },
    {
      what: 'names differing in case are separate groups, ordered by lower-cased name, ties by first appearance',
      raw: [row('abc', '1-r0'), row('ABD', '1-r0'), row('Abc', '1-r0'), row('lib', '1-r0'), row('Libx', '1-r0')],
      want: [['abc', 'base 1-r0 noarch', []], ['Abc', 'base 1-r0 noarch', []], ['ABD', 'base 1-r0 noarch', []],
        ['lib', 'base 1-r0 noarch', []], ['Libx', 'base 1-r0 noarch', []]],
    },
    {
      what: 'names equal but for case keep the order they arrived in',
      raw: [row('Abc', '1-r0'), row('abc', '1-r0')],
      want: [['Abc', 'base 1-r0 noarch', []], ['abc', 'base 1-r0 noarch', []]],
    },
    { what: 'nothing', raw: [], want: [] },
    { what: 'not a list', raw: null, want: [] },
  ];
  const show = (p) => `${p.repo} ${p.display_version} ${p.arch}`;
  for (const { what, raw, want } of cases) {
    const got = groupPackages(raw).map((g) => [g.name, show(g.latest), g.alternatives.map(show)]);
    assert.deepEqual(got, want, what);
  }
});

test('the query filters on the name and the latest summary; expanded groups bring their alternatives', () => {
  const groups = groupPackages([
    row('curl', '8.5-r0', { summary: 'URL transfer tool' }),
    row('curl', '8.4-r0', { summary: 'old curl, mentions zstd' }),
    row('zstd', '1.5-r0', { summary: 'Fast compression' }),
    row('libcurl', '8.5-r0', { summary: 'the library' }),
    row('openssl', '3.0-r0', { summary: 'TLS' }),
  ]);
  const cases = [
    // query text, expanded names, wanted row keys, shown groups, alternative rows
    ['', [], ['curl', 'libcurl', 'openssl', 'zstd'], 4, 0],
    ['  CURL ', [], ['curl', 'libcurl'], 2, 0],
    ['transfer', [], ['curl'], 1, 0], // latest row's summary
    ['zstd', [], ['zstd'], 1, 0], // only an alternative's summary mentions it: curl stays hidden
    ['compression', ['zstd'], ['zstd'], 1, 0], // expanded without alternatives
    ['curl', ['curl'], ['curl', 'curl|base|8.4-r0', 'libcurl'], 2, 1],
    ['url', ['curl'], ['curl', 'curl|base|8.4-r0', 'libcurl'], 2, 1],
    ['tls', ['curl'], ['openssl'], 1, 0], // expansion of a hidden group shows nothing
    ['nothing-like-this', [], [], 0, 0],
  ];
  for (const [text, expanded, keys, shown, alts] of cases) {
    const out = displayRows(groups, normalizeQuery(text), new Set(expanded));
    assert.deepEqual(out.rows.map((r) => r.key), keys, `query ${JSON.stringify(text)}`);
    assert.equal(out.shownGroups, shown, `query ${JSON.stringify(text)}`);
    assert.equal(out.alternativeRows, alts, `query ${JSON.stringify(text)}`);
  }
  const alt = displayRows(groups, 'curl', new Set(['curl'])).rows[1];
  assert.equal(alt.kind, 'alternative');
  assert.equal(alt.pkg.summary, 'old curl, mentions zstd');
});

test('the status line counts groups, shown groups and revisions', () => {
  const cases = [
    [{ rawCount: 0, groupCount: 0, shownGroups: 0, alternativeRows: 0, rowCount: 0 }, '0 packages'],
    [{ rawCount: 5, groupCount: 3, shownGroups: 0, alternativeRows: 0, rowCount: 0 }, 'No matches in 3 packages'],
    [{ rawCount: 5, groupCount: 3, shownGroups: 3, alternativeRows: 0, rowCount: 3 }, '3 packages'],
    [{ rawCount: 5, groupCount: 3, shownGroups: 1, alternativeRows: 0, rowCount: 1 }, '1 of 3 packages'],
    [{ rawCount: 5, groupCount: 3, shownGroups: 3, alternativeRows: 2, rowCount: 5 }, '3 packages · 2 revisions'],
    [{ rawCount: 5, groupCount: 3, shownGroups: 1, alternativeRows: 1, rowCount: 2 }, '1 of 3 packages · 1 revisions'],
  ];
  for (const [counts, want] of cases) assert.equal(statusText(counts), want, JSON.stringify(counts));
});

test('the row window covers the viewport and eight rows either side', () => {
  assert.equal(ROW_HEIGHT, 48);
  const cases = [
    // scrollTop, viewport height, rows, first, last
    [0, 480, 1000, 0, 26], // ceil(480/48)+16 = 26 from row 0
    [0, 480, 5, 0, 5],
    [48 * 100, 480, 1000, 92, 118],
    [48 * 100 + 47, 470, 1000, 92, 118], // partial row: floor, and ceil of the height
    [48 * 3, 480, 1000, 0, 26], // fewer than eight rows above
    [48 * 995, 480, 1000, 987, 1000], // clipped at the end
    [0, 0, 1000, 0, 16],
    [-30, 480, 1000, 0, 26], // an elastic overscroll
  ];
  for (const [top, height, rows, first, last] of cases) {
    assert.deepEqual(rowWindow(top, height, rows), { first, last }, `${top}/${height}/${rows}`);
  }
});

test('the chevron names the prior revisions', () => {
  assert.equal(chevronTitle(1), '1 prior revision');
  assert.equal(chevronTitle(2), '2 prior revisions');
});

test('the detail facts appear only when the package has them', () => {
  const full = {
    name: 'curl', display_version: '1:8.5-r0', arch: 'x86_64', url: 'https://curl.se', packager: 'Lunaric <ci@x>',
    size_installed: 1536, size_package: 999, license: 'MIT', description: 'd',
  };
  const cases = [
    ['every fact', full, [['Version', '1:8.5-r0'], ['Arch', 'x86_64'], ['URL', 'https://curl.se'],
      ['Packager', 'Lunaric <ci@x>'], ['Installed', '2 KB']]],
    ['rounded to a whole KB', { ...full, url: undefined, packager: undefined, size_installed: 1535 },
      [['Version', '1:8.5-r0'], ['Arch', 'x86_64'], ['Installed', '1 KB']]],
    ['a size of 0 is left out', { ...full, url: '', packager: '', size_installed: 0 },
      [['Version', '1:8.5-r0'], ['Arch', 'x86_64']]],
    ['no size', { display_version: '1-r0', arch: 'noarch' }, [['Version', '1-r0'], ['Arch', 'noarch']]],
    ['nothing', null, []],
  ];
  for (const [what, detail, want] of cases) assert.deepEqual(detailFacts(detail), want, what);
});

test('the add menu offers runtimes, extensions and the sdk, or says why it cannot', () => {
  const runtimes = [{ name: 'dev', has_packages_block: true }, { name: 'prod', has_packages_block: false }];
  const extensions = [
    { name: 'app', has_packages_block: true, types: ['sysext', 'confext'] },
    { name: 'tools', has_packages_block: false, types: [] },
    { name: 'blocked', has_packages_block: true, types: [] },
  ];
  const sdk = { has_packages_block: false };
  const cases = [
    {
      what: 'global: every section in order with its hints',
      input: { runtimes, extensions, sdk },
      want: {
        kind: 'targets',
        sections: [
          ['Runtime', [['runtime', 'dev', ''], ['runtime', 'prod', PACKAGES_HINT]]],
          ['Extension', [['extension', 'app', 'sysext, confext'], ['extension', 'tools', PACKAGES_HINT],
            ['extension', 'blocked', '']]],
          ['SDK', [['sdk', 'sdk', PACKAGES_HINT]]],
        ],
      },
    },
    {
      what: 'an sdk with a packages block has no hint',
      input: { runtimes: [], extensions: [], sdk: { has_packages_block: true } },
      want: { kind: 'targets', sections: [['SDK', [['sdk', 'sdk', '']]]] },
    },
    {
      what: 'scoped: only that extension',
      input: { scopedExtension: 'tools', runtimes, extensions, sdk },
      want: { kind: 'targets', sections: [['Extension', [['extension', 'tools', PACKAGES_HINT]]]] },
    },
    {
      what: 'scoped to an extension since removed',
      input: { scopedExtension: 'gone', runtimes, extensions, sdk },
      want: { kind: 'gone', extension: 'gone' },
    },
    { what: 'nowhere to add', input: { runtimes: [], extensions: [], sdk: null }, want: { kind: 'nowhere' } },
    { what: 'null replies count as empty', input: { runtimes: null, extensions: null, sdk: null }, want: { kind: 'nowhere' } },
  ];
  for (const { what, input, want } of cases) {
    const view = addMenuView(input);
    if (want.kind !== 'targets') {
      assert.deepEqual(view, want, what);
      continue;
    }
    assert.equal(view.kind, 'targets', what);
    assert.deepEqual(view.sections.map((s) => [s.label, s.targets.map((t) => [t.kind, t.name, t.hint])]), want.sections, what);
    assert.deepEqual(view.targets, view.sections.flatMap((s) => s.targets), what);
  }
});

test('Enter adds only in scoped mode or with exactly one target', () => {
  const one = addMenuView({ runtimes: [{ name: 'dev', has_packages_block: true }] });
  const many = addMenuView({ runtimes: [{ name: 'dev' }, { name: 'prod' }] });
  const scoped = addMenuView({ scopedExtension: 'app', extensions: [{ name: 'app', types: [] }] });
  const cases = [
    ['one target', one, false, 'dev'],
    ['several targets', many, false, null],
    ['scoped', scoped, true, 'app'],
    ['nowhere', addMenuView({}), false, null],
    ['gone', addMenuView({ scopedExtension: 'x' }), true, null],
  ];
  for (const [what, view, isScoped, want] of cases) assert.equal(enterTarget(view, isScoped)?.name ?? null, want, what);
});

test('an add goes to the command of its target with the version field or "*"', () => {
  const cases = [
    [{ kind: 'runtime', name: 'dev' }, ' 1.2 ', 'add_package_to_runtime',
      { directory: '/p', runtimeName: 'dev', package: 'curl', version: '1.2' }],
    [{ kind: 'extension', name: 'app' }, '', 'add_package_to_extension',
      { directory: '/p', extName: 'app', package: 'curl', version: '*' }],
    [{ kind: 'sdk', name: 'sdk' }, '   ', 'add_package_to_sdk', { directory: '/p', package: 'curl', version: '*' }],
  ];
  for (const [target, field, cmd, args] of cases) {
    assert.deepEqual(addCommand(target, '/p', 'curl', versionToAdd(field)), { cmd, args }, target.kind);
  }
});

test('the texts of an add and of the add button', () => {
  assert.equal(addTexts.adding('curl', 'dev'), 'Adding curl → dev…');
  assert.equal(addTexts.already('curl', 'sdk'), 'curl already in sdk');
  assert.equal(addTexts.added('curl', 'app'), 'Added curl → app');
  assert.equal(addTexts.failed('read /p/lunaric.yaml: No such file'), 'Add failed: read /p/lunaric.yaml: No such file');
  assert.equal(addTexts.failed(new Error('boom')), 'Add failed: boom');
  assert.equal(errorText({ message: 'm' }), 'm');
  assert.equal(errorText(42), '42');
  assert.equal(addButtonLabel(null), ADD_PACKAGE_LABEL);
  assert.equal(addButtonLabel('app'), 'Add to app ▾');
  assert.equal(alternativeKey('curl', { repo: 'base', display_version: '1-r0' }), 'curl|base|1-r0');
});
