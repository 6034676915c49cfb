import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clampRightWidth, dragEnd, dragMove } from './detail-split-model.js';

// A 1200 px container from x = 100 to 1300; the editor was 336 px at the press.
const box = { left: 100, right: 1300, width: 1200 };
const START_EDITOR = 336;

test('a drag move proposes the right pane\'s width within its limits', () => {
  const cases = [
    // pointer x, right width, snapping, fold armed, glow
    { x: 600, right: 700, snapping: false, armed: false, glow: '0.000' }, // editor 500: wider than at the press
    { x: 1200, right: 320, snapping: false, armed: false, glow: '0.000' }, // right pane kept at its minimum
    { x: 460, right: 839, snapping: false, armed: false, glow: '0.000' }, // editor exactly 360: limited to width - 361
    { x: 300, right: 1000, snapping: true, armed: false, glow: '0.636' }, // editor 200: follows the pointer
    { x: 250, right: 1050, snapping: true, armed: true, glow: '0.744' }, // editor 150: fold armed
    { x: 100, right: 1200, snapping: true, armed: true, glow: '1.000' },
    { x: 1400, right: 320, snapping: false, armed: false, glow: '0.000' },
    { x: 1350, right: 320, snapping: false, armed: false, glow: '0.000' },
    { x: -50, right: 1350, snapping: true, armed: true, glow: '1.000' }, // beyond the left edge: glow capped at 1
  ];
  for (const c of cases) {
    const m = dragMove(box, START_EDITOR, c.x);
    assert.deepEqual(m, { rightWidth: c.right, snapping: c.snapping, foldArmed: c.armed, glow: c.glow }, `x=${c.x}`);
  }
  // Snapping past the container's right edge never gives a negative width.
  assert.equal(dragMove({ left: 0, right: 100, width: 100 }, 50, 200).rightWidth, 0);
});

test('a release keeps the editor at its minimum, or folds it when armed', () => {
  // Left with the editor 200 px wide: limited so the editor is 360 px again.
  assert.deepEqual(dragEnd(box, dragMove(box, START_EDITOR, 300)), { fold: false, rightWidth: 839 });
  assert.deepEqual(dragEnd(box, dragMove(box, START_EDITOR, 250)), { fold: true });
  assert.deepEqual(dragEnd(box, dragMove(box, START_EDITOR, 700)), { fold: false, rightWidth: 600 });
  assert.deepEqual(dragEnd(box, null), { fold: false, rightWidth: null });
});

test('the right pane keeps 320 px even where the editor cannot keep its own', () => {
  const cases = [[100, 1200, 320], [500, 1200, 500], [900, 1200, 839], [500, 600, 320], [100, 600, 320]];
  for (const [width, container, want] of cases) assert.equal(clampRightWidth(width, container), want, `${width} in ${container}`);
});
