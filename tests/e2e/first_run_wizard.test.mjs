// The welcome wizard in the real window, in a home that has never run the
// program: it opens on the sign-in step, moves with its footer (stepping
// over a clean CLI check), signs in through the stand-in CLI, closes with
// "Get started" and stays closed after a restart; Settings' "Replay welcome
// tour" brings it back, its call to action opens the New Project sheet, and
// an outdated CLI shows the CLI step.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, desktopStatePath, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR; // the stand-in `lunaric` and `xdg-open`
const LIMIT = { timeout: 120000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');
const USER = { profile: 'lab', email: 'grace@example.com', name: 'Grace Hopper' };
const LOGIN_URL = 'https://connect.lunaric.example/device?code=WIZ-7';

describe('first-run wizard', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let scenario;

  const setScenario = (...lines) => fs.writeFileSync(scenario, [
    'set connect.login.url ' + LOGIN_URL,
    'set connect.login.profile ' + USER.profile,
    'set connect.login.email ' + USER.email,
    'set connect.login.name ' + USER.name,
    ...lines, ''].join('\n'));
  const byId = (id) => driver.findElement(By.id(id));
  const shot = async (name) => {
    await delay(400); // a step fades in
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `first-run-wizard-${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  const stored = () => JSON.parse(fs.readFileSync(desktopStatePath(harness.home), 'utf8'));

  // The wizard as a person sees it.
  const wizard = () => driver.executeScript(`
    const el = (id) => document.getElementById(id);
    const shown = (e) => Boolean(e) && !e.hidden && e.getClientRects().length > 0
      && getComputedStyle(e).visibility !== 'hidden';
    const w = el('first-run-wizard');
    const next = el('wiz-next');
    const step = [...w.querySelectorAll('.wiz-step')].find(shown);
    return {
      open: w.classList.contains('open') && getComputedStyle(w).display !== 'none',
      step: step ? step.dataset.step : null,
      next: shown(next) && getComputedStyle(next).opacity === '1' ? next.textContent : null,
      nextStyle: ['primary', 'skip', 'caution'].filter((c) => next.classList.contains(c)).join(' '),
      back: shown(el('wiz-back')),
      dots: getComputedStyle(el('wiz-dots')).visibility === 'visible'
        ? [...el('wiz-dots').children].filter(shown).map((d) => d.dataset.dot + (d.classList.contains('active') ? '*' : ''))
        : null,
      signin: el('wiz-signin-label').textContent,
      signinDisabled: el('wiz-signin-btn').disabled,
      signup: shown(el('wiz-signup')),
      assurance: el('wiz-signin-assurance').textContent,
      appInert: document.querySelector('body > .app-row').inert,
    };`);
  const waitFor = (what, predicate) => until(what, async () => {
    const w = await wizard();
    return predicate(w) ? w : null;
  });
  const next = () => byId('wiz-next').click();
  const back = () => byId('wiz-back').click();

  // Settings' "Replay welcome tour"; while that button is missing, what it
  // does: the first-run flag cleared and the wizard opened.
  async function replay() {
    const button = await driver.findElements(By.id('replay-welcome-btn'));
    if (button.length > 0) {
      await driver.findElement(By.css('.nav-row[data-pane="settings"]')).click();
      await driver.executeScript('arguments[0].scrollIntoView({block: "center"})', button[0]);
      await button[0].click();
      return;
    }
    assert.deepEqual(await invoke(driver, 'complete_first_run', { completed: false }), { ok: null });
    await driver.executeAsyncScript(`const done = arguments[0];
      import('./views.js').then((views) => { views.hook('openWizard')(); done(); });`);
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'wizard-e2e-'));
    scenario = path.join(work, 'scenario');
    setScenario();
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = scenario;
    process.env.FAKE_XDG_OPEN_LOG = path.join(work, 'xdg-open.log');
    process.env.LUNARIC_CLI_PATH = path.join(FAKE_BIN, 'lunaric');
    await harness.start({ firstRun: 'fresh' });
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric', { wizard: 'any' });
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('a fresh home opens on the sign-in step, which neither Escape nor time closes', LIMIT, async () => {
    assert.deepEqual(await invoke(driver, 'get_first_run_state', {}), { ok: { completed: false } });
    // Long enough for the entry routing to have decided.
    await delay(1500);
    const w = await wizard();
    assert.deepEqual(
      [w.open, w.step, w.next, w.nextStyle, w.back, w.dots, w.signin, w.signinDisabled, w.signup, w.appInert],
      [true, 'signin', 'Skip for now', 'skip', false, null, 'Sign in with browser', false, true, true],
    );
    assert.equal(w.assurance, 'Skipping is fine — you can sign in anytime from your profile.');
    const overlay = byId('first-run-wizard');
    assert.deepEqual([await overlay.getAttribute('role'), await overlay.getAttribute('aria-modal'), await overlay.getAttribute('aria-label')],
      ['dialog', 'true', 'Welcome to Lunaric']);
    await byId('wiz-signin-btn').sendKeys(Key.ESCAPE);
    await delay(300);
    assert.equal((await wizard()).open, true);
    await shot('signin');
  });

  test('Skip leads to permissions, and a clean CLI check is stepped over both ways', LIMIT, async () => {
    await next();
    let w = await waitFor('the permissions step', (v) => v.step === 'permissions');
    assert.deepEqual([w.next, w.nextStyle, w.back], ['Continue', 'primary', true]);
    const cards = await driver.executeScript(`
      return [...document.querySelectorAll('#wizard-perm-list [data-perm]')].map((c) => ({
        shown: !c.hidden, title: c.querySelector('.wiz-perm-title').textContent, buttons: c.querySelectorAll('button').length }));`);
    assert.deepEqual(cards.filter((c) => c.shown).map((c) => [c.title, c.buttons]), [['USB device access', 0]]);
    // The stand-in CLI is current and the only one: once checked, its dot goes.
    w = await waitFor('the clean CLI check', (v) => v.dots && !v.dots.includes('cli'));
    assert.deepEqual(w.dots, ['signin', 'permissions*', 'handoff']);
    await shot('permissions');

    await next();
    w = await waitFor('the hand-off', (v) => v.step === 'handoff');
    assert.deepEqual(w.dots, ['signin', 'permissions', 'handoff*']);
    await back();
    w = await waitFor('permissions again', (v) => v.step === 'permissions');
    await back();
    w = await waitFor('the sign-in step again', (v) => v.step === 'signin');
    assert.deepEqual([w.next, w.back, w.dots], ['Skip for now', false, null]);
  });

  test('signing in from the sign-in step moves on to permissions', LIMIT, async () => {
    await byId('wiz-signin-btn').click();
    let w = await waitFor('the signed-in wizard', (v) => v.step === 'permissions');
    assert.equal(w.open, true);
    await until('the sign-in page handed to the browser', () => fs.existsSync(process.env.FAKE_XDG_OPEN_LOG)
      && fs.readFileSync(process.env.FAKE_XDG_OPEN_LOG, 'utf8').trim() === LOGIN_URL);
    await back();
    w = await waitFor('the sign-in step', (v) => v.step === 'signin');
    assert.deepEqual([w.signin, w.signinDisabled, w.signup, w.next, w.nextStyle],
      [`Signed in as ${USER.name}`, true, false, 'Continue', 'primary']);
    assert.equal(w.assurance, 'You’re all set — you can manage your account anytime from your profile.');
    await shot('signed-in');
  });

  test('"Get started" rises in on the hand-off and closes the wizard for this account', LIMIT, async () => {
    await next();
    await waitFor('permissions', (v) => v.step === 'permissions');
    await next();
    const shownAt = Date.now();
    let w = await waitFor('the hand-off', (v) => v.step === 'handoff');
    assert.equal(w.next, null, '"Get started" waits for the stages');
    w = await waitFor('"Get started"', (v) => v.next === 'Get started');
    assert.ok(Date.now() - shownAt >= 2400, `shown after ${Date.now() - shownAt} ms`);
    await shot('handoff');

    await next();
    w = await waitFor('the closed wizard', (v) => !v.open);
    assert.equal(w.appInert, false);
    await until('the completion on disk', () => stored().onboarded_accounts.includes(USER.email));
    assert.equal(stored().first_run_completed, true);
    assert.deepEqual(await invoke(driver, 'get_first_run_state', {}), { ok: { completed: true } });
    // The app is usable again.
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
    await until('the projects pane', () => byId('pane-projects').isDisplayed());
  });

  test('it stays closed after a restart', LIMIT, async () => {
    await driver.quit();
    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric', { wizard: 'any' });
    await waitFor('the routing to close it', (v) => !v.open);
    await delay(1500);
    assert.equal((await wizard()).open, false);
  });

  test('"Replay welcome tour" reopens it; the call to action opens the New Project sheet', LIMIT, async () => {
    await replay();
    // Signed in: the tour starts past the sign-in step.
    let w = await waitFor('the replayed wizard', (v) => v.open && v.step === 'permissions');
    assert.equal(w.appInert, true);
    await next();
    await waitFor('the hand-off', (v) => v.step === 'handoff');
    await byId('wiz-handoff-cta').sendKeys(Key.ENTER);
    w = await waitFor('the closed wizard', (v) => !v.open);
    await until('the New Project sheet', async () => byId('new-project-sheet').isDisplayed());
    await until('the completion on disk', () => stored().onboarded_accounts.includes(USER.email));
  });

  test('an outdated CLI is not stepped over: its step shows the verdict and its installs', LIMIT, async () => {
    setScenario('set version 0.30.0');
    await byId('new-project-cancel').click();
    await until('the sheet closed', async () => !(await byId('new-project-sheet').isDisplayed()));
    await replay();
    await waitFor('the replayed wizard', (v) => v.open && v.step === 'permissions');
    await waitFor('the CLI dot', (v) => v.dots && v.dots.includes('cli'));
    await next();
    const w = await waitFor('the CLI step', (v) => v.step === 'cli');
    const cli = await until('the painted verdict', () => driver.executeScript(`
      const el = (id) => document.getElementById(id);
      const rows = [...el('wiz-cli-installs').querySelectorAll('li')];
      if (rows.length === 0) return null;
      return { badge: el('wiz-cli-badge').hidden ? null : el('wiz-cli-badge').className, title: el('wiz-cli-title').textContent,
        recheck: !el('wiz-cli-recheck').hidden, note: !el('wiz-cli-note').hidden,
        rows: rows.map((r) => [r.querySelector('.wiz-cli-path').textContent, r.querySelector('.wiz-cli-version').textContent,
          r.querySelector('.wiz-pill').textContent]) };`));
    // The only CLI found is too old and the build ships no copy of its own:
    // an error, which asks for caution.
    assert.deepEqual(cli, {
      badge: 'wiz-badge error', title: 'Lunaric CLI unavailable', recheck: true, note: true,
      rows: [[path.join(FAKE_BIN, 'lunaric'), '0.30.0', 'Outdated']],
    });
    const forward = await waitFor('the gate', (v) => v.next !== null);
    assert.deepEqual([forward.next, forward.nextStyle], ['Continue anyway', 'caution']);
    assert.deepEqual(w.dots, ['signin', 'permissions', 'cli*', 'handoff']);
    await shot('cli-outdated');
    await next();
    await waitFor('the hand-off', (v) => v.step === 'handoff');
  });
});
