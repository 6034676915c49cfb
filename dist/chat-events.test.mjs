import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  DISCONNECT_DELAY_MS, createChatEvents, createFollowupPoll, noteFollowups, readWsFrame, replayActiveSession,
  startsSubAgent,
} from './chat-events.js';
import { createTaskTags } from './chat-transcript-model.js';

// A transcript interface that records every call; agent messages are plain
// objects with their text.
function fakeChat() {
  const calls = [];
  const toolNames = new Map();
  let recent = null;
  let open = null;
  const rec = (name) => (...args) => { calls.push([name, ...args]); };
  const chat = {
    calls,
    setProviderInfo: rec('setProviderInfo'),
    setNeedsSetup: rec('setNeedsSetup'),
    setAvailableCommands: rec('setAvailableCommands'),
    setStatus: rec('setStatus'),
    dismissTrailingErrors: rec('dismissTrailingErrors'),
    appendSystem: rec('appendSystem'),
    clearThinking: rec('clearThinking'),
    showThinking: rec('showThinking'),
    appendUserMessage: rec('appendUserMessage'),
    appendThought: rec('appendThought'),
    setActiveStatus: rec('setActiveStatus'),
    appendError: rec('appendError'),
    appendReply: rec('appendReply'),
    clearMessages: rec('clearMessages'),
    updateToolCall: rec('updateToolCall'),
    appendAgentChunk(text) {
      calls.push(['appendAgentChunk', text]);
      if (!open) open = { text: '' };
      open.text += text;
    },
    closeAgentBubble() {
      calls.push(['closeAgentBubble']);
      if (open) recent = open;
      open = null;
    },
    beginToolCall(id, name, ...rest) {
      calls.push(['beginToolCall', id, name, ...rest]);
      if (id) toolNames.set(id, name);
    },
    toolCallName: (id) => toolNames.get(id) ?? null,
    recentAgentMessage: () => open || recent,
    messageText: (m) => m.text,
  };
  return chat;
}

function fakeTimers() {
  const timers = new Map();
  let next = 1;
  return {
    setTimer: (fn, ms) => { timers.set(next, { fn, ms }); return next++; },
    clearTimer: (h) => timers.delete(h),
    fire() { const due = [...timers.values()]; timers.clear(); due.forEach((t) => t.fn()); return due.map((t) => t.ms); },
    get size() { return timers.size; },
  };
}

function setup({ framed = false } = {}) {
  const chat = fakeChat();
  const timers = fakeTimers();
  const warned = [];
  const logged = [];
  let refreshed = 0;
  const tags = createTaskTags();
  const events = createChatEvents({
    chat, tags, framed, refreshFollowups: () => { refreshed += 1; },
    setTimer: timers.setTimer, clearTimer: timers.clearTimer,
    warn: (...a) => warned.push(a), log: (...a) => logged.push(a),
  });
  const feed = (...payloads) => payloads.forEach((p) => events.handleChatEvent(p));
  const take = () => chat.calls.splice(0);
  return { chat, timers, warned, logged, tags, events, feed, take, refreshed: () => refreshed };
}

const status = (text) => ({ type: 'status_line', text });

