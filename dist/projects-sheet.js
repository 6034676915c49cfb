// The new-project sheet: a modal dialog over a backdrop in which a blank
// project is named (with an optional target) and created through
// create_project_cmd. The Reference mode needs the reference-project list,
// which this build does not offer: its button stays disabled.
import { $, invoke, scrubForAnalytics, track } from './page-api.js';
import { activatePane, activePane } from './panes.js';
import { showActionError } from './action-error.js';
import { createProject } from './projects-actions.js';
import { createEnabled, pathPreview } from './projects-model.js';

const BLANK_SUBTITLE = 'Scaffolds a minimal lunaric.yaml for the chosen target.';

let sheetMode = 'blank';
let projectsLocation = null;
let creating = false;

// The projects location shown in the path preview (null: none stored).
export function setProjectsLocation(location) {
  projectsLocation = typeof location === 'string' && location !== '' ? location : null;
  updateBlankPathPreview();
}

function backdrop() {
  return $('new-project-backdrop');
}

export function isSheetOpen() {
  const b = backdrop();
  return Boolean(b && !b.hidden);
}

function nameField() {
  return $('new-project-name');
}

function setStatus(text, isError) {
  const line = $('new-project-status');
  if (!line) return;
  line.textContent = text;
  line.classList.toggle('error', Boolean(isError));
}

export function updateBlankPathPreview() {
  const preview = $('new-project-path');
  if (preview) preview.textContent = pathPreview(projectsLocation, nameField()?.value);
}

function updateCreateButton() {
  const create = $('new-project-create');
  if (create) create.disabled = creating || !createEnabled(sheetMode, nameField()?.value, null);
}

function setSheetMode(mode) {
  sheetMode = mode;
  document.querySelectorAll('#new-project-sheet .sheet-mode').forEach((b) => {
    const on = b.dataset.mode === mode;
    b.classList.toggle('active', on);
    b.setAttribute('aria-pressed', String(on));
  });
  const subtitle = $('new-project-subtitle');
  if (subtitle) subtitle.textContent = BLANK_SUBTITLE;
  updateCreateButton();
}

export function openSheet() {
  const b = backdrop();
  if (!b) return;
  if (activePane() !== 'projects') activatePane('projects');
  showActionError(null);
  setStatus('', false);
  nameField().value = '';
  $('new-project-target').value = '';
  updateBlankPathPreview();
  setSheetMode('blank');
  b.hidden = false;
  setTimeout(() => nameField()?.focus(), 0);
}

export function closeSheet() {
  const b = backdrop();
  if (b) b.hidden = true;
}

async function create() {
  creating = true;
  updateCreateButton();
  try {
    await createProject(sheetMode, { name: nameField().value, target: $('new-project-target').value }, {
      invoke,
      showActionError,
      track,
      scrub: scrubForAnalytics,
      ui: { setStatus, close: closeSheet },
    });
  } finally {
    creating = false;
    updateCreateButton();
  }
}

export function startProjectsSheet() {
  const b = backdrop();
  if (!b) return;
  nameField().addEventListener('input', () => {
    updateBlankPathPreview();
    updateCreateButton();
  });
  $('new-project-mode-blank')?.addEventListener('click', () => setSheetMode('blank'));
  $('new-project-cancel').addEventListener('click', closeSheet);
  $('new-project-create').addEventListener('click', () => { create(); });
  b.addEventListener('click', (e) => { if (e.target === b) closeSheet(); });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && isSheetOpen()) {
      e.preventDefault();
      closeSheet();
    }
  });
}
