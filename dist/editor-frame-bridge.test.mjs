import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  CONSOLE_LINE_MAX, consoleLineText, editorFrameOrigin, editorFrameUrl, makePoster, parentPageOrigin, readFrameMessage,
  readPageMessage, uncaughtErrorText,
} from './editor-frame-bridge.js';

const PAGE = 'vorel://localhost';
const FRAME = 'vorel://editor.localhost';

// A window that records what is posted to it.
function fakeWindow(name) {
  const posted = [];
  return { name, posted, postMessage(message, origin) { posted.push([message, origin]); } };
}

describe('the frame\'s own origin', () => {
  test('the editor frame sits on an "editor." host beside the page\'s, never on the page\'s own', () => {
    const cases = [
      // [page location, frame origin, frame url of 'monaco.html']
      [{ protocol: 'vorel:', host: 'localhost' }, FRAME, `${FRAME}/monaco.html`],
      [{ protocol: 'http:', host: '127.0.0.1:8080' }, 'http://editor.127.0.0.1:8080', 'http://editor.127.0.0.1:8080/monaco.html'],
      [{ protocol: 'file:', host: '' }, null, null],
      [{ protocol: 'about:', host: '' }, null, null],
      [undefined, null, null],
    ];
    for (const [location, origin, url] of cases) {
      const name = JSON.stringify(location);
      assert.equal(editorFrameOrigin(location), origin, name);
      assert.equal(editorFrameUrl('monaco.html', location), url, name);
      if (origin) assert.notEqual(origin, `${location.protocol}//${location.host}`, name);
    }
    assert.equal(editorFrameUrl('/monaco.html', { protocol: 'vorel:', host: 'localhost' }), `${FRAME}/monaco.html`);
  });

  test('inside the frame, the framing page is the host without the label', () => {
    const cases = [
      [{ protocol: 'vorel:', host: 'editor.localhost' }, PAGE],
      [{ protocol: 'http:', host: 'editor.127.0.0.1:8080' }, 'http://127.0.0.1:8080'],
      // not on an editor origin: nobody to talk to
      [{ protocol: 'vorel:', host: 'localhost' }, null],
      [{ protocol: 'vorel:', host: 'chat.localhost' }, null],
      [{ protocol: 'vorel:', host: 'editor.' }, null],
      [{ protocol: 'file:', host: '' }, null],
      [undefined, null],
    ];
    for (const [location, want] of cases) assert.equal(parentPageOrigin(location), want, JSON.stringify(location));
  });
});

describe('posting', () => {
  test('messages go to the exact origin of the other side, never to any', () => {
    const target = fakeWindow('frame');
    const post = makePoster(() => target, FRAME);
    assert.equal(post({ type: 'loadFile' }), true);
    assert.deepEqual(target.posted, [[{ type: 'loadFile' }, FRAME]]);
    for (const origin of [null, '', 'null', undefined]) {
      const other = fakeWindow('other');
      assert.equal(makePoster(() => other, origin)({ type: 'x' }), false, String(origin));
      assert.deepEqual(other.posted, [], String(origin));
    }
  });

  test('no window, or one that has gone, posts nothing and throws nothing', () => {
    assert.equal(makePoster(() => null, FRAME)({ type: 'x' }), false);
    assert.equal(makePoster(() => { throw new Error('detached'); }, FRAME)({ type: 'x' }), false);
    const gone = { postMessage() { throw new Error('gone'); } };
    assert.equal(makePoster(() => gone, FRAME)({ type: 'x' }), false);
  });
});