describe('chat events', () => {
  test('each payload type drives the transcript', () => {
    const cases = [
      ['user echo', { type: 'user_echo', text: 'hi' }, [['appendUserMessage', 'hi']]],
      ['chunk', { type: 'agent_chunk', text: 'x' }, [['appendAgentChunk', 'x']]],
      ['chunk without text', { type: 'agent_chunk' }, [['appendAgentChunk', '']]],
      ['thought', { type: 'agent_thought', text: 't' }, [['appendThought', 't'], ['setActiveStatus', 'Working…']]],
      ['end', { type: 'agent_end', stop_reason: null }, [['closeAgentBubble'], ['clearThinking'], ['setActiveStatus', '']]],
      ['error', { type: 'agent_error', message: 'boom' }, [['appendError', 'boom', { connection: false }], ['setActiveStatus', '']]],
      ['connection error', { type: 'agent_error', message: 'ssh', connection: true },
        [['appendError', 'ssh', { connection: true }], ['setActiveStatus', '']]],
      ['error without text', { type: 'agent_error', message: '' }, [['appendError', 'agent error', { connection: false }], ['setActiveStatus', '']]],
      ['tool call', { type: 'tool_call', id: 't1', name: 'grep', title: null, summary: 'q=x', args_bytes: 9, status: 'in_progress' },
        [['beginToolCall', 't1', 'grep', '', 'q=x', 'in_progress'], ['setActiveStatus', 'Working on grep…']]],
      ['tool call with a title, no status', { type: 'tool_call', id: null, name: 'grep', title: 'Search', summary: '' },
        [['beginToolCall', '', 'grep', 'Search', '', 'in_progress'], ['setActiveStatus', 'Working on Search…']]],
      ['tool call without a name', { type: 'tool_call', id: 'a', name: '', title: null, summary: '' },
        [['beginToolCall', 'a', '', '', '', 'in_progress']]],
      ['thinking', { type: 'thinking' }, [['showThinking']]],
      ['status', { type: 'status', text: 'Thinking…' }, [['setActiveStatus', 'Thinking…']]],
      ['clear', { type: 'clear' }, [['clearMessages']]],
      ['commands', { type: 'available_commands', commands: [{ name: 'a', description: '' }] },
        [['setAvailableCommands', [{ name: 'a', description: '' }]]]],
      ['commands that are not a list', { type: 'available_commands', commands: null }, []],
    ];
    for (const [what, payload, want] of cases) {
      const s = setup();
      s.feed(payload);
      assert.deepEqual(s.take(), want, what);
    }
  });

  test('unknown types are only logged; a cancelled follow-up refreshes the frame\'s pills', () => {
    const inWindow = setup();
    inWindow.feed({ type: 'followup_cancelled', task_id: 3 }, { type: 'mystery' });
    assert.deepEqual(inWindow.take(), []);
    assert.equal(inWindow.warned.length, 2);
    assert.equal(inWindow.warned[0][0], '[lunaric-vorel] unknown chat-event');
    assert.equal(inWindow.refreshed(), 0);
    const inFrame = setup({ framed: true });
    inFrame.feed({ type: 'followup_cancelled', task_id: 3 }, { type: 'mystery' });
    assert.equal(inFrame.refreshed(), 1);
  });

  test('session start: header, setup state, and the command list on a backend change', () => {
    const cases = [
      // [what, payloads, setAvailableCommands calls]
      ['first, in-VM', [{ type: 'session_start', provider: 'anthropic', model: 'm', models: ['m'], needs_setup: false }], 0],
      ['first, local adapter', [{ type: 'session_start', backend: 'claude-code', provider: 'anthropic', model: '', models: [] }], 1],
      ['repeated, same backend', [{ type: 'session_start', backend: 'codex' }, { type: 'session_start', backend: 'codex' }], 1],
      ['changed backend', [{ type: 'session_start', backend: 'tessarine' }, { type: 'session_start', backend: 'codex' }], 1],
      ['back again', [{ type: 'session_start' }, { type: 'session_start', backend: 'codex' }, { type: 'session_start' }], 2],
    ];
    for (const [what, payloads, want] of cases) {
      const s = setup();
      s.feed(...payloads);
      const calls = s.take();
      assert.equal(calls.filter((c) => c[0] === 'setAvailableCommands').length, want, what);
      assert.ok(calls.filter((c) => c[0] === 'setAvailableCommands').every((c) => c[1].length === 0), what);
    }
    const s = setup();
    s.feed({ type: 'session_start', backend: 'tessarine', provider: 'openrouter', model: 'x', needs_setup: true });
    assert.deepEqual(s.take(), [['setProviderInfo', 'openrouter', 'x', [], 'tessarine'], ['setNeedsSetup', true]]);
    assert.deepEqual([s.events.state.lastSessionBackend, s.events.state.needsSetup], ['tessarine', true]);
  });

  test('status lines: "Agent ready." only after a connection state', () => {
    const cases = [
      // [what, statuses before, ready shows the notice]
      ['first status of the page', [], false],
      ['after a turn', ['thinking…'], false],
      ['after disconnected', ['disconnected'], true],
      ['after connecting', ['connecting…'], true],
      ['after an error', ['error: exit 255'], true],
      ['ready twice', ['disconnected', 'ready'], false],
    ];
    for (const [what, before, notice] of cases) {
      const s = setup();
      s.feed(...before.map(status));
      s.take();
      s.feed(status('ready'));
      const calls = s.take();
      const want = [['setStatus', 'ready']];
      if (notice) want.push(['dismissTrailingErrors'], ['appendSystem', 'Agent ready.'], ['clearThinking']);
      want.push(['clearThinking'], ['setActiveStatus', '']);
      assert.deepEqual(calls, want, what);
    }
    const s = setup();
    s.feed(status('thinking…'));
    assert.deepEqual(s.take(), [['setStatus', 'thinking…']], 'thinking keeps the dots and the pill');
    assert.equal(s.events.state.lastStatusText, 'thinking…');
  });

  test('the disconnect notice waits, and a quick reconnect cancels it', () => {
    const cases = [
      // [what, after agent_ended, notice shown]
      ['nothing follows', [], true],
      ['connecting follows', [status('connecting…')], false],
      ['ready follows', [status('ready')], false],
      ['disconnected follows', [status('disconnected')], true],
    ];
    for (const [what, after, shown] of cases) {
      const s = setup();
      s.feed({ type: 'agent_ended' }, ...after);
      const delays = s.timers.fire();
      const notices = s.take().filter((c) => c[0] === 'appendSystem' && c[1] !== 'Agent ready.');
      assert.deepEqual(notices, shown ? [['appendSystem', 'Agent disconnected. Reset to reconnect.', { thinking: false }]] : [], what);
      if (shown) assert.deepEqual(delays, [DISCONNECT_DELAY_MS], what);
    }
    const s = setup();
    s.feed({ type: 'agent_ended' }, { type: 'agent_ended' });
    assert.equal(s.timers.size, 1, 'a second end restarts the one timer');
  });

  test('tool updates: the pill during a turn, and sub-agents started by sessions_spawn', () => {
    const s = setup();
    s.feed(status('thinking…'));
    s.feed({ type: 'tool_call', id: 'sp', name: 'sessions_spawn', title: null, summary: '' });
    s.take();
    s.feed({ type: 'tool_call_update', id: 'sp', status: 'completed', content: '{"status":"accepted","run_id":"r1"}' });
    assert.deepEqual(s.take(), [
      ['updateToolCall', 'sp', 'completed', '{"status":"accepted","run_id":"r1"}'],
      ['setActiveStatus', 'Working…'],
      ['setActiveStatus', 'Working… (1 sub-agent)'],
    ]);
    s.feed({ type: 'agent_end' }, status('ready'));
    assert.deepEqual(s.take().filter((c) => c[0] === 'setActiveStatus'), [
      ['setActiveStatus', 'Working… (1 sub-agent)'], ['setActiveStatus', 'Working… (1 sub-agent)'],
    ], 'the pill stays while the sub-agent runs');
    s.events.handleAgentWsEvent({ raw: { type: 'event', event: 'chat', payload: { state: 'final', message: { content: [] } } } });
    assert.deepEqual(s.take().slice(-1), [['setActiveStatus', '']]);
    s.events.noteSubAgentFinished();
    assert.equal(s.events.state.subAgents, 0, 'never below zero');
  });

  test('what counts as a started sub-agent', () => {
    const ok = '{"status":"accepted","run_id":"r1"}';
    const cases = [
      ['sessions_spawn', 'completed', ok, true],
      ['sessions_spawn', 'COMPLETED', ok, true],
      ['other_tool', 'completed', ok, false],
      ['sessions_spawn', 'failed', ok, false],
      ['sessions_spawn', 'completed', '{"status":"rejected","run_id":"r1"}', false],
      ['sessions_spawn', 'completed', '{"status":"accepted","run_id":""}', false],
      ['sessions_spawn', 'completed', 'not json', false],
      ['sessions_spawn', 'completed', '', false],
      [null, 'completed', ok, false],
    ];
    for (const [name, st, content, want] of cases) assert.equal(startsSubAgent(name, st, content), want, `${name} ${st} ${content}`);
  });

  test('notifications', () => {
    const cases = [
      [{ message: 'Deployed', level: 'success', kind: 'deploy' }, [['appendSystem', '[deploy] Deployed']]],
      [{ message: 'Hi', level: 'INFO', kind: null }, [['appendSystem', 'Hi']]],
      [{ message: 'Hi' }, [['appendSystem', 'Hi']]],
      [{ message: 'Bad', level: 'Error', kind: 'vm' }, [['appendError', '[vm] Bad']]],
      [{ message: '', level: 'error' }, []],
      [{ level: 'error' }, []],
      [null, []],
    ];
    for (const [payload, want] of cases) {
      const s = setup();
      s.events.handleChatNotification(payload);
      assert.deepEqual(s.take(), want, JSON.stringify(payload));
    }
  });
});

