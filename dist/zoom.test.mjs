import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clampZoom, parseStoredZoom, stepZoom, zoomKeyDirection } from './zoom.js';

test('stored zoom values read back as a usable factor', () => {
  const cases = [
    [null, 1], ['1', 1], ['1.2100000000000002', 1.2100000000000002], ['abc', 1], ['-1', 1], ['0', 1],
    ['Infinity', 1], ['0.5', 0.5], ['2.5', 2.5],
  ];
  for (const [text, want] of cases) assert.equal(parseStoredZoom(text), want, String(text));
  // A stored 0.5 is read as it is; applying it clamps it to the lower bound.
  assert.equal(clampZoom(parseStoredZoom('0.5')), 0.9);
});

test('steps multiply and divide without rounding and stay within the bounds once clamped', () => {
  assert.equal(stepZoom(stepZoom(1, 'in'), 'in'), 1.2100000000000002);
  assert.equal(String(stepZoom(stepZoom(1, 'in'), 'in')), '1.2100000000000002');
  assert.equal(clampZoom(stepZoom(2.4, 'in')), 2.5);
  assert.equal(clampZoom(stepZoom(0.95, 'out')), 0.9);
  assert.equal(stepZoom(1.7, 'reset'), 1);
  assert.equal(stepZoom(1.7, 'sideways'), null);
  assert.equal(clampZoom(1.3), 1.3);
});

test('zoom keys need Ctrl or Command and no Alt', () => {
  const cases = [
    [{ ctrlKey: true, key: '=' }, 'in'],
    [{ ctrlKey: true, key: '+' }, 'in'],
    [{ metaKey: true, key: '-' }, 'out'],
    [{ ctrlKey: true, key: '_' }, 'out'],
    [{ ctrlKey: true, key: '0' }, 'reset'],
    [{ ctrlKey: true, altKey: true, key: '=' }, null],
    [{ key: '=' }, null],
    [{ shiftKey: true, key: '+' }, null],
    [{ ctrlKey: true, key: 'i' }, null],
  ];
  for (const [event, want] of cases) assert.equal(zoomKeyDirection(event), want, JSON.stringify(event));
});
