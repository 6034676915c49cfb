import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  PACKAGES_UNAVAILABLE, addButtonView, clampTreeWidth, detectLanguage, diffInsertedRange, enclosingExtension,
  parseStoredTreeWidth, relativeLabel, rowIndent, samePath, shouldHighlight, toggleExpanded, visibleRows,
} from './editor-model.js';

test('a file\'s language comes from its last path component', () => {
  const cases = [
    ['/p/lunaric.yaml', 'yaml'], ['/p/ci.YML', 'yaml'], ['/p/a.json', 'json'], ['/p/README.md', 'markdown'],
    ['/p/notes.markdown', 'markdown'], ['/p/run.sh', 'shell'], ['/p/x.bash', 'shell'], ['/p/x.zsh', 'shell'],
    ['/p/tool.py', 'python'], ['/p/lib.rs', 'rust'], ['/p/a.js', 'javascript'], ['/p/a.jsx', 'javascript'],
    ['/p/a.ts', 'typescript'], ['/p/a.tsx', 'typescript'], ['/p/Cargo.toml', 'ini'], ['/p/a.ini', 'ini'],
    ['/p/a.swift', 'swift'], ['/p/a.c', 'c'], ['/p/a.h', 'c'], ['/p/a.cpp', 'cpp'], ['/p/a.cc', 'cpp'],
    ['/p/a.hpp', 'cpp'], ['/p/main.go', 'go'], ['/p/a.xml', 'xml'], ['/p/a.html', 'html'], ['/p/a.htm', 'html'],
    ['/p/a.css', 'css'],
    ['/p/Dockerfile', 'dockerfile'], ['/p/build.dockerfile', 'dockerfile'], ['/p/dockerfile', 'plaintext'],
    // the name only: a dot in a directory does not count
    ['/p/v1.2/Makefile', 'plaintext'], ['/p.yaml/notes', 'plaintext'],
    ['/p/a.txt', 'plaintext'], ['/p/archive.tar.gz', 'plaintext'], ['/p/.yaml', 'yaml'], ['', 'plaintext'],
    [null, 'plaintext'], [undefined, 'plaintext'], ['/p/constructor', 'plaintext'], ['/p/a.constructor', 'plaintext'],
  ];
  for (const [path, want] of cases) assert.equal(detectLanguage(path), want, String(path));
});

test('the header label is the path under the project, else the whole path', () => {
  const cases = [
    ['/home/u/p/lunaric.yaml', '/home/u/p', 'lunaric.yaml'],
    ['/home/u/p/src/a.c', '/home/u/p/', 'src/a.c'],
    ['/home/u/p2/a.c', '/home/u/p', '/home/u/p2/a.c'], // a sibling that shares the prefix
    ['/home/u/p', '/home/u/p', '/home/u/p'],
    ['/elsewhere/a.c', '/home/u/p', '/elsewhere/a.c'],
    ['/home/u/p/a.c', null, '/home/u/p/a.c'],
  ];
  for (const [path, dir, want] of cases) assert.equal(relativeLabel(path, dir), want, `${path} in ${dir}`);
});

test('an outside change highlights the lines it brought in', () => {
  const lines = (...l) => l.join('\n');
  const cases = [
    ['a line inserted', lines('a', 'b', 'c'), lines('a', 'b', 'X', 'c'), { startLine: 3, endLine: 3 }],
    ['a line appended', lines('a', 'b'), lines('a', 'b', 'c'), { startLine: 3, endLine: 3 }],
    ['appended before a final newline', 'a\nb\n', 'a\nb\nc\n', { startLine: 3, endLine: 3 }],
    ['a pure deletion', lines('a', 'b', 'c'), lines('a', 'c'), null],
    ['equal texts', lines('a', 'b'), lines('a', 'b'), null],
    ['a line changed', lines('a', 'b', 'c'), lines('a', 'B', 'c'), { startLine: 2, endLine: 2 }],
    ['two lines replace one', lines('a', 'b', 'c'), lines('a', 'x', 'y', 'c'), { startLine: 2, endLine: 3 }],
    ['from empty', '', lines('a', 'b'), { startLine: 1, endLine: 2 }],
    ['to empty', lines('a', 'b'), '', { startLine: 1, endLine: 1 }],
    // repeated lines: the trailing count never reaches into the leading one
    ['a repeat inserted', lines('a', 'a'), lines('a', 'a', 'a'), { startLine: 3, endLine: 3 }],
    ['a repeat removed', lines('a', 'a', 'a'), lines('a', 'a'), null],
    ['whole file rewritten', lines('a', 'b'), lines('x', 'y', 'z'), { startLine: 1, endLine: 3 }],
  ];
  for (const [what, before, after, want] of cases) assert.deepEqual(diffInsertedRange(before, after), want, what);
});

