// The main page's shell: navigation, title bar, sidebar, zoom, shortcuts,
// modals, the About box, the chat panel host and the VM card. Views that
// fill the panes register their functions with registerViewHooks().
import { aboutView } from './about.js';
import {
  PANEL_WIDTH_KEY, RELAYED_EVENTS, clampPanelWidth, createChatBridge, isFromChatFrame, parseStoredPanelWidth,
} from './chat-bridge.js';
import {
  SHORTCUTS_KEY, SHORTCUT_ACTIONS, conflictingActions, defaultShortcut, findShortcutAction, isMacPlatform,
  isTypingTarget, parseShortcuts, recordKeyPress, serializeShortcuts, shortcutLabel, triggerShortcut,
} from './shortcuts.js';
import { vmCardView } from './vm-card.js';
import { ZOOM_KEY, clampZoom, parseStoredZoom, stepZoom, zoomKeyDirection } from './zoom.js';

const api = window.__VOREL__ || null;
const $ = (id) => document.getElementById(id);
const SIDEBAR_KEY = 'lunaric.sidebar.collapsed';

function invoke(cmd, args) {
  if (!api || !api.core || typeof api.core.invoke !== 'function') return Promise.reject('page interface unavailable');
  try {
    return Promise.resolve(api.core.invoke(cmd, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function listen(name, handler) {
  if (!api || !api.event || typeof api.event.listen !== 'function') return;
  Promise.resolve(api.event.listen(name, handler)).catch((err) => console.warn('[shell] listen failed:', name, err));
}

function storageGet(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}

function storageSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch { /* ignored */ }
}

function storageRemove(key) {
  try { window.localStorage.removeItem(key); } catch { /* ignored */ }
}

// Analytics goes through the bootstrap's shorthand when it is there; without
// it every report is dropped quietly.
if (typeof window.track !== 'function') {
  window.track = function track(name, props) {
    try { window.Analytics?.capture?.(name, props); } catch { /* never throws */ }
  };
}
export function track(name, props) {
  try { window.track(name, props); } catch { /* never throws */ }
}

function scrubForAnalytics(text) {
  const scrub = window.AnalyticsEvents?.scrubPii;
  if (typeof scrub !== 'function') return undefined;
  try { return scrub(text); } catch { return undefined; }
}

// ---- the views registry --------------------------------------------------
// Functions (or values) the later views provide: activeProject,
// isFleetActive, toggleStepDrawer, toggleDeployDrawer, exploreSectionExpanded,
// openExploreModal, closeExploreModal, isProjectDetailShowing, showListView,
// projectsList, openProjectDetail, expandProjectSection, openSheet.
const viewHooks = {};

export function registerViewHooks(hooks) {
  Object.assign(viewHooks, hooks || {});
}

function hook(name) {
  const h = viewHooks[name];
  return typeof h === 'function' ? h : null;
}

function hookValue(name) {
  const h = viewHooks[name];
  return typeof h === 'function' ? h() : h;
}

// ---- platform ------------------------------------------------------------
const platformText = String(navigator.platform || navigator.userAgent || '');
const isMac = isMacPlatform(platformText);
if (!isMac) document.body.classList.add('platform-linux');
if (/linux/i.test(platformText)) {
  const usb = $('usb-attach-copy');
  if (usb) usb.textContent = 'Toggle a row to put it on the allow list.';
  const build = $('brand-point-build');
  if (build) build.textContent = 'Build images in clean, reproducible containers';
}

// ---- zoom ----------------------------------------------------------------
let currentZoom = parseStoredZoom(storageGet(ZOOM_KEY));

export function applyWindowZoom(factor) {
  currentZoom = clampZoom(Number(factor));
  storageSet(ZOOM_KEY, String(currentZoom));
  invoke('set_webview_zoom', { factor: currentZoom }).catch((err) => console.error('[zoom] set_webview_zoom failed:', err));
  return currentZoom;
}

function stepWindowZoom(direction) {
  const next = stepZoom(currentZoom, direction);
  if (next !== null) applyWindowZoom(next);
}

export function currentWindowZoom() {
  return currentZoom;
}

applyWindowZoom(currentZoom);
window.addEventListener('keydown', (e) => {
  const direction = zoomKeyDirection(e);
  if (!direction) return;
  e.preventDefault();
  stepWindowZoom(direction);
}, true);
listen('window-zoom', (e) => stepWindowZoom(e.payload));

function fromOwnOrigin(e) {
  const own = window.location.origin;
  return Boolean(own) && own !== 'null' && e.origin === own;
}

window.addEventListener('message', (e) => {
  const data = e.data;
  if (!data || typeof data.__zoom !== 'string' || !fromOwnOrigin(e)) return;
  stepWindowZoom(data.__zoom);
});

// ---- keyboard shortcuts --------------------------------------------------
let shortcutTable = parseShortcuts(storageGet(SHORTCUTS_KEY));
let recordingAction = null;
let recordListener = null;

function saveShortcuts() {
  storageSet(SHORTCUTS_KEY, serializeShortcuts(shortcutTable));
}

export function runShortcutAction(action) {
  return triggerShortcut(action, viewHooks);
}

window.addEventListener('keydown', (e) => {
  if (recordingAction !== null || isTypingTarget(e.target)) return;
  const action = findShortcutAction(shortcutTable, e);
  if (!action) return;
  e.preventDefault();
  runShortcutAction(action);
});

function stopRecording() {
  if (recordListener) window.removeEventListener('keydown', recordListener, true);
  recordListener = null;
  recordingAction = null;
  renderShortcutRows();
}

function startRecording(action, button) {
  if (recordingAction !== null) return;
  recordingAction = action;
  button.classList.add('recording');
  button.textContent = 'Press keys…';
  recordListener = (e) => {
    e.preventDefault();
    e.stopPropagation();
    const step = recordKeyPress(e, isMac);
    if (step.kind === 'ignore') return;
    if (step.kind === 'hold') {
      button.textContent = step.text;
      return;
    }
    if (step.kind === 'set') {
      shortcutTable[action] = step.shortcut;
      saveShortcuts();
    }
    stopRecording();
  };
  window.addEventListener('keydown', recordListener, true);
}

export function renderShortcutRows() {
  const host = $('settings-shortcuts');
  if (!host) return;
  const conflicts = conflictingActions(shortcutTable);
  host.replaceChildren();
  for (const a of SHORTCUT_ACTIONS) {
    const row = document.createElement('div');
    row.className = 'shortcut-row';
    row.dataset.action = a.id;
    const label = document.createElement('span');
    label.className = 'shortcut-label';
    label.textContent = a.label;
    row.append(label);
    if (conflicts.has(a.id)) {
      const note = document.createElement('span');
      note.className = 'shortcut-conflict';
      note.textContent = 'conflict';
      row.append(note);
    }
    const spacer = document.createElement('span');
    spacer.className = 'flex';
    const record = document.createElement('button');
    record.className = 'btn shortcut-record';
    if (conflicts.has(a.id)) record.classList.add('conflict');
    record.textContent = shortcutLabel(shortcutTable[a.id], isMac);
    record.addEventListener('click', () => startRecording(a.id, record));
    const reset = document.createElement('button');
    reset.className = 'icon-btn shortcut-reset';
    reset.textContent = '↺';
    reset.title = 'Reset to default';
    reset.addEventListener('click', () => {
      shortcutTable[a.id] = defaultShortcut(a.id);
      saveShortcuts();
      renderShortcutRows();
    });
    row.append(spacer, record, reset);
    host.append(row);
  }
}

renderShortcutRows();

// ---- navigation ----------------------------------------------------------
const PANE_TITLES = {
  overview: 'Overview', projects: 'Projects', devices: 'Devices', events: 'Events', settings: 'Settings',
  profile: 'Profile',
};
let activePaneName = 'overview';

export function activatePane(name) {
  activePaneName = name;
  document.querySelectorAll('.nav-row[data-pane]').forEach((row) => {
    row.classList.toggle('active', row.dataset.pane === name);
    if (row.dataset.pane === name) row.setAttribute('aria-current', 'page');
    else row.removeAttribute('aria-current');
  });
  document.querySelectorAll('.pane[data-pane]').forEach((pane) => {
    pane.classList.toggle('active', pane.dataset.pane === name);
  });
  const title = $('titlebar-pane');
  if (title) title.textContent = PANE_TITLES[name] || '';
}

export function activePane() {
  return activePaneName;
}

document.querySelectorAll('.nav-row[data-pane]').forEach((row) => {
  row.addEventListener('click', () => {
    const name = row.dataset.pane;
    if (name === activePaneName && name === 'projects' && hookValue('isProjectDetailShowing')) {
      hook('showListView')?.();
      return;
    }
    activatePane(name);
  });
});
$('sidebar-profile-card')?.addEventListener('click', () => activatePane('profile'));
activatePane('overview');

// ---- agent-driven navigation ---------------------------------------------
function findProject(name) {
  const list = hookValue('projectsList');
  if (!Array.isArray(list) || typeof name !== 'string') return null;
  const wanted = name.toLowerCase();
  return list.find((p) => p && typeof p.name === 'string' && p.name.toLowerCase() === wanted) || null;
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

async function handleNavigation(req) {
  if (!req || typeof req !== 'object') return;
  switch (req.kind) {
    case 'pane':
      activatePane(req.pane === 'usb' ? 'devices' : req.pane);
      break;
    case 'focus_project': {
      activatePane('projects');
      const project = findProject(req.name);
      if (project) hook('openProjectDetail')?.(project);
      break;
    }
    case 'attach_serial_monitor': {
      if (!req.path) break;
      hook('expandProjectSection')?.('monitor');
      try {
        if (!window.TerminalTabs || typeof window.TerminalTabs.openSerialPath !== 'function') throw new Error('no terminal workspace');
        await window.TerminalTabs.openSerialPath(req.path);
      } catch (err) {
        if (window.TerminalTabs) console.warn('[terminal] open serial tab failed', err);
        invoke('open_serial_monitor_window', { path: req.path }).catch((e) => console.error('[serial] window open failed', e));
      }
      break;
    }
    case 'open_session':
      try {
        if (req.name) {
          activatePane('projects');
          const project = findProject(req.name);
          if (project) await hook('openProjectDetail')?.(project);
        }
        for (let waited = 0; !hookValue('activeProject') && waited < 300; waited += 30) await delay(30);
        hook('expandProjectSection')?.('monitor');
        if (!window.TerminalTabs || typeof window.TerminalTabs.openFromNav !== 'function') throw new Error('no terminal workspace');
        await window.TerminalTabs.openFromNav(req);
      } catch (err) {
        console.error('[terminal] open_session failed', err);
      }
      break;
    default:
      break;
  }
}

listen('mcp-navigation', (e) => { handleNavigation(e.payload); });
listen('tray-new-project', () => { hook('openSheet')?.(); });

// ---- sidebar -------------------------------------------------------------
const sidebar = $('sidebar');
const sidebarToggle = $('sidebar-collapse');
let sidebarAutoCollapsed = false;

function sidebarCollapsed() {
  return Boolean(sidebar && sidebar.classList.contains('collapsed'));
}

export function setSidebarCollapsed(collapsed, persist) {
  if (!sidebar) return;
  sidebar.classList.toggle('collapsed', collapsed);
  document.body.classList.toggle('sidebar-collapsed', collapsed);
  if (sidebarToggle) {
    const text = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
    sidebarToggle.title = text;
    sidebarToggle.setAttribute('aria-label', text);
  }
  if (persist) storageSet(SIDEBAR_KEY, collapsed ? '1' : '0');
}

setSidebarCollapsed(sidebarCollapsed(), false);
sidebarToggle?.addEventListener('click', () => {
  setSidebarCollapsed(!sidebarCollapsed(), true);
  sidebarAutoCollapsed = false;
});

// ---- window dots ---------------------------------------------------------
const currentWindow = api?.window?.getCurrentWindow?.() || null;
if (currentWindow) {
  const wire = (id, op) => $(id)?.addEventListener('click', () => {
    Promise.resolve().then(() => currentWindow[op]()).catch(() => {});
  });
  for (const prefix of ['win', 'wiz-win']) {
    wire(`${prefix}-close`, 'close');
    wire(`${prefix}-min`, 'minimize');
    wire(`${prefix}-zoom`, 'toggleMaximize');
  }
}

// ---- chat panel ----------------------------------------------------------
const chatPanel = $('chat-panel');
const chatSplitter = $('chat-splitter');
const chatFrame = $('chat-frame');
const agentPill = $('agent-pill');

const storedPanelWidth = parseStoredPanelWidth(storageGet(PANEL_WIDTH_KEY));
if (storedPanelWidth !== null) document.documentElement.style.setProperty('--chat-panel-width', `${storedPanelWidth}px`);

function chatFrameWindow() {
  return chatFrame && chatFrame.getAttribute('src') ? chatFrame.contentWindow : null;
}

function postToFrame(message) {
  const target = chatFrameWindow();
  if (!target) return;
  try { target.postMessage(message, window.location.origin); } catch (err) { console.warn('[index] post to chat frame failed', err); }
}

const bridge = createChatBridge({
  invoke,
  post: postToFrame,
  track,
  scrub: scrubForAnalytics,
  log: (...parts) => console.error(...parts),
});

for (const name of RELAYED_EVENTS) listen(name, (e) => bridge.relayEvent(name, e.payload));

window.addEventListener('message', (e) => {
  if (!e.data || typeof e.data !== 'object' || e.data.__chatBridge === undefined) return;
  if (!isFromChatFrame(e, chatFrameWindow(), window.location.origin)) return;
  bridge.handleMessage(e.data);
});

function loadChatFrame() {
  if (!chatFrame || chatFrame.getAttribute('src')) return;
  chatFrame.addEventListener('load', () => {
    invoke('chat_send', { msg: { type: 'ready' } }).catch(() => {});
  }, { once: true });
  chatFrame.setAttribute('src', chatFrame.dataset.src || 'chat.html');
}

export function chatPanelOpen() {
  return Boolean(chatPanel && chatPanel.classList.contains('open'));
}

export function toggleChatPanel(open = !chatPanelOpen()) {
  if (!chatPanel) return;
  chatPanel.classList.toggle('open', open);
  agentPill?.classList.toggle('active', open);
  if (open) {
    loadChatFrame();
    track('agent_opened');
    if (!sidebarCollapsed()) {
      setSidebarCollapsed(true, false);
      sidebarAutoCollapsed = true;
    }
  } else if (sidebarAutoCollapsed) {
    setSidebarCollapsed(false, false);
    sidebarAutoCollapsed = false;
  }
}

agentPill?.addEventListener('click', () => toggleChatPanel());

if (chatSplitter && chatPanel) {
  chatSplitter.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !chatPanelOpen()) return;
    e.preventDefault();
    chatSplitter.classList.add('dragging');
    chatPanel.classList.add('is-resizing');
    document.body.classList.add('is-resizing-chat');
    const move = (ev) => {
      const sidebarWidth = sidebar ? sidebar.getBoundingClientRect().width : 0;
      const width = clampPanelWidth(window.innerWidth - ev.clientX, window.innerWidth, sidebarWidth);
      document.documentElement.style.setProperty('--chat-panel-width', `${width}px`);
    };
    const up = () => {
      chatSplitter.classList.remove('dragging');
      chatPanel.classList.remove('is-resizing');
      document.body.classList.remove('is-resizing-chat');
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      const width = parseInt(getComputedStyle(document.documentElement).getPropertyValue('--chat-panel-width'), 10);
      if (Number.isFinite(width)) storageSet(PANEL_WIDTH_KEY, String(width));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  });
  chatSplitter.addEventListener('dblclick', () => {
    document.documentElement.style.removeProperty('--chat-panel-width');
    storageRemove(PANEL_WIDTH_KEY);
  });
}

// ---- modals --------------------------------------------------------------
function openModal(el) {
  el.classList.add('open');
  el.setAttribute('aria-hidden', 'false');
}

function closeModal(el) {
  el.classList.remove('open');
  el.setAttribute('aria-hidden', 'true');
}

function isOpen(el) {
  return Boolean(el && el.classList.contains('open'));
}

const confirmModal = $('confirm-modal');
let confirmAnswer = null;

function answerConfirm(value) {
  const answer = confirmAnswer;
  confirmAnswer = null;
  if (confirmModal) closeModal(confirmModal);
  if (answer) answer(value);
}

export function showConfirm(options = {}) {
  const o = options || {};
  const title = o.title ?? 'Are you sure?';
  const message = o.message ?? '';
  if (!confirmModal) return Promise.resolve(window.confirm([title, message].filter(Boolean).join('\n\n')));
  if (confirmAnswer) answerConfirm(false);
  $('confirm-modal-title').textContent = title;
  $('confirm-modal-message').textContent = message;
  $('confirm-modal-ok').textContent = o.confirmLabel ?? 'Confirm';
  $('confirm-modal-cancel').textContent = o.cancelLabel ?? 'Cancel';
  confirmModal.querySelector('.modal-card').classList.toggle('danger', Boolean(o.danger));
  return new Promise((resolve) => {
    confirmAnswer = resolve;
    openModal(confirmModal);
    $('confirm-modal-ok').focus();
  });
}

if (confirmModal) {
  $('confirm-modal-ok').addEventListener('click', () => answerConfirm(true));
  $('confirm-modal-cancel').addEventListener('click', () => answerConfirm(false));
  confirmModal.addEventListener('click', (e) => { if (e.target === confirmModal) answerConfirm(false); });
}

const promptModal = $('prompt-modal');
const promptInput = $('prompt-modal-input');
let promptAnswer = null;

function answerPrompt(value) {
  const answer = promptAnswer;
  promptAnswer = null;
  if (promptModal) closeModal(promptModal);
  if (answer) answer(value);
}

export function showPrompt(options = {}) {
  const o = options || {};
  const title = o.title ?? 'Enter a value';
  const defaultValue = o.defaultValue ?? '';
  if (!promptModal || !promptInput) return Promise.resolve(window.prompt(title, defaultValue));
  if (promptAnswer) answerPrompt(null);
  $('prompt-modal-title').textContent = title;
  $('prompt-modal-ok').textContent = o.confirmLabel ?? 'OK';
  $('prompt-modal-cancel').textContent = o.cancelLabel ?? 'Cancel';
  promptInput.value = String(defaultValue);
  return new Promise((resolve) => {
    promptAnswer = resolve;
    openModal(promptModal);
    promptInput.focus();
    promptInput.select();
  });
}

if (promptModal && promptInput) {
  $('prompt-modal-ok').addEventListener('click', () => answerPrompt(promptInput.value));
  $('prompt-modal-cancel').addEventListener('click', () => answerPrompt(null));
  promptModal.addEventListener('click', (e) => { if (e.target === promptModal) answerPrompt(null); });
  promptInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      answerPrompt(promptInput.value);
    }
  });
}

