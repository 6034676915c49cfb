// The projects back end from the real window: a project is created, renamed,
// duplicated and deleted through the page commands, with the stand-in CLI
// doing `init` and `clean` and the list following on "projects-snapshot";
// a project's detail, provisioning profiles, saved selection, install
// guidance and the repository's targets are read; files are written and
// the open-file watch reports a change made behind the editor's back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Harness, inPage, invoke, switchToTitle, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const LIMIT = { timeout: 120000 };

describe('projects back end', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let driver;
  let work;
  let root;
  let external;
  let recordFile;
  let repo;
  const repoRequests = [];

  const runs = () => (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => JSON.parse(l).args.join(' ')) : []);
  // The names of the latest published list that is not a loading one.
  const listed = () => inPage(driver, (done) => {
    const done_ = window.__snaps.filter((s) => !s.is_loading);
    done(done_.length ? done_[done_.length - 1].projects.map((p) => p.name) : null);
  });
  async function untilListed(what, test_) {
    return until(what, async () => {
      const names = await listed();
      return names && test_(names) ? names : null;
    });
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'projects-e2e-'));
    recordFile = path.join(work, 'runs.jsonl');
    fs.writeFileSync(path.join(work, 'scenario'), `set record ${recordFile}\n`);
    // The package repository: one release and channel with two targets.
    repo = http.createServer((req, res) => {
      repoRequests.push({ url: req.url, agent: req.headers['user-agent'] });
      if (req.url === '/scarthgap/stable/targets.json') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ 'raspberrypi4-64': ['base'], 'qemux86-64': ['base', 'extra'] }));
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    await new Promise((resolve) => repo.listen(0, '127.0.0.1', resolve));
    process.env.PATH = `${FAKE_BIN}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    process.env.FAKE_LUNARIC_SCENARIO = path.join(work, 'scenario');
    process.env.LUNARIC_REPO_URL = `http://127.0.0.1:${repo.address().port}`;
    await harness.start();

    root = path.join(harness.home, 'Projects');
    external = path.join(harness.home, 'elsewhere', 'outside');
    fs.mkdirSync(root, { recursive: true });
    fs.mkdirSync(external, { recursive: true });
    fs.writeFileSync(path.join(external, 'lunaric.yaml'), 'name: outside\n');
    const settings = path.join(harness.home, '.config/lunaric/vm_settings.json');
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(settings, JSON.stringify({ projectsLocation: root, externalProjects: [external] }));

    driver = await harness.session(APP);
    await switchToTitle(driver, 'Lunaric');
    await inPage(driver, (done) => {
      window.__snaps = [];
      window.__changes = [];
      const api = window.__VOREL__;
      Promise.all([
        api.event.listen('projects-snapshot', (e) => window.__snaps.push(e.payload)),
        api.event.listen('file-changed', (e) => window.__changes.push(e.payload)),
      ]).then(() => done(true));
    });
    await invoke(driver, 'list_projects', {});
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
    if (repo) repo.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  }, LIMIT);

  test('create, rename, duplicate and delete a project', LIMIT, async () => {
    const demo = path.join(root, 'demo');
    assert.deepEqual(await invoke(driver, 'create_project_cmd', { input: { name: 'demo', target: 'qemux86-64' } }),
      { ok: { directory: demo, name: 'demo' } });
    assert.ok(runs().includes(`init ${root} --name demo --output json --target qemux86-64`), JSON.stringify(runs()));
    await untilListed('the new project', (names) => names.includes('demo') && names.includes('outside'));

    assert.deepEqual(await invoke(driver, 'create_project_cmd', { input: { name: 'demo' } }),
      { err: `a project named 'demo' already exists at ${root}` });
    assert.deepEqual(await invoke(driver, 'create_project_cmd', { input: { name: '.hidden' } }),
      { err: "invalid name '.hidden': name cannot start with '.'" });

    const renamed = path.join(root, 'renamed');
    assert.deepEqual(await invoke(driver, 'rename_project_cmd', { directory: demo, newName: 'renamed' }), { ok: renamed });
    // The imported project stays listed after the rescan.
    await untilListed('the renamed project', (names) => names.includes('renamed') && !names.includes('demo')
      && names.includes('outside'));

    const copy = path.join(root, 'copy');
    fs.mkdirSync(path.join(renamed, '.lunaric-state'));
    assert.deepEqual(await invoke(driver, 'duplicate_project_cmd', { directory: renamed, newName: 'copy' }), { ok: copy });
    assert.equal(fs.existsSync(path.join(copy, 'lunaric.yaml')), true);
    assert.equal(fs.existsSync(path.join(copy, '.lunaric-state')), false);
    await untilListed('the copy', (names) => names.includes('copy'));

    const yaml = await invoke(driver, 'read_project_yaml', { directory: copy });
    assert.match(yaml.ok, /name: demo/);

    // The project with CLI state is cleaned first, then goes to the trash.
    assert.deepEqual(await invoke(driver, 'delete_project_cmd', { directory: renamed }), { ok: null });
    assert.ok(runs().includes(`clean ${renamed} --force`), JSON.stringify(runs()));
    assert.equal(fs.existsSync(renamed), false);
    assert.equal(fs.existsSync(path.join(harness.home, '.local/share/Trash/files/renamed/lunaric.yaml')), true);
    await untilListed('the list without it', (names) => !names.includes('renamed') && names.includes('outside'));
  });

  test('detail, profiles, selection, install guidance and repository targets', LIMIT, async () => {
    const dir = path.join(root, 'board');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'lunaric.yaml'), [
      'name: board',
      'runtimes:',
      '  dev:',
      '    target: qemux86-64',
      '    extensions: [app]',
      'extensions:',
      '  app:',
      '    types: [sysext]',
      'provision_profiles: [sd, usb]',
      '',
    ].join('\n'));

    const detail = await invoke(driver, 'get_project_detail', { directory: dir });
    assert.ok(detail.ok, JSON.stringify(detail));
    assert.deepEqual(detail.ok.runtimes.map((r) => r.name), ['dev']);
    assert.deepEqual(detail.ok.extensions.map((e) => e.name), ['app']);

    const profiles = await invoke(driver, 'fetch_provision_profiles', { directory: dir, target: 'qemux86-64' });
    assert.deepEqual(profiles.ok.map((p) => p.name), ['sd', 'usb']);

    assert.deepEqual(await invoke(driver, 'get_project_settings', { directory: dir }), { ok: {} });
    const saved = await invoke(driver, 'save_project_settings', { directory: dir, target: 'qemux86-64', runtime: 'dev' });
    assert.equal(saved.ok.target, 'qemux86-64');
    assert.equal(saved.ok.runtime, 'dev');
    assert.match(saved.ok.last_used_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
    assert.deepEqual(await invoke(driver, 'get_project_settings', { directory: dir }), saved);
    const file = JSON.parse(fs.readFileSync(path.join(dir, '.lunaric-desktop.json'), 'utf8'));
    assert.equal(file.target, 'qemux86-64');

    assert.deepEqual(await invoke(driver, 'get_install_guidance', { directory: dir, target: 'qemux86-64' }),
      { ok: { status: 'unknown' } });

    assert.deepEqual(await invoke(driver, 'list_repo_targets', { release: 'scarthgap', channel: 'stable' }),
      { ok: ['qemux86-64', 'raspberrypi4-64'] });
    const missing = await invoke(driver, 'list_repo_targets', { release: 'nope', channel: 'a/b' });
    assert.equal(missing.err, `HTTP 404 Not Found from ${process.env.LUNARIC_REPO_URL}/nope/a%2Fb/targets.json`);
    assert.equal(repoRequests[0].agent, 'lunaric-desktop');
  });

  test('files are written and a change on disk is reported to the editor', LIMIT, async () => {
    const dir = path.join(root, 'board');
    const file = path.join(dir, 'lunaric.yaml');
    const tree = await invoke(driver, 'list_project_files', { directory: dir });
    assert.ok(tree.ok.some((n) => n.name === 'lunaric.yaml'), JSON.stringify(tree));
    assert.deepEqual(await invoke(driver, 'write_project_file', { path: file, content: 'name: board\n' }), { ok: null });
    assert.deepEqual(await invoke(driver, 'read_project_file', { path: file }), { ok: 'name: board\n' });

    assert.deepEqual(await invoke(driver, 'start_watching_file', { path: file }), { ok: null });
    fs.writeFileSync(file, 'name: board\n# changed elsewhere\n');
    const changes = await until('the change event', () => inPage(driver, (done) => done(window.__changes.length
      ? window.__changes : null)));
    assert.equal(changes[0].path, file);
    assert.deepEqual(await invoke(driver, 'stop_watching_file', { path: file }), { ok: null });
  });
});