test('only changed ranges under 200 lines are highlighted', () => {
  const cases = [
    [null, false], [{ startLine: 3, endLine: 3 }, true], [{ startLine: 1, endLine: 200 }, true],
    [{ startLine: 1, endLine: 201 }, false], [{ startLine: 50, endLine: 249 }, true],
  ];
  for (const [range, want] of cases) assert.equal(shouldHighlight(range), want, JSON.stringify(range));
  const big = Array.from({ length: 300 }, (_, i) => `line ${i}`).join('\n');
  assert.equal(shouldHighlight(diffInsertedRange('', big)), false, 'a whole file written over an empty one');
});

test('a watch report names the open file by the same path', () => {
  const cases = [
    ['/p/lunaric.yaml', '/p/lunaric.yaml', true],
    ['/private/var/p/lunaric.yaml', '/var/p/lunaric.yaml', true],
    ['/var/p/lunaric.yaml', '/private/var/p/lunaric.yaml', true],
    ['p/lunaric.yaml', '/home/u/p/lunaric.yaml', true], // one ends with the other, same name
    ['/home/u/p/lunaric.yaml', '/home/u/q/lunaric.yaml', false],
    ['/p/lunaric.yaml', '/p/lunaric.yml', false],
    ['/p/xlunaric.yaml', '/p/lunaric.yaml', false], // ends with it, but another name
    ['/private/var/p/a.yaml', '/var/p/b.yaml', false],
    ['/home/u/p/lunaric.yaml', 'lunaric.yaml.bak', false],
    ['', '/p/a', false],
    [null, '/p/a', false],
  ];
  for (const [a, b, want] of cases) assert.equal(samePath(a, b), want, `${a} ~ ${b}`);
});

test('the tree shows a directory\'s children only while it is expanded', () => {
  const tree = [
    { name: 'src', path: '/p/src', is_directory: true, children: [
      { name: 'lib', path: '/p/src/lib', is_directory: true, children: [
        { name: 'x.c', path: '/p/src/lib/x.c', is_directory: false },
      ] },
      { name: 'main.c', path: '/p/src/main.c', is_directory: false },
    ] },
    { name: 'empty', path: '/p/empty', is_directory: true, children: [] },
    { name: 'lunaric.yaml', path: '/p/lunaric.yaml', is_directory: false },
  ];
  const shown = (expanded) => visibleRows(tree, expanded).map((r) => `${r.depth}:${r.node.name}${r.expanded ? '+' : ''}`);
  const cases = [
    ['nothing expanded', [], ['0:src', '0:empty', '0:lunaric.yaml']],
    ['src expanded', ['/p/src'], ['0:src+', '1:lib', '1:main.c', '0:empty', '0:lunaric.yaml']],
    ['both levels', ['/p/src', '/p/src/lib'], ['0:src+', '1:lib+', '2:x.c', '1:main.c', '0:empty', '0:lunaric.yaml']],
    // a nested directory stays expanded while its parent is folded, and is not shown
    ['only the inner one', ['/p/src/lib'], ['0:src', '0:empty', '0:lunaric.yaml']],
    ['an empty directory', ['/p/empty'], ['0:src', '0:empty+', '0:lunaric.yaml']],
  ];
  for (const [what, paths, want] of cases) assert.deepEqual(shown(new Set(paths)), want, what);
  assert.deepEqual(visibleRows(null, new Set()), []);
  assert.deepEqual([0, 1, 3].map(rowIndent), [6, 18, 42]);

  const expanded = new Set();
  assert.equal(toggleExpanded(expanded, '/p/src'), true);
  assert.deepEqual(shown(expanded).slice(0, 2), ['0:src+', '1:lib']);
  assert.equal(toggleExpanded(expanded, '/p/src'), false);
  assert.equal(expanded.size, 0);
});

