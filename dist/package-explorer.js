// The package explorer: a palette over the main page in which the user
// searches the package feed of the open project's target, reads a package's
// details and adds it to a runtime, a local extension or the sdk of the
// project's lunaric.yaml. The list is loaded once per context and searched,
// grouped and filtered here (explorer-model.js); only the rows in view exist
// in the document. Every text that comes from the feed, the project file or
// a command's failure is set as text, never as markup.
import { $, invoke } from './page-api.js';
import { hook, registerViewHooks } from './views.js';
import { getActiveProject } from './project-state.js';
import * as M from './explorer-model.js';

const state = {
  raw: new Map(), // context key -> the list as list_target_packages answered it
  grouped: new Map(), // context key -> groups
  expanded: new Map(), // context key -> Set of expanded group names
  ctx: null, // the context of the last load
  rows: [], // the display rows of the shown list
  shown: false, // a grouped view is on screen
  selectedKey: null,
  selectedPkg: null, // { name, display_version, repo } of the selection
  selectedIn: null, // the context key the selection was made in
  detailCounter: 0,
  scopedExtension: null,
  query: '',
  loadCounter: 0,
  searchTimer: 0,
  drag: { x: 0, y: 0 },
  painted: new Map(), // row index -> element
  paintedWindow: null,
  paintFrame: 0,
  menuView: null,
  menuCounter: 0,
};

const el = (tag, className, text) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
};

const backdrop = () => $('explore-modal');

export function exploreSectionExpanded() {
  return Boolean(backdrop()?.classList.contains('open'));
}

function currentContext() {
  return M.exploreContext(getActiveProject(), $('project-target-select')?.value || '');
}

function setStatus(text) {
  const status = $('explore-status');
  if (status) status.textContent = text;
}

// ---- list states --------------------------------------------------------------

// The empty state: the list hidden and emptied, the detail pane hidden, the
// status cleared.
function showEmpty(text) {
  state.shown = false;
  state.rows = [];
  const empty = $('explore-empty');
  empty.textContent = text;
  empty.hidden = false;
  clearRows();
  $('explore-list').hidden = true;
  hideDetailPane();
  setStatus('');
}

function showRefresh(shown) {
  $('explore-refresh').hidden = !shown;
}

function showChip(target) {
  const chip = $('explore-target-chip');
  chip.textContent = target || '';
  chip.hidden = !target;
}

// Loads the list of the current context, from the page's own store unless
// forced.
async function load(force) {
  const ctx = currentContext();
  state.ctx = ctx;
  // A selection belongs to the list it was made in.
  if (state.selectedKey !== null && state.selectedIn !== (ctx ? ctx.key : null)) clearSelection();
  if (!ctx) {
    state.loadCounter += 1; // a reply still on its way is for another context
    showEmpty(M.EMPTY_NO_CONTEXT);
    showChip('');
    showRefresh(false);
    return;
  }
  showChip(ctx.target);
  if (!force && state.grouped.has(ctx.key)) {
    renderList();
    showRefresh(true);
    return;
  }
  setStatus(M.LOADING);
  $('explore-empty').hidden = true;
  clearRows();
  state.shown = false;
  state.rows = [];
  $('explore-sizer').style.height = '0px';
  $('explore-list').hidden = false;
  hideDetailPane();
  showRefresh(false);
  state.loadCounter += 1;
  const mine = state.loadCounter;
  let reply;
  try {
    reply = await invoke('list_target_packages', { release: ctx.release, channel: ctx.channel, target: ctx.target });
  } catch (err) {
    if (mine !== state.loadCounter) return;
    showEmpty(`Failed to load packages: ${M.errorText(err)}`);
    return;
  }
  if (mine !== state.loadCounter) return;
  const raw = Array.isArray(reply) ? reply : [];
  state.raw.set(ctx.key, raw);
  state.grouped.set(ctx.key, M.groupPackages(raw));
  renderList();
  showRefresh(true);
}

function expandedSet(key) {
  if (!state.expanded.has(key)) state.expanded.set(key, new Set());
  return state.expanded.get(key);
}