// ---- About ---------------------------------------------------------------
const aboutModal = $('about-modal');
let aboutDiagnostics = null;

function fillRows(host, rows) {
  if (!host) return;
  host.replaceChildren();
  for (const { label, value } of rows) {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = value;
    host.append(dt, dd);
  }
}

function renderAbout(info) {
  const view = aboutView(info);
  $('about-version').textContent = view.versionLine;
  fillRows($('about-build-rows'), view.build);
  fillRows($('about-system-rows'), view.system);
  aboutDiagnostics = view.diagnostics;
}

export function openAbout() {
  if (!aboutModal) return Promise.resolve();
  openModal(aboutModal);
  return invoke('get_about_info').then(renderAbout, (err) => console.error('[about] get_about_info failed:', err));
}

listen('open-about', () => { openAbout(); });

if (aboutModal) {
  $('about-close').addEventListener('click', () => closeModal(aboutModal));
  aboutModal.addEventListener('click', (e) => { if (e.target === aboutModal) closeModal(aboutModal); });
  const copy = $('about-copy');
  let copyTimer = null;
  const flash = (text) => {
    copy.textContent = text;
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => { copy.textContent = 'Copy diagnostics'; }, 1400);
  };
  copy.addEventListener('click', async () => {
    if (aboutDiagnostics === null) return;
    try {
      await navigator.clipboard.writeText(aboutDiagnostics);
      flash('Copied');
    } catch (err) {
      console.error('[about] clipboard write failed:', err);
      flash('Copy failed');
    }
  });
  aboutModal.querySelectorAll('a.about-link').forEach((link) => {
    link.addEventListener('click', (e) => {
      e.preventDefault();
      invoke('connect_open_url', { url: link.href }).catch((err) => console.error('[about] open url failed:', err));
    });
  });
}