test('the tree width keeps the editor its room and stays within bounds', () => {
  const cases = [
    // [pointer distance, body width, width]
    [250, 1000, 250],
    [100, 1000, 140], // never below the minimum
    [900, 1000, 480], // never above the maximum
    [600, 700, 459], // the editor keeps 241 px
    [300, 300, 140], // a narrow body: the bound is raised to the minimum
    [200.6, 1000, 201],
  ];
  for (const [proposed, body, want] of cases) assert.equal(clampTreeWidth(proposed, body), want, `${proposed} in ${body}`);
  const stored = [[null, null], ['', null], ['139', null], ['140', 140], ['200', 200], ['600', 600], ['abc', null],
    ['-200', null], ['220.9', 220], ['Infinity', null]];
  for (const [text, want] of stored) assert.equal(parseStoredTreeWidth(text), want, `stored ${text}`);
});

test('the extension under the caret in lunaric.yaml', () => {
  const yaml = [
    'name: board', //                1
    'extensions: # what we build', // 2
    '  # the app', //                3
    '  app:', //                     4
    '    packages:', //              5
    '      - curl', //               6
    '', //                           7
    '  web :', //                    8
    '    packages: [nginx]', //      9
    '    types:', //                10
    '      - sysext', //            11
    'runtimes:', //                 12
    '  dev: {}', //                 13
  ].join('\n');
  const file = '/home/u/board/lunaric.yaml';
  const cases = [
    ['a top-level key before the block', yaml, 1, file, null],
    ['the extensions line itself', yaml, 2, file, null],
    ['a comment before the first entry', yaml, 3, file, null],
    ['the entry line', yaml, 4, file, 'app'],
    ['a package line under app', yaml, 6, file, 'app'],
    ['a blank line inside app', yaml, 7, file, 'app'],
    ['the web entry, blanks before the colon', yaml, 8, file, 'web'],
    ['a package line under web', yaml, 11, file, 'web'],
    ['a top-level key after the block', yaml, 12, file, null],
    ['under the next top-level key', yaml, 13, file, null],
    ['the same text under another name', yaml, 6, '/home/u/board/other.yaml', null],
    ['lunaric.yml counts too', yaml, 6, '/home/u/board/lunaric.yml', 'app'],
    ['no extensions key', 'name: x\nruntimes:\n  dev: {}\n', 3, file, null],
    ['a nested extensions key is not the top-level one', 'runtimes:\n  extensions:\n    app:\n', 3, file, null],
    ['entries not indented', 'extensions:\napp:\n  packages: []\n', 3, file, null],
    ['an empty block', 'extensions:\n\n', 2, file, null],
    ['the block runs to the end', 'extensions:\n  app:\n    packages:\n      - a', 4, file, 'app'],
    ['a list entry at entry indent is passed over', 'extensions:\n  app:\n  - stray\n    x: 1\n', 4, file, 'app'],
    ['a deeper key is not an entry', 'extensions:\n  app:\n    sub:\n      - a\n', 4, file, 'app'],
    ['a line less indented than the entries', 'extensions:\n    app:\n      a: 1\n  odd: 2\n', 4, file, null],
    ['windows line ends', 'extensions:\r\n  app:\r\n    packages: []\r\n', 3, file, 'app'],
  ];
  for (const [what, text, line, path, want] of cases) assert.equal(enclosingExtension(text, line, path), want, what);
});

test('the add-package button follows the caret\'s extension in lunaric.yaml', () => {
  const yaml = '/p/lunaric.yaml';
  const cases = [
    ['no package service: shown, disabled, saying so', yaml, 'app', null,
      { shown: true, label: 'Add to app', title: PACKAGES_UNAVAILABLE, disabled: true }],
    ['an addable extension', yaml, 'app', new Set(['app']),
      { shown: true, label: 'Add to app', title: 'Browse packages to add to the app extension', disabled: false }],
    ['an extension packages cannot be added to', yaml, 'web', new Set(['app']), { shown: false }],
    ['no extension under the caret', yaml, null, new Set(['app']), { shown: false }],
    ['another file', '/p/other.yaml', 'app', new Set(['app']), { shown: false }],
    ['no file', null, 'app', null, { shown: false }],
  ];
  for (const [what, file, ext, addable, want] of cases) {
    const view = addButtonView(file, ext, addable);
    assert.equal(view.shown, want.shown, what);
    if (want.shown) assert.deepEqual(view, want, what);
  }
});
