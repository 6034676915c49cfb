// The cloud link in the real window with the stand-in CLI: a sign-in from
// the profile pane is cancelled, then completes through the browser
// hand-off (the stand-in xdg-open records the address) and the sidebar's
// card shows the user; the profile picker switches to a second profile
// written into the credentials file; the FLEET drawer links a project
// (organisation, project, cohort, runtime, Save), which then shows
// Connected and its link in .lunaric-desktop.json, offers Upload and Deploy
// OTA with the cloud's runtimes and cohorts, and Disconnect removes the
// link again; "Sign out" brings back "Sign in". Screenshots of the pane and
// the drawer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, openProjectCard, switchToTitle, until } from './harness.mjs';

// ---- names the stand-ins and the program agree on ---------------------------------
const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR; // the stand-in `lunaric` and `xdg-open`
const NAMES = {
  scenarioEnv: 'FAKE_LUNARIC_SCENARIO', // the stand-in CLI's script and settings
  xdgOpenLogEnv: 'FAKE_XDG_OPEN_LOG', // where the stand-in xdg-open records its argument
  cliPathEnv: 'LUNARIC_CLI_PATH', // the executable of every cloud command
  credentials: (home) => path.join(home, '.config', 'lunaric-connect', 'credentials.json'),
  loginWaitFile: 'connect.login.wait-file', // setting: the sign-in waits until this file exists
  loginUrl: 'connect.login.url',
  loginProfile: 'connect.login.profile',
  loginEmail: 'connect.login.email',
  loginName: 'connect.login.name',
  loginOrg: 'connect.login.org',
};
// What the stand-in's built-in listings hold.
const FIXTURE = {
  org: { id: 'org_fake_1', name: 'Fake Org' },
  project: { id: 'prj_fake_1', name: 'Fake Project' },
  cohorts: [{ id: 'coh_fake_beta', name: 'Beta' }, { id: 'coh_fake_prod', name: 'Production' }],
  runtimeOptions: ['1.0.0 (build 1) (ready)', '1.1.0 (processing)'],
  firstRuntimeLabel: '1.0.0 (build 1)',
};

