// The Reference mode's DOM side over a small stand-in document: what the
// panes hold after views, clicks and refreshes, and that text from the
// network never becomes markup.
import assert from 'node:assert/strict';
import { test } from 'node:test';

class FakeNode {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.ownText = '';
    this.className = '';
    this.dataset = {};
    this.attrs = {};
    this.listeners = {};
    this.hidden = false;
    this.disabled = false;
    this.value = '';
    this.title = '';
    this.id = '';
  }
  set innerHTML(_) { throw new Error('markup inserted'); }
  set outerHTML(_) { throw new Error('markup inserted'); }
  insertAdjacentHTML() { throw new Error('markup inserted'); }
  get textContent() { return this.ownText + this.children.map((c) => c.textContent).join(''); }
  set textContent(t) { this.children = []; this.ownText = String(t); }
  append(...nodes) { this.children.push(...nodes); }
  replaceChildren(...nodes) { this.children = nodes; this.ownText = ''; }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  select() { this.selected = true; }
  click() { for (const fn of this.listeners.click || []) fn({ target: this }); }
  input(value) { this.value = value; for (const fn of this.listeners.input || []) fn({ target: this }); }
  find(pred) {
    if (pred(this)) return this;
    for (const c of this.children) {
      const hit = c.find(pred);
      if (hit) return hit;
    }
    return null;
  }
  all(pred, out = []) {
    if (pred(this)) out.push(this);
    for (const c of this.children) c.all(pred, out);
    return out;
  }
}

const root = new FakeNode('body');
const $0 = (id) => root.find((n) => n.id === id);
for (const id of ['sheet-refs-list', 'sheet-refs-detail', 'sheet-refs-refresh']) {
  const n = new FakeNode(id === 'sheet-refs-refresh' ? 'button' : 'div');
  n.id = id;
  root.append(n);
}
// As index.html has them before any render.
$0('sheet-refs-list').textContent = 'Loading references…';
$0('sheet-refs-detail').textContent = 'Pick a reference on the left to get started.';
globalThis.document = {
  createElement: (tag) => new FakeNode(tag),
  getElementById: (id) => root.find((n) => n.id === id),
};

// The page interface: commands answered by `answers`, events by `emit`.
const listeners = {};
const calls = [];
const answers = {};
globalThis.window = {
  __VOREL__: {
    core: { invoke: (cmd, args) => { calls.push(cmd); return answers[cmd] ? answers[cmd](args) : Promise.resolve(null); } },
    event: { listen: (name, fn) => { listeners[name] = fn; return Promise.resolve(() => {}); } },
  },
};
const emit = (name, payload) => listeners[name]({ payload });

const sheet = await import('./references-sheet.js');
const $ = (id) => document.getElementById(id);
const rowsOf = () => $('sheet-refs-list').all((n) => n.className.startsWith('ref-row') && n.tagName === 'BUTTON');
const texts = (node, cls) => node.all((n) => n.className === cls).map((n) => n.textContent);

const ref = (name, over = {}) => ({
  name, title: null, description: null, bullets: [], language: null, topics: [], loading_description: false, ...over,
});
const view = (references, over = {}) => ({ references, is_fetching: false, last_error: null, ...over });
const tick = () => new Promise((r) => setTimeout(r, 0));

let changes = 0;
answers.list_references = () => Promise.resolve(view([ref('cached', { title: 'Cached' })]));