describe('the agent\'s event stream', () => {
  test('frames: which are ignored, logged or shown', () => {
    const text = (t) => ({ type: 'text', text: t });
    const cases = [
      ['not an event', { type: 'res', event: 'chat' }, null],
      ['heartbeat', { type: 'event', event: 'tick', payload: { ts: 1 } }, { log: null }],
      ['other event', { type: 'event', event: 'presence', payload: { a: 1 } }, { log: ['[ws-event]', 'presence', '{"a":1}'] }],
      ['streaming chat', { type: 'event', event: 'chat', payload: { state: 'delta' } }, { log: ['[ws-event]', 'chat', '{"state":"delta"}'] }],
      ['final chat', { type: 'event', event: 'chat', payload: {
        state: 'final', sessionKey: '', session_key: 'agent:main:sub', task_id: 4,
        message: { content: [text('a'), { kind: 'text', text: 'b' }, { type: 'image', text: 'no' }] },
      } }, { show: { state: 'final', sessionKey: 'agent:main:sub', text: 'ab', taskId: '4' } }],
      ['error with its message', { type: 'event', event: 'chat', payload: { state: 'error', key: 'k', error_message: 'quota' } },
        { show: { state: 'error', sessionKey: 'k', text: 'quota', taskId: null } }],
      ['aborted, nothing said', { type: 'event', event: 'chat', payload: { state: 'aborted' } },
        { show: { state: 'aborted', sessionKey: '', text: '', taskId: null } }],
      ['a frame as JSON text', JSON.stringify({ type: 'event', event: 'chat', payload: { state: 'final', taskId: 'x' } }),
        { show: { state: 'final', sessionKey: '', text: '', taskId: 'x' } }],
      ['unreadable text', '{', null],
    ];
    for (const [what, raw, want] of cases) {
      const got = readWsFrame(raw);
      if (want === null || !want.show) assert.deepEqual(got, want, what);
      else assert.deepEqual(got.show, want.show, what);
    }
    const long = readWsFrame({ type: 'event', event: 'x', payload: { t: 'y'.repeat(400) } });
    assert.equal(long.log[2].length, 220);
  });

  test('background replies quote the message that announced their task', () => {
    const s = setup();
    const announce = { text: 'I will check the build at 9.' };
    const other = { text: 'x'.repeat(200) };
    s.tags.tag(announce, '4');
    s.tags.tag(other, '5');
    const frame = (payload) => ({ raw: { type: 'event', event: 'chat', payload } });
    s.events.handleAgentWsEvent(frame({ state: 'final', session_key: 'cron:4', task_id: 4, message: { content: [{ type: 'text', text: 'Build is green.' }] } }));
    s.events.handleAgentWsEvent(frame({ state: 'final', message: { content: [] } }));
    s.events.handleAgentWsEvent(frame({ state: 'error' }));
    s.events.handleAgentWsEvent(frame({ state: 'aborted', key: 'k' }));
    const shown = s.take().filter((c) => c[0] === 'appendReply' || c[0] === 'appendError');
    assert.deepEqual(shown, [
      ['appendReply', 'Build is green.', { tag: '↳ cron:4', preview: 'I will check the build at 9.' }],
      ['appendReply', 'background run final', { tag: '↳ background reply', preview: `${'x'.repeat(160)}…` }],
      ['appendError', '[agent] background run failed'],
      ['appendReply', 'background run aborted', { tag: '↳ k', preview: null }],
    ]);
    assert.ok(s.tags.isReplied(announce) && s.tags.isReplied(other));
  });
});

