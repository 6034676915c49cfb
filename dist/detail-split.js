// The seam between the project detail view's editor column and its right
// pane: dragging it (a drag to the left edge folds the editor away), a
// double click back to the default split, and folding the editor with its
// header button and the rail. The width chosen by dragging lasts for the
// page's life; only the folded state is stored.
import { $, storageGet, storageSet } from './page-api.js';
import { dragEnd, dragMove } from './detail-split-model.js';

export const EDITOR_COLLAPSED_KEY = 'lunaric.projectDetail.editorCollapsed';

// The right pane's width in pixels chosen by dragging, or null for the
// default.
let detailRightWidthPx = null;
// The drag in progress: its end function, or null.
let endActiveDrag = null;
let started = false;

function applyRightWidth(px) {
  const right = $('project-detail-right');
  if (!right) return;
  if (px === null) right.style.removeProperty('width');
  else right.style.width = `${Math.round(px)}px`;
}

// Folds the editor away (the rail stands in its place) or brings it back at
// the width chosen earlier in this page life; the choice is stored unless
// `store` is false. A storage failure is ignored.
export function setEditorCollapsed(collapsed, { store = true } = {}) {
  const folded = Boolean(collapsed);
  $('project-detail-split')?.classList.toggle('editor-collapsed', folded);
  $('editor-collapse-toggle')?.setAttribute('aria-pressed', folded ? 'true' : 'false');
  const rail = $('editor-expand-rail');
  if (rail) rail.hidden = !folded;
  applyRightWidth(folded ? null : detailRightWidthPx);
  if (store) storageSet(EDITOR_COLLAPSED_KEY, folded ? '1' : '0');
}

export function storedEditorCollapsed() {
  return storageGet(EDITOR_COLLAPSED_KEY) === '1';
}

const RESIZING_CLASSES = ['is-resizing-detail', 'is-resizing-tree', 'is-resizing-section'];

function startDrag(e, splitter, split) {
  if (e.button !== 0) return;
  e.preventDefault();
  const editor = $('editor-column');
  const right = $('project-detail-right');
  if (!editor || !right) return;
  endActiveDrag?.();
  const rect = split.getBoundingClientRect();
  const box = { left: rect.left, right: rect.left + rect.width, width: rect.width };
  const startEditorWidth = editor.getBoundingClientRect().width;
  let last = null;
  splitter.classList.add('dragging');
  document.body.classList.add('is-resizing-detail');
  split.classList.add('editor-dragging');
  try { splitter.setPointerCapture(e.pointerId); } catch { /* not capturable: window listeners still see it */ }

  const move = (ev) => {
    last = dragMove(box, startEditorWidth, ev.clientX);
    split.style.setProperty('--snap-glow', last.glow);
    split.classList.toggle('editor-snapping', last.snapping);
    right.style.width = `${Math.round(last.rightWidth)}px`;
  };
  const end = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', end);
    window.removeEventListener('pointercancel', end);
    endActiveDrag = null;
    splitter.classList.remove('dragging');
    document.body.classList.remove('is-resizing-detail');
    split.classList.remove('editor-dragging', 'editor-snapping');
    split.style.removeProperty('--snap-glow');
    const result = dragEnd(box, last);
    if (result.fold) {
      setEditorCollapsed(true);
    } else if (result.rightWidth !== null) {
      detailRightWidthPx = result.rightWidth;
      applyRightWidth(detailRightWidthPx);
    }
  };
  endActiveDrag = end;
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', end);
  window.addEventListener('pointercancel', end);
}

// Wires the seam, once however often it is called. The collapse button and
// the rail are wired by the editor column (editor-column.js).
export function startDetailSplit() {
  const splitter = $('detail-splitter');
  const split = $('project-detail-split');
  if (started || !splitter || !split) return;
  started = true;
  splitter.addEventListener('pointerdown', (e) => startDrag(e, splitter, split));
  splitter.addEventListener('dblclick', () => {
    detailRightWidthPx = null;
    applyRightWidth(null);
  });
  // A release outside the window never arrives: losing the focus ends every
  // drag, so no embedded frame stays blind to the pointer.
  window.addEventListener('blur', () => {
    endActiveDrag?.();
    document.body.classList.remove(...RESIZING_CLASSES);
  });
}