export function aboutDiagnosticsText() {
  return aboutDiagnostics;
}

// Escape closes whichever modal is open.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (isOpen(confirmModal)) answerConfirm(false);
  else if (isOpen(promptModal)) answerPrompt(null);
  else if (isOpen(aboutModal)) closeModal(aboutModal);
  else return;
  e.preventDefault();
});

// ---- VM card and the Overview's state and activity -------------------------
const MAX_LOG_LINES = 200;

export function appendLogLine(entry, error = false) {
  const log = $('overview-log');
  if (!log) return;
  const line = document.createElement('div');
  line.className = `log-line level-${error ? 'error' : String(entry.level || 'info').toLowerCase()}`;
  const time = document.createElement('span');
  time.className = 'log-time';
  const when = entry.timestamp ? new Date(entry.timestamp) : new Date();
  time.textContent = Number.isNaN(when.getTime()) ? String(entry.timestamp) : when.toLocaleTimeString();
  const text = document.createElement('span');
  text.className = 'log-text';
  text.textContent = entry.message;
  line.append(time, text);
  log.append(line);
  while (log.childElementCount > MAX_LOG_LINES) log.firstElementChild.remove();
  log.scrollTop = log.scrollHeight;
  $('overview-log-empty')?.setAttribute('hidden', '');
}

