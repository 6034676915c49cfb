// The run panel's pure logic: the run record of a project directory and how
// the run events change it, the labels of actions, the progress strip's text,
// the steps list's rules and the texts written to the output. No DOM access:
// run-records.js applies events through these functions and run-output.js
// draws what they return.

// Actions whose CLI runs report per-step events.
export const STEP_ACTIONS = Object.freeze(['install', 'build', 'provision', 'deploy', 'connect-upload', 'connect-fleet-deploy']);

// Actions that cannot start without a selected target.
const TARGET_ACTIONS = Object.freeze(['install', 'build', 'provision', 'unlock']);

const FINAL_STATUSES = Object.freeze(['succeeded', 'failed', 'cancelled']);

// Step statuses the steps list draws; anything else is drawn as "unknown".
export const STEP_STATUSES = Object.freeze(['pending', 'running', 'success', 'failed', 'skipped', 'waiting_for_input']);

// The focus key of the combined stream.
export const ALL_KEY = '__all__';

// The synthetic step of a provisioning run.
export const PROVISION_STEP_ID = 'provision';

const NAMES = Object.freeze({
  install: ['Install', 'Installing'],
  build: ['Build', 'Building'],
  clean: ['Clean', 'Cleaning'],
  unlock: ['Unlock', 'Unlocking'],
  provision: ['Provision', 'Provisioning'],
  deploy: ['Deploy', 'Deploying'],
  'connect-upload': ['Upload', 'Uploading'],
  'connect-fleet-deploy': ['Fleet deploy', 'Deploying fleet'],
});

function known(action) {
  return typeof action === 'string' && Object.prototype.hasOwnProperty.call(NAMES, action);
}

// "Build" for "build"; an unknown action is its own label.
export function actionLabel(action) {
  if (known(action)) return NAMES[action][0];
  return action === null || action === undefined ? '' : String(action);
}

// "Building" for "build"; an unknown action's label followed by "…".
export function runningVerb(action) {
  return known(action) ? NAMES[action][1] : `${actionLabel(action)}\u2026`;
}

export function reportsSteps(action) {
  return STEP_ACTIONS.includes(action);
}

export function isFinalStatus(status) {
  return FINAL_STATUSES.includes(status);
}

// A fresh record for `directory`: no run yet.
export function newRunRecord(directory) {
  return {
    directory,
    runId: null,
    action: null,
    status: null,
    lastError: null,
    terminals: new Map(),
    counts: new Map(),
    steps: [],
    focus: null,
    startedAt: null,
    finishedAt: null,
    lastDeploy: null,
    stripDismissed: false,
    advanceTimer: null,
    failureFocused: false,
    errorStreamed: false,
    analyticsOutcomeRunId: null,
  };
}

// A duration in milliseconds as whole seconds: "12s" under a minute, "1m 05s"
// from one minute on.
export function formatElapsed(ms) {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  if (total < 60) return `${total}s`;
  return `${Math.floor(total / 60)}m ${String(total % 60).padStart(2, '0')}s`;
}

// The status of a run as a whole, in the steps' vocabulary: the "All" row's
// icon and the strip's failure mark.
export function aggregateStatus(record) {
  if (!record || !record.status) return 'pending';
  if (record.status === 'succeeded') return 'success';
  if (record.status === 'cancelled') return 'skipped';
  if (record.status === 'failed') return 'failed';
  const steps = Array.isArray(record.steps) ? record.steps : [];
  if (steps.some((s) => s.status === 'failed')) return 'failed';
  if (steps.some((s) => s.status === 'waiting_for_input')) return 'waiting_for_input';
  return 'running';
}

function elapsedOf(record, now) {
  if (typeof record.startedAt !== 'number') return null;
  const end = typeof record.finishedAt === 'number' ? record.finishedAt : now;
  return formatElapsed(end - record.startedAt);
}

