import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  analyticsSteps, connectEventEffects, errorText, inFlightView, organizationOf, paneView, pickerView, sidebarCard,
} from './account-model.js';

const ada = {
  profile_name: 'work', user_name: 'Ada Lovelace', user_email: 'ada@example.com', api_url: 'https://api.example.com',
  organization_id: 'org-1', initial: 'A',
};
const without = (profile, ...keys) => {
  const copy = { ...profile };
  for (const k of keys) delete copy[k];
  return copy;
};

test('the sidebar card names the user by name, then e-mail, then a fixed text', () => {
  const cases = [
    // name, profile, avatar, title, tooltip
    ['signed out', null, null, 'Sign in', 'Sign in to Corvane'],
    ['full profile', ada, 'A', 'Ada Lovelace', 'Signed in as ada@example.com'],
    ['no name: the e-mail is the title', without(ada, 'user_name'), 'A', 'ada@example.com', 'Signed in as ada@example.com'],
    ['empty name', { ...ada, user_name: '' }, 'A', 'ada@example.com', 'Signed in as ada@example.com'],
    ['no e-mail: the tooltip names the user', { ...ada, user_email: '' }, 'A', 'Ada Lovelace', 'Signed in as Ada Lovelace'],
    ['neither', { ...ada, user_name: '', user_email: '', initial: '?' }, '?', 'Signed in', 'Signed in as '],
    ['empty initial shows "?"', { ...ada, initial: '' }, '?', 'Ada Lovelace', 'Signed in as ada@example.com'],
    ['two-letter initial kept', { ...ada, initial: 'SS', user_name: 'ßtefan' }, 'SS', 'ßtefan', 'Signed in as ada@example.com'],
  ];
  for (const [name, profile, avatar, title, tooltip] of cases) {
    assert.deepEqual(sidebarCard(profile), { signedIn: profile !== null, avatar, title, tooltip }, name);
  }
});

test('the pane shows the identity and the Details rows in their order', () => {
  const cases = [
    // name, profile, expected
    ['signed out', null, { signedIn: false }],
    ['full profile', ada, {
      signedIn: true, avatar: 'A', name: 'Ada Lovelace', email: 'ada@example.com',
      details: [['Email', 'ada@example.com'], ['API URL', 'https://api.example.com'], ['Profile', 'work'], ['Organization', 'org-1']],
    }],
    ['no organisation: no Organization row', without(ada, 'organization_id'), {
      signedIn: true, avatar: 'A', name: 'Ada Lovelace', email: 'ada@example.com',
      details: [['Email', 'ada@example.com'], ['API URL', 'https://api.example.com'], ['Profile', 'work']],
    }],
    ['empty fields take their stand-ins', { initial: '', user_name: '', user_email: '', api_url: '', profile_name: '' }, {
      signedIn: true, avatar: '?', name: '(no name)', email: '',
      details: [['Email', '—'], ['API URL', '—'], ['Profile', 'default']],
    }],
    ['markup in the data stays data', { ...ada, user_name: '<b>x</b>', organization_id: '<i>o</i>' }, {
      signedIn: true, avatar: 'A', name: '<b>x</b>', email: 'ada@example.com',
      details: [['Email', 'ada@example.com'], ['API URL', 'https://api.example.com'], ['Profile', 'work'], ['Organization', '<i>o</i>']],
    }],
  ];
  for (const [name, profile, want] of cases) assert.deepEqual(paneView(profile), want, name);
});

test('analytics follows the identity and the organisation, and nothing else', () => {
  const noOrg = without(ada, 'organization_id');
  const bob = { ...ada, user_email: 'bob@example.com', user_name: 'Bob', organization_id: 'org-2' };
  const identifyAda = { op: 'identify', id: 'ada@example.com', props: { email: 'ada@example.com', name: 'Ada Lovelace', organization_id: 'org-1' } };
  const cases = [
    // name, previous, next, steps
    ['first sign-in with an organisation', null, ada, [identifyAda, { op: 'group', type: 'organization', key: 'org-1' }]],
    ['first sign-in without organisation', null, noOrg,
      [{ op: 'identify', id: 'ada@example.com', props: { email: 'ada@example.com', name: 'Ada Lovelace' } }, { op: 'resetGroups' }]],
    ['the same profile again: nothing', ada, { ...ada }, []],
    ['same e-mail, organisation dropped', ada, noOrg, [{ op: 'resetGroups' }]],
    ['same e-mail, organisation gained', noOrg, ada, [{ op: 'group', type: 'organization', key: 'org-1' }]],
    ['same e-mail, other organisation', ada, { ...ada, organization_id: 'org-9' }, [{ op: 'group', type: 'organization', key: 'org-9' }]],
    ['same e-mail, other name: nothing', ada, { ...ada, user_name: 'A. L.' }, []],
    ['another user', ada, bob, [
      { op: 'identify', id: 'bob@example.com', props: { email: 'bob@example.com', name: 'Bob', organization_id: 'org-2' } },
      { op: 'group', type: 'organization', key: 'org-2' }]],
    ['another user in the same organisation still groups', ada, { ...bob, organization_id: 'org-1' }, [
      { op: 'identify', id: 'bob@example.com', props: { email: 'bob@example.com', name: 'Bob', organization_id: 'org-1' } },
      { op: 'group', type: 'organization', key: 'org-1' }]],
    ['empty name left out', null, { ...noOrg, user_name: '' },
      [{ op: 'identify', id: 'ada@example.com', props: { email: 'ada@example.com' } }, { op: 'resetGroups' }]],
    ['previous without e-mail counts as changed', { ...ada, user_email: '' }, ada, [identifyAda, { op: 'group', type: 'organization', key: 'org-1' }]],
    ['signed out after signed in', ada, null, [{ op: 'reset' }]],
    ['signed out after signed in without e-mail', { ...ada, user_email: '' }, null, [{ op: 'reset' }]],
    ['signed out before and after', null, null, []],
    ['signed in without e-mail', null, { ...ada, user_email: '' }, []],
    ['signed in without e-mail after a user', ada, { ...ada, user_email: '' }, []],
  ];
  for (const [name, previous, next, steps] of cases) assert.deepEqual(analyticsSteps(previous, next), steps, name);
});

