// The new-project sheet: a modal dialog over a backdrop in which a project
// is created through create_project_cmd, either blank (named, with an
// optional target) or from a reference project (references-sheet.js holds
// that mode's list, detail and name field).
import { $, invoke, scrubForAnalytics, track } from './page-api.js';
import { activatePane, activePane } from './panes.js';
import { showActionError } from './action-error.js';
import { createProject } from './projects-actions.js';
import { createEnabled, pathPreview } from './projects-model.js';
import {
  referenceNameValue, refreshReferences, selectedReference, setReferencesLocation, startReferences,
} from './references-sheet.js';

const BLANK_SUBTITLE = 'Scaffolds a minimal lunaric.yaml for the chosen target.';
const REFERENCE_SUBTITLE = 'Bootstraps an lunaric project by cloning a folder from github.com/lunaric-linux/references.';

let sheetMode = 'blank';
let projectsLocation = null;
let creating = false;
// The one automatic refresh of the reference list in this page's life.
let referencesLoaded = false;

// The projects location shown in the path preview (null: none stored).
export function setProjectsLocation(location) {
  projectsLocation = typeof location === 'string' && location !== '' ? location : null;
  updateBlankPathPreview();
  setReferencesLocation(projectsLocation);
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
  if (create) create.disabled = creating || !createEnabled(sheetMode, nameField()?.value, selectedReference());
}

function setSheetMode(mode) {
  sheetMode = mode;
  document.querySelectorAll('#new-project-sheet .sheet-mode').forEach((b) => {
    const on = b.dataset.mode === mode;
    b.classList.toggle('active', on);
    b.setAttribute('aria-pressed', String(on));
  });
  const reference = mode === 'reference';
  const subtitle = $('new-project-subtitle');
  if (subtitle) subtitle.textContent = reference ? REFERENCE_SUBTITLE : BLANK_SUBTITLE;
  const blankBody = $('new-project-blank');
  if (blankBody) blankBody.hidden = reference;
  const referenceBody = $('new-project-reference');
  if (referenceBody) referenceBody.hidden = !reference;
  const refresh = $('sheet-refs-refresh');
  if (refresh) refresh.hidden = !reference;
  $('new-project-sheet')?.classList.toggle('reference-mode', reference);
  if (reference && !referencesLoaded) {
    referencesLoaded = true;
    refreshReferences();
  }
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
    const fields = sheetMode === 'reference'
      ? { name: referenceNameValue(), reference: selectedReference() }
      : { name: nameField().value, target: $('new-project-target').value };
    await createProject(sheetMode, fields, {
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
  $('new-project-mode-reference')?.addEventListener('click', () => setSheetMode('reference'));
  startReferences(updateCreateButton);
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
