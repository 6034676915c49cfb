// The arithmetic of the split under the Build section of the project detail
// view: the Output pane and the Session pane share its length by a ratio,
// side by side or stacked. Pure: terminal-split.js feeds it the stored
// texts, the boxes and the pointer and applies what it returns.

export const RATIO_MIN = 0.15;
export const RATIO_MAX = 0.85;
export const RATIO_DEFAULT = 0.5;
// A drag that would leave the shrinking pane smaller than this collapses it.
export const COLLAPSE_PX = 60;
export const STEPS_MIN_PX = 48;
// The room the run output keeps under a dragged step list.
export const STEPS_OUTPUT_PX = 90;

export function clampRatio(r) {
  return Math.min(RATIO_MAX, Math.max(RATIO_MIN, r));
}

// The stored orientation: "horizontal" only when stored so.
export function readOrientation(text) {
  return text === 'horizontal' ? 'horizontal' : 'vertical';
}

// The stored ratio: a number within [0.15, 0.85], else 0.5.
export function readRatio(text) {
  if (typeof text !== 'string' || text.trim() === '') return RATIO_DEFAULT;
  const r = Number(text);
  return Number.isFinite(r) && r >= RATIO_MIN && r <= RATIO_MAX ? r : RATIO_DEFAULT;
}

export function formatRatio(r) {
  return clampRatio(r).toFixed(4);
}

// The stored step-list height: whole pixels, used only from 48 on.
export function readStepsPx(text) {
  if (typeof text !== 'string' || !/^\s*\d+\s*$/.test(text)) return null;
  const px = Number(text);
  return px >= STEPS_MIN_PX ? px : null;
}

// How the split lays its panes out: the flex direction, each pane's grow
// (null for a collapsed pane), whether the splitter shows, whether the
// header bars dock at the bottom (nothing fills the split) and whether the
// panes stand side by side.
export function layout({ orientation, ratio, outputExpanded, monitorExpanded }) {
  const both = outputExpanded && monitorExpanded;
  const sideBySide = orientation === 'horizontal' && both;
  const r = clampRatio(Number.isFinite(ratio) ? ratio : RATIO_DEFAULT);
  return {
    direction: sideBySide ? 'row' : 'column',
    outputGrow: outputExpanded ? (both ? r : 1) : null,
    monitorGrow: monitorExpanded ? (both ? 1 - r : 1) : null,
    splitter: both,
    dockBottom: !outputExpanded && !monitorExpanded,
    sideBySide,
  };
}

// One pointer move of a splitter drag. `grab` holds the split's `start`
// and `length` along the axis, the `pointer` position and the `ratio` at
// the press, and the panes' sizes then (`outputPx`, `monitorPx`); `pointer`
// is the position now and `lastRatio` the ratio the split shows. Returns
// { ratio, armed, glow }: `armed` names the pane a release would collapse
// ("output" or "monitor") and leaves the ratio at `lastRatio`; `glow` goes
// from 0 to 1 as the shrinking pane nears 60 px.
export function dragMove(grab, pointer, lastRatio) {
  const towardsEnd = pointer >= grab.pointer;
  const shrinking = towardsEnd ? 'monitor' : 'output';
  const sizeNow = towardsEnd ? grab.start + grab.length - pointer : pointer - grab.start;
  const sizeAtGrab = towardsEnd ? grab.monitorPx : grab.outputPx;
  const span = sizeAtGrab - COLLAPSE_PX;
  const glow = span > 0 ? Math.min(1, Math.max(0, (sizeAtGrab - sizeNow) / span)) : 1;
  if (sizeNow < COLLAPSE_PX) return { ratio: lastRatio, armed: shrinking, glow: 1 };
  const ratio = grab.length > 0 ? clampRatio((pointer - grab.start) / grab.length) : lastRatio;
  return { ratio, armed: null, glow };
}

// The end of a splitter drag: { collapse, ratio } where `collapse` names the
// pane to collapse (the ratio then stays as it was at the press) or is null.
export function dragEnd(grabRatio, last) {
  if (!last) return { collapse: null, ratio: grabRatio };
  if (last.armed) return { collapse: last.armed, ratio: grabRatio };
  return { collapse: null, ratio: last.ratio };
}

// The step list's height for a pointer `offset` px below the top of a pane
// body `bodyPx` high: at least 48, at most the body less 90, whole pixels.
export function stepsHeight(offset, bodyPx) {
  return Math.round(Math.max(STEPS_MIN_PX, Math.min(offset, bodyPx - STEPS_OUTPUT_PX)));
}
