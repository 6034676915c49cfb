// The deploy drawer of the pipeline bar: the runtime to deploy, the device
// address (typed, or detected over the terminal workspace's connected
// serial session with `ip a`), the "Sign via Connect" choice for runtimes
// that can be signed through Connect, and the Deploy button. It also makes
// the one offer per deploy to retry with Connect signing after the device
// refused a locally signed update. The rules live in deploy-model.js and
// the DeploySign script (deploy-sign.js).
import { $, invoke } from './page-api.js';
import { getActiveProject, selections } from './project-state.js';
import { hook, hookValue, registerViewHooks } from './views.js';
import { showActionError } from './action-error.js';
import * as D from './deploy-model.js';
import { closeAllStepDrawers, placeCaret, refreshActionButtonState } from './pipeline-bar.js';
import { persistProjectSelection, projectSelection } from './build-pickers.js';

const DETECT_WAIT_MS = 1200;
const SNAPSHOT_TAIL_BYTES = 8192;

const names = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);
const sign = () => window.DeploySign;

// Whether the terminal workspace had a connected serial session when last
// looked at while the drawer was open.
let serialSeen = false;

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function setStatus(text, attention) {
  const line = $('deploy-status');
  line.textContent = text || '';
  line.classList.toggle('attention', Boolean(attention) && Boolean(text));
}

export function isDeployDrawerOpen() {
  return Boolean($('deploy-bar')?.classList.contains('open'));
}

// The device path of the terminal workspace's connected serial session,
// while a project is shown; none without a terminal workspace.
function activeSerialPath() {
  if (!getActiveProject()) return null;
  const tabs = window.TerminalTabs;
  if (!tabs) return null;
  try {
    const path = typeof tabs.activeSerialPath === 'function' ? tabs.activeSerialPath() : tabs.activeSerialPath;
    return typeof path === 'string' && path !== '' ? path : null;
  } catch {
    return null;
  }
}

function runtimeList() {
  const list = $('deploy-bar-runtime-select');
  return list.hidden ? null : list;
}

// The runtime a deploy from the drawer uses.
function chosenRuntime() {
  const project = getActiveProject();
  if (!project) return null;
  return D.chosenRuntime(runtimeList()?.value, selections.get(project.directory)?.runtime, project.runtimes);
}

// Builds the runtime control: a list with several runtimes, else the one
// name as text.
export function populateDeployRuntime(runtimes, selected) {
  const control = D.runtimeControl(runtimes, selected);
  const list = $('deploy-bar-runtime-select');
  const text = $('deploy-bar-runtime');
  if (control.kind === 'list') {
    list.replaceChildren(...control.options.map((name) => {
      const opt = document.createElement('option');
      opt.value = name;
      opt.textContent = name;
      return opt;
    }));
    list.value = control.value;
    list.hidden = false;
    text.hidden = true;
  } else {
    list.replaceChildren();
    list.hidden = true;
    text.textContent = control.text;
    text.hidden = false;
  }
}

// Shows the sign row only for a runtime that can be signed through
// Connect; shown, the box follows the selection's choice, hidden, it is
// unchecked.
export function refreshDeploySignRow() {
  const project = getActiveProject();
  const row = $('deploy-sign-row');
  const box = $('deploy-sign-toggle');
  const capable = Boolean(project) && sign().signCapable(project, chosenRuntime());
  row.hidden = !capable;
  box.checked = capable ? Boolean(selections.get(project.directory)?.connectSign) : false;
}

function updateDeployGo() {
  $('deploy-go').disabled = !D.isValidDeviceHost($('deploy-ip').value);
}

function updateDetectTitle(path) {
  $('deploy-detect').title = path ? D.DETECT_TITLE_CONNECTED : D.DETECT_TITLE_NONE;
}

export function openDeployDrawer() {
  const project = getActiveProject();
  if (!project) return;
  hook('closeConnectActionsDrawer')?.();
  closeAllStepDrawers({ refresh: false });
  const runtimes = names(project.runtimes);
  if (!runtimes.length) {
    showActionError('No runtimes defined in lunaric.yaml.');
    refreshActionButtonState();
    return;
  }
  const sel = projectSelection(project.directory);
  populateDeployRuntime(runtimes, sel.runtime);
  setStatus(D.OPEN_STATUS, false);
  refreshDeploySignRow();
  const field = $('deploy-ip');
  field.value = sel.deployIp || '';
  updateDeployGo();
  const serial = activeSerialPath();
  serialSeen = Boolean(serial);
  updateDetectTitle(serial);
  const bar = $('deploy-bar');
  bar.classList.add('open');
  bar.setAttribute('aria-hidden', 'false');
  $('action-deploy').setAttribute('aria-expanded', 'true');
  placeCaret('deploy');
  refreshActionButtonState();
  field.focus();
  field.select();
  if (serial && field.value.trim() === '') deployDetectFromSerial('auto');
}

export function closeDeployDrawer({ refresh = true } = {}) {
  const bar = $('deploy-bar');
  if (!bar) return;
  const wasOpen = bar.classList.contains('open');
  bar.classList.remove('open');
  bar.setAttribute('aria-hidden', 'true');
  $('action-deploy')?.setAttribute('aria-expanded', 'false');
  const field = $('deploy-ip');
  if (document.activeElement === field) field.blur();
  if (refresh && wasOpen) refreshActionButtonState();
}

export function toggleDeployDrawer() {
  if (isDeployDrawerOpen()) closeDeployDrawer();
  else openDeployDrawer();
}