describe('replay of the active session', () => {
  const view = { active_label: 'L', sessions: [{ label: 'other', session_key: 'k0' }, { label: 'L', session_key: 'k1', chat_id: 3 }] };

  function run(answers, backend = null) {
    const chat = fakeChat();
    const tags = createTaskTags();
    const asked = [];
    const debugged = [];
    const invoke = (cmd, args) => {
      asked.push([cmd, args]);
      const a = answers[cmd];
      return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a);
    };
    return replayActiveSession({ backend, invoke, chat, tags, debug: (...a) => debugged.push(a[0]) })
      .then(() => ({ calls: chat.calls, asked, debugged, tags, chat }));
  }

  test('messages come back as user, agent and background-reply items', async () => {
    const history = { messages: [
      { content: 'check the build daily', is_from_bot: false },
      { text: 'Scheduled.', is_from_bot: true, metadata: '{"task_id": 12}' },
      { content: '', is_from_bot: true },
      { content: 'Build green.', kind: 'scheduled_reply', metadata: { task_id: 12 } },
      { content: 'Nightly note.', kind: 'scheduled_reply', metadata: 'not json' },
    ] };
    const r = await run({ list_chat_sessions: view, load_chat_session_history: history });
    assert.deepEqual(r.asked, [['list_chat_sessions', {}], ['load_chat_session_history', { sessionKey: 'k1' }]]);
    assert.deepEqual(r.calls, [
      ['clearMessages'],
      ['appendUserMessage', 'check the build daily'],
      ['appendAgentChunk', 'Scheduled.'], ['closeAgentBubble'],
      ['appendReply', 'Build green.', { tag: '↳ task #12', preview: 'Scheduled.' }],
      ['appendReply', 'Nightly note.', { tag: '↳ scheduled reply', preview: null }],
    ]);
    const announced = r.chat.recentAgentMessage();
    assert.equal(r.tags.taskOf(announced), '12');
    assert.ok(r.tags.isReplied(announced));
    assert.equal(r.tags.firstSight('12'), false, 'the replayed task counts as seen');
  });

  test('nothing is touched when there is nothing to replay', async () => {
    const cases = [
      ['a local adapter', { list_chat_sessions: view }, 'claude-code', [], []],
      ['the list fails', { list_chat_sessions: new Error('down') }, null, ['list_chat_sessions'], ['[chat] list_chat_sessions for replay skipped']],
      ['no active label', { list_chat_sessions: { ...view, active_label: null } }, null, ['list_chat_sessions'], []],
      ['active session not listed', { list_chat_sessions: { ...view, active_label: 'gone' } }, 'tessarine', ['list_chat_sessions'], []],
      ['history fails', { list_chat_sessions: view, load_chat_session_history: new Error('x') }, null,
        ['list_chat_sessions', 'load_chat_session_history'], ['[chat] transcript replay skipped']],
      ['empty history', { list_chat_sessions: view, load_chat_session_history: { messages: [] } }, null,
        ['list_chat_sessions', 'load_chat_session_history'], []],
      ['history without messages', { list_chat_sessions: view, load_chat_session_history: {} }, null,
        ['list_chat_sessions', 'load_chat_session_history'], []],
    ];
    for (const [what, answers, backend, asked, debugged] of cases) {
      const r = await run(answers, backend);
      assert.deepEqual(r.calls, [], what);
      assert.deepEqual(r.asked.map((a) => a[0]), asked, what);
      assert.deepEqual(r.debugged, debugged, what);
    }
  });
});

