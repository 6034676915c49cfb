// The first-run wizard: a full-window overlay that greets a new user. It asks
// them to sign in to Lunaric Connect, explains the one host permission the
// app needs, checks the product CLI and hands them over to creating a first
// project. The overlay ships open in the markup (on the sign-in step) so
// nothing of the app flashes before the entry routing has decided; the
// account view drives that routing with every profile it renders
// (routeEntry) and mirrors sign-in errors into the sign-in step. Completion is
// remembered per cloud account by the back end (get_first_run_state,
// complete_first_run). The rules live in first-run-wizard-model.js.
import { $, invoke, track } from './page-api.js';
import { hook, hookValue, registerViewHooks } from './views.js';
import * as M from './first-run-wizard-model.js';

// Index of the shown step.
let wizardStep = M.SIGNIN;
// The last CliEnvView received, or null.
let wizardCliView = null;
// true: the CLI needs nothing (its step is skipped); false: show it; null: not known yet.
let wizardCliClean = null;
// Pending "Get started" reveal.
let revealTimer = null;
// The step last reported to analytics; forgotten at every opening.
let lastReportedStep = null;
// The exit animation's state: the fallback timer and the listener that ends it.
let exitTimer = null;
let exitListener = null;
// Only the latest routing and the latest CLI check may act on their answers.
let routeGeneration = 0;
let cliGeneration = 0;

const CHECK_ICON = '<svg viewBox="0 0 20 20" aria-hidden="true"><path d="M4.5 10.5l3.5 3.5 7.5-8"/></svg>';
const SPINNER_ICON = '<svg class="wiz-spin" viewBox="0 0 20 20" aria-hidden="true"><path d="M10 3a7 7 0 1 1-7 7"/></svg>';
const BADGE_ICONS = {
  notice: '<svg viewBox="0 0 20 20" aria-hidden="true"><circle cx="10" cy="10" r="7.5"/><path d="M10 9v5"/><circle class="fill" cx="10" cy="6.3" r="1"/></svg>',
  warn: '<svg viewBox="0 0 20 20" aria-hidden="true"><path d="M10 2.8l8 14H2z"/><path d="M10 8v4"/><circle class="fill" cx="10" cy="14.4" r="1"/></svg>',
  error: '<svg viewBox="0 0 20 20" aria-hidden="true"><path d="M6.9 2.5h6.2l4.4 4.4v6.2l-4.4 4.4H6.9l-4.4-4.4V6.9z"/><path d="M7.5 7.5l5 5M12.5 7.5l-5 5"/></svg>',
};

const overlay = () => $('first-run-wizard');
const errorText = (err) => (err instanceof Error ? err.message : String(err));

function currentProfile() {
  const profile = hookValue('currentProfile');
  return profile && typeof profile === 'object' ? profile : null;
}

function loginInFlight() {
  return Boolean(hookValue('loginInFlight'));
}

function prefersReducedMotion() {
  try { return Boolean(window.matchMedia?.('(prefers-reduced-motion: reduce)').matches); } catch { return false; }
}

// The app beneath the overlay takes no focus or clicks while it is open.
function setAppInert(on) {
  for (const el of document.querySelectorAll('body > .titlebar, body > .app-row')) el.inert = on;
}

export function isWizardOpen() {
  const el = overlay();
  return Boolean(el) && el.classList.contains('open') && !el.classList.contains('exiting');
}

export function isOnSigninStep() {
  return isWizardOpen() && wizardStep === M.SIGNIN;
}

// ---- painting --------------------------------------------------------------------------

function paintDots() {
  const view = M.dotsView(wizardStep, wizardCliClean);
  const row = $('wiz-dots');
  if (!row) return;
  row.classList.toggle('invisible', !view.rowVisible);
  for (const dot of view.dots) {
    const el = row.querySelector(`[data-dot="${dot.name}"]`);
    if (!el) continue;
    el.classList.toggle('active', dot.active);
    el.classList.toggle('done', dot.done);
    el.hidden = !dot.displayed;
  }
}

function paintFooter() {
  const view = M.footerView(wizardStep, { signedIn: currentProfile() !== null, cliView: wizardCliView });
  $('wiz-back').hidden = view.backHidden;
  const next = $('wiz-next');
  next.textContent = view.label;
  next.disabled = false;
  next.hidden = false;
  next.classList.toggle('primary', view.style === 'primary');
  next.classList.toggle('skip', view.style === 'skip');
  next.classList.toggle('caution', view.style === 'caution');
  if (view.noteShown !== undefined) $('wiz-cli-note').hidden = !view.noteShown;
}