function renderVm(view) {
  const card = vmCardView(view);
  const dot = $('sidebar-vm-dot');
  if (dot) dot.className = `sidebar-vm-dot${card.dot ? ` ${card.dot}` : ''}`;
  $('sidebar-vm-title').textContent = card.title;
  const tip = $('sidebar-vm-tip');
  if (tip) tip.replaceChildren(...card.tip.map((t) => Object.assign(document.createElement('div'), { textContent: t })));
  const group = $('sidebar-vm-actions');
  if (group) group.className = `sidebar-vm-actions is-${card.group}`;
  const buttons = { start: 'sidebar-vm-start', wake: 'sidebar-vm-wake', pause: 'sidebar-vm-pause', stop: 'sidebar-vm-stop' };
  for (const [key, id] of Object.entries(buttons)) {
    const b = $(id);
    if (!b) continue;
    b.hidden = !card.show[key];
    b.disabled = false;
  }
  const start = $('sidebar-vm-start');
  if (start) {
    start.title = card.startLabel;
    start.setAttribute('aria-label', card.startLabel);
  }
  const spinner = $('sidebar-vm-spinner');
  if (spinner) spinner.hidden = !card.show.spinner;
  const odot = $('overview-vm-dot');
  if (odot) odot.className = `state-dot ${card.kind}`;
  $('overview-vm-label').textContent = card.label;
  const detail = [];
  if (view && view.message) detail.push(view.message);
  if (view && view.pid) detail.push(`QEMU pid ${view.pid}`);
  if (view && view.started_at) detail.push(`started ${new Date(view.started_at).toLocaleString()}`);
  $('overview-vm-detail').textContent = detail.join(' · ');
}

