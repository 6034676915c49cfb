// The arithmetic of the seam between the project detail view's editor column
// and its right pane. Pure: detail-split.js feeds it the boxes and the
// pointer and applies what it returns.

export const EDITOR_MIN_PX = 360;
export const EDITOR_SNAP_PX = 150;
export const RIGHT_MIN_PX = 320;

// The right pane's width limited so that the pane keeps its minimum and the
// editor its own (plus the 1 px seam).
export function clampRightWidth(width, containerWidth) {
  const max = Math.max(RIGHT_MIN_PX, containerWidth - (EDITOR_MIN_PX + 1));
  return Math.max(RIGHT_MIN_PX, Math.min(width, max));
}

// One pointer move of a drag. `box` is the container's {left, right, width}
// at the press, `startEditorWidth` the editor's width then, `x` the pointer.
// Returns { rightWidth, snapping, foldArmed, glow } where glow is the
// `--snap-glow` text.
export function dragMove(box, startEditorWidth, x) {
  const proposed = box.right - x;
  const editorWidth = x - box.left;
  const narrowed = startEditorWidth > 0 ? (startEditorWidth - editorWidth) / startEditorWidth : 0;
  const share = Math.min(1, Math.max(0, narrowed));
  const glow = Math.sqrt(share).toFixed(3);
  if (editorWidth < EDITOR_MIN_PX) {
    return { rightWidth: Math.max(0, proposed), snapping: true, foldArmed: editorWidth <= EDITOR_SNAP_PX, glow };
  }
  return { rightWidth: clampRightWidth(proposed, box.width), snapping: false, foldArmed: false, glow };
}

// The end of a drag: { fold: true } when the fold was armed, else the right
// pane's width to keep.
export function dragEnd(box, lastMove) {
  if (lastMove && lastMove.foldArmed) return { fold: true };
  if (!lastMove) return { fold: false, rightWidth: null };
  return { fold: false, rightWidth: clampRightWidth(lastMove.rightWidth, box.width) };
}