const LIMIT = { timeout: 120000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');
const LOGIN_URL = 'https://connect.lunaric.example/device?code=E2E-42';
const USER = { profile: 'work', email: 'ada@example.com', name: 'Ada Lovelace', org: 'org_ada' };
const SECOND = { profile: 'staging', email: 'ops@example.com', name: 'Ops Person', api: 'https://api.staging.example' };

const YAML = [
  'name: board',
  'default_target: qemux86-64',
  'supported_targets: [qemux86-64]',
  'runtimes:',
  '  dev:',
  '    target: qemux86-64',
  '  prod:',
  '    target: qemux86-64',
  '',
].join('\n');

const skip = !APP && 'LUNARIC_DESKTOP is not set';

describe('cloud link', { skip }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let root;
  let dir;
  let scenario;
  let recordFile;
  let openLog;
  let waitFile;

  const byId = (id) => driver.findElement(By.id(id));
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  const setScenario = (...lines) => fs.writeFileSync(scenario, [...lines, ''].join('\n'));
  // What the stand-in CLI ran, once `set record` is in the scenario.
  const cliRuns = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l).args.join(' ')) : []);
  const loginSettings = (...extra) => setScenario(
    `set ${NAMES.loginUrl} ${LOGIN_URL}`,
    `set ${NAMES.loginProfile} ${USER.profile}`,
    `set ${NAMES.loginEmail} ${USER.email}`,
    `set ${NAMES.loginName} ${USER.name}`,
    `set ${NAMES.loginOrg} ${USER.org}`,
    ...extra,
  );
  const readJson = (file) => {
    try {
      return JSON.parse(fs.readFileSync(file, 'utf8'));
    } catch {
      return null;
    }
  };
  const dotfile = () => readJson(path.join(dir, '.lunaric-desktop.json'));
  const yaml = () => fs.readFileSync(path.join(dir, 'lunaric.yaml'), 'utf8');

  // The account view as a person sees it.
  const account = () => driver.executeScript(`
    const el = (id) => document.getElementById(id);
    const card = el('sidebar-profile-card');
    return {
      card: { title: el('sidebar-profile-title').textContent, tooltip: card.title,
        avatar: el('sidebar-profile-avatar').querySelector('svg') ? 'glyph' : el('sidebar-profile-avatar').textContent },
      signedOut: !el('profile-signed-out').hidden,
      signedIn: !el('profile-signed-in').hidden,
      loginDisabled: el('connect-login-btn').disabled,
      cancelShown: !el('connect-cancel-btn').hidden,
      loginStatus: el('connect-login-status').textContent,
      name: el('profile-name').textContent,
      email: el('profile-email').textContent,
      avatar: el('profile-avatar').textContent,
      details: [...el('profile-details').querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
      picker: el('profile-picker-card').hidden ? null
        : [...el('profile-picker-select').options].map((o) => (o.selected ? '*' : '') + o.textContent),
      error: el('profile-error').hidden ? null : el('profile-error').textContent,
    };`);

  // The FLEET tray and drawer as a person sees them.
  const fleet = () => driver.executeScript(`
    const el = (id) => document.getElementById(id);
    const shown = (id) => { const e = el(id); return Boolean(e) && !e.hidden && e.getClientRects().length > 0; };
    const picker = (id) => { const s = el(id); return { value: s.value, disabled: s.disabled,
      entries: [...s.options].map((o) => o.textContent) }; };
    const bar = el('connect-actions-bar');
    return {
      tray: !el('fleet-group').hidden,
      active: el('fleet-group').classList.contains('active'),
      receded: el('pipeline-rail').classList.contains('receded'),
      title: el('fleet-group').title,
      connect: shown('action-connect') ? el('action-connect-label').textContent : null,
      connected: shown('connected-actions-btn'),
      open: bar.classList.contains('open') && bar.getAttribute('aria-hidden') === 'false',
      tabs: ['reconfigure', 'upload', 'deploy'].filter((m) => shown('connect-seg-' + m)),
      selected: ['reconfigure', 'upload', 'deploy'].find((m) => el('connect-seg-' + m).getAttribute('aria-selected') === 'true') || null,
      slots: ['org', 'project', 'cohort', 'init-runtime'].filter((s) => !el('connect-' + s + '-slot').hidden),
      org: picker('connect-org-select'),
      project: picker('connect-project-select'),
      cohort: picker('connect-cohort-select'),
      runtime: picker('connect-init-runtime-select'),
      save: !el('connect-init-go').disabled,
      disconnect: shown('connect-disconnect-btn'),
      initStatus: el('connect-init-status').textContent,
      fleetRuntime: picker('connect-fleet-runtime-select'),
      fleetCohort: picker('connect-fleet-cohort-select'),
      fleetName: el('connect-fleet-name').value,
      deployGo: !el('connect-fleet-go').disabled,
      uploadRuntime: shown('connect-upload-runtime-select') ? el('connect-upload-runtime-select').value
        : el('connect-upload-runtime-text').textContent,
      uploadGo: !el('connect-upload-go').disabled,
      actionError: el('project-detail-error').hidden ? null : el('project-detail-error').textContent,
    };`);
  // Clicks once the element takes clicks: the drawer slides open and the
  // dialog fades in.
  const press = (id) => until(`a click on ${id}`, async () => {
    try {
      await byId(id).click();
      return true;
    } catch {
      return false;
    }
  });
  // Clicks `id` until `effect` holds, as a person clicks again when the first
  // click met the drawer while it was still moving and did nothing.
  const pressUntil = (id, what, effect) => until(what, async () => {
    if (await effect()) return true;
    try {
      await byId(id).click();
    } catch {
      return false;
    }
    return until(`${what} after a click`, effect, 3000).catch(() => false);
  });
  // Chooses an entry of a picker the way the page hears it: a change event.
  const choose = (id, value) => driver.executeScript(`
    const s = document.getElementById(arguments[0]);
    s.value = arguments[1];
    s.dispatchEvent(new Event('change', { bubbles: true }));`, id, value);

  async function showProfilePane() {
    await byId('sidebar-profile-card').click();
    await until('the profile pane', () => byId('pane-profile').isDisplayed());
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'connect-e2e-'));
    scenario = path.join(work, 'scenario');
    openLog = path.join(work, 'xdg-open.log');
    waitFile = path.join(work, 'browser-done');
    recordFile = path.join(work, 'runs.jsonl');
    setScenario();
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env[NAMES.scenarioEnv] = scenario;
    process.env[NAMES.xdgOpenLogEnv] = openLog;
    process.env[NAMES.cliPathEnv] = path.join(FAKE_BIN, 'lunaric');
    await harness.start();
    root = path.join(harness.home, 'Projects');
    dir = path.join(root, 'board');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'lunaric.yaml'), YAML);
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root }));

    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('a cancelled sign-in ends with its exit; "Sign in with browser" then signs in', LIMIT, async () => {
    let a = await account();
    assert.deepEqual([a.card, a.signedOut, a.signedIn, a.cancelShown, a.error],
      [{ title: 'Sign in', tooltip: 'Sign in to Corvane', avatar: 'glyph' }, true, false, false, null]);
    await showProfilePane();
    await shot('connect-profile-signed-out');

    // The sign-in waits for a browser that never answers; Cancel kills it.
    loginSettings(`set ${NAMES.loginWaitFile} ${waitFile}`);
    await byId('connect-login-btn').click();
    a = await until('the wait for the browser', async () => {
      const v = await account();
      return v.cancelShown ? v : null;
    });
    assert.equal(a.loginDisabled, true);
    await until('the address handed to the browser', () => fs.existsSync(openLog) && fs.readFileSync(openLog, 'utf8').trim() === LOGIN_URL);
    await shot('connect-profile-waiting');
    await byId('connect-cancel-btn').click();
    a = await until('the end of the cancelled sign-in', async () => {
      const v = await account();
      return v.error ? v : null;
    });
    assert.deepEqual([a.error, a.cancelShown, a.loginDisabled, a.loginStatus, a.signedOut],
      ['Login process exited (code -1).', false, false, '', true]);

    // A sign-in that goes through: the watcher brings the profile.
    loginSettings();
    await byId('connect-login-btn').click();
    a = await until('the signed-in pane', async () => {
      const v = await account();
      return v.signedIn ? v : null;
    });
    assert.deepEqual(a.card, { title: USER.name, tooltip: `Signed in as ${USER.email}`, avatar: 'A' });
    assert.deepEqual([a.signedOut, a.name, a.email, a.avatar, a.picker, a.error],
      [false, USER.name, USER.email, 'A', null, null]);
    const creds = readJson(NAMES.credentials(harness.home));
    assert.equal(creds.default_profile, USER.profile);
    assert.deepEqual(a.details, [
      ['Email', USER.email], ['API URL', creds.profiles[USER.profile].api_url], ['Profile', USER.profile], ['Organization', USER.org]]);
    await until('the sign-in to end', async () => !(await account()).loginDisabled);
    assert.deepEqual(fs.readFileSync(openLog, 'utf8').trim().split('\n'), [LOGIN_URL, LOGIN_URL]);
    await shot('connect-profile-signed-in');
  });

  test('the profile picker switches to a second profile of the credentials file', LIMIT, async () => {
    const file = NAMES.credentials(harness.home);
    const creds = readJson(file);
    creds.profiles[SECOND.profile] = { api_url: SECOND.api, user: { email: SECOND.email, name: SECOND.name }, token_of_its_own: 't' };
    const tmp = `${file}.e2e-tmp`;
    fs.writeFileSync(tmp, JSON.stringify(creds, null, 2), { mode: 0o600 });
    fs.renameSync(tmp, file);

    let a = await until('the picker', async () => {
      const v = await account();
      return v.picker ? v : null;
    });
    assert.deepEqual(a.picker, [`*${USER.profile} — ${creds.profiles[USER.profile].api_url}`, `${SECOND.profile} — ${SECOND.api}`]);
    await shot('connect-profile-picker');
    await choose('profile-picker-select', SECOND.profile);
    a = await until('the second profile', async () => {
      const v = await account();
      return v.card.title === SECOND.name && v.picker?.[0]?.startsWith(`*${SECOND.profile}`) ? v : null;
    });
    assert.deepEqual(a.card, { title: SECOND.name, tooltip: `Signed in as ${SECOND.email}`, avatar: 'O' });
    assert.deepEqual(a.details, [['Email', SECOND.email], ['API URL', SECOND.api], ['Profile', SECOND.profile]]);
    // The active profile comes first.
    assert.deepEqual(a.picker, [`*${SECOND.profile} — ${SECOND.api}`, `${USER.profile} — ${creds.profiles[USER.profile].api_url}`]);
    const after = readJson(file);
    assert.equal(after.default_profile, SECOND.profile);
    assert.equal(after.profiles[SECOND.profile].token_of_its_own, 't', 'the switch keeps what the CLI stored');
  });

  test('the FLEET drawer links the project, offers the fleet actions, and Disconnect unlinks it', LIMIT, async () => {
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
    await openProjectCard(driver, dir, 'board');
    // Settled once the pickers are filled (the bar may open a step drawer
    // before that, which would close the fleet drawer).
    await until('the pickers', () => driver.executeScript('return !document.getElementById("project-runtime-select").disabled'));
    let f = await fleet();
    assert.deepEqual([f.tray, f.connect, f.connected, f.open, f.active, f.receded],
      [true, 'Connect', false, false, false, false]);
    assert.equal(f.title, 'Lunaric Connect — OTA fleet management');

    await byId('action-connect').click();
    f = await until('the organisation and project chosen', async () => {
      const v = await fleet();
      return v.open && v.cohort.entries.length > 1 ? v : null;
    });
    // One organisation and one project: chosen and their slots hidden.
    assert.deepEqual([f.connect, f.tabs, f.selected, f.active, f.receded], ['Connected', ['reconfigure'], 'reconfigure', true, true]);
    assert.equal(f.title, 'Acting on the fleet — uploads & OTA deployments');
    assert.deepEqual(f.slots, ['cohort', 'init-runtime']);
    assert.equal(f.org.value, FIXTURE.org.id);
    assert.equal(f.project.value, FIXTURE.project.id);
    assert.deepEqual(f.cohort, { value: '', disabled: false, entries: ['— select cohort —', ...FIXTURE.cohorts.map((c) => c.name)] });
    assert.deepEqual(f.runtime, { value: 'dev', disabled: false, entries: ['dev', 'prod'] });
    assert.equal(f.save, true, 'the cohort is optional');
    assert.equal(f.disconnect, false);

    await choose('connect-cohort-select', FIXTURE.cohorts[1].id);
    await choose('connect-init-runtime-select', 'prod');
    await shot('connect-drawer-reconfigure');
    await byId('connect-init-go').click();
    f = await until('Connected', async () => {
      const v = await fleet();
      return v.connected && !v.open ? v : null;
    });
    assert.deepEqual([f.connect, f.active, f.receded], [null, false, false]);
    assert.equal(f.title, `Lunaric Connect · ${FIXTURE.org.id} — OTA fleet management`);
    assert.deepEqual(dotfile()?.connect, { org: FIXTURE.org.id, project: FIXTURE.project.id, cohort: FIXTURE.cohorts[1].id });
    assert.match(yaml(), new RegExp(`^connect:\\n(?:  .*\\n)*  org: "?${FIXTURE.org.id}"?$`, 'm'));
    await shot('connect-tray-connected');

    // Connected opens Upload; Deploy OTA lists the cloud's runtimes and
    // preselects the stored cohort; the name follows the runtime.
    await byId('connected-actions-btn').click();
    f = await until('the Upload mode', async () => {
      const v = await fleet();
      return v.open && v.selected === 'upload' ? v : null;
    });
    assert.deepEqual([f.tabs, f.uploadRuntime, f.uploadGo, f.active], [['reconfigure', 'upload', 'deploy'], 'dev', false, true]);
    await byId('connect-upload-version').sendKeys('v0.0.2-dev');
    assert.equal((await fleet()).uploadGo, true);
    await shot('connect-drawer-upload');

    // Upload starts a project run of the CLI's upload, which ends by itself.
    setScenario(`set record ${recordFile}`);
    await press('connect-upload-go');
    const upload = await until('the upload run', () => cliRuns().find((r) => r.startsWith('connect upload ')));
    assert.equal(upload, `connect upload dev -C ${path.join(dir, 'lunaric.yaml')} --output json --version v0.0.2-dev --target qemux86-64 --publish`);
    f = await until('the upload\'s end', async () => {
      const v = await fleet();
      return !v.open && !v.active ? v : null;
    }, 30000);
    assert.equal(f.actionError, null);

    // Deploy OTA lists the cloud's runtimes, preselects the stored cohort,
    // names the deployment after the runtime, asks, and starts the run.
    await press('connected-actions-btn');
    await until('the drawer again', async () => (await fleet()).open);
    await press('connect-seg-deploy');
    f = await until('the fleet data', async () => {
      const v = await fleet();
      return v.fleetRuntime.entries[0] !== 'Loading…' ? v : null;
    });
    assert.deepEqual(f.fleetRuntime.entries, FIXTURE.runtimeOptions);
    assert.deepEqual([f.fleetCohort.value, f.fleetName, f.deployGo], [FIXTURE.cohorts[1].id, FIXTURE.firstRuntimeLabel, true]);
    await shot('connect-drawer-deploy');
    await press('connect-fleet-go');
    await until('the OTA confirmation', () => driver.executeScript('return document.getElementById("confirm-modal").classList.contains("open")'));
    assert.equal(await driver.executeScript('return document.getElementById("confirm-modal-message").textContent'),
      `This will deploy an OTA update to cohort "${FIXTURE.cohorts[1].name}". It could affect production devices in the field.`);
    await press('confirm-modal-ok');
    const deploy = await until('the deploy run', () => cliRuns().find((r) => r.startsWith('connect deploy ')));
    assert.equal(deploy, `connect deploy --runtime ${f.fleetRuntime.value} --cohort ${FIXTURE.cohorts[1].id} -C ${path.join(dir, 'lunaric.yaml')}`
      + ` --output json --org ${FIXTURE.org.id} --project ${FIXTURE.project.id} --activate --name ${FIXTURE.firstRuntimeLabel}`);
    await until('the deploy\'s end', async () => {
      const v = await fleet();
      return !v.open && !v.active ? v : null;
    }, 30000);
    await press('connected-actions-btn');
    await until('the drawer once more', async () => (await fleet()).open);

    // Disconnect, confirmed in the dialog, removes the link.
    await press('connect-seg-reconfigure');
    await until('Disconnect', async () => (await fleet()).disconnect);
    await pressUntil('connect-disconnect-btn', 'the confirmation',
      () => driver.executeScript('return document.getElementById("confirm-modal").classList.contains("open")'));
    // The dialog fades in: read its text from the page, not from what is drawn yet.
    const message = await driver.executeScript('return document.getElementById("confirm-modal-message").textContent');
    assert.match(message, /^Disconnect "board" from Lunaric Connect\?/);
    assert.match(message, new RegExp(`platform project: ${FIXTURE.project.id}\\)`));
    await press('confirm-modal-ok');
    f = await until('Connect again', async () => {
      const v = await fleet();
      return v.connect === 'Connect' && !v.open ? v : null;
    });
    assert.equal(f.connected, false);
    assert.equal(f.actionError, null);
    const settings = dotfile();
    assert.ok(settings && !('connect' in settings), JSON.stringify(settings));
    assert.doesNotMatch(yaml(), /^connect:/m);
  });

  test('"Sign out" brings back "Sign in", and Connect then asks for a sign-in', LIMIT, async () => {
    await showProfilePane();
    await byId('connect-logout-btn').click();
    const a = await until('the signed-out card', async () => {
      const v = await account();
      return v.signedOut ? v : null;
    });
    assert.deepEqual([a.card, a.signedIn, a.picker, a.error],
      [{ title: 'Sign in', tooltip: 'Sign in to Corvane', avatar: 'glyph' }, false, null, null]);
    await shot('connect-profile-signed-out-again');

    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
    await byId('action-connect').click();
    const f = await until('the sign-in text', async () => {
      const v = await fleet();
      return v.actionError ? v : null;
    });
    assert.deepEqual([f.actionError, f.open, f.connect], ['Sign in to Lunaric Connect first (Profile pane).', false, 'Connect']);
  });
});