// A full render of the shown context's grouped view: rows, sizer, status,
// and a repaint now and on the next frame.
function renderList() {
  const ctx = state.ctx;
  if (!ctx || !state.grouped.has(ctx.key)) return;
  const groups = state.grouped.get(ctx.key);
  const out = M.displayRows(groups, state.query, expandedSet(ctx.key));
  state.rows = out.rows;
  state.shown = true;
  $('explore-empty').hidden = true;
  const list = $('explore-list');
  list.hidden = false;
  $('explore-sizer').style.height = `${out.rows.length * M.ROW_HEIGHT}px`;
  setStatus(M.statusText({
    rawCount: state.raw.get(ctx.key).length,
    groupCount: groups.length,
    shownGroups: out.shownGroups,
    alternativeRows: out.alternativeRows,
    rowCount: out.rows.length,
  }));
  clearRows();
  paint();
  requestPaint();
}

// ---- the row window -------------------------------------------------------------

function clearRows() {
  for (const node of state.painted.values()) node.remove();
  state.painted.clear();
  state.paintedWindow = null;
}

function paint() {
  const list = $('explore-list');
  if (!state.shown || list.hidden) return;
  const height = list.clientHeight;
  if (height === 0) return;
  const win = M.rowWindow(list.scrollTop, height, state.rows.length);
  const last = state.paintedWindow;
  if (last && last.first === win.first && last.last === win.last) return;
  for (const [index, node] of state.painted) {
    if (index < win.first || index >= win.last) {
      node.remove();
      state.painted.delete(index);
    }
  }
  const sizer = $('explore-sizer');
  for (let i = win.first; i < win.last; i += 1) {
    if (state.painted.has(i)) continue;
    const node = rowElement(state.rows[i]);
    node.style.top = `${i * M.ROW_HEIGHT}px`;
    sizer.appendChild(node);
    state.painted.set(i, node);
  }
  state.paintedWindow = win;
}

function requestPaint() {
  if (state.paintFrame) return;
  state.paintFrame = requestAnimationFrame(() => {
    state.paintFrame = 0;
    paint();
  });
}

function rowElement(row) {
  const node = el('div', 'explore-row');
  node.setAttribute('role', 'option');
  node.dataset.key = row.key;
  const selected = row.key === state.selectedKey;
  node.classList.toggle('selected', selected);
  node.setAttribute('aria-selected', String(selected));
  if (row.kind === 'group') {
    const { group } = row;
    const p = group.latest;
    node.classList.add('explore-group-row');
    const main = el('div', 'explore-row-main');
    const line = el('div', 'explore-row-line');
    line.append(el('span', 'explore-row-name', group.name), el('span', 'explore-row-repo', p.repo),
      el('span', 'explore-row-version', p.display_version));
    const n = group.alternatives.length;
    if (n > 0) line.append(el('span', 'explore-row-count', `+${n}`));
    main.append(line, el('div', 'explore-row-summary', p.summary));
    node.append(main);
    if (n > 0) {
      const chevron = el('button', 'explore-row-chevron icon-btn');
      chevron.type = 'button';
      chevron.title = M.chevronTitle(n);
      chevron.setAttribute('aria-label', M.chevronTitle(n));
      const open = state.ctx && expandedSet(state.ctx.key).has(group.name);
      chevron.classList.toggle('expanded', Boolean(open));
      chevron.setAttribute('aria-expanded', String(Boolean(open)));
      chevron.textContent = '›';
      chevron.addEventListener('click', (e) => {
        e.stopPropagation();
        toggleExpansion(group.name);
      });
      node.append(chevron);
    }
    node.addEventListener('click', () => select(row.key, group.name, p));
  } else {
    node.classList.add('explore-alt-row');
    const line = el('div', 'explore-row-line');
    line.append(el('span', 'explore-row-name', `↳ ${row.name}`), el('span', 'explore-row-repo', row.pkg.repo),
      el('span', 'explore-row-version', row.pkg.display_version));
    node.append(line);
    node.addEventListener('click', () => select(row.key, row.name, row.pkg));
  }
  return node;
}

