// The pipeline bar of a project's detail view in the real window: the rail's
// enablement with and without a target, one drawer open at a time (tabs,
// close buttons, Escape), the workflow status line, the Target, Runtime and
// Profile pickers filled from the project, the stand-in CLI's profiles and
// the repository's target catalogue, the provisioning options that hold
// Provision back, the deploy drawer's address check, the saved selection,
// and the Clean confirmation. Screenshots of the bar with the Config and the
// Provision drawer open.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, openProjectCard, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');
// Time for an opened drawer to finish sliding down before its controls are
// used.
const SLIDE_MS = 400;

// The profiles the stand-in lists for every target: "sd" asks for a disk
// (required) and whether to wipe it; "usb" has no fields.
const PROFILES = {
  profiles: [
    {
      name: 'sd',
      fields: [
        { name: 'DISK', label: 'Target disk', type: 'string', required: true, description: 'The whole device is overwritten.' },
        { name: 'WIPE', label: 'Wipe first', type: 'boolean', required: false, default: false },
      ],
    },
    { name: 'usb', fields: [] },
  ],
  default: 'sd',
};

describe('pipeline bar', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let root;
  let recordFile;
  let repo;

  const runs = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l).args.join(' ')) : []);
  const byId = (id) => driver.findElement(By.id(id));
  const text = (id) => driver.executeScript('return document.getElementById(arguments[0]).textContent', id);

  // The bar as the page shows it: enabled actions, open drawers, expanded
  // tabs, the hint line and the workflow line.
  const bar = () => driver.executeScript(`
    const el = (id) => document.getElementById(id);
    const actions = ['config', 'install', 'build', 'provision', 'deploy', 'unlock', 'clean'];
    const drawers = { config: 'config-drawer', install: 'install-drawer', build: 'build-drawer',
      provision: 'provision-drawer', deploy: 'deploy-bar' };
    const line = el('project-workflow');
    return {
      enabled: actions.filter((a) => !el('action-' + a).disabled),
      open: Object.keys(drawers).filter((k) => el(drawers[k]).classList.contains('open')),
      expanded: Object.keys(drawers).filter((k) => el('action-' + k).getAttribute('aria-expanded') === 'true'),
      hidden: Object.keys(drawers).filter((k) => el(drawers[k]).getAttribute('aria-hidden') === 'true'),
      hint: el('action-hint').hidden ? null : el('action-hint').textContent,
      workflow: line.hidden ? null : { text: el('project-workflow-text').textContent, className: line.className, title: line.title },
    };`);
  const options = (id) => driver.executeScript(`
    const s = document.getElementById(arguments[0]);
    return { value: s.value, disabled: s.disabled,
      entries: [...s.options].map((o) => (o.disabled ? '!' : '') + o.textContent) };`, id);
  // Chooses an entry of a picker the way the page hears it: a change event.
  const choose = (id, value) => driver.executeScript(`
    const s = document.getElementById(arguments[0]);
    s.value = arguments[1];
    s.dispatchEvent(new Event('change', { bubbles: true }));`, id, value);
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  const settingsOf = (name) => {
    try {
      return JSON.parse(fs.readFileSync(path.join(root, name, '.lunaric-desktop.json'), 'utf8'));
    } catch {
      return null;
    }
  };

  // The stand-in's scenario: the recording, the profiles and `extra` lines.
  function setScenario(...extra) {
    fs.writeFileSync(path.join(work, 'scenario'), [
      `set record ${recordFile}`,
      `set provision.output ${JSON.stringify(PROFILES)}`,
      ...extra,
      '',
    ].join('\n'));
  }

  function addProject(name, yaml, { state = false } = {}) {
    const staging = fs.mkdtempSync(path.join(work, 'staging-'));
    fs.writeFileSync(path.join(staging, 'lunaric.yaml'), yaml);
    if (state) fs.mkdirSync(path.join(staging, '.lunaric-state'));
    fs.renameSync(staging, path.join(root, name));
  }

  async function openProject(name) {
    await openProjectCard(driver, path.join(root, name), name);
  }


  // From the detail view, or from wherever an earlier subtest stopped.
  async function backToList() {
    const inDetail = await driver.executeScript('return !document.getElementById("project-detail-view").hidden');
    if (inDetail) await byId('project-detail-back').click();
    await until('the list', () => driver.executeScript('return !document.getElementById("projects-list-view").hidden'));
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'pipeline-bar-e2e-'));
    recordFile = path.join(work, 'runs.jsonl');
    setScenario();
    // A container engine that answers its version, for the runs' precondition.
    fs.mkdirSync(path.join(work, 'bin'));
    fs.writeFileSync(path.join(work, 'bin', 'docker'), '#!/bin/sh\necho 27.3.1\n', { mode: 0o755 });
    repo = http.createServer((req, res) => {
      if (req.url === '/scarthgap/stable/targets.json') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ 'raspberrypi4-64': ['base'], 'qemux86-64': ['base'], beaglebone: ['base'] }));
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    await new Promise((resolve) => repo.listen(0, '127.0.0.1', resolve));
    process.env.PATH = `${path.join(work, 'bin')}:${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = path.join(work, 'scenario');
    process.env.LUNARIC_REPO_URL = `http://127.0.0.1:${repo.address().port}`;
    await harness.start();

    root = path.join(harness.home, 'Projects');
    fs.mkdirSync(root, { recursive: true });
    addProject('board', [
      'name: board',
      'distro:',
      '  release: scarthgap',
      '  channel: stable',
      'default_target: qemux86-64',
      'supported_targets: [qemux86-64, raspberrypi4-64]',
      'runtimes:',
      '  dev:',
      '    target: qemux86-64',
      '  prod:',
      '    signing_enabled: true',
      'provision_profiles: [sd, usb]',
      '',
    ].join('\n'), { state: true });
    addProject('fresh', [
      'name: fresh',
      'default_target: qemux86-64',
      'supported_targets: [qemux86-64]',
      'runtimes:',
      '  dev:',
      '    target: qemux86-64',
      '  prod:',
      '    signing_enabled: true',
      '',
    ].join('\n'));
    addProject('noruntime', ['name: noruntime', 'default_target: qemux86-64', ''].join('\n'));
    addProject('bare', [
      'name: bare',
      'distro:',
      '  release: scarthgap',
      '  channel: stable',
      'supported_targets: "*"',
      'runtimes: [solo]',
      '',
    ].join('\n'));
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root }));

    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (repo) repo.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('an installed project opens on its Build drawer with the pickers filled from the project', LIMIT, async () => {
    await openProject('board');
    let state = await until('the Build drawer', async () => {
      const s = await bar();
      return s.open.length ? s : null;
    });
    assert.deepEqual(state.open, ['build']);
    assert.deepEqual(state.expanded, ['build']);
    assert.deepEqual(state.hidden, ['config', 'install', 'provision', 'deploy']);
    assert.deepEqual(state.workflow, { text: 'Installed · ready to build', className: 'workflow-status ready', title: 'Installed · ready to build' });
    assert.equal(state.hint, null);
    assert.equal(await text('build-drawer-runtime'), 'dev');
    assert.equal(await text('build-drawer-target'), 'qemux86-64');
    assert.equal(await text('build-drawer-status'), 'Compiles your code into the runtime image.');
    // The tick sits under the Build tab.
    const tick = await driver.executeScript(`
      const d = document.getElementById('build-drawer');
      const t = document.getElementById('action-build').getBoundingClientRect();
      const b = d.getBoundingClientRect();
      return { x: d.style.getPropertyValue('--caret-x'), w: d.style.getPropertyValue('--caret-w'),
        want: Math.round(t.left + t.width / 2 - b.left) + 'px', wantW: Math.round(t.width) + 'px' };`);
    assert.equal(tick.x, tick.want);
    assert.equal(tick.w, tick.wantW);

    // The pickers come once the project's detail and profiles are known.
    await byId('action-config').click();
    state = await bar();
    assert.deepEqual(state.open, ['config']);
    assert.deepEqual(state.expanded, ['config']);
    await until('the target picker', async () => !(await options('project-target-select')).disabled);
    assert.deepEqual(await options('project-target-select'),
      { value: 'qemux86-64', disabled: false, entries: ['qemux86-64', 'raspberrypi4-64'] });
    assert.deepEqual(await options('project-runtime-select'), { value: 'dev', disabled: false, entries: ['dev', 'prod'] });
    assert.equal(await text('picker-status'), 'Target & runtime the pipeline builds against.');
    assert.equal(await text('project-detail-coords'), 'scarthgap/stable');
    assert.equal(await text('project-detail-buildconfig'), ' · qemux86-64 · dev');
    await until('the profiles', async () => (await text('profile-discovery-status')) === '2 profiles discovered.');
    assert.deepEqual(await options('project-profile-select'), { value: 'sd', disabled: false, entries: ['sd', 'usb'] });
    await shot('pipeline-config-drawer');

    // A new target and runtime are kept in the project's settings file.
    await choose('project-target-select', 'raspberrypi4-64');
    await choose('project-runtime-select', 'prod');
    await until('the saved selection', () => {
      const saved = settingsOf('board');
      return saved && saved.target === 'raspberrypi4-64' && saved.runtime === 'prod';
    });
    assert.equal(await text('project-detail-buildconfig'), ' · raspberrypi4-64 · prod');
    // The profiles are listed again for the new target, after the save.
    await until('the profiles listed for the new target',
      () => runs().some((r) => r.startsWith('provision --list') && r.includes('--target raspberrypi4-64')));

    // Escape closes the step drawer; the tab is no longer expanded.
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    state = await bar();
    assert.deepEqual(state.open, []);
    assert.deepEqual(state.expanded, []);
  });

  test('Provision waits for its required fields; one drawer at a time; the deploy address is checked', LIMIT, async () => {
    await byId('action-provision').click();
    let state = await bar();
    assert.deepEqual(state.open, ['provision']);
    await until('the options form', () => driver.executeScript('return !document.getElementById("provision-options").hidden'));
    assert.equal(await text('provision-drawer-target'), 'raspberrypi4-64');
    // The tab stays usable (its drawer holds the form) and is marked; the
    // drawer's own button waits for the field.
    assert.deepEqual(state.enabled, ['config', 'install', 'build', 'provision', 'deploy', 'unlock', 'clean']);
    assert.equal(await byId('action-provision').getAttribute('title'), 'Required: DISK');
    assert.equal(await byId('action-provision').getAttribute('class'), 'rail-tab attention');
    assert.equal(await text('provision-drawer-status'), 'Required: DISK — fill them in below.');
    assert.equal(await byId('provision-drawer-status').getAttribute('class'), 'drawer-status attention');
    assert.equal(await text('provision-options-missing'), 'Required: DISK');
    assert.equal(await byId('provision-drawer-go').isEnabled(), false);

    await delay(SLIDE_MS);
    const disk = byId('provision-field-DISK');
    await disk.click();
    await disk.sendKeys('/dev/sdb');
    assert.equal(await text('provision-drawer-status'), '');
    assert.equal(await byId('provision-drawer-go').isEnabled(), true);
    assert.equal(await byId('action-provision').getAttribute('class'), 'rail-tab');
    assert.equal(await byId('action-provision').getAttribute('title'),
      'Provision the project. Interactive prompts answered in the terminal.');
    // Typing kept the field and its focus: the form is not redrawn under it.
    assert.equal(await driver.executeScript('return document.activeElement.id'), 'provision-field-DISK');
    await shot('pipeline-provision-drawer');

    // Opening Install closes Provision; opening Deploy closes Install.
    await byId('action-install').click();
    assert.deepEqual((await bar()).open, ['install']);
    assert.equal(await text('install-drawer-status'), 'Installs the SDK & dependencies for this target.');
    await byId('action-deploy').click();
    state = await bar();
    assert.deepEqual(state.open, ['deploy']);
    assert.deepEqual(state.expanded, ['deploy']);
    assert.equal(await driver.executeScript('return document.activeElement.id'), 'deploy-ip');
    await delay(SLIDE_MS);
    // The runtime list offers both runtimes; prod can be signed through Connect.
    assert.deepEqual(await options('deploy-bar-runtime-select'), { value: 'prod', disabled: false, entries: ['dev', 'prod'] });
    assert.equal(await byId('deploy-sign-row').isDisplayed(), true);
    await choose('deploy-bar-runtime-select', 'dev');
    assert.equal(await byId('deploy-sign-row').isDisplayed(), false);
    assert.equal(await text('deploy-status'), 'Updates the runtime on a device over the local network.');

    const field = byId('deploy-ip');
    await field.sendKeys('root@board');
    assert.equal(await byId('deploy-go').isEnabled(), false);
    await field.clear();
    await field.sendKeys('board.local:2222');
    assert.equal(await byId('deploy-go').isEnabled(), true);

    // Escape on the page closes step drawers only; in the device field it
    // closes the deploy drawer.
    await driver.executeScript('document.activeElement.blur()');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.deepEqual((await bar()).open, ['deploy']);
    await field.sendKeys(Key.ESCAPE);
    state = await bar();
    assert.deepEqual(state.open, []);
    assert.deepEqual(state.expanded, []);

    // A close button closes its own drawer.
    await byId('action-build').click();
    await delay(SLIDE_MS);
    await driver.findElement(By.css('#build-drawer .drawer-close')).click();
    assert.deepEqual((await bar()).open, []);
  });

  test('More actions: the menu closes on Escape; Clean asks first and a declined Clean runs nothing', LIMIT, async () => {
    await byId('more-actions').click();
    assert.equal(await byId('more-menu').isDisplayed(), true);
    assert.equal(await byId('more-actions').getAttribute('aria-expanded'), 'true');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal(await byId('more-menu').isDisplayed(), false);
    assert.equal(await byId('more-actions').getAttribute('aria-expanded'), 'false');

    await byId('more-actions').click();
    await byId('action-clean').click();
    assert.equal(await byId('more-menu').isDisplayed(), false);
    await until('the question', async () => (await text('confirm-modal-title')) === 'Clean "board"?'
      && (await byId('confirm-modal').getAttribute('class')).includes('open'));
    assert.equal(await text('confirm-modal-message'),
      'This deletes the project’s build output; the next Install/Build starts from scratch. Source files and lunaric.yaml are not touched.');
    assert.equal(await text('confirm-modal-ok'), 'Clean');
    await byId('confirm-modal-cancel').click();
    await delay(300);
    assert.ok(!runs().some((r) => r.startsWith('clean')), JSON.stringify(runs()));
  });

  test('without a resolvable target the actions that need one stay off and the hint says why', LIMIT, async () => {
    await backToList();
    await openProject('bare');
    // The status line shows the fetched catalogue a moment before the picker
    // is filled (the project's saved target is asked for in between).
    await until('the catalogue', async () => (await text('picker-status')) === '3 targets from scarthgap/stable.'
      && (await options('project-target-select')).entries.length > 1);
    assert.deepEqual(await options('project-target-select'), {
      value: '', disabled: false, entries: ['!(select a target)', 'beaglebone', 'qemux86-64', 'raspberrypi4-64'],
    });
    const state = await bar();
    assert.deepEqual(state.enabled, ['config', 'deploy', 'clean']);
    assert.equal(state.hint, 'Pick a target to enable Install / Build / Provision / Unlock. Clean works without a target.');
    assert.deepEqual(state.workflow, { text: 'Not installed · run Install', className: 'workflow-status', title: 'Not installed · run Install' });
    // Without a target there is no next step, so no drawer opened.
    assert.deepEqual(state.open, []);
    assert.equal(await text('project-detail-buildconfig'), ' · solo');

    // The keyboard shortcut toggles the Install drawer even while its tab is
    // disabled; its button stays disabled and says why.
    await driver.actions().keyDown(Key.CONTROL).sendKeys('i').keyUp(Key.CONTROL).perform();
    assert.deepEqual((await bar()).open, ['install']);
    assert.equal(await text('install-drawer-target'), '—');
    assert.equal(await text('install-drawer-status'), 'Pick a target first.');
    assert.equal(await byId('install-drawer-go').isEnabled(), false);
    await driver.actions().keyDown(Key.CONTROL).sendKeys('i').keyUp(Key.CONTROL).perform();
    assert.deepEqual((await bar()).open, []);

    // Choosing a target enables them and hides the hint.
    await choose('project-target-select', 'beaglebone');
    const after_ = await bar();
    assert.deepEqual(after_.enabled, ['config', 'install', 'build', 'provision', 'deploy', 'unlock', 'clean']);
    assert.equal(after_.hint, null);
    assert.equal(await text('project-detail-buildconfig'), ' · beaglebone · solo');

    // The one runtime shows as text in the deploy drawer.
    await byId('action-deploy').click();
    assert.equal(await text('deploy-bar-runtime'), 'solo');
    assert.equal(await byId('deploy-bar-runtime-select').isDisplayed(), false);
    assert.equal(await byId('deploy-sign-row').isDisplayed(), false);
  });

  test('leaving for the list closes the drawers; each project keeps its own selection', LIMIT, async () => {
    await backToList();
    await openProject('board');
    await until('the target picker', async () => (await options('project-target-select')).value === 'raspberrypi4-64');
    assert.equal((await options('project-runtime-select')).value, 'prod');
    const state = await bar();
    assert.ok(!state.open.includes('deploy'), JSON.stringify(state.open));
  });

  test('runs from the drawers: the line follows them, a success opens the next step, a refused deploy offers Connect signing', LIMIT, async () => {
    setScenario('set install.step-ms 500');
    await backToList();
    await openProject('fresh');
    let state = await until('the Install drawer', async () => {
      const st = await bar();
      return st.open.length ? st : null;
    });
    assert.deepEqual(state.open, ['install']);
    assert.deepEqual(state.workflow, { text: 'Not installed · run Install', className: 'workflow-status', title: 'Not installed · run Install' });

    await delay(SLIDE_MS);
    await byId('install-drawer-go').click();
    state = await until('the running install', async () => {
      const st = await bar();
      return st.workflow && st.workflow.text === 'Installing…' ? st : null;
    });
    assert.equal(state.workflow.className, 'workflow-status running');
    assert.deepEqual(state.open, []);
    assert.deepEqual(state.enabled, [], 'every action waits while a run is running');
    await shot('pipeline-running');

    state = await until('the finished install', async () => {
      const st = await bar();
      return st.workflow && st.workflow.text === 'Installed · ready to build' ? st : null;
    });
    assert.equal(state.workflow.className, 'workflow-status ready');
    assert.ok(runs().some((r) => r.startsWith('install ') && r.includes('--target qemux86-64')), JSON.stringify(runs()));
    // 1.5 s after the success the Build drawer opens on its own.
    state = await until('the Build drawer after the install', async () => {
      const st = await bar();
      return st.open.length ? st : null;
    }, 10000);
    assert.deepEqual(state.open, ['build']);

    // A failed build reads as such, and the project opens on it again.
    setScenario('set build.exit 1');
    await delay(SLIDE_MS);
    await byId('build-drawer-go').click();
    state = await until('the failed build', async () => {
      const st = await bar();
      return st.workflow && st.workflow.text === 'Build failed' ? st : null;
    });
    assert.equal(state.workflow.className, 'workflow-status failed');
    await backToList();
    await openProject('fresh');
    state = await until('the Build drawer of the retry', async () => {
      const st = await bar();
      return st.open.length ? st : null;
    });
    assert.deepEqual(state.open, ['build']);
    assert.equal((await bar()).workflow.text, 'Build failed');
    await delay(SLIDE_MS);

    // A good build, then a deploy that the device refuses for its local
    // signature: the drawer comes back with Connect signing on.
    setScenario('set deploy.reject-signature');
    await byId('build-drawer-go').click();
    await until('the build', async () => (await bar()).workflow?.text === 'Runtime ready to deploy or provision');
    // Choosing a drawer before the automatic advance keeps that drawer.
    await byId('action-deploy').click();
    await delay(2000);
    assert.deepEqual((await bar()).open, ['deploy']);
    await choose('deploy-bar-runtime-select', 'prod');
    assert.equal(await byId('deploy-sign-toggle').isSelected(), false);
    await byId('deploy-ip').sendKeys('board.local');
    // The drawer closes while the deploy runs; on a loaded machine the
    // refusal may already have brought it back when the bar is next looked
    // at, so the page notes the closing itself.
    await driver.executeScript(`
      const drawer = document.getElementById('deploy-bar');
      window.__deployDrawerClosed = false;
      new MutationObserver((_m, obs) => {
        if (!drawer.classList.contains('open')) { window.__deployDrawerClosed = true; obs.disconnect(); }
      }).observe(drawer, { attributes: true, attributeFilter: ['class'] });`);
    await byId('deploy-go').click();
    await until('the retry offer', async () => (await text('deploy-status'))
      === 'The device rejected the locally signed update. Sign via Connect is now enabled; click Deploy to retry.');
    assert.equal(await driver.executeScript('return window.__deployDrawerClosed'), true, 'the drawer closed for the run');
    state = await bar();
    assert.deepEqual(state.open, ['deploy']);
    assert.equal(await byId('deploy-status').getAttribute('class'), 'drawer-status attention');
    assert.equal(await byId('deploy-sign-toggle').isSelected(), true);
    assert.equal((await options('deploy-bar-runtime-select')).value, 'prod');
    assert.equal(await driver.executeScript('return document.getElementById("deploy-ip").value'), 'board.local');
    assert.equal(settingsOf('fresh')?.deployIp, 'board.local');
    await delay(SLIDE_MS);
    await shot('pipeline-deploy-retry');

    // The retry is one click; signed through Connect, the device takes it.
    await byId('deploy-go').click();
    await until('the signed deploy', async () => (await bar()).workflow?.text === 'Complete');
    const deploys = runs().filter((r) => r.startsWith('deploy '));
    assert.equal(deploys.length, 2, JSON.stringify(deploys));
    assert.ok(!deploys[0].includes('--connect-sign'), deploys[0]);
    assert.ok(deploys[1].startsWith('deploy prod -d root@board.local') && deploys[1].includes('--connect-sign'), deploys[1]);
    // The refusal was offered once: the drawer stays closed after the success.
    assert.deepEqual((await bar()).open, []);
  });

  test('a slow answer for the project left behind never lands in the next one; errors show in the detail view', LIMIT, async () => {
    setScenario('set config.show.delay.ms 2500');
    await backToList();
    await openProject('board');
    await backToList();
    await openProject('bare');
    // While both projects' details are on their way, and after, bare's
    // pickers never show board's targets, however the answers fall.
    const seen = new Set();
    const until_ = Date.now() + 6000;
    while (Date.now() < until_) {
      const now = await driver.executeScript(`return [document.getElementById('project-detail-name').textContent,
        [...document.getElementById('project-target-select').options].map((o) => o.value).join(',')]`);
      seen.add(now.join(' | '));
      await delay(50);
    }
    // bare shows its own selected target at once, then its catalogue;
    // board's list (qemux86-64,raspberrypi4-64) never appears.
    assert.deepEqual([...seen].filter((line) => line !== 'bare | beaglebone'
      && line !== 'bare | beaglebone,qemux86-64,raspberrypi4-64'), [], JSON.stringify([...seen]));
    assert.equal((await options('project-target-select')).value, 'beaglebone');
    assert.equal(await text('project-detail-buildconfig'), ' · beaglebone · solo');

    // A project without runtimes cannot open the deploy drawer; the reason
    // shows in the detail view's error line.
    setScenario();
    await backToList();
    await openProject('noruntime');
    assert.equal((await bar()).enabled.includes('deploy'), false);
    await driver.actions().keyDown(Key.CONTROL).sendKeys('d').keyUp(Key.CONTROL).perform();
    await until('the error line', async () => (await text('project-detail-error')) === 'No runtimes defined in lunaric.yaml.');
    assert.equal(await byId('project-detail-error').isDisplayed(), true);
    assert.ok(!(await bar()).open.includes('deploy'));
  });

  test('an open project first seen bare fills its pickers when a rescan knows it', LIMIT, async () => {
    // The CLI cannot read the new project's configuration yet: the list
    // holds a bare entry for it, and the detail view opens with no target.
    const yaml = path.join(root, 'late', 'lunaric.yaml');
    setScenario(`when config show --config ${yaml}`, 'exit 1');
    await backToList();
    addProject('late', [
      'name: late',
      'default_target: qemux86-64',
      'supported_targets: [qemux86-64]',
      'runtimes:',
      '  dev:',
      '    target: qemux86-64',
      '',
    ].join('\n'));
    await openProject('late');
    const bare = await options('project-target-select');
    assert.notEqual(bare.value, 'qemux86-64', JSON.stringify(bare));
    assert.equal((await bar()).enabled.includes('install'), false, 'no target, no install');

    // Now it can: a change of the file makes the list anew, and the open
    // project follows without being opened again.
    setScenario();
    fs.appendFileSync(yaml, '# read again\n');
    await until('the pickers filled from the new entry', async () => (await options('project-target-select')).value === 'qemux86-64');
    assert.deepEqual((await options('project-runtime-select')).entries, ['dev']);
    await until('the install action', async () => (await bar()).enabled.includes('install'));
    assert.equal(await text('project-detail-name'), 'late');

    // A settings file that cannot be read is never overwritten; the refusal
    // shows in the detail view instead of only in the page's console.
    const settingsFile = path.join(root, 'late', '.lunaric-desktop.json');
    fs.writeFileSync(settingsFile, '{broken');
    await choose('project-target-select', 'qemux86-64');
    await until('the refusal', async () => (await text('project-detail-error'))
      .startsWith(`write ${settingsFile}: .lunaric-desktop.json is malformed; refusing to overwrite it: `));
    assert.equal(await byId('project-detail-error').isDisplayed(), true);
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), '{broken');
  });
});
