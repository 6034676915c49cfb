// The Reference mode of the new-project sheet: the list of reference
// projects (left), the selected one's detail with the project-name field
// (right) and the refresh button in the sheet's header. It reaches the
// catalogue through list_references, refresh_references and the event
// "references-snapshot". Every text from a reference or an error goes into
// the page as text, never as markup.
import { $, invoke, listen } from './page-api.js';
import {
  NAME_LABEL, PICK_REFERENCE, applyView, detailModel, effectiveRefName, listPane, refPathLine, refreshFailureText,
  refreshStartText, rowModel,
} from './references-model.js';

let sheetReferences = [];
let sheetSelectedRef = null;
let sheetRefsLastError = null;
let projectsLocation = null;
// Called when the selection or the name field changes (the sheet's Create button).
let onChange = () => {};

export function selectedReference() {
  return sheetSelectedRef;
}

// The field's value as typed (the sheet trims it and falls back to the name).
export function referenceNameValue() {
  return $('np-ref-name')?.value ?? '';
}

export function setReferencesLocation(location) {
  projectsLocation = typeof location === 'string' && location !== '' ? location : null;
  updatePathLine();
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

function message(pane, text, className) {
  pane.replaceChildren(el('p', `sheet-refs-msg${className ? ` ${className}` : ''}`, text));
}

function badge(text, muted) {
  return el('span', muted ? 'ref-badge muted' : 'ref-badge', text);
}

function rowElement(ref) {
  const m = rowModel(ref, sheetSelectedRef);
  const row = el('button', m.active ? 'ref-row active' : 'ref-row');
  row.type = 'button';
  row.dataset.ref = m.name;
  row.setAttribute('aria-pressed', String(m.active));
  const head = el('div', 'ref-row-head');
  head.append(el('span', 'ref-row-title', m.title));
  if (m.language) head.append(badge(m.language, false));
  row.append(head, el('div', 'ref-row-slug', m.name), el('div', 'ref-row-desc', m.description));
  if (m.topics.length) {
    const topics = el('div', 'ref-row-topics');
    for (const t of m.topics) topics.append(badge(t, true));
    row.append(topics);
  }
  row.addEventListener('click', () => {
    sheetSelectedRef = m.name;
    renderReferences({ references: sheetReferences });
    renderReferenceDetail();
    onChange();
  });
  return row;
}

// Renders a ReferencesView, or an object carrying only `references`.
export function renderReferences(view) {
  if (!view) return;
  const state = applyView({ lastError: sheetRefsLastError }, view);
  sheetReferences = state.references;
  sheetRefsLastError = state.lastError;
  const pane = $('sheet-refs-list');
  if (!pane) return;
  const shown = listPane(view, state);
  if (shown.kind === 'loading' || shown.kind === 'empty') {
    message(pane, shown.text);
  } else if (shown.kind === 'error') {
    message(pane, shown.text, 'error');
  } else {
    const children = [];
    if (shown.notice) {
      const notice = el('div', 'sheet-refs-notice', shown.notice.text);
      notice.title = shown.notice.tooltip;
      children.push(notice);
    }
    for (const ref of sheetReferences) children.push(rowElement(ref));
    pane.replaceChildren(...children);
  }
  if (sheetSelectedRef !== null) renderReferenceDetail();
}

function updatePathLine() {
  const path = $('np-ref-path');
  const field = $('np-ref-name');
  if (!path || !field) return;
  path.textContent = refPathLine(projectsLocation, effectiveRefName(field.value, sheetSelectedRef));
}

export function renderReferenceDetail() {
  const pane = $('sheet-refs-detail');
  if (!pane) return;
  const d = detailModel(sheetReferences, sheetSelectedRef);
  if (!d) {
    message(pane, PICK_REFERENCE);
    return;
  }
  const parts = [el('h3', 'ref-detail-title', d.heading), el('div', 'ref-detail-slug', d.name)];
  if (d.language || d.topics.length) {
    const badges = el('div', 'ref-detail-badges');
    if (d.language) badges.append(badge(d.language, false));
    for (const t of d.topics) badges.append(badge(t, true));
    parts.push(badges);
  }
  if (d.description !== null) parts.push(el('p', 'ref-detail-desc', d.description));
  if (d.bullets.length) {
    const items = el('ul', 'ref-detail-bullets');
    for (const b of d.bullets) {
      const li = el('li');
      li.append(el('span', 'ref-check', '✓'), el('span', null, b));
      items.append(li);
    }
    parts.push(items);
  }
  parts.push(el('hr', 'ref-detail-divider'));
  const label = el('label', 'sheet-label', NAME_LABEL);
  label.htmlFor = 'np-ref-name';
  const field = el('input', 'text-input');
  field.id = 'np-ref-name';
  field.type = 'text';
  field.value = d.name;
  field.placeholder = d.name;
  field.spellcheck = false;
  field.setAttribute('autocomplete', 'off');
  field.addEventListener('input', () => {
    updatePathLine();
    onChange();
  });
  field.addEventListener('focus', () => field.select());
  const path = el('p', 'sheet-preview');
  path.id = 'np-ref-path';
  parts.push(label, field, path);
  pane.replaceChildren(...parts);
  updatePathLine();
}

export async function refreshReferences() {
  const button = $('sheet-refs-refresh');
  if (button) button.disabled = true;
  const start = refreshStartText(sheetReferences);
  const pane = $('sheet-refs-list');
  if (start !== null && pane) message(pane, start);
  try {
    await invoke('refresh_references');
  } catch (err) {
    const text = refreshFailureText(err, sheetReferences);
    if (text !== null && pane) message(pane, text, 'error');
  } finally {
    if (button) button.disabled = false;
  }
}

// Subscribes to the snapshots, asks for the cached list once and binds the
// refresh button. `changed` runs whenever Create may have to change.
export function startReferences(changed) {
  if (typeof changed === 'function') onChange = changed;
  listen('references-snapshot', (e) => renderReferences(e?.payload));
  invoke('list_references').then((view) => renderReferences(view), () => {});
  $('sheet-refs-refresh')?.addEventListener('click', () => { refreshReferences(); });
}
