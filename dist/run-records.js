// The run panel's records: one run record per project directory for the
// life of the page, started by runProjectAction (the one way the page starts
// a project action) and kept current by the run events of every project,
// also of runs the agent started. Cancel, Clear and the restore of a
// project's run when the detail view shows it live here too. Drawing is
// run-output.js; the pipeline bar and its drawers reach these functions
// through the views registry.
import { $, invoke, listen, scrubForAnalytics, track } from './page-api.js';
import { hook, registerViewHooks } from './views.js';
import { getActiveProject, selections } from './project-state.js';
import { showActionError } from './action-error.js';
import {
  actionLabel, applyStatusEvent, applyStepEvent, beginRun, commandLineText, newRunRecord, noteEarlyDeployFact, planRun,
  runningVerb, settleDeployRunId,
} from './run-model.js';
import {
  disposeProvisionTerminal, disposeRunTerminals, ensureProvisionTerminal, expandOutputSection, refitActiveProvisionTerminal,
  refitActiveRunTerminal, renderPanel, scheduleRefitAll, scrollRunTerminalToBottom, startRunOutput, writeRunLine,
} from './run-output.js';

// Directory -> run record (run-model.js newRunRecord).
const projectRuns = new Map();

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function shownDirectory() {
  const project = getActiveProject();
  return project && typeof project.directory === 'string' ? project.directory : null;
}

// The detail view's error line (and the projects page's, which stands
// behind it).
function showDetailError(text) {
  showActionError(text);
  const line = $('project-detail-error');
  if (!line) return;
  line.textContent = text || '';
  line.hidden = !text;
}

function recordFor(directory) {
  let record = projectRuns.get(directory);
  if (!record) {
    record = newRunRecord(directory);
    projectRuns.set(directory, record);
  }
  return record;
}

export function projectRunRecord(directory) {
  return projectRuns.get(directory);
}

// Draws the directory's record when it is the shown project's.
export function renderRunStateFor(directory) {
  if (directory !== shownDirectory()) return;
  renderPanel(projectRuns.get(directory));
}

function refreshBar() {
  hook('refreshActionButtonState')?.();
}

function isSignatureRejection(text) {
  try { return Boolean(window.DeploySign?.isSignatureRejection?.(text)); } catch { return false; }
}

function deployCommandLine() {
  const sign = window.DeploySign;
  return sign && typeof sign.commandLine === 'function' ? sign.commandLine.bind(sign) : null;
}

// ---- analytics ---------------------------------------------------------------

function analyticsEvents() {
  const ev = window.AnalyticsEvents;
  return ev && typeof ev.runEventName === 'function' ? ev : null;
}

function reportStart(directory, action, plan) {
  const ev = analyticsEvents();
  if (!ev) return;
  track(ev.runEventName(action, 'started'), {
    project_id: ev.projectId(directory),
    action,
    target: plan.target,
    runtime: plan.runtime,
    single_extension: Boolean(plan.extension),
    connect_sign: action === 'deploy' ? plan.connectSign : undefined,
  });
}

function reportFailure(directory, action, error, props) {
  const ev = analyticsEvents();
  if (!ev) return;
  track(ev.runEventName(action, 'failed'), {
    project_id: ev.projectId(directory), action, error: scrubForAnalytics(error), ...props,
  });
}

function reportOutcome(record, payload) {
  const ev = analyticsEvents();
  if (!ev) return;
  const status = payload.status;
  const props = {
    project_id: ev.projectId(record.directory),
    action: record.action,
    duration_ms: typeof ev.durationMs === 'function' ? ev.durationMs(payload.started_at, payload.finished_at) : null,
    exit_code: Number.isInteger(payload.exit_code) ? payload.exit_code : null,
  };
  if (status === 'failed') props.error = scrubForAnalytics(record.lastError || payload.error);
  track(ev.runEventName(record.action, status), props);
}

// ---- starting a run ---------------------------------------------------------------

