// A project's runs in the real window, driven from the pipeline bar with the
// stand-in CLI: a build shows its steps, its progress and its output (per
// step and combined), one extension is rebuilt from its row, a failing
// build shows its error; a provisioning run asks its questions in the
// panel's terminal and the answers typed there take effect; a long build is
// cancelled; a deploy while the build is still running is refused; and the
// seam between the editor and the right pane is dragged, folded and reset.
// Screenshots of each state.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, Key } from 'selenium-webdriver';

import { Harness, OUT_DIR, delay, openProjectCard, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const XTERM = path.resolve('node_modules/@xterm/xterm');
const LIMIT = { timeout: 120000 };
const SHOTS = path.join(OUT_DIR, '..', 'screenshots');

const YAML = [
  'name: board',
  'default_target: qemux86-64',
  'supported_targets: [qemux86-64]',
  'extensions:',
  '  app:',
  '    types: [app]',
  '  web:',
  '    types: [app]',
  'runtimes:',
  '  dev:',
  '    target: qemux86-64',
  '    extensions: [app, web]',
  'provision_profiles: [sd]',
  '',
].join('\n');

// The stand-in's build steps: their labels (the rows' names).
const BUILD_STEPS = ['Set up SDK', 'Build extension app', 'Build extension web', 'Build runtime dev', 'Assemble image'];

const skip = (!APP && 'LUNARIC_DESKTOP is not set')
  || (!fs.existsSync(path.join(XTERM, 'package.json')) && '@xterm/xterm is not installed (npm ci)');

describe('project runs', { skip }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let dir;
  let scenario;
  let recordFile;
  let root;

  const byId = (id) => driver.findElement(By.id(id));
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, `${name}.png`), await driver.takeScreenshot(), 'base64');
  };
  const cliRuns = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l).args.join(' ')) : []);
  const setScenario = (...lines) => fs.writeFileSync(scenario, [`set record ${recordFile}`, ...lines, ''].join('\n'));

  // The run panel as a person sees it: the strip, Cancel and Clear, the
  // error detail, the steps with their status icons and line counts, the
  // focus chip, the hint, the footer and which terminal shows.
  const PANEL = `
    const el = (id) => document.getElementById(id);
    const shown = (id) => !el(id).hidden;
    const strip = el('run-progress');
    return {
      strip: strip.hidden ? null : el('run-progress-label').textContent,
      stripMarks: ['indeterminate', 'done', 'failed'].filter((c) => strip.classList.contains(c)),
      cancel: shown('run-cancel'),
      clear: shown('run-clear'),
      error: shown('run-error-detail') ? el('run-error-detail').textContent : null,
      steps: shown('steps-list') ? [...el('steps-list').querySelectorAll('.step-row')].map((r) => ({
        name: r.querySelector('.step-name').textContent,
        status: [...r.querySelector('.step-icon').classList].find((c) => c.startsWith('status-')).slice(7),
        count: Number(r.querySelector('.step-count').textContent),
        selected: r.classList.contains('selected'),
        rebuild: r.querySelector('.step-rebuild') ? r.querySelector('.step-rebuild').title : null,
        error: r.querySelector('.step-error') ? r.querySelector('.step-error').textContent : null,
      })) : null,
      chip: shown('terminal-focus-chip') ? el('terminal-focus-chip').textContent : null,
      hint: shown('steps-empty-hint') ? el('steps-empty-hint').textContent : null,
      footer: shown('run-empty') ? el('run-empty').textContent : null,
      pty: shown('run-pty'),
      outputShown: !el('run-output-host').classList.contains('is-empty'),
      visibleTerminals: el('run-output-host').querySelectorAll('.run-term.visible').length,
    };`;
  const panel = () => driver.executeScript(PANEL);
  // The panel and the bar's Deploy button read in one go, so a run that ends
  // between two reads cannot make them disagree.
  const panelAndBar = () => driver.executeScript(`const p = (() => {${PANEL}})();
    p.deployEnabled = !document.getElementById('action-deploy').disabled;
    return p;`);
  // The rows a terminal shows (xterm draws the visible rows only).
  const screenText = (selector) => driver.executeScript(`
    const box = document.querySelector(arguments[0]);
    if (!box) return null;
    const rows = box.querySelector('.xterm-rows');
    if (!rows) return null;
    return [...rows.children].map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('\\n').trimEnd();`, selector);
  const outputText = () => screenText('#run-output-host .run-term.visible');
  const ptyText = () => screenText('#run-pty .run-term');
  const barEnabled = (action) => driver.executeScript('return !document.getElementById(arguments[0]).disabled', `action-${action}`);

  // Opens the action's drawer from its rail tab and starts the run from the
  // drawer's button. The bar may move on to another drawer by itself after
  // a success, so the drawer is opened again until the click lands.
  async function openDrawerAndGo(action) {
    await until(`${action} enabled`, () => barEnabled(action));
    const drawer = action === 'deploy' ? 'deploy-bar' : `${action}-drawer`;
    const isOpen = () => driver.executeScript('return document.getElementById(arguments[0]).classList.contains("open")', drawer);
    await until(`the ${action} drawer and its button`, async () => {
      if (!(await isOpen())) {
        await byId(`action-${action}`).click();
        return false;
      }
      if (action === 'deploy') return true;
      const go = byId(`${action}-drawer-go`);
      if (!(await go.isEnabled())) return false;
      return go.click().then(() => true, () => false);
    });
  }

  // The page's record of the shown project's run, read through the views
  // registry the page's modules share.
  const runRecord = () => driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    import('./views.js').then((views) => {
      const r = views.hook('projectRunRecord')(document.getElementById('project-detail-dir').textContent);
      done(r ? { status: r.status, action: r.action, lastError: r.lastError, finishedAt: r.finishedAt,
        all: r.counts.get('__all__') || 0 } : null);
    }, (err) => done({ err: String(err) }));`);

  async function waitStatus(status, timeoutMs = 30000) {
    return until(`the run to be ${status}`, async () => {
      const r = await runRecord();
      return r && r.status === status ? r : null;
    }, timeoutMs);
  }

  async function openProject(name) {
    await openProjectCard(driver, path.join(root, name), name);
  }


  async function switchTo(name) {
    await byId('project-detail-back').click();
    await until('the list', () => driver.executeScript('return !document.getElementById("projects-list-view").hidden'));
    await openProject(name);
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'project-runs-e2e-'));
    // A container engine that answers its version, for the install and build
    // precondition.
    fs.mkdirSync(path.join(work, 'bin'));
    fs.writeFileSync(path.join(work, 'bin', 'docker'), '#!/bin/sh\necho 27.3.1\n', { mode: 0o755 });
    recordFile = path.join(work, 'runs.jsonl');
    scenario = path.join(work, 'scenario');
    setScenario('set build.step-ms 250');
    process.env.PATH = `${path.join(work, 'bin')}:${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = scenario;
    await harness.start();
    root = path.join(harness.home, 'Projects');
    dir = path.join(root, 'board');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'lunaric.yaml'), YAML);
    fs.mkdirSync(path.join(dir, '.lunaric-state'));
    const other = path.join(root, 'other');
    fs.mkdirSync(other);
    fs.writeFileSync(path.join(other, 'lunaric.yaml'), YAML.replace('name: board', 'name: other'));
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root }));

    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await until('the shell', () => driver.executeScript('return Boolean(window.lunaricShell)'));
    await driver.findElement(By.css('.nav-row[data-pane="projects"]')).click();
    await openProject('board');
    await until('the run panel', () => driver.executeScript(
      'return !document.getElementById("run-empty").hidden && document.getElementById("run-empty").textContent'));
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('a build shows its steps, progress and output, per step and combined', LIMIT, async () => {
    assert.deepEqual(await panel(), {
      strip: null, stripMarks: [], cancel: false, clear: false, error: null, steps: null, chip: null, hint: null,
      footer: 'No run in progress.', pty: false, outputShown: false, visibleTerminals: 0,
    });
    await shot('runs-empty');
    await openDrawerAndGo('build');

    // The steps are announced as the CLI reaches them, and the All row runs
    // from the start: wait for a step of the five itself.
    const running = await until('a step running', async () => {
      const p = await panelAndBar();
      return p.steps && p.steps.length === BUILD_STEPS.length + 1
        && p.steps.some((s) => s.name !== 'All' && s.status === 'running') ? p : null;
    });
    assert.equal(running.cancel, true);
    assert.equal(running.clear, false);
    assert.match(running.strip, /^Building · \d\/5 · .+ · \d+s$/);
    assert.equal(running.footer, null);
    assert.equal(running.deployEnabled, false, 'the bar waits while the run runs');
    await shot('runs-build-running');

    // The strip shows the success briefly before the bar moves on.
    const done = await until('the build to succeed', async () => {
      const p = await panel();
      return p.steps && p.steps[0].status === 'success' ? p : null;
    });
    assert.deepEqual(done.steps.map((s) => [s.name, s.status]),
      [['All', 'success'], ...BUILD_STEPS.map((s) => [s, 'success'])]);
    assert.deepEqual(done.steps.map((s) => s.rebuild), [null, null,
      'Rebuild app — lunaric build -e app', 'Rebuild web — lunaric build -e web', null, null]);
    assert.ok(done.steps.every((s) => s.count > 0), JSON.stringify(done.steps));
    assert.equal(done.steps[0].count, (await runRecord()).all);
    assert.equal(done.footer, 'Run succeeded — output preserved.');
    assert.equal(done.chip, '· All');
    assert.equal(done.visibleTerminals, 1);
    if (done.strip !== null) {
      assert.match(done.strip, /^✓ Build succeeded · 5 steps · \d+s$/);
      assert.deepEqual(done.stripMarks, ['done']);
    }
    await shot('runs-build-succeeded');
    await until('the completion line', async () => /^✔ exit 0 \(Build succeeded\)$/m.test((await outputText()) || ''));
    assert.ok(cliRuns().some((r) => r.startsWith('build ') && r.includes('--target qemux86-64') && r.includes('--runtime dev')),
      JSON.stringify(cliRuns()));

    // After the success the bar moves on to Provision (its drawer slides
    // open and pushes the panel down); the rows are clicked once it settled.
    await until('the next step\'s drawer', () => driver.executeScript(
      'return document.getElementById("provision-drawer").classList.contains("open") && document.getElementById("run-progress").hidden'));
    await delay(400);
    // A step's row shows that step's own output; All the combined stream.
    const row = (name) => driver.findElement(By.xpath(
      `//div[@id="steps-list"]/div[contains(@class,"step-row")][span[@class="step-name"][text()="${name}"]]`));
    await row('Build extension web').click();
    let p = await panel();
    assert.equal(p.chip, '· ext build web');
    assert.deepEqual(p.steps.filter((s) => s.selected).map((s) => s.name), ['Build extension web']);
    assert.equal(p.visibleTerminals, 1);
    const own = await until('the step\'s output', async () => {
      const t = await outputText();
      return t && !t.includes('exit 0') ? t : null;
    });
    assert.match(own, /compiling web/);
    assert.ok(!own.includes('compiling app'), own);
    await shot('runs-build-step-focus');
    await row('All').click();
    assert.equal((await panel()).chip, '· All');
    await until('the combined stream again', async () => /^✔ exit 0 \(Build succeeded\)$/m.test((await outputText()) || ''));
  });

  test('one extension is rebuilt from its row; every extension stays listed', LIMIT, async () => {
    const before = cliRuns().length;
    // The rows are drawn anew as output arrives: the control is clicked in
    // the page, where it cannot go stale between finding and clicking.
    await until('the rebuild control', () => driver.executeScript(`
      const ctl = document.querySelector('#steps-list .step-rebuild[title="Rebuild web — lunaric build -e web"]');
      if (!ctl) return false;
      ctl.click();
      return true;`));
    await until('the rebuild to succeed', async () => cliRuns().length > before && (await panel()).steps?.[0].status === 'success'
      && (await runRecord()).status === 'succeeded');
    assert.ok(cliRuns().slice(before).some((r) => r.startsWith('build ') && / -e web\b/.test(r)), JSON.stringify(cliRuns()));
    const p = await panel();
    assert.deepEqual(p.steps.map((s) => s.name), ['All', ...BUILD_STEPS]);
    assert.equal(p.chip, '· All');
    // The rebuild's command line follows the first build's output.
    await until('the rebuild\'s command line', async () =>
      /^▶ lunaric build --target qemux86-64 --runtime dev -e web$/m.test((await outputText()) || ''));
  });

  test('a failing build shows its error, the completion line and Clear empties the panel', LIMIT, async () => {
    setScenario('set build.step-ms 100', 'set build.exit 1');
    await openDrawerAndGo('build');
    await waitStatus('failed');
    // Settled once the CLI's own error line is in as well.
    const text = await until('the error in the output', async () => {
      const t = await outputText();
      return t && /✘ exit 1 \(Build failed\)/.test(t) && t.includes('ERROR: Build extension web failed') ? t : null;
    });
    const record = await runRecord();
    const p = await panel();
    assert.match(p.strip, /^✗ Build failed · \d\/5/);
    assert.deepEqual(p.stripMarks, ['failed']);
    assert.ok(record.lastError, 'the run has an error');
    assert.equal(p.error, record.lastError);
    assert.equal(p.clear, true);
    assert.equal(p.cancel, false);
    assert.equal(p.steps[0].status, 'failed');
    assert.deepEqual(p.steps.filter((s) => s.status === 'failed').map((s) => [s.name, s.error]),
      [['All', null], ['Build extension web', 'Build extension web failed (exit status 1)']]);
    assert.equal(p.chip, '· All');
    assert.ok(text.startsWith('▶ lunaric build --target qemux86-64 --runtime dev'), text);
    await shot('runs-build-failed');

    // Clear empties the panel.
    await byId('run-clear').click();
    assert.deepEqual(await panel(), {
      strip: null, stripMarks: [], cancel: false, clear: false, error: null, steps: null, chip: null, hint: null,
      footer: 'No run in progress.', pty: false, outputShown: false, visibleTerminals: 0,
    });
    assert.equal(await runRecord(), null);
  });

  test('a provisioning run asks in the terminal and the typed answers take effect', LIMIT, async () => {
    setScenario('set provision.run.ms 40');
    await openDrawerAndGo('provision');
    await until('the device question', async () => /Device to flash \[\/dev\/sdX\]:$/m.test((await ptyText()) || ''), 30000);
    let p = await panel();
    assert.equal(p.pty, true);
    assert.equal(p.outputShown, false);
    assert.equal(p.footer, null);
    assert.deepEqual(p.steps.map((s) => [s.name, s.status]), [['All', 'running'], ['Provision', 'running']]);
    assert.match(await ptyText(), /Target: +qemux86-64/);
    await shot('runs-provision-prompt');

    // The answers go in as a person types them, into the focused terminal.
    await driver.findElement(By.css('#run-pty .run-term')).click();
    await driver.actions().sendKeys('/dev/sdz', Key.ENTER).perform();
    await until('the second question', async () => /Proceed\? \[y\/N\]$/m.test((await ptyText()) || ''));
    await driver.actions().sendKeys('y', Key.ENTER).perform();
    await waitStatus('succeeded');
    const text = await until('the end of provisioning', async () => {
      const t = await ptyText();
      return t && t.includes('Provisioned.') ? t : null;
    });
    assert.match(text, /Flashing \/dev\/sdz/);
    p = await panel();
    assert.deepEqual(p.steps.map((s) => [s.name, s.status]), [['All', 'success'], ['Provision', 'success']]);
    await shot('runs-provision-done');
    assert.ok(cliRuns().some((r) => r.startsWith('provision ') && r.includes('--profile sd')), JSON.stringify(cliRuns()));
  });

  test('a long build is cancelled from the bar', LIMIT, async () => {
    setScenario('set build.step-ms 2000');
    await openDrawerAndGo('build');
    await until('a step running', async () => (await panel()).steps?.some((s) => s.status === 'running'));
    await shot('runs-long-build');
    await byId('run-cancel').click();
    // Cancel hides at once and the bar comes back while the signal travels.
    let p = await panel();
    assert.equal(p.cancel, false);
    await until('the bar back', () => barEnabled('build'));
    const record = await waitStatus('cancelled');
    assert.ok(record.finishedAt !== null);
    let t;
    p = await until('the cancelled completion line', async () => {
      t = await outputText();
      return t && /^• exit \S+ \(Build cancelled\)$/m.test(t) ? panel() : null;
    }).catch(async (err) => {
      await shot('runs-build-cancel-timeout');
      throw new Error(`${err.message}: ${t} ${JSON.stringify(await runRecord())}`);
    });
    assert.match(p.strip, /^Build cancelled · \d+s$/);
    assert.equal(p.steps[0].status, 'skipped');
    assert.equal(p.clear, true);
    await shot('runs-build-cancelled');
  });

  test('a deploy while the build still runs is refused with the error line', LIMIT, async () => {
    // A build that shrugs off the interrupt keeps running until it is killed.
    setScenario(
      'when build',
      'sigint ignore',
      'out {"event":"task_registered","name":"slow","label":"slow step"}',
      'out {"event":"step","name":"slow","status":"running"}',
      'sleep 20000',
    );
    // The session pane folded away, the output takes the whole width and
    // its long lines do not wrap.
    if ((await byId('monitor-section-toggle').getAttribute('aria-expanded')) === 'true') {
      await byId('monitor-section-toggle').click();
    }
    await openDrawerAndGo('build');
    await until('the slow step', async () => (await panel()).steps?.some((s) => s.name === 'slow step' && s.status === 'running'));
    // The deploy drawer opens from its shortcut while the bar waits; its
    // address is typed ahead, and Deploy goes the moment Cancel has freed
    // the bar, while the build is still ending.
    await driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 'd'));
    await until('the deploy drawer', () => driver.executeScript(
      'return document.getElementById("deploy-bar").classList.contains("open")'));
    const ip = byId('deploy-ip');
    // The drawer slides open: its field takes keys once it is shown.
    await until('the address field', async () => {
      try {
        await ip.clear();
        return true;
      } catch {
        return false;
      }
    });
    await ip.sendKeys('192.168.1.42');
    // Both clicks inside the page: through the driver, a slow machine could
    // let the build's kill grace run out between them.
    await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      document.getElementById('run-cancel').click();
      const go = document.getElementById('deploy-go');
      const started = Date.now();
      (function tryGo() {
        if (!go.disabled) { go.click(); done(true); } else if (Date.now() - started > 2000) done(false); else setTimeout(tryGo, 10);
      })();`);
    const want = 'A build run is already in progress for this project — wait for it to finish before deploying.';
    let last;
    const p = await until('the refusal', async () => {
      last = await panel();
      return last.error === want ? last : null;
    }).catch(async (err) => {
      await shot('runs-deploy-refused-timeout');
      throw new Error(`${err.message}: ${JSON.stringify(last)} ${JSON.stringify(cliRuns())}`);
    });
    assert.equal(p.strip, '✗ Deploy failed');
    const text = await until('the failure in the output', async () => {
      const t = await outputText();
      return t && t.includes(`(failed to start: ${want})`) ? t : null;
    });
    assert.match(text, /^▶ lunaric deploy dev -d root@192\.168\.1\.42 --target qemux86-64$/m);
    await shot('runs-deploy-refused');
    assert.ok(!cliRuns().some((r) => r.startsWith('deploy ')), JSON.stringify(cliRuns()));
  });

  test('each project shows its own run and output when the view switches between them', LIMIT, async () => {
    setScenario('set build.step-ms 50');
    // The refused deploy's panel, once the stubborn build's late end is in:
    // the record takes that run's id, action and status.
    await until('the stubborn build\'s end', async () => (await runRecord())?.action === 'build', 10000);
    const boardOutput = await until('its completion line', async () => {
      const t = await outputText();
      return t && /\(Build cancelled\)$/m.test(t) ? t : null;
    });
    assert.match(boardOutput, /▶ lunaric deploy dev/);
    await switchTo('other');
    // The panel shows the other project once the switch has been drawn.
    const fresh = (q) => [q.strip, q.steps, q.footer, q.outputShown, q.visibleTerminals];
    let p = await until('the other project\'s empty panel', async () => {
      const q = await panel();
      return q.footer === 'No run in progress.' ? q : null;
    }, 10000).catch(async (err) => {
      throw new Error(`${err.message}; the panel showed ${JSON.stringify(await panel())}`);
    });
    assert.deepEqual(fresh(p), [null, null, 'No run in progress.', false, 0]);
    await openDrawerAndGo('build');
    await until('the other build', async () => (await runRecord())?.status === 'succeeded');
    const otherOutput = await until('the other output', async () => {
      const t = await outputText();
      return t && t.includes('✔ exit 0 (Build succeeded)') ? t : null;
    });
    assert.match(otherOutput, /Building other for target qemux86-64/);
    assert.ok(!otherOutput.includes('lunaric deploy'), otherOutput);

    // The same text; the panes' widths may differ, and with them the wraps.
    const unwrapped = (t) => t.replace(/\n/g, '');
    const shows = (what, output) => until(what, async () => {
      const q = await panel();
      return q.visibleTerminals === 1 && unwrapped((await outputText()) ?? '') === unwrapped(output) ? q : null;
    }, 10000).catch(async (err) => {
      throw new Error(`${err.message}; the panel showed ${JSON.stringify(await panel())} and the output ${JSON.stringify(await outputText())}`);
    });
    await switchTo('board');
    p = await shows('the board\'s output again', boardOutput);
    assert.equal(p.visibleTerminals, 1);

    await switchTo('other');
    p = await shows('the other output again', otherOutput);
    assert.equal(p.visibleTerminals, 1);
    assert.deepEqual(p.steps.map((s) => s.status), ['success', 'success', 'success', 'success', 'success', 'success']);
    await shot('runs-other-project');
    await switchTo('board');
  });

  test('the seam between the editor and the right pane drags, folds and resets', LIMIT, async () => {
    setScenario();
    const layout = () => driver.executeScript(`
      const el = (id) => document.getElementById(id);
      const split = el('project-detail-split');
      return {
        editor: Math.round(el('editor-column').getBoundingClientRect().width),
        right: Math.round(el('project-detail-right').getBoundingClientRect().width),
        width: Math.round(split.getBoundingClientRect().width),
        left: Math.round(split.getBoundingClientRect().left),
        collapsed: split.classList.contains('editor-collapsed'),
        rail: !el('editor-expand-rail').hidden,
        stored: localStorage.getItem('lunaric.projectDetail.editorCollapsed'),
      };`);
    const seam = byId('detail-splitter');
    const dragTo = async (x) => {
      const box = await seam.getRect();
      await driver.actions().move({ origin: seam }).press()
        .move({ x: Math.round(x - (box.x + box.width / 2)), y: 0, origin: seam })
        .release().perform();
    };
    // By default the right pane takes 72 % of the row, less where the
    // editor would fall under its minimum.
    const defaultRight = (w) => Math.min(0.72 * w, w - 361);
    let l = await layout();
    assert.equal(l.collapsed, false);
    assert.ok(Math.abs(l.right - defaultRight(l.width)) <= 2, JSON.stringify(l));

    // A wider editor follows the seam.
    await dragTo(l.left + 520);
    l = await layout();
    assert.ok(Math.abs(l.editor - 520) <= 2, JSON.stringify(l));

    // Left with the editor 200 px wide, the editor comes back to its minimum.
    await dragTo(l.left + 200);
    l = await layout();
    assert.equal(l.editor, 360, JSON.stringify(l));
    assert.equal(l.collapsed, false);

    // The width chosen last is kept for this page life.
    await dragTo(l.left + 480);
    l = await layout();
    assert.ok(Math.abs(l.editor - 480) <= 2, JSON.stringify(l));
    const chosen = l.right;

    // Released at 150 px or less: folded away and stored; the rail brings it
    // back at the chosen width.
    await dragTo(l.left + 120);
    l = await layout();
    assert.deepEqual([l.collapsed, l.rail, l.stored], [true, true, '1']);
    await shot('runs-editor-folded');
    await byId('editor-expand-rail').click();
    l = await layout();
    assert.deepEqual([l.collapsed, l.rail, l.stored], [false, false, '0']);
    assert.equal(l.right, chosen);

    // A double click goes back to the default split.
    await driver.executeScript(
      'document.getElementById("detail-splitter").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }))');
    l = await layout();
    assert.ok(Math.abs(l.right - defaultRight(l.width)) <= 2, JSON.stringify(l));
    // No drag leaves the frames blind to the pointer.
    assert.equal(await driver.executeScript('return document.body.classList.contains("is-resizing-detail")'), false);
  });
});