// What the progress strip shows for `record` at page time `now`:
// { hidden } or { hidden: false, indeterminate, done, failed, fill, label }.
export function progressView(record, now) {
  if (!record || !record.status) return { hidden: true };
  const running = record.status === 'running';
  if (record.stripDismissed && !running) return { hidden: true };
  const steps = Array.isArray(record.steps) ? record.steps : [];
  const total = steps.length;
  const done = steps.filter((s) => s.status === 'success' || s.status === 'failed' || s.status === 'skipped').length;
  const current = steps.find((s) => s.status === 'running') || null;
  const label = actionLabel(record.action);
  const verb = runningVerb(record.action);
  const elapsed = elapsedOf(record, now);
  const withElapsed = (parts) => (elapsed === null ? parts : [...parts, elapsed]).join(' \u00B7 ');
  let text;
  if (running) {
    if (total > 0) {
      const where = current ? current.name : (reportsSteps(record.action) ? 'starting\u2026' : verb.toLowerCase());
      text = withElapsed([verb, `${done}/${total}`, where]);
    } else {
      text = withElapsed(reportsSteps(record.action) ? [verb, 'starting\u2026'] : [verb]);
    }
  } else if (record.status === 'succeeded') {
    text = withElapsed([`\u2713 ${label} succeeded`, ...(total > 0 ? [`${total} steps`] : [])]);
  } else if (record.status === 'failed') {
    const parts = [`\u2717 ${label} failed`];
    if (total > 0) parts.push(`${done}/${total}`);
    if (current) parts.push(current.name);
    text = parts.join(' \u00B7 ');
  } else {
    text = withElapsed([`${label} ${record.status}`]);
  }
  let fill;
  if (total > 0) fill = Math.round((done / total) * 100);
  else fill = running ? 0 : 100;
  return {
    hidden: false,
    indeterminate: running && total === 0,
    done: record.status === 'succeeded',
    failed: aggregateStatus(record) === 'failed',
    fill,
    label: text,
  };
}

// The extension a step row can rebuild: the name in "ext build <name>", or
// null for every other row.
export function extBuildName(stepName) {
  if (typeof stepName !== 'string') return null;
  const m = /^ext\s+build\s+([\s\S]+)$/.exec(stepName);
  if (!m) return null;
  const name = m[1].trim();
  return name === '' ? null : name;
}

// The hint line under the steps list, or null when it is hidden.
export function stepsHint(record) {
  if (!record || !record.status) return null;
  const label = actionLabel(record.action);
  if (!reportsSteps(record.action)) {
    return record.status === 'running' ? `${label} in progress \u2014 output below.` : `${label} does not emit per-step events.`;
  }
  if (record.action === 'provision' || (record.steps && record.steps.length > 0)) return null;
  if (record.status === 'failed') return `${label} failed before any step started \u2014 see the Terminal tab for the error.`;
  if (record.status === 'cancelled') return `${label} was cancelled before any step started.`;
  return null;
}

// The footer under the output: null while running (hidden), else its text.
export function footerText(record, hasOutput) {
  if (record && record.status === 'running') return null;
  if (!record || !record.status || !hasOutput) return 'No run in progress.';
  return `Run ${record.status} \u2014 output preserved.`;
}

// The focus chip of the Output header, or null when hidden.
export function focusChipText(record) {
  const steps = record && Array.isArray(record.steps) ? record.steps : [];
  const focus = record ? record.focus : null;
  if (steps.length === 0 && (focus === null || focus === undefined)) return null;
  return `\u00B7 ${focus === null || focus === undefined ? 'All' : focus}`;
}

export function stepStatusClass(status) {
  return STEP_STATUSES.includes(status) ? status : 'unknown';
}

// Lines a write adds to a terminal's count: its line feeds, at least 1.
export function countLines(text) {
  let n = 0;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n++;
  return Math.max(1, n);
}

// The escape sequences around a line of the given stream kind.
const KIND_COLOURS = Object.freeze({ error: '\x1b[91m', success: '\x1b[92m', meta: '\x1b[2m' });

export function colourText(kind, text) {
  const colour = Object.prototype.hasOwnProperty.call(KIND_COLOURS, kind) ? KIND_COLOURS[kind] : null;
  return colour ? `${colour}${text}\x1b[0m` : text;
}

// The dim command line written before a run's output. `deployLine` makes the
// deploy's command (runtime, device, connectSign, target).
export function commandLineText(action, args, deployLine) {
  const a = args || {};
  if (action === 'deploy') {
    const line = typeof deployLine === 'function'
      ? deployLine(a.runtime, a.device, a.connectSign === true, a.target || undefined)
      : `lunaric deploy ${a.runtime} -d root@${a.device}${a.target ? ` --target ${a.target}` : ''}${a.connectSign === true ? ' --connect-sign' : ''}`;
    return `\u25B6 ${line}\n`;
  }
  let line = `\u25B6 lunaric ${action}`;
  if (a.target) line += ` --target ${a.target}`;
  if (a.runtime) line += ` --runtime ${a.runtime}`;
  if (a.profile) line += ` --profile ${a.profile}`;
  if (a.extension) line += ` -e ${a.extension}`;
  return `${line}\n`;
}

// The completion line of a run's final status: { kind, text }.
export function completionLine(status, exitCode, action) {
  const marks = { succeeded: ['success', '\u2714'], failed: ['error', '\u2718'], cancelled: ['meta', '\u2022'] };
  const [kind, mark] = marks[status] || ['meta', '\u2022'];
  const code = Number.isInteger(exitCode) ? String(exitCode) : '?';
  return { kind, text: `\n${mark} exit ${code} (${actionLabel(action)} ${status})\n` };
}

