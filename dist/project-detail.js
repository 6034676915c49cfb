// The project detail view of the projects pane: the switch between the list
// and the detail view, the detail header (back button, name, distribution,
// build configuration, directory, open-in buttons), the split between the
// editor column (editor-column.js) and the right pane with the pipeline bar
// (pipeline-bar.js, build-pickers.js, deploy-drawer.js) and the run panel,
// which registers its functions with the views registry.
import { $, invoke, track } from './page-api.js';
import { registerViewHooks, hook } from './views.js';
import { getActiveProject, setActiveProject } from './project-state.js';
import { showActionError } from './action-error.js';
import {
  loadProjectFileTree, pauseOpenFileWatch, setEditorCollapsed, showFileInEditor, startEditorColumn,
} from './editor-column.js';
import {
  cancelAutoAdvance, closeAllStepDrawers, openActiveStepDrawer, refreshActionButtonState, renderWorkflowStatus,
  startPipelineBar, wfClearStages,
} from './pipeline-bar.js';
import {
  clearPickerStatus, populatePickers, refreshRuntimePickerOptions, renderProvisionOptions, resetPickers, seedSelection,
  startBuildPickers, updateDetailBuildConfig,
} from './build-pickers.js';
import { closeDeployDrawer, reseedDeployDrawer, startDeployDrawer } from './deploy-drawer.js';
import { startDetailSplit } from './detail-split.js';
import { listChanges } from './pipeline-model.js';
import { linkChanged } from './fleet-model.js';

export { setEditorCollapsed };

export function isProjectDetailShowing() {
  const view = $('project-detail-view');
  return Boolean(view && !view.hidden);
}

const text = (v) => (typeof v === 'string' ? v : '');

// The header: the name, the distribution label (hidden without one), the
// build configuration and the directory.
function fillHeader(project) {
  $('project-detail-name').textContent = text(project.name);
  const coords = $('project-detail-coords');
  coords.textContent = text(project.distro_label);
  coords.hidden = coords.textContent === '';
  const dir = $('project-detail-dir');
  dir.textContent = text(project.directory);
  dir.title = text(project.directory);
  updateDetailBuildConfig();
}

function showDetailView() {
  const list = $('projects-list-view');
  if (list) list.hidden = true;
  $('project-detail-view').hidden = false;
  document.body.classList.add('detail-active');
}

// The detail view's default layout: the editor unfolded (the stored choice
// stays for the next start) and whatever the right pane's sections need.
function applyDefaultLayout() {
  setEditorCollapsed(false, { store: false });
  hook('applyDefaultDetailLayout')?.();
}

function projectIdOf(dir) {
  try { return window.AnalyticsEvents?.projectId?.(dir) ?? null; } catch { return null; }
}

// Shows the detail view of `project` (a ProjectView), in an order where
// each step can rely on the ones before: the view and its layout, every
// drawer of a previous project closed, the selection seeded, the header,
// the run panel restored, the next step's drawer opened, the file tree
// and lunaric.yaml in the editor, then the pickers once the project's
// detail is known.
export async function openProjectDetail(project) {
  if (!project || typeof project.directory !== 'string' || project.directory === '') return;
  const previous = getActiveProject();
  if (previous && previous !== project) cancelAutoAdvance(hook('projectRunRecord')?.(previous.directory));
  setActiveProject(project);
  const dir = project.directory;
  const isCurrent = () => getActiveProject() === project;
  track('project_opened', { project_id: projectIdOf(dir), installed: project.has_state === true });

  showDetailError('');
  showActionError('');
  showDetailView();
  applyDefaultLayout();

  closeDeployDrawer({ refresh: false });
  hook('closeConnectActionsDrawer')?.();
  closeAllStepDrawers({ refresh: false });
  hook('refreshConnectStatus')?.();
  fillHeader(project);

  await seedSelection(project);
  if (!isCurrent()) return;
  resetPickers(project);
  refreshActionButtonState();

  fillHeader(project);
  renderWorkflowStatus(project);
  clearPickerStatus();

  hook('renderRunStateFor')?.(dir);
  hook('restoreProjectRun')?.(dir);
  refreshActionButtonState();

  openActiveStepDrawer();

  loadProjectFileTree(dir);
  showFileInEditor(`${dir.replace(/\/+$/, '')}/lunaric.yaml`, dir);

  let detail = null;
  try {
    detail = await invoke('get_project_detail', { directory: dir });
  } catch (err) {
    console.warn('[project-detail] get_project_detail failed:', errorText(err));
  }
  if (!isCurrent()) return;
  await populatePickers(project, detail, false);
  if (!isCurrent()) return;
  hook('exploreContextChanged')?.();
  hook('refreshConnectStatus')?.();
}

// A fresh project list reached the shown project (projects-list.js has
// copied its members over): the stage set goes when the project lost its
// state, the runtime picker and an open deploy drawer follow the runtimes,
// the fleet tray follows a changed cloud link, and the workflow line is
// drawn again.
export function shownProjectUpdated(project, before) {
  if (!project || getActiveProject() !== project) return;
  const changes = listChanges(before, project);
  if (changes.dropStages) wfClearStages(project.directory);
  if (changes.runtimesChanged) refreshRuntimePickerOptions();
  if (changes.reseedDeploy) reseedDeployDrawer();
  if (linkChanged(before, project)) hook('refreshConnectStatus')?.();
  renderWorkflowStatus(project);
}

// Back to the projects list; the open file stays open, unwatched.
export function showListView() {
  const previous = getActiveProject();
  if (previous) cancelAutoAdvance(hook('projectRunRecord')?.(previous.directory));
  setActiveProject(null);
  closeDeployDrawer({ refresh: false });
  hook('refreshConnectStatus')?.();
  renderProvisionOptions();
  refreshActionButtonState();
  $('project-detail-view').hidden = true;
  const list = $('projects-list-view');
  if (list) list.hidden = false;
  document.body.classList.remove('detail-active');
  pauseOpenFileWatch();
}

// The projects pane's action error line sits in the list view, hidden
// while the detail view shows: the detail view's own error line repeats it,
// so that a failure reported by any view while a project is open is seen.
function startErrorMirror() {
  const source = $('action-error');
  const line = $('project-detail-error');
  if (!source || !line) return;
  const copy = () => {
    line.textContent = source.textContent;
    line.hidden = source.hidden || source.textContent === '';
  };
  new MutationObserver(copy).observe(source, {
    childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['hidden'],
  });
  copy();
}

// The detail view's error line; the open-in buttons write it directly.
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

export function startProjectDetail() {
  startEditorColumn();
  startOpenInButtons();
  startErrorMirror();
  startDetailSplit();
  startBuildPickers();
  startDeployDrawer();
  startPipelineBar();
  $('project-detail-back')?.addEventListener('click', () => showListView());
  registerViewHooks({
    openProjectDetail, showListView, isProjectDetailShowing, activeProject: getActiveProject, shownProjectUpdated,
  });
}
