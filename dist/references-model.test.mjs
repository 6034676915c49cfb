import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  LOADING_DESCRIPTION, LOADING_REFERENCES, NO_REFERENCES, STALE_NOTICE, applyView, detailModel, effectiveRefName,
  listPane, refPathLine, refreshFailureText, refreshStartText, rowModel,
} from './references-model.js';

const ref = (name, over = {}) => ({
  name, title: null, description: null, bullets: [], language: null, topics: [], loading_description: false, ...over,
});
const view = (references, over = {}) => ({ references, is_fetching: false, last_error: null, ...over });

test('the list pane follows the render-state table in its order', () => {
  const list = [ref('a'), ref('b')];
  const cases = [
    { name: 'fetching with an empty list', prev: null, v: view([], { is_fetching: true }),
      want: { kind: 'loading', text: LOADING_REFERENCES } },
    { name: 'fetching over an empty list with an old error', prev: 'old', v: { references: [], is_fetching: true },
      want: { kind: 'loading', text: LOADING_REFERENCES } },
    { name: 'an error and an empty list', prev: null, v: view([], { last_error: 'rate limit' }),
      want: { kind: 'error', text: 'rate limit' } },
    { name: 'an empty list', prev: null, v: view([]), want: { kind: 'empty', text: NO_REFERENCES } },
    { name: 'an empty error counts as none', prev: null, v: view([], { last_error: '' }),
      want: { kind: 'empty', text: NO_REFERENCES } },
    { name: 'an error and a list', prev: null, v: view(list, { last_error: 'boom' }),
      want: { kind: 'rows', notice: { text: STALE_NOTICE, tooltip: 'boom' } } },
    { name: 'a list', prev: 'old', v: view(list), want: { kind: 'rows', notice: null } },
    { name: 'fetching over a list keeps the rows', prev: null, v: view(list, { is_fetching: true }),
      want: { kind: 'rows', notice: null } },
    { name: 'a re-render with only the list keeps the error', prev: 'kept', v: { references: list },
      want: { kind: 'rows', notice: { text: STALE_NOTICE, tooltip: 'kept' } } },
    { name: 'a re-render with only an empty list keeps the error', prev: 'kept', v: { references: [] },
      want: { kind: 'error', text: 'kept' } },
    { name: 'a view without references', prev: null, v: { is_fetching: false, last_error: null },
      want: { kind: 'empty', text: NO_REFERENCES } },
  ];
  for (const c of cases) {
    const state = applyView({ lastError: c.prev }, c.v);
    assert.deepEqual(listPane(c.v, state), c.want, c.name);
  }
});

test('a row shows title or name, the language, the description or its loading text, three topics', () => {
  const cases = [
    { name: 'a full entry', r: ref('blinky', { title: 'Blinky', language: 'c', description: 'Blinks.',
      topics: ['a', 'b', 'c', 'd', 'e'] }), selected: 'blinky',
      want: { name: 'blinky', title: 'Blinky', language: 'c', description: 'Blinks.', topics: ['a', 'b', 'c'], active: true } },
    { name: 'loading', r: ref('x', { loading_description: true }), selected: null,
      want: { name: 'x', title: 'x', language: null, description: LOADING_DESCRIPTION, topics: [], active: false } },
    { name: 'a failed README: the name twice and no description', r: ref('x'), selected: 'y',
      want: { name: 'x', title: 'x', language: null, description: '', topics: [], active: false } },
    { name: 'a description wins over loading', r: ref('x', { description: 'D', loading_description: true }), selected: 'x',
      want: { name: 'x', title: 'x', language: null, description: 'D', topics: [], active: true } },
  ];
  for (const c of cases) assert.deepEqual(rowModel(c.r, c.selected), c.want, c.name);
});

test('the detail shows the selected reference or nothing', () => {
  const list = [
    ref('a', { title: 'A', language: 'rust', topics: ['1', '2', '3', '4', '5'], description: 'About.', bullets: ['x', 'y'] }),
    ref('b', { loading_description: true, description: 'stale' }),
    ref('c'),
  ];
  const cases = [
    { name: 'nothing selected', selected: null, want: null },
    { name: 'a selection gone from the list', selected: 'zzz', want: null },
    { name: 'every topic in the detail', selected: 'a', want: { name: 'a', heading: 'A', language: 'rust',
      topics: ['1', '2', '3', '4', '5'], description: 'About.', bullets: ['x', 'y'] } },
    { name: 'loading', selected: 'b', want: { name: 'b', heading: 'b', language: null, topics: [],
      description: LOADING_DESCRIPTION, bullets: [] } },
    { name: 'a failed README', selected: 'c', want: { name: 'c', heading: 'c', language: null, topics: [],
      description: null, bullets: [] } },
  ];
  for (const c of cases) assert.deepEqual(detailModel(list, c.selected), c.want, c.name);
});

test('the project name and its path line', () => {
  const cases = [
    { value: '', ref: 'blinky', name: 'blinky', loc: '/home/u/Projects', path: 'Created at /home/u/Projects/blinky' },
    { value: '   ', ref: 'blinky', name: 'blinky', loc: '/p', path: 'Created at /p/blinky' },
    { value: ' mine ', ref: 'blinky', name: 'mine', loc: '/p', path: 'Created at /p/mine' },
    { value: 'mine', ref: 'blinky', name: 'mine', loc: null, path: '' },
    { value: undefined, ref: 'blinky', name: 'blinky', loc: '', path: '' },
  ];
  for (const c of cases) {
    const name = effectiveRefName(c.value, c.ref);
    assert.equal(name, c.name, JSON.stringify(c));
    assert.equal(refPathLine(c.loc, name), c.path, JSON.stringify(c));
  }
});

test('a refresh says something only while the list is empty', () => {
  assert.equal(refreshStartText([]), LOADING_REFERENCES);
  assert.equal(refreshStartText([ref('a')]), null);
  assert.equal(refreshFailureText('offline', []), 'Could not fetch: offline');
  assert.equal(refreshFailureText(new Error('gone'), []), 'Could not fetch: gone');
  assert.equal(refreshFailureText('offline', [ref('a')]), null);
});