// Starts `action` on the shown project with its selection; `options` may
// give `extension`, `runtime`, `device` and `connectSign`.
export async function runProjectAction(action, options = {}) {
  const project = getActiveProject();
  if (!project || typeof project.directory !== 'string') return;
  const directory = project.directory;
  const selection = hook('projectSelection')?.(directory) || selections.get(directory) || {};
  const plan = planRun(action, options, selection);
  if (plan.error) {
    showDetailError(plan.error);
    return;
  }
  showDetailError('');
  const record = recordFor(directory);
  hook('cancelAutoAdvance')?.(record);
  const lastDeploy = action === 'deploy'
    ? { runtime: plan.runtime, device: plan.device, connectSign: plan.connectSign, runId: null, failed: false, sigRejected: false, retryOffered: false }
    : null;
  const whole = beginRun(record, action, { extension: plan.extension, lastDeploy }, Date.now());
  if (whole) {
    disposeRunTerminals(record);
    if (action === 'provision') disposeProvisionTerminal(directory);
  }
  writeRunLine(record, 'meta', commandLineText(action, plan, deployCommandLine()));
  if (action === 'provision') {
    expandOutputSection();
    ensureProvisionTerminal(directory);
  } else if (action === 'deploy') {
    expandOutputSection();
  }
  renderRunStateFor(directory);
  if (plan.extension) scrollRunTerminalToBottom(record);
  refreshBar();
  reportStart(directory, action, plan);

  const args = { directory, action };
  for (const key of ['target', 'runtime', 'profile', 'extension', 'device']) {
    if (plan[key] !== null) args[key] = plan[key];
  }
  args.connectSign = plan.connectSign;
  let envVars = {};
  if (action === 'provision') {
    const collected = hook('collectProvisionEnvVars')?.();
    if (collected && typeof collected === 'object') envVars = collected;
  }
  args.envVars = envVars;
  let runId;
  try {
    runId = await invoke('run_project_action', args);
  } catch (err) {
    const text = errorText(err);
    record.status = 'failed';
    record.lastError = text;
    if (record.finishedAt === null) record.finishedAt = Date.now();
    reportFailure(directory, action, text, { stage: 'start' });
    writeRunLine(record, 'error', `(failed to start: ${text})\n`);
    renderRunStateFor(directory);
    refreshBar();
    return;
  }
  if (typeof runId !== 'string' || runId === '') return;
  if (record.runId === null) record.runId = runId;
  if (settleDeployRunId(lastDeploy, runId) && record.lastDeploy === lastDeploy) {
    hook('maybeOfferConnectSignRetry')?.(record, directory);
  }
}

// ---- run events ---------------------------------------------------------------------

function afterTwoFrames(fn) {
  requestAnimationFrame(() => requestAnimationFrame(fn));
}

function onRunStatus(payload) {
  if (!payload || typeof payload.directory !== 'string' || payload.directory === '') return;
  const directory = payload.directory;
  const record = recordFor(directory);
  const shown = directory === shownDirectory();
  const fx = applyStatusEvent(record, payload, { now: Date.now(), shown, isRejection: isSignatureRejection });
  if (fx.reset) {
    disposeRunTerminals(record);
    disposeProvisionTerminal(directory);
  }
  if (fx.entering) hook('cancelAutoAdvance')?.(record);
  for (const line of fx.lines) writeRunLine(record, line.kind, line.text);
  if (fx.reportOutcome) reportOutcome(record, payload);
  if (fx.retryCheck) hook('maybeOfferConnectSignRetry')?.(record, directory);
  if (payload.status === 'succeeded') {
    if (record.action === 'clean') hook('wfClearStages')?.(directory);
    else {
      hook('wfMarkStepDone')?.(directory, record.action);
      hook('scheduleAutoAdvance')?.(record, directory);
    }
    hook('refreshActiveProfilesAfterPipelineSuccess')?.(directory, record.action);
    if (shown && (record.action === 'install' || record.action === 'build')) hook('markInstalled')?.(directory, true);
    else if (shown && record.action === 'clean') hook('markInstalled')?.(directory, false);
  }
  if (fx.focusFailure) {
    expandOutputSection();
    afterTwoFrames(() => {
      refitActiveRunTerminal();
      scrollRunTerminalToBottom(record);
    });
  }
  if (fx.mountProvision) {
    expandOutputSection();
    ensureProvisionTerminal(directory);
  }
  renderRunStateFor(directory);
  refreshBar();
}

// Output arrives in bursts: the panel is drawn once per display frame.
const outputRenders = new Set();

function renderSoon(directory) {
  if (outputRenders.size === 0) {
    requestAnimationFrame(() => {
      const dirs = [...outputRenders];
      outputRenders.clear();
      for (const dir of dirs) renderRunStateFor(dir);
    });
  }
  outputRenders.add(directory);
}

