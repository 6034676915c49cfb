// The rules of the account view (the profile pane and the sidebar's account
// card): what each shows for a signed-in profile or for none, which
// analytics calls a change of profile makes, the profile picker's options,
// the sign-in button's in-flight look and what each sign-in event of the
// CLI asks the view to do. account-view.js applies them to the page.

export const SIGN_IN_TITLE = 'Sign in';
export const SIGN_IN_TOOLTIP = 'Sign in to Corvane';
export const WAITING_FOR_BROWSER = 'Waiting for browser…';
export const SIGNING_OUT = 'Signing out…';

// The fixed beginnings of the texts the error box shows after a failed
// command; the command's own text follows unchanged.
export const FAILURE_PREFIX = Object.freeze({
  login: 'Login failed to start: ',
  cancel: 'Cancel failed: ',
  logout: 'Sign out failed: ',
  switch: 'Switch failed: ',
  openUrl: "Couldn't open browser: ",
});

const text = (v) => (typeof v === 'string' ? v : '');

// The profile's organisation, or null when it has none.
export function organizationOf(profile) {
  const org = profile ? text(profile.organization_id) : '';
  return org === '' ? null : org;
}

// The error of a rejected command as text.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The sidebar's account card: `avatar` is the letter to show, or null for
// the user-silhouette glyph of the signed-out card.
export function sidebarCard(profile) {
  if (!profile) return { signedIn: false, avatar: null, title: SIGN_IN_TITLE, tooltip: SIGN_IN_TOOLTIP };
  const name = text(profile.user_name);
  const email = text(profile.user_email);
  return {
    signedIn: true,
    avatar: text(profile.initial) || '?',
    title: name || email || 'Signed in',
    tooltip: `Signed in as ${email || name}`,
  };
}

// The profile pane: which block shows and, signed in, the identity card's
// texts and the Details rows as [label, value] pairs in their order.
export function paneView(profile) {
  if (!profile) return { signedIn: false };
  const org = organizationOf(profile);
  const details = [
    ['Email', text(profile.user_email) || '—'],
    ['API URL', text(profile.api_url) || '—'],
    ['Profile', text(profile.profile_name) || 'default'],
  ];
  if (org !== null) details.push(['Organization', org]);
  return {
    signedIn: true,
    avatar: text(profile.initial) || '?',
    name: text(profile.user_name) || '(no name)',
    email: text(profile.user_email),
    details,
  };
}

// The analytics calls that keep the usage identity in step when the
// rendered profile goes from `previous` to `next`, in the order to make
// them: { op: "identify", id, props }, { op: "group", type, key },
// { op: "resetGroups" } or { op: "reset" }.
export function analyticsSteps(previous, next) {
  const email = next ? text(next.user_email) : '';
  if (next && email !== '') {
    const steps = [];
    const emailChanged = !previous || text(previous.user_email) !== email;
    const org = organizationOf(next);
    if (emailChanged) {
      const props = { email };
      const name = text(next.user_name);
      if (name !== '') props.name = name;
      if (org !== null) props.organization_id = org;
      steps.push({ op: 'identify', id: email, props });
    }
    if (emailChanged || org !== organizationOf(previous)) {
      steps.push(org !== null ? { op: 'group', type: 'organization', key: org } : { op: 'resetGroups' });
    }
    return steps;
  }
  if (!next && previous) return [{ op: 'reset' }];
  return [];
}

// The "Active Profile" card: shown with at least two profiles, one option
// per profile in the order received, the active one selected.
export function pickerView(profiles, activeName) {
  const list = Array.isArray(profiles) ? profiles.filter((p) => p && typeof p === 'object') : [];
  if (list.length < 2) return { shown: false, options: [] };
  return {
    shown: true,
    options: list.map((p) => {
      const name = text(p.name);
      return { value: name, text: `${name} — ${text(p.api_url)}`, selected: name === activeName };
    }),
  };
}

// The signed-out card while a sign-in waits for the browser, and after.
export function inFlightView(on) {
  return on
    ? { buttonDisabled: true, cancelHidden: false, status: WAITING_FOR_BROWSER }
    : { buttonDisabled: false, cancelHidden: true, status: '' };
}

// What one "connect-event" asks of the view. `shown` says whether a profile
// is shown and whether the wizard's sign-in step is open. The answer may
// hold: openUrl (hand to the browser), status (the sign-in status text),
// error (the error box), inFlightOff, wizard ({ text } for the wizard's
// sign-in step: in-flight off, the text as an error, the offline banner)
// and warn (a line for the console).
export function connectEventEffects(payload, shown = {}) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const has = (key) => p[key] !== undefined && p[key] !== null;
  switch (p.event) {
    case 'login_url':
      return has('url') ? { openUrl: String(p.url) } : {};
    case 'info':
      return has('message') ? { status: String(p.message) } : {};
    case 'error': {
      const out = { error: has('message') ? String(p.message) : 'Login error' };
      if (shown.wizardSignin) out.wizard = { text: has('message') ? String(p.message) : 'Sign-in error' };
      return out;
    }
    case 'complete':
      return { inFlightOff: true };
    case 'exit': {
      const out = { inFlightOff: true };
      if (p.code !== 0 && !shown.profile) {
        out.error = `Login process exited (code ${p.code}).`;
        if (shown.wizardSignin) out.wizard = { text: "Sign-in didn't complete. Please try again." };
      }
      return out;
    }
    case 'stderr':
    case 'raw':
      return has('line') ? { warn: String(p.line) } : {};
    default:
      return {};
  }
}
