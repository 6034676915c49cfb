// The pipeline bar of the project detail view without the DOM: the
// completed stages of a project, the workflow status line, the enablement
// and tooltips of the bar's action buttons, the hint line, the step
// drawers' contents, the next step of the pipeline, the automatic advance
// after a succeeded step, the accent tick under a drawer's tab, the Clean
// confirmation and what a fresh project list changed. Stage rules come from
// the page's global WfStatus (the classic script wf-status.js, loaded before
// the modules). Every text is plain text.

const wf = () => globalThis.WfStatus;

// The step drawers of the bar, in rail order ("deploy" has its own drawer).
export const STEP_DRAWERS = Object.freeze(['config', 'install', 'build', 'provision']);

// The completed stages that the line and the next step read: a copy of the
// directory's set, plus "install" when the project holds the CLI's state.
export function doneStages(stages, hasState) {
  const done = new Set(stages || []);
  if (hasState === true) done.add('install');
  return done;
}

// The workflow status line ({ text, mode }) of a project with its stage set
// and run record; `words` gives the run panel's running verb and label of an
// action. Null without a project (the line is hidden).
export function workflowStatus(project, stages, record, words) {
  if (!project) return null;
  const action = record?.action;
  if (record?.status === 'running') {
    const verb = String(words.runningVerb(action));
    return { text: verb.endsWith('\u2026') ? verb : `${verb}\u2026`, mode: 'running' };
  }
  if (record?.status === 'failed') return { text: `${words.actionLabel(action)} failed`, mode: 'failed' };
  return wf().settledStatus(doneStages(stages, project.has_state));
}

export const TITLES = Object.freeze({
  config: 'Configure target & runtime',
  install: 'Install — set up the SDK & dependencies for this target.',
  build: 'Build — apply your changes to the runtime image.',
  provision: 'Provision the project. Interactive prompts answered in the terminal.',
  deploy: 'Deploy (update the runtime on a device over the local network)',
});

const NEEDS_TARGET = new Set(['install', 'build', 'unlock', 'provision']);

// One action button of the bar: { disabled, title, attention }; title is
// null for the buttons whose tooltip never changes (the menu items). `ctx`
// holds running, target, runtime and missing (the empty required
// provisioning fields). Empty required fields keep the Provision tab
// usable, marked for attention, since its drawer holds the form that fills
// them; the drawer's own button stays blocked until they are filled.
export function actionButtonState(action, ctx) {
  const missing = ctx.missing || [];
  let disabled = Boolean(ctx.running);
  if (NEEDS_TARGET.has(action) && !ctx.target) disabled = true;
  if (action === 'deploy' && !ctx.runtime) disabled = true;
  const attention = action === 'provision' && missing.length > 0;
  let title = Object.prototype.hasOwnProperty.call(TITLES, action) ? TITLES[action] : null;
  if (attention) title = `Required: ${missing.join(', ')}`;
  return { disabled, title, attention };
}

// The hint line under the bar, or "" (hidden) once a target is selected.
export function actionHint(target) {
  return target ? '' : 'Pick a target to enable Install / Build / Provision / Unlock. Clean works without a target.';
}

export const CONFIG_HINT = 'Target & runtime the pipeline builds against.';

// What an open step drawer shows: { target, runtime, status, attention,
// blocked } (target and runtime are the texts of its fields; status null
// leaves the status line as it is, which the Config drawer uses).
// `ctx`: running, target, runtime, runtimes (the project's), missing.
export function drawerContent(action, ctx) {
  const target = ctx.target || '\u2014';
  if (action === 'config') return { target, runtime: null, status: null, attention: false, blocked: false };
  let status = '';
  let attention = false;
  let blocked = false;
  if (ctx.running) {
    blocked = true;
    status = 'Another action is running — wait for it to finish or cancel it.';
  } else if (!ctx.target) {
    blocked = true;
    status = 'Pick a target first.';
  }
  let runtime = null;
  if (action === 'install' && !blocked) status = 'Installs the SDK & dependencies for this target.';
  if (action === 'build') {
    runtime = ctx.runtime || (Array.isArray(ctx.runtimes) && ctx.runtimes[0]) || 'images';
    if (!blocked) status = 'Compiles your code into the runtime image.';
  }
  if (action === 'provision' && !blocked && ctx.missing && ctx.missing.length) {
    blocked = true;
    attention = true;
    status = `Required: ${ctx.missing.join(', ')} — fill them in below.`;
  }
  return { target, runtime, status, attention, blocked };
}

const RETRIED = new Set(['install', 'build', 'provision', 'deploy']);

// The pipeline's next step, or null. `ctx`: project (shown or not), target,
// running, drawerOpen (any drawer of the bar), record (the run record),
// stages and hasState.
export function nextPipelineAction(ctx) {
  if (!ctx.project || !ctx.target || ctx.running || ctx.drawerOpen) return null;
  if (ctx.record?.status === 'failed' && RETRIED.has(ctx.record.action)) return ctx.record.action;
  const done = doneStages(ctx.stages, ctx.hasState);
  if (!done.has('install')) return 'install';
  if (!done.has('build')) return 'build';
  if (!done.has('provision') && !done.has('deploy')) return 'provision';
  return 'deploy';
}

const ADVANCE = Object.freeze({ install: 'build', build: 'provision', provision: 'deploy' });

// The step that follows a succeeded action on its own, or null.
export function advanceAfter(action) {
  return Object.prototype.hasOwnProperty.call(ADVANCE, action) ? ADVANCE[action] : null;
}

// How long the success stays on screen before the next step opens.
export const AUTO_ADVANCE_MS = 1500;

// The accent tick under a drawer's tab: { x, w } in whole pixels (the tab's
// horizontal centre from the drawer's left edge, and its width), or null
// while either box has no width.
export function caretPlacement(tab, drawer) {
  if (!tab || !drawer || !(tab.width > 0) || !(drawer.width > 0)) return null;
  return { x: Math.round(tab.left + tab.width / 2 - drawer.left), w: Math.round(tab.width) };
}

// The confirmation dialog of Clean for a project name.
export function cleanConfirmation(name) {
  return {
    title: `Clean "${name}"?`,
    message: 'This deletes the project’s build output; the next Install/Build starts from scratch. Source files and lunaric.yaml are not touched.',
    confirmLabel: 'Clean',
    danger: true,
  };
}

const sameList = (a, b) => {
  const x = Array.isArray(a) ? a : [];
  const y = Array.isArray(b) ? b : [];
  return x.length === y.length && x.every((v, i) => v === y[i]);
};

// What a fresh project list changed for the shown project, from its
// members before and after the update: the stage set goes when has_state
// turned false; the runtime picker is rebuilt when the runtimes changed; an
// open deploy drawer is re-seeded when the runtimes or signing runtimes did.
export function listChanges(before, after) {
  const runtimesChanged = !sameList(before?.runtimes, after?.runtimes);
  const signingChanged = !sameList(before?.signing_runtimes, after?.signing_runtimes);
  return {
    dropStages: before?.has_state === true && after?.has_state !== true,
    runtimesChanged,
    reseedDeploy: runtimesChanged || signingChanged,
  };
}
