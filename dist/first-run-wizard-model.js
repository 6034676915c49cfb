// The first-run wizard's rules, free of the page: where the entry routing
// sends the overlay, how the footer moves between steps (a clean CLI step is
// stepped over both ways), the progress dots, the forward button per step,
// the sign-in step's texts, the CLI verdict's painting and gate, and the
// "Get started" reveal. first-run-wizard.js applies the answers to the page.

export const STEPS = Object.freeze(['signin', 'permissions', 'cli', 'handoff']);
export const SIGNIN = 0;
export const PERMISSIONS = 1;
export const CLI = 2;
export const HANDOFF = 3;
export const LAST_STEP = STEPS.length - 1;
// Where a signed-in user starts: there is nothing to do on the sign-in step.
export const FIRST_CONTENT_STEP = PERMISSIONS;

// The hand-off's four stages finish animating just before this; the
// forward button rises into view then.
export const REVEAL_DELAY_MS = 2550;
// The call to action waits for the overlay to be mostly gone before the
// New Project sheet opens.
export const CTA_SHEET_DELAY_MS = 460;
// The exit's own animation normally ends first; this is the latest moment the
// overlay is taken down.
export const EXIT_FALLBACK_MS = 900;

// The sign-up page of the cloud service's web console (the tray's "Open
// Lunaric Connect" opens the console itself).
export const SIGNUP_URL = 'https://connect.lunaric.dev/signup';

// The permissions step's one card. It asks nothing of the program.
export const PERMISSION_CARD = Object.freeze({
  title: 'USB device access',
  text: "USB passthrough uses the kernel's usbip. One-time host setup: run ‘sudo modprobe usbip_host vhci-hcd’ and install the polkit policy (shipped with the deb / rpm / AUR package). See the install guide for details.",
});

export const HANDOFF_CTA_LABEL = 'Create a new project to begin';

export const TEXT = Object.freeze({
  skip: 'Skip for now',
  continue: 'Continue',
  continueAnyway: 'Continue anyway',
  getStarted: 'Get started',
  signIn: 'Sign in with browser',
  signedInAs: 'Signed in as ',
  waiting: 'Waiting for browser…',
  opening: 'Opening your browser to sign in…',
  startFailed: "Couldn't start sign-in: ",
  canceled: 'Sign-in canceled.',
  createAccount: 'Finish creating your account in the browser, then sign in.',
  subSignedIn: "You're connected to Lunaric Connect — you're all set to continue.",
  subSignedOut: 'Recommended — connect your account to sign and deploy builds to your fleet.',
  assuranceSignedIn: 'You’re all set — you can manage your account anytime from your profile.',
  assuranceSignedOut: 'Skipping is fine — you can sign in anytime from your profile.',
  anonymousAccount: 'your account',
  cliTitle: 'Lunaric CLI',
  cliChecking: 'Checking the Lunaric CLI…',
  cliCheckingSummary: 'One moment while we check your command-line tools.',
  cliRechecking: 'Re-checking…',
});

export function stepName(index) {
  return STEPS[index] ?? null;
}

function isProfile(profile) {
  return Boolean(profile) && typeof profile === 'object';
}

function nonEmpty(value) {
  return typeof value === 'string' && value !== '' ? value : null;
}

// ---- entry routing ---------------------------------------------------------------

// What get_first_run_state's answer means: a failed call counts as done for
// a signed-in user (the wizard keeps out of the way) and as not done for a
// signed-out one (the wizard shows).
export function firstRunCompleted({ signedIn, answer, failed }) {
  if (failed) return Boolean(signedIn);
  return Boolean(answer && typeof answer === 'object' && answer.completed === true);
}

// The routing's decision, given whether a profile is shown, whether the
// first run counts as completed, and where the overlay stands:
//   { action: 'hide' }             close the overlay wherever it stood
//   { action: 'open', step }       open it on that step
//   { action: 'show', step }       it is open: move to that step
//   { action: 'repaint' }          it stays where it is; repaint the sign-in step
export function entryRoute({ signedIn, completed, open, step }) {
  if (completed) return { action: 'hide' };
  if (!signedIn) return open ? { action: 'repaint' } : { action: 'open', step: SIGNIN };
  if (!open) return { action: 'open', step: FIRST_CONTENT_STEP };
  if (step === SIGNIN) return { action: 'show', step: FIRST_CONTENT_STEP };
  return { action: 'repaint' };
}

// The step openWizard lands on: the one asked for, else the first content
// step when signed in, else the sign-in step.
export function openingStep(requested, signedIn) {
  if (Number.isInteger(requested) && requested >= 0 && requested <= LAST_STEP) return requested;
  return signedIn ? FIRST_CONTENT_STEP : SIGNIN;
}

// ---- moving ------------------------------------------------------------------------

// The footer's move from `current` by `delta` (+1 forward, -1 back). A CLI
// step known to be clean is stepped over in the direction of travel; an
// unknown verdict (null) does not skip. Answers { kind: 'none' } below the
// first step, { kind: 'finish' } past the last, else { kind: 'show', step }.
export function moveTarget(current, delta, cliClean) {
  let target = current + delta;
  if (target === CLI && cliClean === true) target += delta;
  if (target < 0) return { kind: 'none' };
  if (target > LAST_STEP) return { kind: 'finish' };
  return { kind: 'show', step: target };
}

