import assert from 'node:assert/strict';
import { test } from 'node:test';

// A zone without daylight saving and with a half-hour offset, so a time
// shown in UTC or with the hours alone converted would not pass.
process.env.TZ = 'Asia/Kolkata';

const { agentLine, entryLine, logLineText, stripTerminalEscapes } = await import('./event-lines.js');
const { escapeHtml, localTimeOfDay } = await import('./page-text.js');

const ESC = '\x1b';

test('terminal escapes leave only the visible text', () => {
  const cases = [
    ['colour codes', `${ESC}[1;31mfailed${ESC}[0m: exit 2`, 'failed: exit 2'],
    ['private mode and erase', `${ESC}[?25l${ESC}[2Kdone${ESC}[?25h`, 'done'],
    ['intermediate byte', `${ESC}[2 qcursor`, 'cursor'],
    ['hyperlink ended by ESC \\', `see ${ESC}]8;;https://lunaric.dev/x${ESC}\\docs${ESC}]8;;${ESC}\\ now`, 'see docs now'],
    ['title ended by BEL', `${ESC}]0;build window\x07building`, 'building'],
    ['a lone ESC stays', `a${ESC}b`, `a${ESC}b`],
    ['ESC ( is no control sequence', `${ESC}(Bplain`, `${ESC}(Bplain`],
    ['an unterminated command stays', `${ESC}]8;;https://x`, `${ESC}]8;;https://x`],
    ['a sequence without its final byte stays', `${ESC}[31`, `${ESC}[31`],
    ['a command cut by an ESC that starts a colour', `${ESC}]0;t${ESC}[1mbold`, `${ESC}]0;tbold`],
    ['no escapes', 'plain text', 'plain text'],
    ['absent', undefined, ''],
  ];
  for (const [name, input, want] of cases) assert.equal(stripTerminalEscapes(input), want, name);
});

test('long runs that never complete a sequence come back whole', () => {
  // With a backtracking expression these would not finish; here each is one
  // pass over the text.
  const inputs = [
    `${ESC}[`.repeat(200000),
    `${ESC}[${'1;'.repeat(200000)}`,
    `${ESC}]${'x'.repeat(200000)}`,
    `${ESC}]`.repeat(200000),
  ];
  for (const input of inputs) assert.equal(stripTerminalEscapes(input), input);
});

test('a line ends with exactly one line feed', () => {
  assert.equal(logLineText('one'), 'one\n');
  assert.equal(logLineText('two\n'), 'two\n');
  assert.equal(logLineText(`${ESC}[32mok${ESC}[0m`), 'ok\n');
  assert.equal(logLineText('first\nsecond'), 'first\nsecond\n');
  assert.equal(logLineText(''), '\n');
});

test('an entry reads as time, category/level and message, styled by its level', () => {
  const cases = [
    [{ timestamp: '2026-12-13T09:15:02+00:00', category: 'vm', level: 'info', message: 'Starting VM' },
      '[14:45:02] vm/info Starting VM', 'meta'],
    [{ timestamp: '2026-12-13T23:59:59.5+00:00', category: 'usb', level: 'warn', message: 'replug' },
      '[05:29:59] usb/warn replug', 'meta'],
    [{ timestamp: '2026-12-13T09:15:02+00:00', category: 'vm', level: 'error', message: 'QEMU exited' },
      '[14:45:02] vm/error QEMU exited', 'stderr'],
    [{ timestamp: 'soon', category: 'agent', level: 'ERROR', message: 'x' }, '[soon] agent/ERROR x', 'meta'],
    [{ category: 'system', level: 'info', message: 42 }, '[] system/info 42', 'meta'],
    [null, '[] / ', 'meta'],
  ];
  for (const [entry, text, cls] of cases) {
    assert.deepEqual(entryLine(entry), { text, cls }, JSON.stringify(entry));
  }
});

test('times of day are local and 24-hour; HTML text is escaped', () => {
  assert.equal(localTimeOfDay('2026-06-01T20:00:00Z'), '01:30:00');
  assert.equal(localTimeOfDay(new Date(Date.UTC(2026, 0, 1, 0, 0, 0))), '05:30:00');
  assert.equal(localTimeOfDay(''), '');
  assert.equal(localTimeOfDay(null), '');
  assert.equal(escapeHtml(`<a href="x">Tom & 'Jerry'</a>`), '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;');
  assert.equal(escapeHtml(undefined), '');
});

test("the agent's messages read as [agent] lines in the muted style", () => {
  const cases = [
    [{ kind: 'attached', message: '0x1a attached → /dev/ttyACM0, /dev/ttyACM1' },
      '[agent] 0x1a attached → /dev/ttyACM0, /dev/ttyACM1'],
    [{ kind: 'hello', message: 'agent online (kver=?, version=?)' }, '[agent] agent online (kver=?, version=?)'],
    [{ kind: 'detached' }, '[agent] '],
    [null, '[agent] '],
    ['text', '[agent] '],
  ];
  for (const [payload, text] of cases) {
    assert.deepEqual(agentLine(payload), { text, cls: 'meta' }, JSON.stringify(payload));
  }
});
