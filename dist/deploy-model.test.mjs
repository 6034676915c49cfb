import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  chosenRuntime, detectedText, isValidDeviceHost, parseIpFromIpA, reseededRuntime, retryDecision, runtimeControl,
  submitError, NOT_FOUND,
} from './deploy-model.js';

test('device addresses the deploy accepts and refuses', () => {
  const label63 = 'a'.repeat(63);
  const cases = [
    ['192.168.1.42', true], ['device.local', true], ['10.0.2.2:2222', true], ['host:65535', true],
    ['  board-1.lan  ', true], ['localhost', true], ['host:1', true], [`${label63}.example`, true],
    ['256.1.1.1', true], // not an address, but four numeric labels make a host name
    ['host:0', false], ['host:65536', false], ['host:123456', false], ['host:', false], [':22', false],
    ['root@host', false], ['::1', false], ['fe80::1', false], ['[::1]:22', false], [`${'a'.repeat(64)}.example`, false],
    ['dev ice', false], ['host;reboot', false], ['$(reboot)', false], ['-host', false], ['host-', false],
    ['a..b', false], ['device.local.', false], ['', false], ['   ', false], [undefined, false],
    [`${'a.'.repeat(126)}ab`, false], // 254 characters
  ];
  for (const [text, want] of cases) assert.equal(isValidDeviceHost(text), want, JSON.stringify(text));
});

test('the global IPv4 address of `ip a` output, the latest listing first', () => {
  const listing = (ip, iface) => [
    '1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000',
    '    inet 127.0.0.1/8 scope host lo',
    '       valid_lft forever preferred_lft forever',
    `2: ${iface}: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500`,
    '    inet 169.254.10.20/16 scope link eth1',
    `    inet ${ip}/24 brd 192.168.1.255 scope global dynamic ${iface}`,
    '    inet6 fe80::1/64 scope link',
  ].join('\r\n');
  const cases = [
    ['one listing with CRLF line ends', listing('192.168.1.42', 'eth0'), { ip: '192.168.1.42', iface: 'eth0' }],
    ['two listings: the later wins', `${listing('10.0.0.5', 'eth0')}\n${listing('10.0.0.9', 'wlan0')}\nroot@dev:~# `,
      { ip: '10.0.0.9', iface: 'wlan0' }],
    ['loopback and link-local only', 'inet 127.0.0.1/8 scope host lo\ninet 169.254.1.1/16 scope link eth0', null],
    ['global without a prefix length', 'inet 10.1.1.1 scope global eth0', null],
    ['IPv6 global only', 'inet6 2001:db8::1/64 scope global', null],
    ['no output', '', null],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(parseIpFromIpA(text), want, name);
  assert.equal(detectedText({ ip: '10.0.0.9', iface: 'wlan0' }), 'Detected 10.0.0.9 on wlan0.');
  assert.equal(detectedText({ ip: '10.0.0.9', iface: '' }), 'Detected 10.0.0.9.');
  assert.equal(detectedText(null), NOT_FOUND);
});

test('the runtime control and the runtime a deploy uses', () => {
  assert.deepEqual(runtimeControl(['dev', 'prod'], 'prod'), { kind: 'list', options: ['dev', 'prod'], value: 'prod' });
  assert.deepEqual(runtimeControl(['dev', 'prod'], 'gone'), { kind: 'list', options: ['dev', 'prod'], value: 'dev' });
  assert.deepEqual(runtimeControl(['dev'], null), { kind: 'text', text: 'dev' });
  assert.deepEqual(runtimeControl([], null), { kind: 'text', text: '—' });
  const chosen = [
    [['prod', 'dev', ['dev', 'prod']], 'prod'], [['', 'dev', ['x']], 'dev'], [[undefined, null, ['x', 'y']], 'x'],
    [[undefined, null, []], null],
  ];
  for (const [args, want] of chosen) assert.equal(chosenRuntime(...args), want, JSON.stringify(args));
  const reseeded = [
    [[['a', 'b'], 'b', 'a'], 'b'], [[['a', 'b'], 'gone', 'a'], 'a'], [[['a', 'b'], 'gone', 'gone'], 'a'], [[[], 'a', 'a'], null],
  ];
  for (const [args, want] of reseeded) assert.equal(reseededRuntime(...args), want, JSON.stringify(args));
});

test('a submitted deploy is checked in order: running, device, runtime', () => {
  const cases = [
    [{ running: true, device: 'bad host', runtime: null }, 'A run is already in progress for this project.'],
    [{ running: false, device: 'root@board', runtime: null }, 'Enter a valid IP address or hostname.'],
    [{ running: false, device: 'board.local', runtime: null }, 'No runtime to deploy.'],
    [{ running: false, device: 'board.local', runtime: 'dev' }, null],
  ];
  for (const [ctx, want] of cases) assert.equal(submitError(ctx), want, JSON.stringify(ctx));
});

test('the retry offer needs a failed, refused, unsigned deploy that was not offered yet', () => {
  const deploy = (over) => ({ runtime: 'prod', connectSign: false, failed: true, sigRejected: true, retryOffered: false, ...over });
  const cases = [
    ['failed and refused, signable', deploy(), true, 'offer'],
    ['failed and refused, no signing key', deploy(), false, 'explain'],
    ['only failed', deploy({ sigRejected: false }), true, null],
    ['only refused', deploy({ failed: false }), true, null],
    ['already offered', deploy({ retryOffered: true }), true, null],
    ['already signed through Connect', deploy({ connectSign: true }), true, null],
    ['no deploy tracked', null, true, null],
  ];
  for (const [name, d, capable, want] of cases) {
    const decision = retryDecision(d, capable);
    if (want === null) assert.equal(decision, null, name);
    else {
      assert.equal(decision.offer, want === 'offer', name);
      assert.match(decision.line, /^\(the device rejected the locally signed update; /, name);
      assert.ok(decision.line.endsWith(')\n'), name);
    }
  }
  assert.equal(retryDecision(deploy(), true).line,
    '(the device rejected the locally signed update; it likely only trusts updates signed via Connect. '
    + 'Retry with "Sign via Connect" enabled.)\n');
  assert.equal(retryDecision(deploy(), false).line,
    '(the device rejected the locally signed update; it may only trust Connect-signed updates, '
    + 'but this runtime has no Connect signing key configured in lunaric.yaml)\n');
});