describe('the main page hears only the editor frame', () => {
  const frame = fakeWindow('frame');
  const other = fakeWindow('other');

  test('the sender must be the frame\'s window on the frame\'s origin', () => {
    const data = { type: 'save', content: 'x: 1\n' };
    const cases = [
      ['the frame', { source: frame, origin: FRAME, data }, { kind: 'message', type: 'save', content: 'x: 1\n' }],
      ['another window on the frame\'s origin', { source: other, origin: FRAME, data }, null],
      ['the frame\'s window on the page\'s origin', { source: frame, origin: PAGE, data }, null],
      ['the frame\'s window on another origin', { source: frame, origin: 'https://evil.example', data }, null],
      ['the frame\'s window on an opaque origin', { source: frame, origin: 'null', data }, null],
      ['the chat frame\'s origin', { source: frame, origin: 'vorel://chat.localhost', data }, null],
      ['no source', { source: null, origin: FRAME, data }, null],
    ];
    for (const [what, event, want] of cases) assert.deepEqual(readFrameMessage(event, frame, FRAME), want, what);
    const fromFrame = { source: frame, origin: FRAME, data };
    assert.equal(readFrameMessage(fromFrame, null, FRAME), null, 'no frame loaded');
    assert.equal(readFrameMessage(fromFrame, frame, null), null, 'no frame origin');
    assert.equal(readFrameMessage({ source: frame, origin: 'null', data }, frame, 'null'), null, 'opaque never matches');
  });

  test('the frame\'s messages are read into their parts; anything else is dropped', () => {
    const cases = [
      ['ready', { type: 'ready' }, { kind: 'message', type: 'ready' }],
      ['contentChanged', { type: 'contentChanged', content: 'a' }, { kind: 'message', type: 'contentChanged', content: 'a' }],
      ['contentChanged without text', { type: 'contentChanged' }, { kind: 'message', type: 'contentChanged', content: '' }],
      ['contentChanged with markup-like text', { type: 'contentChanged', content: 5 },
        { kind: 'message', type: 'contentChanged', content: '' }],
      ['cursorExtension', { type: 'cursorExtension', name: 'app' }, { kind: 'message', type: 'cursorExtension', name: 'app' }],
      ['cursorExtension null', { type: 'cursorExtension', name: null }, { kind: 'message', type: 'cursorExtension', name: null }],
      ['cursorExtension not text', { type: 'cursorExtension', name: {} }, { kind: 'message', type: 'cursorExtension', name: null }],
      ['loadError', { type: 'loadError', message: 'gone' }, { kind: 'message', type: 'loadError', message: 'gone' }],
      ['zoom', { __zoom: 'in' }, { kind: 'zoom', direction: 'in' }],
      ['zoom reset', { __zoom: 'reset' }, { kind: 'zoom', direction: 'reset' }],
      ['unknown zoom', { __zoom: 'sideways' }, null],
      ['console', { __devConsole: { level: 'warn', message: 'careful' } }, { kind: 'console', level: 'warn', message: 'careful' }],
      ['console of an unknown level', { __devConsole: { level: 'shout', message: 'x' } }, { kind: 'console', level: 'log', message: 'x' }],
      ['console without text', { __devConsole: { level: 'warn', message: 7 } }, null],
      ['a type the page does not take', { type: 'loadFile', payload: {} }, null],
      ['a chat bridge call', { __chatBridge: 'invoke', cmd: 'vm_start' }, null],
      ['text data', 'ready', null],
      ['no data', null, null],
    ];
    for (const [what, data, want] of cases) {
      assert.deepEqual(readFrameMessage({ source: frame, origin: FRAME, data }, frame, FRAME), want, what);
    }
    const long = readFrameMessage({ source: frame, origin: FRAME, data: { __devConsole: { level: 'log', message: 'x'.repeat(CONSOLE_LINE_MAX + 50) } } }, frame, FRAME);
    assert.equal(long.message.length, CONSOLE_LINE_MAX);
  });
});

describe('the frame hears only its parent page', () => {
  const parent = fakeWindow('parent');
  const other = fakeWindow('other');

  test('the sender must be window.parent on the page\'s origin', () => {
    const data = { type: 'updateContent', content: 'x' };
    const cases = [
      ['the parent page', { source: parent, origin: PAGE, data }, data],
      ['another window on the page\'s origin', { source: other, origin: PAGE, data }, null],
      ['the parent on the frame\'s own origin', { source: parent, origin: FRAME, data }, null],
      ['the parent on another origin', { source: parent, origin: 'https://evil.example', data }, null],
      ['no source', { source: null, origin: PAGE, data }, null],
    ];
    for (const [what, event, want] of cases) assert.equal(readPageMessage(event, parent, PAGE), want, what);
    assert.equal(readPageMessage({ source: parent, origin: PAGE, data }, null, PAGE), null, 'no parent');
    assert.equal(readPageMessage({ source: parent, origin: PAGE, data }, parent, null), null, 'not on an editor origin');
  });

  test('only the page\'s message types are taken', () => {
    for (const type of ['loadFile', 'updateContent', 'highlightLines', 'setReadOnly', 'applyEdits', 'requestContent']) {
      assert.equal(readPageMessage({ source: parent, origin: PAGE, data: { type } }, parent, PAGE)?.type, type, type);
    }
    for (const data of [{ type: 'save' }, { type: 'ready' }, { __zoom: 'in' }, 'loadFile', null]) {
      assert.equal(readPageMessage({ source: parent, origin: PAGE, data }, parent, PAGE), null, JSON.stringify(data));
    }
  });
});

test('console lines and uncaught errors read as the program logs them', () => {
  const circular = {};
  circular.self = circular;
  const cases = [
    [['plain', 'words'], 'plain words'],
    [['n =', 5, { a: [1] }, null, true], 'n = 5 {"a":[1]} null true'],
    [[undefined], 'undefined'],
    [[circular], '[object Object]'],
    [[], ''],
  ];
  for (const [args, want] of cases) assert.equal(consoleLineText(args), want, JSON.stringify(want));
  assert.equal(uncaughtErrorText('boom', 'vorel://editor.localhost/monaco-frame.js', 12),
    'boom @ vorel://editor.localhost/monaco-frame.js:12');
  assert.equal(uncaughtErrorText('boom', '', undefined), 'boom @ ?:0');
});
