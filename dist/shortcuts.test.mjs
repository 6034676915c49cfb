import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  SHORTCUT_ACTIONS, comboText, conflictingActions, defaultShortcuts, findShortcutAction, isTypingTarget,
  matchesShortcut, parseShortcuts, recordKeyPress, serializeShortcuts, shortcutLabel, triggerShortcut,
} from './shortcuts.js';

const ctrl = (key, more = {}) => ({ key, ctrlKey: true, ...more });

describe('the stored table', () => {
  test('missing, broken or partial storage falls back per action', () => {
    const defaults = defaultShortcuts();
    assert.deepEqual(Object.keys(defaults), ['install', 'build', 'provision', 'deploy', 'explore']);
    assert.deepEqual(defaults.install, { mod: true, shift: false, alt: false, key: 'i' });
    assert.deepEqual(parseShortcuts(null), defaults);
    assert.deepEqual(parseShortcuts('{not json'), defaults);
    assert.deepEqual(parseShortcuts('null'), defaults);
    const custom = { mod: true, shift: true, alt: false, key: 'x' };
    const table = parseShortcuts(JSON.stringify({ build: custom, unknown: custom }));
    assert.deepEqual(table.build, custom);
    assert.deepEqual(table.install, defaults.install);
    assert.equal('unknown' in table, false);
    // A stored entry is taken as it is, unchecked.
    assert.deepEqual(parseShortcuts('{"deploy":{"key":""}}').deploy, { key: '' });
  });

  test('a saved table reads back the same', () => {
    const table = defaultShortcuts();
    table.explore = { mod: true, shift: false, alt: true, key: 'k' };
    assert.deepEqual(parseShortcuts(serializeShortcuts(table)), table);
  });
});

describe('matching and dispatch', () => {
  test('modifiers must be exactly those of the shortcut; Command counts as Ctrl', () => {
    const sc = { mod: true, shift: false, alt: false, key: 'b' };
    const cases = [
      [ctrl('b'), true], [ctrl('B'), true], [{ key: 'b', metaKey: true }, true],
      [{ key: 'b' }, false], [ctrl('b', { shiftKey: true }), false], [ctrl('b', { altKey: true }), false],
      [ctrl('n'), false],
    ];
    for (const [ev, want] of cases) assert.equal(matchesShortcut(sc, ev), want, JSON.stringify(ev));
    assert.equal(matchesShortcut({ mod: true, key: '' }, ctrl('')), false, 'no key never matches');
  });

  test('the first action in table order wins a shared combination', () => {
    const table = defaultShortcuts();
    table.explore = { mod: true, shift: false, alt: false, key: 'b' };
    assert.equal(findShortcutAction(table, ctrl('b')), 'build');
    assert.equal(findShortcutAction(table, ctrl('e')), null);
    assert.equal(findShortcutAction(defaultShortcuts(), ctrl('p')), 'provision');
  });

  test('typing targets are recognised', () => {
    for (const tagName of ['INPUT', 'textarea', 'SELECT']) assert.equal(isTypingTarget({ tagName }), true, tagName);
    assert.equal(isTypingTarget({ tagName: 'DIV', isContentEditable: true }), true);
    assert.equal(isTypingTarget({ tagName: 'BUTTON', isContentEditable: false }), false);
    assert.equal(isTypingTarget(null), false);
  });
});

describe('labels and conflicts', () => {
  test('labels on Linux and macOS', () => {
    const cases = [
      [{ mod: true, shift: false, alt: false, key: 'i' }, 'Ctrl+I', '⌘I'],
      [{ mod: true, shift: true, alt: true, key: 'd' }, 'Ctrl+Alt+Shift+D', '⌘⌥⇧D'],
      [{ mod: true, shift: false, alt: false, key: 'arrowup' }, 'Ctrl+arrowup', '⌘arrowup'],
      [{ mod: true, key: '' }, 'None', 'None'],
    ];
    for (const [sc, linux, mac] of cases) {
      assert.equal(shortcutLabel(sc, false), linux);
      assert.equal(shortcutLabel(sc, true), mac);
    }
  });

  test('equal combinations conflict, keyless shortcuts never do', () => {
    assert.equal(comboText({ mod: true, shift: true, alt: true, key: 'X' }), 'MSA+x');
    assert.equal(comboText({ key: '' }), null);
    const table = defaultShortcuts();
    assert.equal(conflictingActions(table).size, 0);
    table.deploy = { mod: true, shift: false, alt: false, key: 'I' };
    table.build = { key: '' };
    table.provision = { key: '' };
    assert.deepEqual([...conflictingActions(table)].sort(), ['deploy', 'install']);
  });
});

test('recording takes a Ctrl combination and refuses the rest', () => {
  assert.deepEqual(recordKeyPress({ key: 'Escape', ctrlKey: true }), { kind: 'cancel' });
  for (const key of ['Shift', 'Control', 'Meta', 'Alt', 'OS', 'CapsLock', 'Dead']) {
    assert.deepEqual(recordKeyPress({ key, shiftKey: true }), { kind: 'ignore' }, key);
  }
  assert.deepEqual(recordKeyPress({ key: 'k' }), { kind: 'hold', text: 'Hold Ctrl…' });
  assert.deepEqual(recordKeyPress({ key: 'k' }, true), { kind: 'hold', text: 'Hold ⌘…' });
  assert.deepEqual(recordKeyPress({ key: 'K', ctrlKey: true, shiftKey: true }),
    { kind: 'set', shortcut: { mod: true, shift: true, alt: false, key: 'k' } });
});

describe('triggering', () => {
  function views(over = {}) {
    const calls = [];
    const hooks = {
      activeProject: () => ({ name: 'demo' }),
      isFleetActive: () => false,
      toggleStepDrawer: (step) => calls.push(['step', step]),
      toggleDeployDrawer: () => calls.push(['deploy']),
      exploreSectionExpanded: () => false,
      openExploreModal: () => calls.push(['open-explore']),
      closeExploreModal: () => calls.push(['close-explore']),
      ...over,
    };
    return { hooks, calls };
  }

  test('pipeline actions open the drawer of the open project', () => {
    for (const a of SHORTCUT_ACTIONS.filter((x) => x.id !== 'explore')) {
      const { hooks, calls } = views();
      assert.equal(triggerShortcut(a.id, hooks), 'toggled');
      assert.deepEqual(calls, [a.id === 'deploy' ? ['deploy'] : ['step', a.id]]);
    }
  });

  test('nothing happens without a project, on the fleet surface, or with no view registered', () => {
    for (const over of [{ activeProject: () => null }, { activeProject: null }, { isFleetActive: () => true }]) {
      const { hooks, calls } = views(over);
      assert.equal(triggerShortcut('install', hooks), null);
      assert.deepEqual(calls, []);
    }
    assert.equal(triggerShortcut('install', {}), null);
    assert.equal(triggerShortcut('explore', {}), null);
    assert.equal(triggerShortcut('nonsense', views().hooks), null);
  });

  test('explore toggles the package explorer without a project', () => {
    const closed = views({ activeProject: () => null });
    assert.equal(triggerShortcut('explore', closed.hooks), 'opened');
    const open = views({ activeProject: () => null, exploreSectionExpanded: () => true });
    assert.equal(triggerShortcut('explore', open.hooks), 'closed');
    assert.deepEqual([...closed.calls, ...open.calls], [['open-explore'], ['close-explore']]);
  });
});