// The sign-in step for a profile (or null). Also the forward button while
// that step is shown.
export function renderWizardSignin(profile) {
  if (!$('wiz-signin-btn')) return;
  const view = M.signinView(profile && typeof profile === 'object' ? profile : null, loginInFlight());
  $('wiz-signin-sub').textContent = view.subline;
  const button = $('wiz-signin-btn');
  button.classList.toggle('primary', view.button.primary);
  button.classList.toggle('signed-in', view.signedIn);
  button.disabled = view.button.disabled;
  const icon = $('wiz-signin-icon');
  icon.innerHTML = view.button.icon === 'check' ? CHECK_ICON : view.button.icon === 'spinner' ? SPINNER_ICON : '';
  icon.hidden = view.button.icon === null;
  $('wiz-signin-label').textContent = view.button.label;
  $('wiz-signin-cancel').hidden = view.cancelHidden;
  $('wiz-signup').hidden = view.createHidden;
  if (view.offlineHidden) hideOfflineBanner();
  // A signed-in step has nothing left to report about a sign-in.
  if (view.signedIn) setAuthStatus('', false);
  $('wiz-signin-assurance').textContent = view.assurance;
  if (wizardStep === M.SIGNIN) paintFooter();
}

export function setAuthStatus(text, isError) {
  const status = $('wiz-signin-status');
  if (!status) return;
  status.textContent = text === undefined || text === null ? '' : String(text);
  status.classList.toggle('error', Boolean(isError));
}

export function setAuthInFlight(on) {
  hook('setLoginInFlight')?.(Boolean(on));
  if (!$('wiz-signin-btn')) return;
  if (on) {
    $('wiz-signin-cancel').hidden = false;
    const button = $('wiz-signin-btn');
    button.disabled = true;
    $('wiz-signin-icon').innerHTML = SPINNER_ICON;
    $('wiz-signin-icon').hidden = false;
    $('wiz-signin-label').textContent = M.TEXT.waiting;
  } else {
    $('wiz-signin-cancel').hidden = true;
    renderWizardSignin(currentProfile());
  }
}

export function showOfflineBanner() {
  const banner = $('wiz-offline-banner');
  if (banner) banner.hidden = false;
}

export function hideOfflineBanner() {
  const banner = $('wiz-offline-banner');
  if (banner) banner.hidden = true;
}

// The permissions step: one card, which asks nothing of the program.
export function renderWizardPermissions() {
  const list = $('wizard-perm-list');
  if (!list) return;
  const usb = list.querySelector('[data-perm="usb"]');
  if (usb) {
    usb.hidden = false;
    usb.querySelector('.wiz-perm-title').textContent = M.PERMISSION_CARD.title;
    usb.querySelector('.wiz-perm-text').textContent = M.PERMISSION_CARD.text;
  }
  for (const card of list.querySelectorAll('[data-perm]:not([data-perm="usb"])')) card.hidden = true;
}

function paintCli() {
  const view = M.cliPaint(wizardCliView);
  const badge = $('wiz-cli-badge');
  badge.hidden = view.badge === null;
  badge.className = `wiz-badge${view.badge ? ` ${view.badge}` : ''}`;
  badge.innerHTML = view.badge ? BADGE_ICONS[view.badge] : '';
  $('wiz-cli-title').textContent = view.title;
  $('wiz-cli-summary').textContent = view.summary;
  const list = $('wiz-cli-installs');
  list.hidden = view.listHidden;
  list.replaceChildren(...view.rows.map((row) => {
    const li = document.createElement('li');
    li.className = `wiz-cli-row ${row.status}`;
    li.classList.toggle('outlined', row.outlined);
    const text = document.createElement('div');
    text.className = 'wiz-cli-row-text';
    const path = document.createElement('code');
    path.className = 'wiz-cli-path';
    path.textContent = row.path;
    const version = document.createElement('span');
    version.className = 'wiz-cli-version';
    version.textContent = row.version;
    text.append(path, version);
    const pill = document.createElement('span');
    pill.className = `wiz-pill ${row.status}`;
    pill.textContent = row.pill;
    li.append(text, pill);
    return li;
  }));
  $('wiz-cli-recheck').hidden = view.recheckHidden;
  $('wiz-cli-note').hidden = view.noteHidden;
}