document.querySelectorAll('[data-vm-command]').forEach((button) => {
  button.addEventListener('click', () => {
    const cmd = button.dataset.vmCommand;
    button.disabled = true;
    invoke(cmd).catch((err) => {
      button.disabled = false;
      appendLogLine({ message: `${cmd} failed: ${err}`, level: 'error' }, true);
    });
  });
});

renderVm({ kind: 'stopped', label: 'Stopped' });
listen('vm-state-changed', (e) => renderVm(e.payload));
listen('event-logged', (e) => appendLogLine(e.payload));
invoke('get_vm_state_view').then(renderVm, (err) => console.warn('[vm] get_vm_state_view failed:', err));
invoke('get_recent_events').then((entries) => {
  if (Array.isArray(entries)) entries.forEach((entry) => appendLogLine(entry));
}, (err) => console.warn('[vm] get_recent_events failed:', err));

// ---- inspector buttons ---------------------------------------------------
const devtoolsStatus = $('devtools-status');
let devtoolsTimer = null;
for (const [id, windowLabel, label] of [
  ['open-main-devtools', 'main', 'Dashboard inspector'],
  ['open-chat-devtools', 'chat', 'Chat inspector'],
]) {
  $(id)?.addEventListener('click', () => {
    clearTimeout(devtoolsTimer);
    if (devtoolsStatus) devtoolsStatus.textContent = '';
    invoke('open_devtools', { window: windowLabel }).then(() => {
      if (!devtoolsStatus) return;
      devtoolsStatus.textContent = `Opened ${label}.`;
      devtoolsTimer = setTimeout(() => { devtoolsStatus.textContent = ''; }, 2500);
    }, (err) => {
      if (devtoolsStatus) devtoolsStatus.textContent = `${label}: ${err}`;
    });
  });
}

// What the other views and the tests reach.
window.lunaricShell = Object.freeze({
  activatePane,
  activePane,
  showConfirm,
  showPrompt,
  applyWindowZoom,
  currentWindowZoom,
  track,
  registerViewHooks,
  runShortcutAction,
  renderShortcutRows,
  setSidebarCollapsed,
  toggleChatPanel,
  openAbout,
  aboutDiagnosticsText,
});