function toggleExpansion(name) {
  if (!state.ctx) return;
  const set = expandedSet(state.ctx.key);
  if (set.has(name)) set.delete(name);
  else set.add(name);
  renderList();
}

function markSelection() {
  for (const node of state.painted.values()) {
    const selected = node.dataset.key === state.selectedKey;
    node.classList.toggle('selected', selected);
    node.setAttribute('aria-selected', String(selected));
  }
}

// ---- detail ---------------------------------------------------------------------

function hideDetailPane() {
  closeMenu();
  const pane = $('explore-detail');
  pane.hidden = true;
  pane.replaceChildren();
}

function clearSelection() {
  state.selectedKey = null;
  state.selectedPkg = null;
  state.detailCounter += 1;
  markSelection();
  hideDetailPane();
}

function closeButton() {
  const button = el('button', 'icon-btn explore-detail-close', '✕');
  button.type = 'button';
  button.title = 'Close (Esc)';
  button.setAttribute('aria-label', 'Close');
  button.addEventListener('click', () => clearSelection());
  return button;
}

async function select(key, name, pkg) {
  const ctx = state.ctx;
  state.selectedKey = key;
  state.selectedPkg = { name, display_version: pkg.display_version, repo: pkg.repo };
  state.selectedIn = ctx ? ctx.key : null;
  markSelection();
  if (!ctx) return;
  state.detailCounter += 1;
  const mine = state.detailCounter;
  const pane = $('explore-detail');
  closeMenu();
  pane.replaceChildren(closeButton(), el('p', 'explore-detail-note', M.LOADING));
  pane.hidden = false;
  let detail;
  try {
    detail = await invoke('get_package_detail', {
      release: ctx.release, channel: ctx.channel, target: ctx.target, name, version: pkg.display_version, repo: pkg.repo,
    });
  } catch (err) {
    if (mine !== state.detailCounter) return;
    pane.replaceChildren(closeButton(), el('p', 'explore-detail-error', `Failed to load detail: ${M.errorText(err)}`));
    return;
  }
  if (mine !== state.detailCounter) return;
  renderDetail(detail && typeof detail === 'object' ? detail : {}, name);
}

function renderDetail(detail, name) {
  const pane = $('explore-detail');
  const head = el('div', 'explore-detail-head');
  head.append(el('h3', 'explore-detail-name', typeof detail.name === 'string' ? detail.name : name), closeButton());
  const repo = el('span', 'explore-detail-repo', typeof detail.repo === 'string' ? detail.repo : '');
  const actions = el('div', 'explore-add');
  const add = el('button', 'btn primary small explore-add-button', M.addButtonLabel(state.scopedExtension));
  add.type = 'button';
  add.id = 'explore-add-button';
  add.addEventListener('click', () => toggleMenu());
  const menu = el('div', 'explore-add-menu');
  menu.id = 'explore-add-menu';
  menu.hidden = true;
  menu.setAttribute('role', 'menu');
  actions.append(add, menu);
  const facts = el('dl', 'explore-facts');
  for (const [label, value] of M.detailFacts(detail)) facts.append(el('dt', '', label), el('dd', '', value));
  const description = el('p', 'explore-description', typeof detail.description === 'string' ? detail.description : '');
  pane.replaceChildren(head, repo, actions, facts, description);
  pane.hidden = false;
}

// ---- the add menu ----------------------------------------------------------------

function menuElement() {
  return $('explore-add-menu');
}

function closeMenu() {
  state.menuCounter += 1;
  state.menuView = null;
  const menu = menuElement();
  if (!menu) return;
  menu.hidden = true;
  menu.replaceChildren();
}

function menuOpen() {
  const menu = menuElement();
  return Boolean(menu && !menu.hidden);
}