// The step worth an "onboarding_step_viewed" report, or null when it was
// the last one reported.
export function stepViewReport(step, lastReported) {
  if (step === lastReported) return null;
  return { step_index: step, step: stepName(step) };
}

// ---- dots, footer --------------------------------------------------------------------

// One dot per step: the step's own is active, the earlier ones done; the CLI
// dot is left out while the CLI is clean; the row is invisible on sign-in.
export function dotsView(step, cliClean) {
  return {
    rowVisible: step !== SIGNIN,
    dots: STEPS.map((name, i) => ({
      name,
      active: i === step,
      done: i < step,
      displayed: !(i === CLI && cliClean === true),
    })),
  };
}

// Whether the CLI view asks for caution: its severity is "warn" or "error".
export function cliCautioned(view) {
  const severity = view && typeof view === 'object' ? view.severity : undefined;
  return severity === 'warn' || severity === 'error';
}

// The footer for a step: "Back" (hidden on sign-in only) and the forward
// button's label and style ('primary', 'skip' or 'caution'). On the sign-in
// step it depends on the profile; on the CLI step on the CLI view (the gate);
// `noteShown` is the CLI step's "Resolving this first is recommended".
export function footerView(step, { signedIn = false, cliView = null } = {}) {
  const out = { backHidden: step === SIGNIN, label: step === LAST_STEP ? TEXT.getStarted : TEXT.continue, style: 'primary' };
  if (step === SIGNIN && !signedIn) {
    out.label = TEXT.skip;
    out.style = 'skip';
  }
  if (step === CLI) {
    const cautioned = cliCautioned(cliView);
    out.noteShown = cautioned;
    if (cautioned) {
      out.label = TEXT.continueAnyway;
      out.style = 'caution';
    }
  }
  return out;
}

// ---- the sign-in step -------------------------------------------------------------------

export function accountName(profile) {
  if (!isProfile(profile)) return TEXT.anonymousAccount;
  return nonEmpty(profile.user_name) ?? nonEmpty(profile.user_email) ?? TEXT.anonymousAccount;
}

// The sign-in step for a profile (or null) and the in-flight state. The
// button's icon is 'check' (signed in), 'spinner' (waiting for the browser)
// or null. `offlineHidden` is true when the banner must go, null when it
// keeps its state (only a failed sign-in shows it).
export function signinView(profile, inFlight) {
  const signedIn = isProfile(profile);
  if (signedIn) {
    return {
      signedIn,
      subline: TEXT.subSignedIn,
      button: { label: TEXT.signedInAs + accountName(profile), primary: false, disabled: true, icon: 'check' },
      createHidden: true,
      offlineHidden: true,
      assurance: TEXT.assuranceSignedIn,
      cancelHidden: true,
    };
  }
  return {
    signedIn,
    subline: TEXT.subSignedOut,
    button: inFlight
      ? { label: TEXT.waiting, primary: true, disabled: true, icon: 'spinner' }
      : { label: TEXT.signIn, primary: true, disabled: false, icon: null },
    createHidden: false,
    offlineHidden: null,
    assurance: TEXT.assuranceSignedOut,
    cancelHidden: !inFlight,
  };
}

// ---- the CLI step -------------------------------------------------------------------------

// The cached verdict after a get_cli_env answer (`view`) or failure
// (`failed`): clean exactly when the view says "ok"; a failure never makes
// an unverified CLI clean, and leaves a clean one clean.
export function cliCleanAfter(previous, { view, failed }) {
  if (failed) return previous === true;
  return Boolean(view && typeof view === 'object' && view.ok === true);
}

const BADGES = { notice: 'notice', warn: 'warn', error: 'error' };
const PILLS = { outdated: 'Outdated', in_use: 'In use', unknown: 'Unknown', present: 'Present' };

// The step painted from a CliEnvView, or the waiting texts before the first
// one. `badge` is null (hidden) or 'notice', 'warn' or 'error'; an unknown
// or missing severity shows the warning.
export function cliPaint(view) {
  if (!view || typeof view !== 'object') {
    return {
      badge: null, title: TEXT.cliChecking, summary: TEXT.cliCheckingSummary,
      rows: [], listHidden: true, recheckHidden: true, noteHidden: true,
    };
  }
  const ok = view.ok === true;
  const rows = (Array.isArray(view.installs) ? view.installs : []).map((install) => {
    const status = install && typeof install === 'object' ? install.status : undefined;
    return {
      path: String(install?.path ?? ''),
      version: String(install?.version ?? ''),
      status: Object.hasOwn(PILLS, status) ? status : 'unknown',
      pill: PILLS[status] ?? PILLS.unknown,
      outlined: status === 'outdated' || status === 'in_use',
    };
  });
  return {
    badge: ok ? null : (BADGES[view.severity] ?? 'warn'),
    title: nonEmpty(view.headline) ?? TEXT.cliTitle,
    summary: typeof view.summary === 'string' ? view.summary : '',
    rows,
    listHidden: rows.length === 0,
    recheckHidden: ok,
    noteHidden: ok,
  };
}

// ---- motion ----------------------------------------------------------------------------------

// How "Get started" appears on a step: at once ('visible') anywhere but the
// hand-off or under reduced motion; on the hand-off it waits ('delayed').
export function revealPlan(step, reducedMotion) {
  return step === HANDOFF && !reducedMotion ? 'delayed' : 'visible';
}