describe('scheduled follow-ups', () => {
  test('a task seen first tags the newest agent message, once', () => {
    const chat = fakeChat();
    const tags = createTaskTags();
    chat.appendAgentChunk('I scheduled it.');
    chat.closeAgentBubble();
    const reply = chat.recentAgentMessage();
    const list = noteFollowups(JSON.stringify([{ task_id: '1' }, { task_id: '2' }]), { chat, tags });
    assert.equal(list.length, 2);
    assert.equal(tags.taskOf(reply), '1', 'the first new task; the message announces one task');
    assert.equal(tags.originFor('2'), null);
    chat.appendAgentChunk('Another.');
    noteFollowups(JSON.stringify([{ task_id: '1' }, { task_id: '2' }]), { chat, tags });
    assert.equal(tags.taskOf(chat.recentAgentMessage()), null, 'known tasks tag nothing');
    assert.deepEqual(noteFollowups('oops', { chat, tags }), []);
  });

  test('the poll finds the chat id once and lists its active tasks', async () => {
    const asked = [];
    const shown = [];
    let sessions = new Error('agent down');
    let tasks = [{ id: 5, prompt: 'check', next_run: null }];
    const poll = createFollowupPoll({
      invoke: (cmd, args) => {
        asked.push(cmd === 'list_scheduled_tasks' ? [cmd, args] : [cmd]);
        const a = cmd === 'list_chat_sessions' ? sessions : tasks;
        return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
      },
      show: (l) => shown.push(l),
    });
    await poll.refreshScheduledPills();
    sessions = { active_label: 'L', sessions: [{ label: 'L', chat_id: 42 }] };
    await poll.refreshScheduledPills();
    tasks = new Error('no scheduler');
    await poll.refreshScheduledPills();
    assert.deepEqual(asked, [
      ['list_chat_sessions'],
      ['list_chat_sessions'], ['list_scheduled_tasks', { statuses: ['active'], chatId: 42 }],
      ['list_scheduled_tasks', { statuses: ['active'], chatId: 42 }],
    ]);
    assert.deepEqual(shown, [[], [{ task_id: '5', description: 'check', fires_at: null }], []]);
    const idle = createFollowupPoll({ invoke: () => assert.fail('asked too early'), usable: () => false, show: () => assert.fail() });
    await idle.refreshScheduledPills();
  });
});
