// The tray menu driven the way a desktop panel drives it: a minimal
// StatusNotifierWatcher on the test's session bus takes the icon's
// registration, the test reads the icon's exported menu (com.canonical.dbusmenu)
// and clicks its items, and the page sees the development VM follow.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import dbus from 'dbus-next';

import { Harness, delay, invoke, running, until } from './harness.mjs';

const APP = process.env.LUNARIC_DESKTOP;
const FAKE_BIN = process.env.FAKE_LUNARIC_DIR;
const FAKE_DOCKER = process.env.FAKE_DOCKER_DIR;
const LIMIT = { timeout: 120000 };
const { Message, Variant } = dbus;

const WATCHER = 'org.kde.StatusNotifierWatcher';
const ITEM = 'org.kde.StatusNotifierItem';
const PROPS = 'org.freedesktop.DBus.Properties';

// Just enough of a StatusNotifierWatcher for an item to register: the
// registration method and the properties a client reads.
async function startWatcher(busAddress) {
  const bus = dbus.sessionBus({ busAddress });
  const items = [];
  const props = {
    IsStatusNotifierHostRegistered: new Variant('b', true),
    ProtocolVersion: new Variant('i', 0),
    RegisteredStatusNotifierItems: new Variant('as', []),
  };
  bus.addMethodHandler((msg) => {
    if (msg.path !== '/StatusNotifierWatcher') return false;
    if (msg.interface === WATCHER && msg.member === 'RegisterStatusNotifierItem') {
      items.push({ sender: msg.sender, service: msg.body[0] });
      bus.send(Message.newMethodReturn(msg, '', []));
      return true;
    }
    if (msg.interface === WATCHER && msg.member === 'RegisterStatusNotifierHost') {
      bus.send(Message.newMethodReturn(msg, '', []));
      return true;
    }
    if (msg.interface === PROPS && msg.member === 'GetAll') {
      bus.send(Message.newMethodReturn(msg, 'a{sv}', [msg.body[0] === WATCHER ? props : {}]));
      return true;
    }
    if (msg.interface === PROPS && msg.member === 'Get' && props[msg.body[1]]) {
      bus.send(Message.newMethodReturn(msg, 'v', [props[msg.body[1]]]));
      return true;
    }
    return false;
  });
  await bus.requestName(WATCHER, 0);
  return { bus, items };
}

// The tray's menu as a flat list of {id, label, enabled}, submenus included.
function flatten(layout, out = []) {
  const [id, props, children] = layout;
  if (props.label) {
    out.push({ id, label: props.label.value, enabled: props.enabled ? props.enabled.value : true });
  }
  for (const child of children) flatten(child.value, out);
  return out;
}