function onRunOutput(payload) {
  if (!payload || typeof payload.directory !== 'string' || payload.directory === '') return;
  const directory = payload.directory;
  const record = recordFor(directory);
  const raw = typeof payload.text === 'string' ? payload.text : '';
  if (raw !== '') {
    const text = raw.endsWith('\n') ? raw : `${raw}\n`;
    const stream = typeof payload.stream === 'string' && payload.stream !== '' ? payload.stream : 'stdout';
    writeRunLine(record, stream, text, typeof payload.task_name === 'string' ? payload.task_name : undefined);
    const d = record.lastDeploy;
    if (d && !d.sigRejected && isSignatureRejection(raw)) {
      if (typeof d.runId === 'string' && d.runId === payload.run_id) {
        d.sigRejected = true;
        hook('maybeOfferConnectSignRetry')?.(record, directory);
      } else {
        noteEarlyDeployFact(d, payload.run_id, 'sigRejected');
      }
    }
  }
  renderSoon(directory);
}

function onRunStep(payload) {
  if (!payload || typeof payload.directory !== 'string' || payload.directory === '') return;
  const directory = payload.directory;
  const record = recordFor(directory);
  const fx = applyStepEvent(record, payload);
  if (fx.line) writeRunLine(record, fx.line.kind, fx.line.text);
  const d = record.lastDeploy;
  if (fx.rejectionText && d && !d.sigRejected && isSignatureRejection(fx.rejectionText)) {
    d.sigRejected = true;
    hook('maybeOfferConnectSignRetry')?.(record, directory);
  } else if (d && !d.sigRejected && isSignatureRejection(payload.message)) {
    noteEarlyDeployFact(d, payload.run_id, 'sigRejected');
  }
  renderRunStateFor(directory);
}

// ---- Cancel, Clear, restore ---------------------------------------------------------

async function cancelRun(e) {
  e?.stopPropagation();
  const directory = shownDirectory();
  if (directory === null) return;
  const button = $('run-cancel');
  if (button) button.disabled = true;
  const record = projectRuns.get(directory);
  if (record && record.status === 'running') {
    record.status = 'cancelled';
    renderRunStateFor(directory);
    refreshBar();
  }
  try {
    const cancelled = await invoke('cancel_project_run', { directory });
    if (cancelled === false) {
      showDetailError('Nothing to cancel \u2014 run already finished.');
      renderRunStateFor(directory);
    }
  } catch (err) {
    showDetailError(`Cancel failed: ${errorText(err)}`);
  } finally {
    if (button) button.disabled = false;
  }
}

function clearRun(e) {
  e?.stopPropagation();
  const directory = shownDirectory();
  if (directory === null) return;
  const record = projectRuns.get(directory);
  if (record) {
    hook('cancelAutoAdvance')?.(record);
    disposeRunTerminals(record);
    projectRuns.delete(directory);
  }
  disposeProvisionTerminal(directory);
  renderRunStateFor(directory);
  hook('renderWorkflowStatus')?.(getActiveProject());
  refreshBar();
}

function timeOf(value) {
  const t = typeof value === 'string' ? Date.parse(value) : NaN;
  return Number.isFinite(t) ? t : null;
}

// Draws the directory's record as the page holds it, then asks the program
// for the directory's latest run and takes its id, action and status.
export async function restoreProjectRun(directory) {
  renderRunStateFor(directory);
  let run;
  try {
    run = await invoke('get_project_run', { directory });
  } catch {
    return;
  }
  if (!run || typeof run !== 'object' || directory !== shownDirectory()) return;
  const record = recordFor(directory);
  if (typeof run.run_id === 'string' && run.run_id !== '') record.runId = run.run_id;
  if (typeof run.action === 'string' && run.action !== '') record.action = run.action;
  if (typeof run.status === 'string' && run.status !== '') record.status = run.status;
  // A run this page did not see start keeps the program's times.
  if (record.startedAt === null) record.startedAt = timeOf(run.started_at);
  if (record.finishedAt === null && record.status !== 'running') record.finishedAt = timeOf(run.finished_at);
  renderRunStateFor(directory);
  refreshBar();
}

function startRunRecords() {
  startRunOutput();
  listen('project-run-status', (e) => onRunStatus(e && e.payload));
  listen('project-run-output', (e) => onRunOutput(e && e.payload));
  listen('project-run-step', (e) => onRunStep(e && e.payload));
  $('run-cancel')?.addEventListener('click', cancelRun);
  $('run-clear')?.addEventListener('click', clearRun);
  registerViewHooks({
    runProjectAction,
    projectRunRecord,
    renderRunStateFor,
    restoreProjectRun,
    writeRunLine,
    refitActiveProvisionTerminal,
    scheduleRefitAll,
    expandOutputSection,
    runningVerb,
    actionLabel,
  });
}

startRunRecords();