test('the profile picker shows from two profiles on, the active one selected', () => {
  const two = [{ name: 'work', api_url: 'https://a' }, { name: 'home', api_url: 'https://b' }];
  const cases = [
    // name, profiles, active, expected
    ['no list', null, 'work', { shown: false, options: [] }],
    ['empty', [], 'work', { shown: false, options: [] }],
    ['one profile', [two[0]], 'work', { shown: false, options: [] }],
    ['two, in the order received', two, 'work', { shown: true, options: [
      { value: 'work', text: 'work — https://a', selected: true }, { value: 'home', text: 'home — https://b', selected: false }] }],
    ['the active one need not be first', two, 'home', { shown: true, options: [
      { value: 'work', text: 'work — https://a', selected: false }, { value: 'home', text: 'home — https://b', selected: true }] }],
    ['no active name selects none', two, undefined, { shown: true, options: [
      { value: 'work', text: 'work — https://a', selected: false }, { value: 'home', text: 'home — https://b', selected: false }] }],
  ];
  for (const [name, profiles, active, want] of cases) assert.deepEqual(pickerView(profiles, active), want, name);
});

test('the sign-in button waits for the browser while in flight', () => {
  assert.deepEqual(inFlightView(true), { buttonDisabled: true, cancelHidden: false, status: 'Waiting for browser…' });
  assert.deepEqual(inFlightView(false), { buttonDisabled: false, cancelHidden: true, status: '' });
});

test('each sign-in event asks the view for its own effects', () => {
  const signedOut = { profile: false, wizardSignin: false };
  const inWizard = { profile: false, wizardSignin: true };
  const signedIn = { profile: true, wizardSignin: true };
  const cases = [
    // name, payload, shown, effects
    ['login_url opens the page', { event: 'login_url', url: 'https://login.example/x' }, signedOut, { openUrl: 'https://login.example/x' }],
    ['login_url without url', { event: 'login_url' }, signedOut, {}],
    ['info replaces the status', { event: 'info', message: 'Opened browser' }, signedOut, { status: 'Opened browser' }],
    ['info without message', { event: 'info' }, signedOut, {}],
    ['error with message', { event: 'error', message: 'denied' }, signedOut, { error: 'denied' }],
    ['error without message', { event: 'error' }, signedOut, { error: 'Login error' }],
    ['error reaches the wizard step', { event: 'error', message: 'denied' }, inWizard, { error: 'denied', wizard: { text: 'denied' } }],
    ['error without message in the wizard', { event: 'error' }, inWizard, { error: 'Login error', wizard: { text: 'Sign-in error' } }],
    ['complete ends the wait only', { event: 'complete', user: 'x' }, signedOut, { inFlightOff: true }],
    ['exit 0', { event: 'exit', code: 0 }, signedOut, { inFlightOff: true }],
    ['exit after cancel while signed out', { event: 'exit', code: -1 }, signedOut,
      { inFlightOff: true, error: 'Login process exited (code -1).' }],
    ['exit 1 in the wizard', { event: 'exit', code: 1 }, inWizard,
      { inFlightOff: true, error: 'Login process exited (code 1).', wizard: { text: "Sign-in didn't complete. Please try again." } }],
    ['exit 1 with a profile shown', { event: 'exit', code: 1 }, signedIn, { inFlightOff: true }],
    ['stderr line', { event: 'stderr', line: 'warning: x' }, signedOut, { warn: 'warning: x' }],
    ['empty stderr line still logged', { event: 'stderr', line: '' }, signedOut, { warn: '' }],
    ['raw line', { event: 'raw', line: '  plain  ' }, signedOut, { warn: '  plain  ' }],
    ['raw without line', { event: 'raw' }, signedOut, {}],
    ['unknown kind', { event: 'progress', message: 'x' }, signedOut, {}],
    ['no kind', { message: 'x' }, signedOut, {}],
    ['missing payload', undefined, signedOut, {}],
    ['a bare number', 42, signedOut, {}],
  ];
  for (const [name, payload, shown, effects] of cases) assert.deepEqual(connectEventEffects(payload, shown), effects, name);
});

test('organisations and errors read as plain text', () => {
  assert.equal(organizationOf(ada), 'org-1');
  assert.equal(organizationOf({ organization_id: '' }), null);
  assert.equal(organizationOf({}), null);
  assert.equal(organizationOf(null), null);
  assert.equal(errorText('spawn failed'), 'spawn failed');
  assert.equal(errorText(new Error('boom')), 'boom');
  assert.equal(errorText(7), '7');
});
