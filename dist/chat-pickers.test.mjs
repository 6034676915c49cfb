import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  FALLBACK_SLASH_COMMANDS, activeChatId, applyCompletion, followupPill, followupsFromTasks, formatFiresAt,
  matchSlashCommands, modelPickMessage, modelRows, normalizeCommands, paletteKeyAction, palettePlacement,
  parseFollowups, relativeTime, sessionPickMessage, sessionRows, sessionsErrorText,
} from './chat-pickers.js';

const names = (list) => list.map((c) => c.name);

describe('slash palette', () => {
  test('announced commands are trimmed, slashed and kept once', () => {
    const got = normalizeCommands([
      { name: 'compact', description: 'Shrink' },
      { name: '/compact', description: 'again' },
      { name: '   ' },
      { name: 7 },
      null,
      { name: ' /plan ', description: 42 },
    ]);
    assert.deepEqual(got, [{ name: '/compact', description: 'Shrink' }, { name: '/plan', description: '' }]);
    assert.deepEqual(normalizeCommands('nope'), []);
  });

  test('the typed head picks the commands that begin with it', () => {
    const cases = [
      ['/mo', ['/models', '/model']],
      ['/MO', ['/models', '/model']],
      ['/model gpt', ['/models', '/model']],
      ['/', names(FALLBACK_SLASH_COMMANDS)],
      ['/zz', []],
      ['mo', []],
      ['', []],
      [' /status', []],
    ];
    for (const [input, want] of cases) assert.deepEqual(names(matchSlashCommands(input, FALLBACK_SLASH_COMMANDS)), want, input);
    assert.deepEqual(matchSlashCommands('/s', []), []);
  });

  test('keys while the palette is open', () => {
    const matches = matchSlashCommands('/sta', FALLBACK_SLASH_COMMANDS);
    const three = matchSlashCommands('/re', FALLBACK_SLASH_COMMANDS);
    const cases = [
      // [what, key, state, want]
      ['down moves on', { key: 'ArrowDown' }, { input: '/re', matches: three, index: 0 }, { move: 1 }],
      ['down wraps', { key: 'ArrowDown' }, { input: '/re', matches: three, index: 2 }, { move: 0 }],
      ['up wraps', { key: 'ArrowUp' }, { input: '/re', matches: three, index: 0 }, { move: 2 }],
      ['enter on the whole name submits', { key: 'Enter' }, { input: ' /status ', matches, index: 0 }, { submit: true }],
      ['enter on a prefix completes', { key: 'Enter' }, { input: '/sta', matches, index: 0 }, { complete: matches[0] }],
      ['tab completes even the whole name', { key: 'Tab' }, { input: '/status', matches, index: 0 }, { complete: matches[0] }],
      ['shift+enter stays with the input', { key: 'Enter', shiftKey: true }, { input: '/sta', matches, index: 0 }, null],
      ['escape closes', { key: 'Escape' }, { input: '/sta', matches, index: 0 }, { close: true }],
      ['ctrl is not the palette\'s', { key: 'ArrowDown', ctrlKey: true }, { input: '/re', matches: three, index: 0 }, null],
      ['alt is not the palette\'s', { key: 'Tab', altKey: true }, { input: '/re', matches: three, index: 0 }, null],
      ['composition is not the palette\'s', { key: 'Enter', isComposing: true }, { input: '/sta', matches, index: 0 }, null],
      ['letters reach the input', { key: 't' }, { input: '/sta', matches, index: 0 }, null],
    ];
    for (const [what, key, state, want] of cases) assert.deepEqual(paletteKeyAction(key, state), want, what);
  });

  test('completion replaces the first word and keeps the rest', () => {
    const cases = [
      ['/sta', '/status', '/status '],
      ['/mo gpt-5', '/model', '/model gpt-5'],
      ['/mo\nnext line', '/model', '/model\nnext line'],
      ['', '/usage', '/usage '],
    ];
    for (const [input, name, want] of cases) assert.equal(applyCompletion(input, name), want, input);
  });

  test('the palette sits over the input and keeps some height', () => {
    assert.deepEqual(palettePlacement({ left: 10, width: 300, top: 500 }, 600), { left: 10, width: 300, bottom: 104, maxHeight: 488 });
    assert.equal(palettePlacement({ left: 0, width: 100, top: 50 }, 600).maxHeight, 120);
  });
});

describe('model picker', () => {
  test('rows for the announced list and model', () => {
    const models = ['a', 'b'];
    const cases = [
      // [what, info, rows as [kind, text, current, pickable], title]
      ['current in the list', { provider: 'openai', model: 'b', models }, [['model', 'a', false, true], ['model', 'b', true, true]], 'openai'],
      ['a custom model comes first', { provider: '', model: 'x', models },
        [['custom', 'x  (custom)', true, false], ['model', 'a', false, true], ['model', 'b', false, true]], '—'],
      ['no model at all', { provider: 'p', model: '', models }, [['model', 'a', false, true], ['model', 'b', false, true]], 'p'],
      ['an empty list', { provider: 'openrouter', model: 'x', models: [] },
        [['empty', 'No curated models for this provider.', false, false]], 'openrouter'],
    ];
    for (const [what, info, rows, title] of cases) {
      const got = modelRows(info);
      assert.equal(got.title, title, what);
      assert.deepEqual(got.rows.map((r) => [r.kind, r.text, r.current, r.pickable]), rows, what);
    }
  });

  test('only another pickable model sends a choice', () => {
    const { rows } = modelRows({ provider: 'p', model: 'x', models: ['a', 'x2'] });
    assert.equal(modelPickMessage(rows[0], 'x'), null, 'custom row');
    assert.deepEqual(modelPickMessage(rows[1], 'x'), { type: 'selectModel', model: 'a' });
    const current = modelRows({ provider: 'p', model: 'a', models: ['a'] }).rows[0];
    assert.equal(modelPickMessage(current, 'a'), null, 'current row');
  });
});