// Asks get_cli_env again and repaints the CLI step, its dot and, while the
// step is shown, the gate. A failed check keeps the last painting.
export async function refreshCliVerdict() {
  const generation = ++cliGeneration;
  let view = null;
  let failed = false;
  try {
    view = await invoke('get_cli_env');
  } catch (err) {
    failed = true;
    console.warn('[wizard] get_cli_env failed', err);
  }
  if (generation !== cliGeneration) return;
  if (!failed) wizardCliView = view && typeof view === 'object' ? view : null;
  wizardCliClean = M.cliCleanAfter(wizardCliClean, { view, failed });
  paintCli();
  paintDots();
  if (wizardStep === M.CLI) paintFooter();
}

// ---- "Get started" reveal -----------------------------------------------------------------

function armReveal(step) {
  if (revealTimer !== null) clearTimeout(revealTimer);
  revealTimer = null;
  const next = $('wiz-next');
  next.classList.remove('reveal-wait', 'reveal-rise');
  if (M.revealPlan(step, prefersReducedMotion()) === 'visible') return;
  next.classList.add('reveal-wait');
  revealTimer = setTimeout(() => {
    revealTimer = null;
    next.classList.remove('reveal-wait');
    next.classList.add('reveal-rise');
  }, M.REVEAL_DELAY_MS);
}

// ---- steps ----------------------------------------------------------------------------------

function showStep(step) {
  wizardStep = step;
  const report = M.stepViewReport(step, lastReportedStep);
  if (report) {
    lastReportedStep = step;
    track('onboarding_step_viewed', report);
  }
  const name = M.stepName(step);
  const el = overlay();
  for (const section of el.querySelectorAll('.wiz-step')) section.hidden = section.dataset.step !== name;
  el.dataset.activeStep = name;
  paintDots();
  paintFooter();
  if (step === M.SIGNIN) {
    const profile = currentProfile();
    renderWizardSignin(profile);
    if (!profile) setTimeout(() => { if (isOnSigninStep()) $('wiz-signin-btn')?.focus(); }, 0);
  } else if (step === M.PERMISSIONS) {
    renderWizardPermissions();
    refreshCliVerdict();
  } else if (step === M.CLI) {
    paintCli();
    paintFooter();
    refreshCliVerdict();
  } else if (step === M.HANDOFF) {
    setHandoffCta();
  }
  armReveal(step);
}

function setHandoffCta() {
  const cta = $('wiz-handoff-cta');
  if (!cta) return;
  cta.tabIndex = 0;
  cta.setAttribute('role', 'button');
  cta.setAttribute('aria-label', M.HANDOFF_CTA_LABEL);
}

export function goWizard(delta) {
  const move = M.moveTarget(wizardStep, delta, wizardCliClean);
  if (move.kind === 'finish') finishWizard();
  else if (move.kind === 'show') showStep(move.step);
}

// ---- opening and closing ----------------------------------------------------------------------

function stopExit() {
  if (exitTimer !== null) clearTimeout(exitTimer);
  exitTimer = null;
  if (exitListener) overlay().removeEventListener('animationend', exitListener);
  exitListener = null;
  overlay().classList.remove('exiting');
  document.body.classList.remove('wizard-revealing-app');
}

function markOpen(open) {
  const el = overlay();
  el.classList.toggle('open', open);
  el.setAttribute('aria-hidden', open ? 'false' : 'true');
  setAppInert(open);
}

export function hideWizard() {
  if (!overlay()) return;
  stopExit();
  if (revealTimer !== null) clearTimeout(revealTimer);
  revealTimer = null;
  markOpen(false);
}

export function openWizard(requested) {
  if (!overlay()) return;
  stopExit();
  const step = M.openingStep(requested, currentProfile() !== null);
  lastReportedStep = null;
  track('onboarding_started', { start_step: M.stepName(step) });
  refreshCliVerdict();
  markOpen(true);
  showStep(step);
  renderWizardSignin(currentProfile());
}

// Slides the overlay out while the app grows in beneath it; under reduced
// motion it is simply hidden.
function startExit() {
  const el = overlay();
  if (prefersReducedMotion()) {
    hideWizard();
    return;
  }
  if (el.classList.contains('exiting')) return;
  if (revealTimer !== null) clearTimeout(revealTimer);
  revealTimer = null;
  el.setAttribute('aria-hidden', 'true');
  setAppInert(false);
  el.classList.add('exiting');
  document.body.classList.add('wizard-revealing-app');
  const done = () => {
    stopExit();
    el.classList.remove('open');
  };
  exitListener = (e) => { if (e.target === el) done(); };
  el.addEventListener('animationend', exitListener);
  exitTimer = setTimeout(done, M.EXIT_FALLBACK_MS);
}

