// The projects pane's list: the header with the count and the Import and
// New buttons, the status line, one card per catalogued project and the
// empty notice. It renders the ProjectsView of list_projects and of every
// "projects-snapshot", keeps an open detail view's project in step with
// it, and runs the context menu's actions and the import. The rules live
// in projects-model.js and projects-actions.js.
import { $, invoke, listen, pageApi, scrubForAnalytics, track } from './page-api.js';
import { showActionError } from './action-error.js';
import { showConfirm, showPrompt } from './modals.js';
import { hook, registerViewHooks } from './views.js';
import { getActiveProject, selections } from './project-state.js';
import { populatePickers } from './build-pickers.js';
import { openProjectDetail } from './project-detail.js';
import { MENU_ACTIONS, importProject } from './projects-actions.js';
import {
  cardModel, countText, errorText, firstAnswerGate, listVisibility, projectsOf, reconcileProject, statusText,
} from './projects-model.js';
import { closeProjectMenu, openProjectMenu, startProjectMenu } from './projects-menu.js';
import { openSheet, setProjectsLocation, startProjectsSheet } from './projects-sheet.js';

// The projects of the last rendered view.
let cachedProjects = [];

const FOLDER_ICON = '<svg viewBox="0 0 20 20" aria-hidden="true"><path d="M2.5 6.5a2 2 0 0 1 2-2h3.2l1.8 2h6a2 2 0 0 1 2 '
  + '2v6a2 2 0 0 1-2 2h-11a2 2 0 0 1-2-2z"/></svg>';
const ELLIPSIS_ICON = '<svg viewBox="0 0 20 20" aria-hidden="true"><circle class="fill" cx="10" cy="4.5" r="1.5"/>'
  + '<circle class="fill" cx="10" cy="10" r="1.5"/><circle class="fill" cx="10" cy="15.5" r="1.5"/></svg>';

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function badge(text, tone) {
  return element('span', tone ? `project-badge ${tone}` : 'project-badge', text);
}

function runMenuAction(action, project) {
  const flow = MENU_ACTIONS[action];
  if (!flow) return;
  flow(project, { prompt: showPrompt, confirm: showConfirm, invoke, showActionError })
    .catch((err) => showActionError(errorText(err)));
}

function cardElement(project) {
  const m = cardModel(project);
  const card = element('li', 'project-card');
  card.dataset.directory = m.directory;
  card.tabIndex = 0;

  const icon = element('span', 'project-card-icon');
  icon.innerHTML = FOLDER_ICON;

  const body = element('div', 'project-card-body');
  const head = element('div', 'project-card-head');
  head.append(element('span', 'project-name', m.name), ...m.badges.map((b) => badge(b.text, b.tone)));
  body.append(head);
  if (m.defaultTarget) body.append(element('div', 'project-line', m.defaultTarget));
  if (m.targets.length) {
    const targets = element('div', 'project-targets');
    targets.append(...m.targets.map((t) => badge(t, 'target')));
    body.append(targets);
  }
  if (m.runtimes) body.append(element('div', 'project-line', m.runtimes));
  body.append(element('div', 'project-dir', m.directory));

  const actions = element('button', 'icon-btn project-actions');
  actions.type = 'button';
  actions.title = 'Rename, duplicate, remove…';
  actions.setAttribute('aria-label', 'Project actions');
  actions.innerHTML = ELLIPSIS_ICON;

  card.append(icon, body, actions);
  card.addEventListener('click', () => openProjectDetail(project));
  card.addEventListener('keydown', (e) => {
    if (e.target === card && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      openProjectDetail(project);
    }
  });
  card.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    openProjectMenu(project, e.clientX, e.clientY, runMenuAction);
  });
  actions.addEventListener('click', (e) => {
    e.stopPropagation();
    closeProjectMenu();
    const r = actions.getBoundingClientRect();
    openProjectMenu(project, r.right, r.bottom + 4, runMenuAction);
  });
  return card;
}

function registerProjectCount(n) {
  try {
    window.Analytics?.register?.({ project_count: n });
  } catch { /* analytics never breaks the list */ }
}

// Renders a ProjectsView; the list is rebuilt from scratch.
export function renderProjects(view) {
  const projects = projectsOf(view);
  cachedProjects = projects;
  const active = getActiveProject();
  if (active) {
    const fresh = projects.find((p) => p && p.directory === active.directory);
    if (fresh) {
      const before = {
        has_state: active.has_state, runtimes: active.runtimes, signing_runtimes: active.signing_runtimes,
        connect_org: active.connect_org, connect_project: active.connect_project,
      };
      reconcileProject(active, fresh);
      hook('shownProjectUpdated')?.(active, before);
    }
  }
  $('projects-count').textContent = countText(view);
  if (!view?.is_loading) registerProjectCount(projects.length);
  $('projects-status').textContent = statusText(view, new Date().toLocaleTimeString());
  const shown = listVisibility(view);
  $('projects-empty').hidden = !shown.emptyShown;
  const list = $('projects-list');
  list.hidden = !shown.listShown;
  list.replaceChildren(...projects.map(cardElement));
}

// A new list while a project is open: its install guidance and action
// buttons follow, and a project shown before it was fully known (no target
// chosen yet: a bare entry of an unreadable lunaric.yaml, say) fills its
// pickers from the new entry.
function followOpenProject(view) {
  const active = getActiveProject();
  if (!active) return;
  hook('refreshInstallGuidance')?.(active.directory);
  if (selections.get(active.directory)?.target) return;
  if (!projectsOf(view).some((p) => p && p.directory === active.directory)) return;
  populatePickers(active, null, false).catch(() => {});
}

function openFolderDialog(options) {
  const api = pageApi();
  if (!api || !api.dialog || typeof api.dialog.open !== 'function') return Promise.reject('folder dialog unavailable');
  return api.dialog.open(options);
}

function startImport() {
  $('projects-import').addEventListener('click', () => {
    importProject({
      open: openFolderDialog, invoke, showActionError, track, scrub: scrubForAnalytics, render: renderProjects,
    });
  });
}

export function startProjectsList() {
  if (!$('projects-list-view')) return;
  startProjectMenu();
  startProjectsSheet();
  startImport();
  $('projects-new').addEventListener('click', openSheet);
  registerViewHooks({ projectsList: () => cachedProjects, openSheet, renderProjects });

  // The answer to the first read is dropped once a snapshot has arrived:
  // the command publishes its view as a snapshot before answering, so a
  // snapshot seen first is never older than the answer.
  const gate = firstAnswerGate();
  listen('projects-snapshot', (e) => {
    gate.event();
    renderProjects(e.payload);
    followOpenProject(e.payload);
  });
  invoke('list_projects').then((view) => { if (gate.answer()) renderProjects(view); }, () => {});
  invoke('get_settings_view').then((v) => setProjectsLocation(v?.paths?.projects_location ?? null), () => {});
}