describe('sessions list', () => {
  const now = Date.parse('2025-03-14T12:00:00Z');
  const long = 'x'.repeat(70);

  test('rows show a preview or a short id, and mark the current session', () => {
    const view = {
      active_label: 'c0ffee1234567890',
      sessions: [
        { label: 'c0ffee1234567890', session_key: 'k1', last_message_preview: '  Fix the build  ', last_message_time: '2025-03-14T11:59:30Z' },
        { label: 'deadbeef99999999', session_key: 'k2', last_message_preview: null, last_message_time: '2025-03-14T10:00:00Z' },
        { label: '', session_key: 'sk-abcdefghij', last_message_preview: long, last_message_time: '' },
      ],
    };
    const rows = sessionRows(view, now);
    assert.deepEqual(rows.map((r) => [r.first, r.firstTitle, r.current, r.when, r.whenTitle]), [
      ['Fix the build · current', 'c0ffee1234567890', true, '30s ago', '2025-03-14T11:59:30Z'],
      ['deadbeef', 'deadbeef99999999', false, '2h ago', '2025-03-14T10:00:00Z'],
      [`${'x'.repeat(64)}…`, 'sk-abcdefghij', false, '', ''],
    ]);
    assert.equal(sessionPickMessage(rows[0]), null, 'the current session only closes the list');
    assert.deepEqual(sessionPickMessage(rows[1]), { type: 'switchSession', label: 'deadbeef99999999' });
  });

  test('without an active label no row is current', () => {
    const rows = sessionRows({ active_label: null, sessions: [{ label: '', session_key: 'k' }] }, now);
    assert.equal(rows[0].current, false);
    assert.deepEqual(sessionRows({}, now), []);
  });

  test('a failed refresh shows at most 200 characters of the error', () => {
    assert.equal(sessionsErrorText('agent unreachable'), 'Error: agent unreachable');
    assert.equal(sessionsErrorText(new Error('e'.repeat(300))), `Error: ${'e'.repeat(200)}`);
  });

  test('relative times round each unit from the last', () => {
    const at = (ms) => new Date(now - ms).toISOString();
    const cases = [
      ['5 s', at(5000), '5s ago'],
      ['59.6 s rounds to a minute', at(59600), '1m ago'],
      ['90 min', at(90 * 60000), '2h ago'],
      ['23 h 40 min', at((23 * 60 + 40) * 60000), '1d ago'],
      ['6 days', at(6 * 86400000), '6d ago'],
      ['in the future', new Date(now + 5000).toISOString(), '-5s ago'],
      ['empty', '', ''],
      ['not a time', 'yesterday-ish', ''],
    ];
    for (const [what, t, want] of cases) assert.equal(relativeTime(t, now), want, what);
    assert.equal(relativeTime(at(10 * 86400000), now, 'en-US'), 'Mar 4');
  });
});

describe('scheduled follow-ups', () => {
  test('fire times: today, tomorrow, else month/day', () => {
    const now = new Date(2025, 2, 14, 8, 0);
    const local = (...a) => new Date(...a).toISOString();
    const cases = [
      ['today', local(2025, 2, 14, 9, 5), 'at 09:05'],
      ['tomorrow', local(2025, 2, 15, 18, 43), 'tomorrow 18:43'],
      ['4 March', local(2025, 2, 4, 10, 0), '3/4 10:00'],
      ['next year\'s 14 March', local(2026, 2, 14, 9, 5), '3/14 09:05'],
      ['empty', '', ''],
      ['not a time', 'soon', ''],
      ['absent', null, ''],
    ];
    for (const [what, t, want] of cases) assert.equal(formatFiresAt(t, now), want, what);
    assert.equal(formatFiresAt(local(2026, 0, 1, 0, 0), new Date(2025, 11, 31, 23, 0)), 'tomorrow 00:00', 'over the year\'s end');
  });

  test('tasks become follow-ups; pills show and cancel them', () => {
    const tasks = [
      { id: 7, prompt: 'p'.repeat(100), next_run: '2025-03-14T09:05:00Z', status: 'active' },
      { id: 'b', next_run: null },
      'junk',
    ];
    const list = followupsFromTasks(tasks);
    assert.deepEqual(list, [
      { task_id: '7', description: 'p'.repeat(80), fires_at: '2025-03-14T09:05:00Z' },
      { task_id: 'b', description: '', fires_at: null },
    ]);
    assert.deepEqual(followupsFromTasks({ error: 'x' }), []);
    const pill = followupPill(list[1]);
    assert.deepEqual(pill, { id: 'b', text: '(scheduled)', title: '', when: '', cancel: { type: 'cancel-followup', taskId: 'b' } });
    assert.equal(followupPill({ task_id: 3, description: 'check logs', fires_at: null }).cancel.taskId, '3');
  });

  test('the list handed over as text', () => {
    const cases = [['[{"task_id":"1"}]', [{ task_id: '1' }]], ['{"a":1}', []], ['not json', []], ['[1,null]', []]];
    for (const [text, want] of cases) assert.deepEqual(parseFollowups(text), want, text);
  });

  test('the active session\'s chat id', () => {
    const view = { active_label: 'b', sessions: [{ label: 'a', chat_id: 1 }, { label: 'b', chat_id: 0 }, { label: 'b', chat_id: 9 }] };
    assert.equal(activeChatId(view), 0);
    assert.equal(activeChatId({ active_label: null, sessions: view.sessions }), null);
    assert.equal(activeChatId({ active_label: 'z', sessions: view.sessions }), null);
    assert.equal(activeChatId(null), null);
  });
});