function text(v) {
  return typeof v === 'string' && v !== '' ? v : null;
}

// The arguments of a run the page starts, from the action, the caller's
// options and the project's selection: { error } when it cannot start, else
// { target, runtime, profile, extension, device, connectSign }.
export function planRun(action, options, selection) {
  const o = options || {};
  const sel = selection || {};
  const runtime = text(o.runtime) || text(sel.runtime);
  const target = action === 'clean' ? null : text(sel.target);
  if (TARGET_ACTIONS.includes(action) && !target) return { error: 'Pick a target first.' };
  const device = action === 'deploy' ? text(o.device) : null;
  if (action === 'deploy') {
    if (!runtime) return { error: 'Select a runtime to deploy.' };
    if (!device) return { error: 'Enter the device IP to deploy.' };
  }
  return {
    target,
    runtime,
    profile: action === 'provision' ? text(sel.profile) : null,
    extension: text(o.extension),
    device,
    connectSign: action === 'deploy' && o.connectSign === true,
  };
}

// Resets `record` for a run the page starts. A whole run empties the steps;
// a single-extension rebuild keeps them. Returns whether the output
// terminals are to be disposed (a whole run).
export function beginRun(record, action, { extension = null, lastDeploy = null } = {}, now = Date.now()) {
  record.runId = null;
  record.action = action;
  record.status = 'running';
  record.lastError = null;
  record.analyticsOutcomeRunId = null;
  record.lastDeploy = action === 'deploy' ? lastDeploy : null;
  record.startedAt = now;
  record.finishedAt = null;
  record.failureFocused = false;
  record.errorStreamed = false;
  record.stripDismissed = false;
  record.focus = null;
  const whole = !extension;
  if (whole) record.steps = [];
  if (action === 'provision') addProvisionStep(record);
  return whole;
}

export function addProvisionStep(record) {
  if (record.steps.some((s) => s.id === PROVISION_STEP_ID)) return false;
  record.steps.push({ id: PROVISION_STEP_ID, name: 'Provision', status: 'running', error: null });
  return true;
}

function trackedDeployMatches(record, runId) {
  const d = record.lastDeploy;
  return Boolean(d && typeof d.runId === 'string' && d.runId !== '' && d.runId === runId);
}

// A deploy's events can reach the page before the command's answer names
// its run: while the tracked deploy has no run id yet, what the events of
// each run say (`failed`, `sigRejected`) is kept aside by run id.
export function noteEarlyDeployFact(lastDeploy, runId, fact) {
  if (!lastDeploy || (typeof lastDeploy.runId === 'string' && lastDeploy.runId !== '')) return;
  if (typeof runId !== 'string' || runId === '') return;
  if (!lastDeploy.early) lastDeploy.early = new Map();
  const facts = lastDeploy.early.get(runId) || {};
  facts[fact] = true;
  lastDeploy.early.set(runId, facts);
}

// Once the answer names the run: stamps `runId` on the tracked deploy and
// takes over what its events said before. True when that changed
// `failed` or `sigRejected` (the caller then runs the retry check).
export function settleDeployRunId(lastDeploy, runId) {
  if (!lastDeploy) return false;
  lastDeploy.runId = runId;
  const facts = lastDeploy.early?.get(runId);
  lastDeploy.early = null;
  if (!facts) return false;
  let changed = false;
  if (facts.failed && !lastDeploy.failed) lastDeploy.failed = changed = true;
  if (facts.sigRejected && !lastDeploy.sigRejected) lastDeploy.sigRejected = changed = true;
  return changed;
}

