// The Overview's getting-started card: the onboarding checklist with a
// counter and a bar, one row per step with its icon, its action button and,
// for a step that the user must fix, the reason, the command to run and
// Re-check. Also the Settings "Tips & Help" buttons that show the card again
// and replay the welcome tour. The card is fetched again on every VM state
// change and after every update run.
import { $, invoke, listen } from './page-api.js';
import { hook, registerViewHooks } from './views.js';
import { reconcileVmActions } from './vm-overview.js';
import { codeSegments, gettingStartedView, stepStatusIn } from './getting-started-model.js';
import { startApplyUpdate } from './update-runs.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const el = (tag, className, text) => {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
};

// A text whose spans between backticks show as inline code chips.
function richText(tag, className, text) {
  const node = el(tag, className);
  for (const seg of codeSegments(text)) node.append(seg.code ? el('code', 'gs-code', seg.text) : document.createTextNode(seg.text));
  return node;
}

function button(label, className, onClick) {
  const b = el('button', `btn ${className}`, label);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function setIconLabel(target, icon, label) {
  target.replaceChildren(icon, document.createTextNode(` ${label}`));
}

async function copyCommand(target, command) {
  try {
    await navigator.clipboard.writeText(command);
    target.textContent = 'Copied';
    setTimeout(() => { target.textContent = 'Copy'; }, 1400);
  } catch (err) {
    console.error('[getting-started] clipboard write failed:', err);
  }
}

// Re-check: asks for the checklist again (taking at least 750 ms so the
// user sees it work) and tells whether the step is now fixed before drawing
// the new view.
async function recheck(target, stepId, remedy) {
  target.disabled = true;
  setIconLabel(target, el('span', 'spinner gs-spinner'), 'Checking\u2026');
  const [answer] = await Promise.all([
    invoke('get_onboarding_state').then((view) => ({ view }), (err) => ({ err })),
    sleep(750),
  ]);
  if (answer.view && stepStatusIn(answer.view, stepId) === 'done') {
    setIconLabel(target, el('span', 'gs-found', '\u2713'), 'Found');
    await sleep(850);
    remedy.classList.add('is-fading');
    await sleep(280);
    renderGettingStarted(answer.view);
    return;
  }
  setIconLabel(target, el('span', 'gs-missing', '\u2715'), 'Still missing');
  await sleep(1150);
  if (answer.view) renderGettingStarted(answer.view);
  else refreshOnboarding();
}

function remedyElement(step) {
  const box = el('div', 'gs-remedy');
  if (step.remedy.reason) box.append(richText('div', 'gs-reason', step.remedy.reason));
  const check = el('div', 'gs-check-line');
  if (step.remedy.diagnostic !== null) check.append(richText('span', 'gs-diagnostic', step.remedy.diagnostic));
  const recheckButton = button('Re-check', 'gs-recheck', () => recheck(recheckButton, step.id, box));
  check.append(recheckButton);
  const commandLine = el('div', 'gs-command-line');
  const copyButton = button('Copy', 'gs-copy', () => copyCommand(copyButton, step.remedy.command));
  commandLine.append(el('code', 'gs-command', step.remedy.command), copyButton);
  box.append(check, commandLine);
  return box;
}

function runAction(step) {
  if (step.action.kind === 'install_vm') {
    startApplyUpdate('vm', step.id);
  } else if (step.action.kind === 'start_vm') {
    invoke('vm_start').catch((err) => console.error('[getting-started] vm_start failed:', err));
  }
}

function stepElement(step) {
  const item = el('li', `gs-step is-${step.status}`);
  item.dataset.stepId = step.id;
  const row = el('div', 'gs-step-row');
  row.append(el('span', 'gs-icon', step.icon), el('span', 'gs-step-title', step.title));
  const readout = el('span', 'gs-readout');
  readout.hidden = true;
  row.append(readout);
  if (step.action) {
    // The marker tells the Overview's VM card that its own Start is offered here.
    const slot = el('span', 'gs-step-action');
    slot.dataset.gsStep = step.action.kind.replace(/_/g, '-');
    slot.append(button(step.action.label, 'primary', () => runAction(step)));
    row.append(slot);
  }
  item.append(row);
  if (step.remedy) item.append(remedyElement(step));
  else if (step.detail) item.append(richText('div', 'gs-detail', step.detail));
  const output = el('div', 'gs-output');
  output.hidden = true;
  item.append(output);
  return item;
}

async function dismiss() {
  try {
    await invoke('dismiss_onboarding');
  } catch (err) {
    console.error('[getting-started] dismiss_onboarding failed:', err);
    return;
  }
  const card = $('getting-started-card');
  if (card) card.hidden = true;
  reconcileVmActions();
}

// Redraws the card from an onboarding view; nothing happens without one.
export function renderGettingStarted(view) {
  const model = gettingStartedView(view);
  const card = $('getting-started-card');
  if (!model || !card) return;
  if (model.hidden) {
    card.hidden = true;
    card.replaceChildren();
    reconcileVmActions();
    return;
  }
  const head = el('div', 'gs-head');
  const text = el('div', 'gs-head-text');
  text.append(el('div', 'card-title gs-title', model.title), el('div', 'gs-line', model.line));
  head.append(text);
  if (model.counter !== null) head.append(el('span', 'gs-counter', model.counter));
  const close = el('button', 'icon-btn gs-dismiss', '\u00D7');
  close.id = 'gs-dismiss';
  close.type = 'button';
  close.title = 'Dismiss';
  close.setAttribute('aria-label', 'Dismiss');
  close.addEventListener('click', dismiss);
  head.append(close);
  card.replaceChildren(head);
  card.classList.toggle('is-complete', model.complete);
  if (!model.complete) {
    const bar = el('div', 'gs-bar');
    const fill = el('div', 'gs-bar-fill');
    fill.style.width = `${model.percent}%`;
    bar.append(fill);
    const list = el('ol', 'gs-steps');
    list.append(...model.steps.map(stepElement));
    card.append(bar, list);
  }
  card.hidden = false;
  reconcileVmActions();
}

export async function refreshOnboarding() {
  try {
    renderGettingStarted(await invoke('get_onboarding_state'));
  } catch (err) {
    console.error('[getting-started] get_onboarding_state failed:', err);
  }
}

async function showAgain() {
  try {
    await invoke('reset_onboarding');
  } catch (err) {
    console.error('[getting-started] reset_onboarding failed:', err);
  }
  await refreshOnboarding();
}

async function replayWelcome() {
  try {
    await invoke('complete_first_run', { completed: false });
  } catch (err) {
    console.error('[getting-started] complete_first_run failed:', err);
  }
  hook('openWizard')?.();
}

function startGettingStarted() {
  registerViewHooks({ renderGettingStarted, refreshOnboarding });
  $('reset-onboarding-btn')?.addEventListener('click', showAgain);
  $('replay-welcome-btn')?.addEventListener('click', replayWelcome);
  listen('vm-state-changed', () => { refreshOnboarding(); });
  refreshOnboarding();
}

startGettingStarted();
