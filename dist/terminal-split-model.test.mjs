import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  COLLAPSE_PX, dragEnd, dragMove, formatRatio, layout, RATIO_MAX, RATIO_MIN, readOrientation, readRatio, readStepsPx,
  stepsHeight,
} from './terminal-split-model.js';

test('stored values are read within their bounds', () => {
  const ratios = [
    [null, 0.5], ['', 0.5], ['0.5', 0.5], ['0.3000', 0.3], ['0.15', 0.15], ['0.85', 0.85],
    ['0.9', 0.5], ['0.1', 0.5], ['-0.3', 0.5], ['abc', 0.5], ['NaN', 0.5], ['Infinity', 0.5],
  ];
  for (const [text, want] of ratios) assert.equal(readRatio(text), want, String(text));
  const orientations = [[null, 'vertical'], ['horizontal', 'horizontal'], ['vertical', 'vertical'], ['Horizontal', 'vertical'], ['x', 'vertical']];
  for (const [text, want] of orientations) assert.equal(readOrientation(text), want, String(text));
  const steps = [[null, null], ['', null], ['47', null], ['48', 48], [' 120 ', 120], ['12.5', null], ['-60', null], ['1e3', null]];
  for (const [text, want] of steps) assert.equal(readStepsPx(text), want, String(text));
  assert.deepEqual([0.5, 1 / 3, 0.9, 0.01].map(formatRatio), ['0.5000', '0.3333', '0.8500', '0.1500']);
});

test('the split stands side by side only when horizontal with both panes expanded', () => {
  const cases = [
    { in: ['horizontal', 0.3, true, true], want: { direction: 'row', outputGrow: 0.3, monitorGrow: 0.7, splitter: true, dockBottom: false, sideBySide: true } },
    { in: ['vertical', 0.3, true, true], want: { direction: 'column', outputGrow: 0.3, monitorGrow: 0.7, splitter: true, dockBottom: false, sideBySide: false } },
    { in: ['horizontal', 0.3, true, false], want: { direction: 'column', outputGrow: 1, monitorGrow: null, splitter: false, dockBottom: false, sideBySide: false } },
    { in: ['horizontal', 0.3, false, true], want: { direction: 'column', outputGrow: null, monitorGrow: 1, splitter: false, dockBottom: false, sideBySide: false } },
    { in: ['vertical', 0.3, false, false], want: { direction: 'column', outputGrow: null, monitorGrow: null, splitter: false, dockBottom: true, sideBySide: false } },
    { in: ['vertical', 0.99, true, true], want: { direction: 'column', outputGrow: RATIO_MAX, monitorGrow: 1 - RATIO_MAX, splitter: true, dockBottom: false, sideBySide: false } },
    { in: ['vertical', NaN, true, true], want: { direction: 'column', outputGrow: 0.5, monitorGrow: 0.5, splitter: true, dockBottom: false, sideBySide: false } },
  ];
  for (const c of cases) {
    const [orientation, ratio, outputExpanded, monitorExpanded] = c.in;
    assert.deepEqual(layout({ orientation, ratio, outputExpanded, monitorExpanded }), c.want, JSON.stringify(c.in));
  }
});

// A split 1000 px long from 100, grabbed at its middle.
const GRAB = { start: 100, length: 1000, pointer: 600, ratio: 0.5, outputPx: 497, monitorPx: 497 };

test('dragging the splitter moves the ratio within bounds and arms a collapse near either end', () => {
  const cases = [
    { name: 'follows the pointer', pointer: 400, want: { ratio: 0.3, armed: null } },
    { name: 'clamped at the top bound', pointer: 1000, want: { ratio: RATIO_MAX, armed: null } },
    { name: 'clamped at the bottom bound', pointer: 200, want: { ratio: RATIO_MIN, armed: null } },
    { name: 'Session under 60 px arms its collapse', pointer: 100 + 1000 - (COLLAPSE_PX - 1), want: { ratio: 0.42, armed: 'monitor' } },
    { name: 'Session at exactly 60 px does not', pointer: 100 + 1000 - COLLAPSE_PX, want: { ratio: RATIO_MAX, armed: null } },
    { name: 'Output under 60 px arms its collapse', pointer: 100 + 30, want: { ratio: 0.42, armed: 'output' } },
    { name: 'past the split entirely', pointer: 5000, want: { ratio: 0.42, armed: 'monitor' } },
  ];
  for (const c of cases) {
    const got = dragMove(GRAB, c.pointer, 0.42);
    assert.deepEqual({ ratio: Number(got.ratio.toFixed(6)), armed: got.armed }, c.want, c.name);
    assert.ok(got.ratio >= RATIO_MIN && got.ratio <= RATIO_MAX, c.name);
  }
  // A sweep never leaves the bounds.
  for (let p = -200; p <= 1400; p += 7) {
    const got = dragMove(GRAB, p, 0.5);
    assert.ok(got.ratio >= RATIO_MIN && got.ratio <= RATIO_MAX, `pointer ${p}`);
  }
});

test('the hairline glows as the shrinking pane nears 60 px', () => {
  const glow = (pointer) => dragMove(GRAB, pointer, 0.5).glow;
  assert.equal(glow(600), 0);
  // Session: 497 px at the grab, 60 px at the threshold.
  const atSession = (px) => glow(1100 - px);
  assert.equal(atSession(497), 0);
  assert.ok(Math.abs(atSession(278.5) - 0.5) < 1e-9);
  assert.equal(atSession(60), 1);
  assert.equal(atSession(20), 1);
  // Output shrinks towards the start.
  assert.ok(Math.abs(glow(100 + 278.5) - 0.5) < 1e-9);
  const rising = [500, 400, 300, 200, 160].map((px) => atSession(px));
  assert.deepEqual([...rising].sort((a, b) => a - b), rising, 'rises monotonically');
});

test('a release collapses the armed pane and keeps the ratio of the grab', () => {
  const cases = [
    { name: 'no move', grab: 0.4, last: null, want: { collapse: null, ratio: 0.4 } },
    { name: 'plain drag', grab: 0.4, last: { ratio: 0.7, armed: null }, want: { collapse: null, ratio: 0.7 } },
    { name: 'armed at the end', grab: 0.4, last: { ratio: 0.85, armed: 'monitor' }, want: { collapse: 'monitor', ratio: 0.4 } },
    { name: 'armed at the start', grab: 0.4, last: { ratio: 0.15, armed: 'output' }, want: { collapse: 'output', ratio: 0.4 } },
  ];
  for (const c of cases) assert.deepEqual(dragEnd(c.grab, c.last), c.want, c.name);
});

test('the step list height stays between 48 px and the body less 90 px', () => {
  const cases = [[100, 400, 100], [10, 400, 48], [390, 400, 310], [120.6, 400, 121], [100, 120, 48], [-30, 400, 48]];
  for (const [offset, body, want] of cases) assert.equal(stepsHeight(offset, body), want, `${offset} in ${body}`);
});
