// The project detail view of the projects pane: the switch between the list
// and the detail view, the detail header (back button, name, coordinates,
// directory, open-in buttons), the split between the editor column
// (editor-column.js) and the right pane.
import { $, invoke } from './page-api.js';
import { registerViewHooks, hook } from './views.js';
import { getActiveProject, setActiveProject } from './project-state.js';
import { showActionError } from './action-error.js';
import {
  loadProjectFileTree, pauseOpenFileWatch, setEditorCollapsed, showFileInEditor, startEditorColumn,
} from './editor-column.js';

export { setEditorCollapsed };

export function isProjectDetailShowing() {
  const view = $('project-detail-view');
  return Boolean(view && !view.hidden);
}

// The detail header's coordinates line: distro, then the default target.
function coordinatesText(project) {
  return [project.distro_label, project.default_target].filter((v) => typeof v === 'string' && v !== '').join(' \u00B7 ');
}

function fillHeader(project) {
  const text = (v) => (typeof v === 'string' ? v : '');
  $('project-detail-name').textContent = text(project.name);
  const coords = $('project-detail-coords');
  coords.textContent = coordinatesText(project);
  coords.hidden = coords.textContent === '';
  const dir = $('project-detail-dir');
  dir.textContent = text(project.directory);
  dir.title = text(project.directory);
}

function showDetailView() {
  const list = $('projects-list-view');
  if (list) list.hidden = true;
  $('project-detail-view').hidden = false;
  document.body.classList.add('detail-active');
}

// Shows the detail view of `project` (a ProjectView): its tree, and its
// lunaric.yaml in the editor.
export function openProjectDetail(project) {
  if (!project || typeof project.directory !== 'string' || project.directory === '') return;
  setActiveProject(project);
  showDetailError('');
  fillHeader(project);
  showDetailView();
  setEditorCollapsed(false, { store: false });
  const dir = project.directory;
  loadProjectFileTree(dir);
  showFileInEditor(`${dir.replace(/\/+$/, '')}/lunaric.yaml`, dir);
}

// Back to the projects list; the open file stays open, unwatched.
export function showListView() {
  setActiveProject(null);
  hook('refreshConnectStatus')?.();
  hook('renderProvisionOptions')?.();
  $('project-detail-view').hidden = true;
  const list = $('projects-list-view');
  if (list) list.hidden = false;
  document.body.classList.remove('detail-active');
  pauseOpenFileWatch();
}

// The open-in buttons report failures on the projects page's action error
// line, and here too, since that line sits in the hidden list while the
// detail view shows.
function showDetailError(text) {
  const line = $('project-detail-error');
  if (!line) return;
  line.textContent = text || '';
  line.hidden = !text;
}

const OPEN_IN = [
  ['project-open-finder', 'open_in_finder', 'Reveal in file manager failed'],
  ['project-open-terminal', 'open_terminal_in_dir', 'Open Terminal failed'],
  ['project-open-vscode', 'open_in_vscode', 'Open in VSCode failed'],
];

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function startOpenInButtons() {
  for (const [id, command, failure] of OPEN_IN) {
    $(id)?.addEventListener('click', async () => {
      const project = getActiveProject();
      if (!project) return;
      showDetailError('');
      try {
        await invoke(command, { directory: project.directory });
      } catch (err) {
        const text = `${failure}: ${errorText(err)}`;
        showActionError(text);
        showDetailError(text);
      }
    });
  }
}

// The splitter between the editor column and the right pane; the width
// lasts for the page's life.
function startDetailSplitter() {
  const splitter = $('detail-splitter');
  const split = $('project-detail-split');
  if (!splitter || !split) return;
  splitter.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    splitter.classList.add('dragging');
    document.body.classList.add('is-resizing-detail');
    const move = (ev) => {
      const box = split.getBoundingClientRect();
      const width = Math.round(Math.min(Math.max(ev.clientX - box.left, 320), Math.max(320, box.width - 280)));
      split.style.setProperty('--editor-column-width', `${width}px`);
    };
    const up = () => {
      splitter.classList.remove('dragging');
      document.body.classList.remove('is-resizing-detail');
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  });
  splitter.addEventListener('dblclick', () => split.style.removeProperty('--editor-column-width'));
}

export function startProjectDetail() {
  startEditorColumn();
  startOpenInButtons();
  startDetailSplitter();
  $('project-detail-back')?.addEventListener('click', () => showListView());
  registerViewHooks({ openProjectDetail, showListView, isProjectDetailShowing, activeProject: getActiveProject });
}