// Applies a "project-run-status" payload to `record`. `now` is the page
// clock, `shown` whether the record's project is on screen, `isRejection`
// tells a signature rejection text. Returns what the caller must do:
//   reset         dispose the output terminals (a new run took the panel)
//   entering      the run entered "running"
//   finished      the first final status since it entered "running"
//   final         the status is final
//   lines         [{ kind, text }] to write, in order
//   reportOutcome the "succeeded" or "failed" outcome is to be reported
//   retryCheck    the tracked deploy learned something: run its retry check
//   focusFailure  move the view to the combined stream (first failure)
//   mountProvision mount the provisioning terminal
export function applyStatusEvent(record, ev, { now = Date.now(), shown = false, isRejection = () => false } = {}) {
  const status = text(ev.status);
  const runId = text(ev.run_id);
  const action = text(ev.action);
  const out = {
    reset: false, entering: false, finished: false, final: false, lines: [],
    reportOutcome: false, retryCheck: false, focusFailure: false, mountProvision: false,
  };
  const entering = status === 'running' && record.status !== 'running';
  out.entering = entering;
  if (entering && ((action && action !== record.action) || (runId && runId !== record.runId))) {
    out.reset = true;
    record.steps = [];
    record.focus = null;
    record.lastError = null;
    record.analyticsOutcomeRunId = null;
  }
  if (entering) record.stripDismissed = false;
  if (status === 'running' && record.lastDeploy && text(record.lastDeploy.runId) && record.lastDeploy.runId !== runId) {
    record.lastDeploy = null;
  }
  const matches = trackedDeployMatches(record, runId);
  if (matches && status === 'failed') record.lastDeploy.failed = true;
  if (status === 'failed') {
    noteEarlyDeployFact(record.lastDeploy, runId, 'failed');
    if (isRejection(ev.error)) noteEarlyDeployFact(record.lastDeploy, runId, 'sigRejected');
  }
  if (runId) record.runId = runId;
  if (action) record.action = action;
  if (status) record.status = status;
  if (entering) {
    record.startedAt = now;
    record.finishedAt = null;
    record.failureFocused = false;
    record.errorStreamed = false;
  } else if (status && status !== 'running' && record.finishedAt === null) {
    record.finishedAt = now;
    out.finished = true;
  }
  if (status === 'failed') {
    const error = record.lastError || text(ev.error);
    if (error) {
      if (!record.lastError) record.lastError = error;
      if (!record.errorStreamed) {
        out.lines.push({ kind: 'error', text: `\n(error: ${error})\n` });
        record.errorStreamed = true;
      }
    }
    if (matches && !record.lastDeploy.sigRejected && isRejection(ev.error)) record.lastDeploy.sigRejected = true;
  }
  if (isFinalStatus(status)) {
    out.final = true;
    if ((status === 'succeeded' || status === 'failed') && record.analyticsOutcomeRunId !== record.runId) {
      record.analyticsOutcomeRunId = record.runId;
      out.reportOutcome = true;
    }
    out.lines.push(completionLine(status, ev.exit_code, record.action));
    const step = record.steps.find((s) => s.id === PROVISION_STEP_ID);
    if (step) step.status = { succeeded: 'success', failed: 'failed', cancelled: 'skipped' }[status];
    if (matches) out.retryCheck = true;
  }
  if (status === 'failed' && shown && !record.failureFocused && record.action !== 'provision') {
    record.failureFocused = true;
    record.focus = null;
    out.focusFailure = true;
  }
  if (entering && record.action === 'provision') {
    addProvisionStep(record);
    out.mountProvision = shown;
  }
  return out;
}

// Applies a "project-run-step" payload to `record`. Returns { changed,
// line, rejectionText }: a line to write ({ kind, text }) and the text to
// check for a signature rejection of the tracked deploy, when any.
export function applyStepEvent(record, ev) {
  const out = { changed: false, line: null, rejectionText: null };
  const name = text(ev.name);
  const message = typeof ev.message === 'string' ? ev.message : null;
  const find = (id) => record.steps.find((s) => s.id === id);
  switch (ev.kind) {
    case 'registered': {
      if (!name) return out;
      const status = text(ev.status) || 'pending';
      const step = find(name);
      if (step) {
        step.status = status;
        step.error = null;
      } else {
        record.steps.push({ id: name, name: text(ev.label) || name, status, error: null });
      }
      out.changed = true;
      return out;
    }
    case 'status': {
      if (!name) return out;
      const status = text(ev.status) || 'unknown';
      const step = find(name);
      if (step) step.status = status;
      else record.steps.push({ id: name, name, status, error: null });
      out.changed = true;
      return out;
    }
    case 'step_error': {
      if (name) {
        const step = find(name);
        if (step) step.error = message || '';
      }
      if (!record.lastError && message) record.lastError = message;
      if (message && trackedDeployMatches(record, text(ev.run_id))) out.rejectionText = message;
      out.changed = true;
      return out;
    }
    case 'run_error': {
      if (message === null) return out;
      record.lastError = message;
      out.line = { kind: 'error', text: `ERROR: ${message}\n` };
      record.errorStreamed = true;
      if (trackedDeployMatches(record, text(ev.run_id))) out.rejectionText = message;
      out.changed = true;
      return out;
    }
    default:
      return out;
  }
}

// The key of the terminal the record's focus shows: the focused step's id
// (its task name), or the combined stream.
export function focusKey(record) {
  return record && typeof record.focus === 'string' && record.focus !== '' ? record.focus : ALL_KEY;
}