async function toggleMenu() {
  if (menuOpen()) {
    closeMenu();
    return;
  }
  const project = getActiveProject();
  const menu = menuElement();
  if (!project || !menu || !state.selectedPkg) return;
  const directory = project.directory;
  const scoped = state.scopedExtension;
  state.menuCounter += 1;
  const mine = state.menuCounter;
  menu.replaceChildren(el('div', 'explore-menu-note', M.LOADING));
  menu.hidden = false;
  let runtimes = [];
  let extensions = [];
  let sdk = null;
  try {
    const asks = [invoke('list_addable_extensions', { directory })];
    if (!scoped) asks.push(invoke('list_addable_runtimes', { directory }), invoke('get_sdk_add_target', { directory }));
    [extensions, runtimes = [], sdk = null] = await Promise.all(asks);
  } catch (err) {
    if (mine !== state.menuCounter) return;
    menu.replaceChildren(el('div', 'explore-menu-error', `Failed: ${M.errorText(err)}`));
    return;
  }
  if (mine !== state.menuCounter) return;
  const view = M.addMenuView({ scopedExtension: scoped, runtimes, extensions, sdk });
  state.menuView = view;
  renderMenu(view, directory);
}

function renderMenu(view, directory) {
  const menu = menuElement();
  if (view.kind === 'gone') {
    const note = el('div', 'explore-menu-note');
    note.append('Extension ', el('code', '', view.extension), ' is no longer in lunaric.yaml.');
    menu.replaceChildren(note);
    return;
  }
  if (view.kind === 'nowhere') {
    const note = el('div', 'explore-menu-note');
    note.append('Nowhere to add this package. Define a runtime, a local extension (no ', el('code', '', 'source:'),
      ' block), or an ', el('code', '', 'sdk:'), ' section in lunaric.yaml first.');
    menu.replaceChildren(note);
    return;
  }
  const label = el('label', 'explore-version-label', 'Version');
  const field = el('input', 'text-input explore-version');
  field.id = 'explore-version';
  field.value = '*';
  field.autocomplete = 'off';
  field.spellcheck = false;
  label.htmlFor = field.id;
  const parts = [label, field];
  const buttons = [];
  for (const section of view.sections) {
    parts.push(el('div', 'explore-menu-divider'), el('div', 'explore-menu-section', section.label));
    for (const target of section.targets) {
      const button = el('button', 'explore-menu-target');
      button.type = 'button';
      button.setAttribute('role', 'menuitem');
      button.dataset.kind = target.kind;
      button.dataset.name = target.name;
      button.append(el('span', 'explore-menu-target-name', target.name));
      if (target.hint) button.append(el('span', 'explore-menu-hint', target.hint));
      button.addEventListener('click', () => {
        const version = M.versionToAdd(field.value);
        closeMenu();
        performAdd(target, directory, version);
      });
      buttons.push(button);
      parts.push(button);
    }
  }
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeMenu();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const target = M.enterTarget(view, Boolean(state.scopedExtension));
      if (target) buttons[view.targets.indexOf(target)]?.click();
    }
  });
  menu.replaceChildren(...parts);
  field.focus();
  field.select();
}

async function performAdd(target, directory, version) {
  const pkg = state.selectedPkg?.name;
  if (!pkg) return;
  const label = target.kind === 'sdk' ? 'sdk' : target.name;
  const scoped = Boolean(state.scopedExtension);
  setStatus(M.addTexts.adding(pkg, label));
  const { cmd, args } = M.addCommand(target, directory, pkg, version);
  let reply;
  try {
    reply = await invoke(cmd, args);
  } catch (err) {
    setStatus(M.addTexts.failed(err));
    return;
  }
  if (!reply || reply.added !== true) {
    setStatus(M.addTexts.already(pkg, label));
    return;
  }
  setStatus(M.addTexts.added(pkg, label));
  if (scoped) closeExploreModal();
  hook('refreshInstallGuidance')?.(directory);
  invoke('get_project_detail', { directory }).catch(() => {});
}

// ---- opening and closing -------------------------------------------------------------

function applyScope() {
  const banner = $('explore-scope-banner');
  $('explore-scope-name').textContent = state.scopedExtension || '';
  banner.hidden = !state.scopedExtension;
  const add = $('explore-add-button');
  if (add) add.textContent = M.addButtonLabel(state.scopedExtension);
}

function applyDrag() {
  const panel = $('explore-panel');
  if (panel) panel.style.transform = `translate(${state.drag.x}px, ${state.drag.y}px)`;
}

