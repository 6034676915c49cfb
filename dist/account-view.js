// The account view: the Lunaric Connect profile pane and the sidebar's
// account card. renderProfile is the one place every change of the
// signed-in state arrives (the first fetch and each
// "connect-profile-changed"); it keeps the usage-analytics identity in step
// and hands the profile on to the fleet actions view and the first-run
// wizard through the views registry. Sign-in, its cancel, sign-out and the
// profile switch are commands; the sign-in's progress arrives as
// "connect-event". The rules live in account-model.js.
import { $, invoke, listen } from './page-api.js';
import { hook, registerViewHooks } from './views.js';
import { activatePane } from './panes.js';
import * as A from './account-model.js';

// The last profile rendered (a ConnectProfile), or null while signed out.
let currentProfile = null;
// True while a sign-in started here or in the wizard waits for the browser.
let loginInFlight = false;
// Only the latest picker refresh may fill the picker.
let pickerGeneration = 0;

const SILHOUETTE = '<svg viewBox="0 0 20 20"><circle cx="10" cy="7.5" r="3.2"/><path d="M3.8 17a6.2 6.2 0 0 1 12.4 0"/></svg>';

export function getCurrentProfile() {
  return currentProfile;
}

export function isLoginInFlight() {
  return loginInFlight;
}

// Puts the text into the error box, or empties and hides it.
export function setProfileError(text) {
  const box = $('profile-error');
  if (!box) return;
  const t = text === undefined || text === null ? '' : String(text);
  box.textContent = t;
  box.hidden = t === '';
}

export function setLoginInFlight(on) {
  loginInFlight = Boolean(on);
  const view = A.inFlightView(loginInFlight);
  $('connect-login-btn').disabled = view.buttonDisabled;
  $('connect-cancel-btn').hidden = view.cancelHidden;
  $('connect-login-status').textContent = view.status;
}

// ---- analytics ------------------------------------------------------------------

function syncAnalytics(previous, next) {
  const analytics = window.Analytics;
  if (!analytics) return;
  for (const step of A.analyticsSteps(previous, next)) {
    try {
      if (step.op === 'identify') analytics.identify?.(step.id, step.props);
      else if (step.op === 'group') analytics.group?.(step.type, step.key);
      else if (step.op === 'resetGroups') analytics.resetGroups?.();
      else if (step.op === 'reset') analytics.reset?.();
    } catch { /* analytics never gets in the way */ }
  }
}

// ---- drawing ----------------------------------------------------------------------

function renderSidebarCard(profile) {
  const card = $('sidebar-profile-card');
  if (!card) return;
  const view = A.sidebarCard(profile);
  const avatar = $('sidebar-profile-avatar');
  if (view.avatar === null) avatar.innerHTML = SILHOUETTE;
  else avatar.textContent = view.avatar;
  $('sidebar-profile-title').textContent = view.title;
  card.title = view.tooltip;
  card.setAttribute('aria-label', view.tooltip);
  card.classList.toggle('signed-in', view.signedIn);
}

function renderDetails(rows) {
  const list = $('profile-details');
  list.replaceChildren(...rows.flatMap(([label, value]) => {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = value;
    return [dt, dd];
  }));
}

function renderPane(profile) {
  const view = A.paneView(profile);
  $('profile-signed-out').hidden = view.signedIn;
  $('profile-signed-in').hidden = !view.signedIn;
  if (!view.signedIn) {
    pickerGeneration += 1;
    $('profile-picker-card').hidden = true;
    return;
  }
  $('profile-avatar').textContent = view.avatar;
  $('profile-name').textContent = view.name;
  $('profile-email').textContent = view.email;
  renderDetails(view.details);
  refreshProfilePicker(profile.profile_name);
}

// Fills the "Active Profile" card from get_connect_profiles.
export async function refreshProfilePicker(activeName) {
  const generation = ++pickerGeneration;
  let profiles = [];
  try {
    profiles = await invoke('get_connect_profiles');
  } catch (err) {
    console.error('[connect] get_connect_profiles failed', err);
  }
  if (generation !== pickerGeneration) return;
  const view = A.pickerView(profiles, activeName);
  const card = $('profile-picker-card');
  card.hidden = !view.shown;
  if (!view.shown) return;
  const select = $('profile-picker-select');
  select.replaceChildren(...view.options.map((o) => {
    const el = document.createElement('option');
    el.value = o.value;
    el.textContent = o.text;
    el.selected = o.selected;
    return el;
  }));
}