// Starts the deploy with the drawer's values: the device typed, the
// runtime chosen here (not the picker's) and the Connect-signing choice.
export function submitDeploy() {
  const project = getActiveProject();
  if (!project) return;
  const dir = project.directory;
  const device = $('deploy-ip').value.trim();
  const runtime = chosenRuntime();
  const error = D.submitError({ running: hook('projectRunRecord')?.(dir)?.status === 'running', device, runtime });
  if (error) {
    setStatus(error, true);
    return;
  }
  projectSelection(dir).deployIp = device;
  persistProjectSelection(dir);
  const connectSign = !$('deploy-sign-row').hidden && $('deploy-sign-toggle').checked;
  closeDeployDrawer();
  hook('runProjectAction')?.('deploy', { device, runtime, connectSign });
}

const delay = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Asks the device on the connected serial session for its address and
// fills the device field. `mode` "manual" (the Detect button) says when
// there is no session; "auto" stays quiet.
export async function deployDetectFromSerial(mode) {
  const path = activeSerialPath();
  if (!path) {
    if (mode === 'manual') setStatus(D.NO_SERIAL, true);
    return;
  }
  const project = getActiveProject();
  const detect = $('deploy-detect');
  detect.disabled = true;
  setStatus(D.ASKING, false);
  try {
    await invoke('send_serial_monitor_input', { path, bytes: [...new TextEncoder().encode('ip a\n')] });
    await delay(DETECT_WAIT_MS);
    const text = await invoke('snapshot_serial_monitor', { path, tailBytes: SNAPSHOT_TAIL_BYTES, stripAnsi: true });
    if (getActiveProject() !== project) return;
    const found = D.parseIpFromIpA(typeof text === 'string' ? text : '');
    if (found) {
      $('deploy-ip').value = found.ip;
      updateDeployGo();
    }
    setStatus(D.detectedText(found), !found);
  } catch (err) {
    if (getActiveProject() === project) setStatus(`Serial detect failed: ${errorText(err)}`, true);
  } finally {
    detect.disabled = false;
  }
}

function onSerialSessionsChanged() {
  if (!isDeployDrawerOpen()) return;
  const path = activeSerialPath();
  updateDetectTitle(path);
  const appeared = Boolean(path) && !serialSeen;
  serialSeen = Boolean(path);
  if (appeared && $('deploy-ip').value.trim() === '') deployDetectFromSerial('auto');
}

// ---- the retry offer ----------------------------------------------------------------

function projectFor(dir) {
  const shown = getActiveProject();
  if (shown && shown.directory === dir) return shown;
  const list = hookValue('projectsList');
  return Array.isArray(list) ? list.find((p) => p && p.directory === dir) : undefined;
}

// Runs each time the run panel learns that the tracked deploy failed or
// that the device refused its signatures: once both are known, and at most
// once per deploy, explains the refusal and, for a runtime that can be
// signed through Connect, offers the retry.
export function maybeOfferConnectSignRetry(record, dir) {
  const d = record?.lastDeploy;
  const decision = D.retryDecision(d, Boolean(d) && sign().signCapable(projectFor(dir), d.runtime));
  if (!decision) return;
  d.retryOffered = true;
  hook('writeRunLine')?.(record, 'meta', decision.line);
  if (decision.offer) offerConnectSignRetry(dir, d.runtime);
}

// Turns Connect signing on for the directory and, when it is on screen,
// reopens the drawer on the runtime with the box checked.
export function offerConnectSignRetry(dir, runtime) {
  const sel = selections.get(dir);
  if (sel) sel.connectSign = true;
  const project = getActiveProject();
  if (!project || project.directory !== dir || !sign().signCapable(project, runtime)) return;
  openDeployDrawer();
  if (!isDeployDrawerOpen()) return;
  const list = runtimeList();
  if (list && [...list.options].some((o) => o.value === runtime)) list.value = runtime;
  refreshDeploySignRow();
  $('deploy-sign-toggle').checked = true;
  setStatus(D.RETRY_STATUS, true);
}

// A fresh project list changed the shown project's runtimes or signing
// runtimes: an open drawer keeps its choice where it can.
export function reseedDeployDrawer() {
  if (!isDeployDrawerOpen()) return;
  const project = getActiveProject();
  const runtimes = project ? names(project.runtimes) : [];
  if (!runtimes.length) {
    closeDeployDrawer();
    return;
  }
  const own = runtimeList()?.value || (!$('deploy-bar-runtime').hidden ? $('deploy-bar-runtime').textContent : null);
  populateDeployRuntime(runtimes, D.reseededRuntime(runtimes, own, selections.get(project.directory)?.runtime));
  refreshDeploySignRow();
}

export function startDeployDrawer() {
  const field = $('deploy-ip');
  if (!field) return;
  field.addEventListener('input', updateDeployGo);
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !$('deploy-go').disabled) {
      e.preventDefault();
      submitDeploy();
    } else if (e.key === 'Escape') {
      closeDeployDrawer();
    }
  });
  $('deploy-detect').addEventListener('click', () => { deployDetectFromSerial('manual'); });
  $('deploy-go').addEventListener('click', submitDeploy);
  $('deploy-cancel').addEventListener('click', () => closeDeployDrawer());
  $('deploy-bar-runtime-select').addEventListener('change', refreshDeploySignRow);
  $('deploy-sign-toggle').addEventListener('change', () => {
    const project = getActiveProject();
    if (project) projectSelection(project.directory).connectSign = $('deploy-sign-toggle').checked;
  });
  document.addEventListener('terminal-serial-sessions-changed', onSerialSessionsChanged);
  registerViewHooks({
    openDeployDrawer,
    closeDeployDrawer: () => closeDeployDrawer(),
    maybeOfferConnectSignRetry,
    offerConnectSignRetry,
    isDeployDrawerOpen,
  });
}