export function finishWizard() {
  track('onboarding_completed');
  startExit();
  invoke('complete_first_run', { completed: true })
    .catch((err) => console.error('[wizard] complete_first_run failed', err));
}

// ---- entry routing ----------------------------------------------------------------------------

// Decides, for the profile the account view just rendered, whether the
// wizard shows and where.
export async function routeEntry(profile) {
  const generation = ++routeGeneration;
  setAuthInFlight(false);
  const signedIn = Boolean(profile) && typeof profile === 'object';
  if (!signedIn) hideOfflineBanner();
  let answer;
  let failed = false;
  try {
    answer = await invoke('get_first_run_state');
  } catch (err) {
    failed = true;
    console.warn('[wizard] get_first_run_state failed', err);
  }
  if (generation !== routeGeneration || !overlay()) return;
  const completed = M.firstRunCompleted({ signedIn, answer, failed });
  const decision = M.entryRoute({ signedIn, completed, open: isWizardOpen(), step: wizardStep });
  if (decision.action === 'hide') hideWizard();
  else if (decision.action === 'open') openWizard(decision.step);
  else if (decision.action === 'show') showStep(decision.step);
  else renderWizardSignin(signedIn ? profile : null);
}

// ---- actions ------------------------------------------------------------------------------------

async function signIn() {
  hideOfflineBanner();
  setAuthInFlight(true);
  setAuthStatus(M.TEXT.opening, false);
  try {
    await invoke('connect_login');
  } catch (err) {
    setAuthInFlight(false);
    setAuthStatus(M.TEXT.startFailed + errorText(err), true);
  }
}

function cancelSignIn() {
  invoke('connect_cancel_login').catch(() => {});
  setAuthInFlight(false);
  setAuthStatus(M.TEXT.canceled, false);
}

function createAccount() {
  invoke('connect_open_url', { url: M.SIGNUP_URL })
    .catch((err) => console.error('[wizard] opening the sign-up page failed', err));
  setAuthStatus(M.TEXT.createAccount, false);
}

function retrySignIn() {
  hideOfflineBanner();
  if (!$('wiz-signin-btn').disabled) signIn();
}

function recheckCli() {
  $('wiz-cli-title').textContent = M.TEXT.cliRechecking;
  refreshCliVerdict();
}

// The hand-off's call to action: finish, then the New Project sheet once the
// overlay is mostly gone.
function startFirstProject() {
  const reduced = prefersReducedMotion();
  finishWizard();
  const open = () => hook('openSheet')?.();
  if (reduced) open();
  else setTimeout(open, M.CTA_SHEET_DELAY_MS);
}

// ---- start -----------------------------------------------------------------------------------------

function startFirstRunWizard() {
  const el = overlay();
  if (!el) return;
  $('wiz-signin-btn').addEventListener('click', () => { signIn(); });
  $('wiz-signin-cancel').addEventListener('click', cancelSignIn);
  $('wiz-signup-btn').addEventListener('click', createAccount);
  $('wiz-offline-retry').addEventListener('click', retrySignIn);
  $('wiz-cli-recheck').addEventListener('click', recheckCli);
  $('wiz-back').addEventListener('click', () => goWizard(-1));
  $('wiz-next').addEventListener('click', () => goWizard(1));
  const cta = $('wiz-handoff-cta');
  cta.addEventListener('click', startFirstProject);
  cta.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    startFirstProject();
  });
  // Only the wizard's own buttons and the entry routing close it.
  el.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
  });
  window.addEventListener('online', hideOfflineBanner);

  registerViewHooks({
    routeEntry,
    updateWizardSignin: renderWizardSignin,
    renderWizardSignin,
    renderWizardPermissions,
    openWizard,
    hideWizard,
    isWizardOpen,
    isOnSigninStep,
    setAuthInFlight,
    setAuthStatus,
    showOfflineBanner,
    hideOfflineBanner,
    goWizard,
    finishWizard,
  });

  // The overlay is in the markup already open on the sign-in step: paint it
  // and keep the app behind it out of reach until the routing decides.
  if (el.classList.contains('open')) {
    setAppInert(true);
    el.dataset.activeStep = M.stepName(wizardStep);
    renderWizardPermissions();
    paintCli();
    paintDots();
    renderWizardSignin(currentProfile());
    armReveal(wizardStep);
  }
}

startFirstRunWizard();