// Opens the palette, scoped to `extension` when one is named, else in
// global mode.
export function openExploreModal(extension) {
  const modal = backdrop();
  if (!modal) return;
  if (state.scopedExtension !== (typeof extension === 'string' && extension !== '' ? extension : null)) closeMenu();
  state.scopedExtension = typeof extension === 'string' && extension !== '' ? extension : null;
  applyScope();
  applyDrag();
  modal.classList.add('open');
  modal.setAttribute('aria-hidden', 'false');
  load(false);
  requestAnimationFrame(() => {
    const search = $('explore-search');
    search.focus();
    search.select();
    requestPaint();
  });
}

export function closeExploreModal() {
  const modal = backdrop();
  if (!modal) return;
  state.scopedExtension = null;
  closeMenu();
  applyScope();
  modal.classList.remove('open');
  modal.setAttribute('aria-hidden', 'true');
}

// The project view's target or project changed: the selection goes, and an
// open palette loads the new context.
export function exploreContextChanged() {
  clearSelection();
  if (exploreSectionExpanded()) load(false);
}

function refresh() {
  const ctx = currentContext();
  if (ctx) {
    state.raw.delete(ctx.key);
    state.grouped.delete(ctx.key);
    state.expanded.delete(ctx.key);
  }
  clearSelection();
  load(true);
}

function browseAll() {
  state.scopedExtension = null;
  closeMenu();
  applyScope();
  $('explore-search').focus();
}

// ---- events ----------------------------------------------------------------------------

const isTextField = (target) => {
  const tag = String(target?.tagName || '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || target?.isContentEditable === true;
};

function onSearchInput() {
  state.query = M.normalizeQuery($('explore-search').value);
  clearTimeout(state.searchTimer);
  state.searchTimer = setTimeout(() => {
    $('explore-list').scrollTop = 0;
    if (state.shown) renderList();
  }, 80);
}

function startDrag() {
  const row = $('explore-search-row');
  let start = null;
  row.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('input, button')) return;
    start = { x: e.clientX - state.drag.x, y: e.clientY - state.drag.y };
    row.setPointerCapture?.(e.pointerId);
    e.preventDefault();
  });
  row.addEventListener('pointermove', (e) => {
    if (!start) return;
    state.drag = { x: e.clientX - start.x, y: e.clientY - start.y };
    applyDrag();
  });
  const end = (e) => {
    if (!start) return;
    start = null;
    row.releasePointerCapture?.(e.pointerId);
  };
  row.addEventListener('pointerup', end);
  row.addEventListener('pointercancel', end);
}

export function startPackageExplorer() {
  const modal = backdrop();
  if (!modal) return;
  const search = $('explore-search');
  search.addEventListener('input', onSearchInput);
  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    closeExploreModal();
  });
  modal.addEventListener('mousedown', (e) => {
    if (e.target === modal) closeExploreModal();
  });
  $('explore-refresh').addEventListener('click', () => refresh());
  $('explore-scope-clear').addEventListener('click', () => browseAll());
  const list = $('explore-list');
  list.addEventListener('scroll', () => requestPaint(), { passive: true });
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => requestPaint()).observe(list);
  startDrag();
  // Escape outside the text fields: the add menu, else the detail pane.
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !exploreSectionExpanded() || isTextField(e.target)) return;
    if (menuOpen()) closeMenu();
    else if (!$('explore-detail').hidden) clearSelection();
    else return;
    e.preventDefault();
    e.stopPropagation();
  }, true);
  // A press outside the add menu and its button closes it.
  document.addEventListener('mousedown', (e) => {
    if (!menuOpen()) return;
    if (menuElement().contains(e.target) || $('explore-add-button')?.contains(e.target)) return;
    closeMenu();
  }, true);
  $('project-target-select')?.addEventListener('change', () => exploreContextChanged());
  $('explore-open')?.addEventListener('click', () => openExploreModal());
  registerViewHooks({ exploreSectionExpanded, openExploreModal, closeExploreModal, exploreContextChanged });
}

startPackageExplorer();