describe('tray', { skip: !APP && 'LUNARIC_DESKTOP is not set' }, () => {
  const harness = new Harness();
  let watcher;
  let driver;
  let item;
  let menu;
  let pid;
  let scenarioDir;

  async function readMenu() {
    const [, layout] = await menu.GetLayout(0, -1, []);
    return flatten(layout);
  }

  async function itemProperty(name) {
    return (await item.Get(ITEM, name)).value;
  }

  async function click(label) {
    const entries = await until(`the menu item "${label}"`, async () => {
      const all = await readMenu();
      const hit = all.find((e) => e.label === label && e.enabled);
      return hit ? all : null;
    });
    const entry = entries.find((e) => e.label === label);
    await menu.Event(entry.id, 'clicked', new Variant('s', ''), 0);
  }

  async function vmKind() {
    const r = await invoke(driver, 'get_vm_state_view', {});
    return r.ok && r.ok.kind;
  }

  before(async () => {
    process.env.PATH = `${FAKE_BIN}:${FAKE_DOCKER}:${process.env.PATH}`;
    process.env.SHELL = '/bin/false';
    scenarioDir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'tray-e2e-'));
    const scenario = path.join(scenarioDir, 'fake-cli.scenario');
    fs.writeFileSync(scenario, 'set vm.no-qga\n');
    process.env.FAKE_LUNARIC_SCENARIO = scenario;
    await harness.start();
    watcher = await startWatcher(harness.env.DBUS_SESSION_BUS_ADDRESS);
    driver = await harness.session(APP);
    // The registration of the program that runs: a start the harness had to
    // make again leaves the first one's behind.
    const busDaemon = (await watcher.bus.getProxyObject('org.freedesktop.DBus', '/org/freedesktop/DBus'))
      .getInterface('org.freedesktop.DBus');
    const reg = await until('the tray icon to register', async () => {
      for (const it of [...watcher.items].reverse()) if (await busDaemon.NameHasOwner(it.sender)) return it;
      return null;
    });
    const objectPath = reg.service.startsWith('/') ? reg.service : '/StatusNotifierItem';
    const dest = reg.service.startsWith('/') ? reg.sender : reg.service;
    item = (await watcher.bus.getProxyObject(dest, objectPath)).getInterface(PROPS);
    const menuPath = await itemProperty('Menu');
    menu = (await watcher.bus.getProxyObject(dest, menuPath)).getInterface('com.canonical.dbusmenu');
  }, LIMIT);

  after(async () => {
    harness.killOwn(pid);
    if (driver) await driver.quit().catch(() => {});
    if (watcher) watcher.bus.disconnect();
    await harness.stop();
    if (scenarioDir) fs.rmSync(scenarioDir, { recursive: true, force: true });
  }, LIMIT);

  test('the icon registers with its menu of the stopped VM', LIMIT, async () => {
    assert.equal(await itemProperty('Id'), 'lunaric-tray');
    assert.equal(await itemProperty('Title'), 'Lunaric');
    const entries = await readMenu();
    const byLabel = Object.fromEntries(entries.map((e) => [e.label, e.enabled]));
    assert.equal(byLabel['⚪ VM stopped'], false);
    assert.equal(byLabel['Start VM'], true);
    assert.equal(byLabel['Pause VM (hibernate)'], false);
    assert.equal(byLabel['Recent Projects (none)'], true);
    assert.equal(byLabel['No projects yet'], false);
    assert.equal(byLabel['Quit Lunaric'], true);
  });

  test('Start VM in the tray starts the VM the page sees', LIMIT, async () => {
    assert.equal(await vmKind(), 'stopped');
    await click('Start VM');
    await until('the VM to run', async () => (await vmKind()) === 'running');
    pid = (await invoke(driver, 'get_vm_state_view', {})).ok.pid;
    await until('the menu to follow', async () => (await readMenu()).some((e) => e.label === '🟢 VM running'));
  });

  test('Pause VM (hibernate) hibernates it and dims the icon', LIMIT, async () => {
    await click('Pause VM (hibernate)');
    await until('the VM to hibernate', async () => (await vmKind()) === 'paused');
    await until('the hibernated look', async () => (await itemProperty('Title')) === 'Lunaric — VM hibernated');
    const iconName = await itemProperty('IconName');
    const themePath = await itemProperty('IconThemePath');
    assert.equal(iconName, 'lunaric-tray-hibernated');
    assert.ok(fs.existsSync(path.join(themePath, `${iconName}.png`)), 'the dimmed image is on disk');
    const entries = await readMenu();
    assert.ok(entries.some((e) => e.label === '🌙 VM hibernated (powersaving)'), JSON.stringify(entries));
  });

  test('Stop VM ends QEMU and brings the normal look back', LIMIT, async () => {
    await click('Stop VM');
    await until('the VM to stop', async () => (await vmKind()) === 'stopped');
    await until('QEMU to end', async () => !running(pid), 10000);
    await until('the normal look', async () => (await itemProperty('Title')) === 'Lunaric');
    assert.equal(await itemProperty('IconName'), 'lunaric-tray');
  });
});