test('start-up shows the cached list at once; a row click selects and fills the detail', async () => {
  assert.equal($('sheet-refs-list').textContent, 'Loading references…');
  sheet.startReferences(() => { changes += 1; });
  await tick();
  assert.ok(listeners['references-snapshot'], 'subscribed');
  assert.deepEqual(calls, ['list_references']);
  assert.deepEqual(rowsOf().map((r) => r.dataset.ref), ['cached']);
  assert.equal($('sheet-refs-detail').textContent, 'Pick a reference on the left to get started.');

  sheet.setReferencesLocation('/home/u/Projects');
  emit('references-snapshot', view([
    ref('a', { title: 'Alpha', language: 'c', description: 'About A.', bullets: ['one', 'two'],
      topics: ['t1', 't2', 't3', 't4', 't5'] }),
    ref('b', { loading_description: true }),
  ]));
  assert.deepEqual(texts($('sheet-refs-list'), 'ref-row-desc'), ['About A.', 'Loading description…']);
  assert.deepEqual(texts($('sheet-refs-list'), 'ref-badge muted'), ['t1', 't2', 't3']);
  rowsOf()[0].click();
  assert.equal(sheet.selectedReference(), 'a');
  assert.equal(changes, 1);
  assert.deepEqual(rowsOf().map((r) => r.className), ['ref-row active', 'ref-row']);
  const detail = $('sheet-refs-detail');
  assert.equal(texts(detail, 'ref-detail-title')[0], 'Alpha');
  assert.deepEqual(texts(detail, 'ref-badge muted'), ['t1', 't2', 't3', 't4', 't5']);
  assert.deepEqual(texts(detail, 'ref-badge'), ['c']);
  assert.deepEqual(detail.all((n) => n.tagName === 'LI').map((n) => n.textContent), ['✓one', '✓two']);
  const field = $('np-ref-name');
  assert.equal(field.value, 'a');
  assert.equal(field.placeholder, 'a');
  assert.equal($('np-ref-path').textContent, 'Created at /home/u/Projects/a');
  field.input('  mine ');
  assert.equal($('np-ref-path').textContent, 'Created at /home/u/Projects/mine');
  assert.equal(sheet.referenceNameValue(), '  mine ');
  assert.equal(changes, 2);
  field.input('');
  assert.equal($('np-ref-path').textContent, 'Created at /home/u/Projects/a');

  // A new list without the selection: no row marked, the detail asks again,
  // the selection stays.
  emit('references-snapshot', view([ref('z')]));
  assert.deepEqual(rowsOf().map((r) => r.className), ['ref-row']);
  assert.equal($('sheet-refs-detail').textContent, 'Pick a reference on the left to get started.');
  assert.equal(sheet.selectedReference(), 'a');
});

test('a refresh over a list keeps the rows; over an empty one it shows loading, then the failure', async () => {
  emit('references-snapshot', view([ref('kept')]));
  let settle;
  answers.refresh_references = () => new Promise((resolve, reject) => { settle = { resolve, reject }; });
  const running = sheet.refreshReferences();
  assert.equal($('sheet-refs-refresh').disabled, true);
  assert.deepEqual(rowsOf().map((r) => r.dataset.ref), ['kept']);
  settle.reject('offline');
  await running;
  assert.equal($('sheet-refs-refresh').disabled, false);
  assert.deepEqual(rowsOf().map((r) => r.dataset.ref), ['kept'], 'a rejected call over a list changes nothing');

  emit('references-snapshot', view([]));
  assert.equal($('sheet-refs-list').textContent, 'No references found.');
  const second = sheet.refreshReferences();
  assert.equal($('sheet-refs-list').textContent, 'Loading references…');
  settle.reject('offline');
  await second;
  assert.equal($('sheet-refs-list').textContent, 'Could not fetch: offline');
  assert.ok($('sheet-refs-list').children[0].className.includes('error'));
});

test('a failed refresh over a list shows the notice with the message as its tooltip until a view clears it', () => {
  emit('references-snapshot', view([ref('a')], { last_error: 'GitHub returned HTTP 500.' }));
  const notice = $('sheet-refs-list').children[0];
  assert.equal(notice.textContent, "Showing the last saved list. Couldn't refresh.");
  assert.equal(notice.title, 'GitHub returned HTTP 500.');
  rowsOf()[0].click();
  assert.equal($('sheet-refs-list').children[0].textContent, "Showing the last saved list. Couldn't refresh.");
  emit('references-snapshot', view([ref('a')]));
  assert.deepEqual($('sheet-refs-list').children.map((c) => c.className), ['ref-row active']);

  emit('references-snapshot', view([], { last_error: "GitHub's anonymous API rate limit" }));
  assert.equal($('sheet-refs-list').textContent, "GitHub's anonymous API rate limit");
});

test('text from the network stays text', () => {
  const evil = '<img src=x onerror="invoke(1)">';
  emit('references-snapshot', view([ref(evil, { title: evil, description: evil, language: evil, topics: [evil],
    bullets: [evil] })], { last_error: evil }));
  rowsOf()[0].click();
  assert.ok($('sheet-refs-list').textContent.includes(evil));
  assert.ok($('sheet-refs-detail').textContent.includes(evil));
  assert.equal($('np-ref-name').value, evil);
  assert.equal($('sheet-refs-list').children[0].title, evil);
});