export function renderProfile(profile) {
  const previous = currentProfile;
  currentProfile = profile && typeof profile === 'object' ? profile : null;
  syncAnalytics(previous, currentProfile);
  renderSidebarCard(currentProfile);
  renderPane(currentProfile);
  hook('refreshConnectStatus')?.();
  (hook('updateWizardSignin') || hook('renderWizardSignin'))?.(currentProfile);
  hook('routeEntry')?.(currentProfile);
}

// ---- actions ------------------------------------------------------------------------

async function signIn() {
  setProfileError();
  setLoginInFlight(true);
  try {
    await invoke('connect_login');
  } catch (err) {
    setLoginInFlight(false);
    setProfileError(A.FAILURE_PREFIX.login + A.errorText(err));
  }
}

async function cancelSignIn() {
  try {
    await invoke('connect_cancel_login');
  } catch (err) {
    setProfileError(A.FAILURE_PREFIX.cancel + A.errorText(err));
  }
}

async function signOut() {
  const button = $('connect-logout-btn');
  const status = $('connect-logout-status');
  button.disabled = true;
  status.textContent = A.SIGNING_OUT;
  setProfileError();
  try {
    await invoke('connect_logout');
  } catch (err) {
    setProfileError(A.FAILURE_PREFIX.logout + A.errorText(err));
  } finally {
    status.textContent = '';
    button.disabled = false;
  }
}

async function switchProfile(name) {
  if (!name) return;
  try {
    await invoke('connect_switch_profile', { profileName: name });
  } catch (err) {
    setProfileError(A.FAILURE_PREFIX.switch + A.errorText(err));
    // The picker goes back to the profile that is still active.
    if (currentProfile) refreshProfilePicker(currentProfile.profile_name);
  }
}

// The wizard's sign-in step, when the page has one and it is open.
function wizardSigninOpen() {
  try { return Boolean(hook('isOnSigninStep')?.()); } catch { return false; }
}

function onConnectEvent(payload) {
  const fx = A.connectEventEffects(payload, { profile: currentProfile !== null, wizardSignin: wizardSigninOpen() });
  if (fx.warn !== undefined) console.warn('[connect]', fx.warn);
  if (fx.openUrl !== undefined) {
    invoke('connect_open_url', { url: fx.openUrl })
      .catch((err) => setProfileError(A.FAILURE_PREFIX.openUrl + A.errorText(err)));
  }
  if (fx.status !== undefined) $('connect-login-status').textContent = fx.status;
  if (fx.inFlightOff) setLoginInFlight(false);
  if (fx.error !== undefined) setProfileError(fx.error);
  if (fx.wizard) {
    hook('setAuthInFlight')?.(false);
    hook('setAuthStatus')?.(fx.wizard.text, true);
    hook('showOfflineBanner')?.();
  }
}

// ---- start ----------------------------------------------------------------------------

function startAccountView() {
  if (!$('pane-profile') || !$('connect-login-btn')) return;
  $('connect-login-btn').addEventListener('click', () => { signIn(); });
  $('connect-cancel-btn').addEventListener('click', () => { cancelSignIn(); });
  $('connect-logout-btn').addEventListener('click', () => { signOut(); });
  $('profile-picker-select').addEventListener('change', (e) => { switchProfile(e.target.value); });
  $('sidebar-profile-card')?.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    activatePane('profile');
  });
  registerViewHooks({
    currentProfile: getCurrentProfile,
    loginInFlight: isLoginInFlight,
    setLoginInFlight,
  });

  listen('connect-event', (e) => onConnectEvent(e?.payload));
  listen('connect-profile-changed', (e) => renderProfile(e?.payload ?? null));
  invoke('get_connect_profile').then(
    (profile) => renderProfile(profile ?? null),
    (err) => console.error('[connect] get_connect_profile failed', err),
  );
}

startAccountView();
