// The shell driven as a user's pages use it: vorel-demo's windows under
// WebKitWebDriver.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { Harness, OUT_DIR, inPage, invoke, switchToTitle } from './harness.mjs';

const DEMO = process.env.VOREL_DEMO;
const LIMIT = { timeout: 90000 };

async function pageReady(driver) {
  await driver.wait(
    () => driver.executeScript('return document.body && document.body.dataset.ready === "true"'),
    20000,
    'the main page did not finish loading',
  );
}

function commOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// `pid` and every process below it.
function processTree(pid) {
  const children = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) children.push(Number(entry));
    } catch { /* gone */ }
  }
  return [pid, ...children.flatMap(processTree)];
}

describe('vorel shell', { skip: !DEMO && 'VOREL_DEMO is not set' }, () => {
  const harness = new Harness();
  let driver;
  let mainHandle;

  before(async () => {
    await harness.start();
    driver = await harness.session(DEMO);
    mainHandle = await switchToTitle(driver, 'Vorel Demo');
    await pageReady(driver);
  }, LIMIT);

  after(async () => {
    if (driver) await driver.quit().catch(() => {});
    await harness.stop();
  }, LIMIT);

  test('the main window shows its page, served from the asset table', LIMIT, async () => {
    assert.equal(await driver.findElement(By.id('product')).getText(), 'Vorel Demo');
    assert.equal(await driver.findElement(By.id('echo')).getText(), 'hello from the page');
    const url = await driver.getCurrentUrl();
    assert.equal(url, 'vorel://localhost/index.html');
    // The stylesheet and the module script came through the scheme with
    // their types: the title bar is styled and the module ran (ready is set).
    const bg = await driver.executeScript(
      'return getComputedStyle(document.querySelector(".titlebar")).backgroundColor');
    assert.equal(bg, 'rgb(29, 33, 40)');
    const missing = await inPage(driver, (done) =>
      fetch('/nothing-here.js').then((r) => done({ status: r.status }), (e) => done({ error: String(e) })));
    assert.deepEqual(missing, { status: 404 });
  });

  test('invoke reaches the application and resolves with its JSON answer', LIMIT, async () => {
    const args = { text: 'ümlaut ✓', n: 42, list: [1, null, { deep: true }] };
    assert.deepEqual(await invoke(driver, 'echo', args), { ok: args });
    const fromWorker = await invoke(driver, 'worker_echo', { k: 'v' });
    assert.deepEqual(fromWorker, { ok: { args: { k: 'v' }, main_thread: false } });
  });

  test('many calls may be outstanding at once, each answered once', LIMIT, async () => {
    const results = await inPage(driver, (done, settle) => {
      const calls = [];
      for (let i = 0; i < 60; i++) calls.push(settle(window.__VOREL__.core.invoke(i % 2 ? 'worker_echo' : 'echo', { i })));
      Promise.all(calls).then(done);
    });
    results.forEach((r, i) => {
      const value = i % 2 ? r.ok.args : r.ok;
      assert.deepEqual(value, { i });
    });
  });

  test('refused and failed calls reject with their texts', LIMIT, async () => {
    assert.deepEqual(await invoke(driver, 'plugin:dialog|save', {}), {
      err: 'Command plugin:dialog|save not allowed by ACL',
    });
    assert.deepEqual(await invoke(driver, 'no_such_command', {}), { err: 'Command no_such_command not found' });
    assert.deepEqual(await invoke(driver, 'plugin:shell|spawn', {}), { err: 'Command spawn not found' });
    assert.deepEqual(await invoke(driver, 'plugin:window|set_title', { title: 'x' }), {
      err: 'Command plugin:window|set_title not allowed by ACL',
    });
    assert.deepEqual(await invoke(driver, 'fail', { message: 'the disk is full' }), { err: 'the disk is full' });
    assert.deepEqual(await invoke(driver, 'forget', {}), { err: 'Command forget ended without an answer' });
  });

  test('failure texts reach the page as rejections, made valid UTF-8 first', LIMIT, async () => {
    const hex = (bytes) => Buffer.from(bytes).toString('hex');
    const R = '\uFFFD';
    const cases = [
      // [name, bytes of the failure text, what the page sees]
      ['ascii', Buffer.from('the disk is full'), 'the disk is full'],
      ['valid non-ASCII', Buffer.from('déjà vu ✓'), 'déjà vu ✓'],
      ['a lone 0xff', [0xff], R],
      ['a QEMU reply that is not UTF-8', [0xff, 0xfe, 0x61, 0x62], `${R}${R}ab`],
      ['an embedded NUL', [0x61, 0x00, 0x62], `a${R}b`],
      ['a surrogate in UTF-8 form', [0xed, 0xa0, 0x80], `${R}${R}${R}`],
    ];
    for (const [name, bytes, want] of cases) {
      assert.deepEqual(await invoke(driver, 'fail_with_bytes', { hex: hex(bytes) }), { err: want }, name);
    }
    // Event payloads too: a text that is not UTF-8 arrives mended, and does
    // not take the events queued with it down.
    const events = await inPage(driver, async (done, settle, texts) => {
      const api = window.__VOREL__;
      const seen = [];
      await api.event.listen('e2e-bytes', (e) => {
        seen.push(e.payload);
        if (seen.length === texts.length) done(seen);
      });
      for (const text of texts) await api.core.invoke('emit_bytes', { event: 'e2e-bytes', hex: text });
    }, [hex([0x6f, 0x6b]), hex([0xff, 0xfe, 0x61]), hex([0xed, 0xa0, 0x80]), hex([0x61, 0x00, 0x62])]);
    assert.deepEqual(events, ['ok', `${R}${R}a`, `${R}${R}${R}`, 'a\u0000b']);
  });

  test('a call envelope is read strictly: a doubled cmd or deep nesting is refused, not run', LIMIT, async () => {
    // Straight to the channel, the way the page interface posts a call.
    const answers = await inPage(driver, (done) => {
      const calls = {
        9001: '{"cmd":"fail","cmd":"echo","args":{"message":"the first cmd ran"}}',
        9002: `{"cmd":"echo","args":${'['.repeat(100000)}${']'.repeat(100000)}}`,
        9003: '{"cmd":"echo","args":{"k":1}}',
      };
      const got = {};
      window.addEventListener('__vorel:reply', (e) => {
        const m = JSON.parse(e.detail);
        if (!(m.id in calls)) return;
        got[m.id] = m.ok ? { ok: JSON.parse(m.value) } : { err: m.error };
        if (Object.keys(got).length === Object.keys(calls).length) done(got);
      });
      for (const [id, body] of Object.entries(calls)) {
        window.dispatchEvent(new CustomEvent('__vorel:call', { detail: `${id} ${body}`, cancelable: true }));
      }
    });
    assert.deepEqual(answers, {
      9001: { err: 'malformed call: duplicate field `cmd`' },
      9002: { err: 'malformed call: recursion limit exceeded' },
      9003: { ok: { k: 1 } },
    });
  });

  test('built-in plugins answer', LIMIT, async () => {
    assert.deepEqual(await invoke(driver, 'plugin:app|name'), { ok: 'Vorel Demo' });
    assert.deepEqual(await invoke(driver, 'plugin:app|version'), { ok: '0.3.1' });
    assert.deepEqual(await invoke(driver, 'plugin:window|title'), { ok: 'Vorel Demo' });
    const label = await driver.executeScript('return window.__VOREL__.window.getCurrentWindow().label');
    assert.equal(label, 'main');
  });

  test('events emitted from a worker thread reach the listeners in order', LIMIT, async () => {
    const got = await inPage(driver, async (done) => {
      const api = window.__VOREL__;
      const seen = [];
      const stop = await api.event.listen('e2e-burst', (e) => seen.push(e.payload.n));
      await api.core.invoke('emit_from_worker', { event: 'e2e-burst', count: 500 });
      const wait = () => (seen.length >= 500 ? done(seen) : setTimeout(wait, 10));
      wait();
      void stop;
    });
    assert.equal(got.length, 500);
    assert.deepEqual(got, Array.from({ length: 500 }, (_, i) => i));
  });

  test('an unlistened event is no longer delivered', LIMIT, async () => {
    const got = await inPage(driver, async (done) => {
      const api = window.__VOREL__;
      let late = 0;
      const stop = await api.event.listen('e2e-late', () => { late += 1; });
      await stop();
      // Events reach a page in the order emitted: once the marker is here,
      // the unlistened event would have been here before it.
      await api.event.listen('e2e-marker', () => done({ late }));
      await api.core.invoke('emit_from_worker', { event: 'e2e-late', count: 3 });
      await api.core.invoke('emit_from_worker', { event: 'e2e-marker', count: 1 });
    });
    assert.deepEqual(got, { late: 0 });
  });

  test('the chat window is made hidden and is reachable', LIMIT, async () => {
    const handles = await driver.getAllWindowHandles();
    assert.equal(handles.length, 2);
    assert.deepEqual(await invoke(driver, 'plugin:window|is_visible', { label: 'chat' }), { ok: false });
    await switchToTitle(driver, 'Vorel Demo — Chat');
    assert.equal(await driver.findElement(By.id('chat-title')).getText(), 'Chat');
    assert.equal(await driver.executeScript('return window.__VOREL__.window.getCurrentWindow().label'), 'chat');
    assert.deepEqual(await invoke(driver, 'plugin:window|is_visible'), { ok: false });
    // Shown and closed by its page: the application's close hook hides it.
    assert.deepEqual(await invoke(driver, 'plugin:window|show'), { ok: null });
    assert.deepEqual(await invoke(driver, 'plugin:window|is_visible'), { ok: true });
    assert.deepEqual(await invoke(driver, 'plugin:window|close'), { ok: null });
    await driver.wait(async () => (await invoke(driver, 'plugin:window|is_visible')).ok === false, 10000);
    assert.equal((await driver.getAllWindowHandles()).length, 2);
    await driver.switchTo().window(mainHandle);
  });

  test('a hidden window gets its events once the shown one has taken its own, all of them in order', LIMIT, async () => {
    const count = 300;
    await switchToTitle(driver, 'Vorel Demo — Chat');
    assert.deepEqual(await invoke(driver, 'plugin:window|is_visible'), { ok: false });
    await inPage(driver, async (done) => {
      const seen = window.__heldSeen = [];
      await window.__VOREL__.event.listen('e2e-held', (e) => seen.push([e.payload.n, Date.now()]));
      done();
    });
    await driver.switchTo().window(mainHandle);
    const shown = await inPage(driver, async (done, settle, total) => {
      const api = window.__VOREL__;
      const seen = [];
      await api.event.listen('e2e-held', (e) => seen.push([e.payload.n, Date.now()]));
      await api.core.invoke('emit_from_worker', { event: 'e2e-held', count: total });
      const wait = () => (seen.length >= total ? done(seen) : setTimeout(wait, 10));
      wait();
    }, count);
    await switchToTitle(driver, 'Vorel Demo — Chat');
    await driver.wait(() => driver.executeScript('return window.__heldSeen.length >= arguments[0]', count), 20000);
    const hidden = await driver.executeScript('return window.__heldSeen');
    await driver.switchTo().window(mainHandle);
    const all = Array.from({ length: count }, (_, i) => i);
    assert.deepEqual(shown.map(([n]) => n), all);
    assert.deepEqual(hidden.map(([n]) => n), all);
    // Both pages run in one web process: whatever the hidden page runs
    // while the shown one takes a stream holds the shown one up. Served
    // alongside, the hidden page gets its first event before the shown
    // page's last.
    assert.ok(hidden[0][1] >= shown.at(-1)[1],
      `the hidden page's first event at ${hidden[0][1]}, the shown page's last at ${shown.at(-1)[1]}`);
  });

  test('the hidden chat window runs in the main window\'s web process', LIMIT, async () => {
    const demo = processTree(harness.driver.pid).find((p) => commOf(p) === 'vorel-demo');
    assert.ok(demo, 'vorel-demo runs under the driver');
    const web = processTree(demo).filter((p) => commOf(p).startsWith('WebKitWebProces'));
    assert.equal(web.length, 1, `web processes of two windows: ${web.join(', ')}`);
  });

  test('focus changes reach the application', LIMIT, async () => {
    await driver.switchTo().window(mainHandle);
    const seen = await inPage(driver, async (done) => {
      const api = window.__VOREL__;
      const events = [];
      await api.event.listen('window-focus', (e) => {
        events.push(e.payload);
        if (e.payload.label === 'chat' && e.payload.focused) done(events);
      });
      await api.core.invoke('plugin:window|show', { label: 'chat' });
      await api.core.invoke('plugin:window|set_focus', { label: 'chat' });
    });
    assert.deepEqual(seen.at(-1), { label: 'chat', focused: true });
    assert.deepEqual(await invoke(driver, 'plugin:window|is_focused', { label: 'chat' }), { ok: true });
    assert.deepEqual(await invoke(driver, 'plugin:window|hide', { label: 'chat' }), { ok: null });
  });

  test('frames get neither the page interface nor the message handler', LIMIT, async () => {
    const seen = await inPage(driver, (done) => {
      const frame = document.createElement('iframe');
      frame.src = 'frame.html';
      frame.onload = () => {
        const w = frame.contentWindow;
        const handlers = (x) => Boolean(x.webkit && x.webkit.messageHandlers && x.webkit.messageHandlers.vorel);
        // A call posted the way the page interface posts it finds no taker.
        const untaken = w.dispatchEvent(new w.CustomEvent('__vorel:call', {
          detail: '1 {"cmd":"echo","args":{}}', cancelable: true,
        }));
        done({
          frameApi: typeof w.__VOREL__,
          frameHandler: handlers(w),
          topHandler: handlers(window),
          topApi: typeof window.__VOREL__,
          untaken,
        });
      };
      document.body.appendChild(frame);
    });
    assert.deepEqual(seen, {
      frameApi: 'undefined', frameHandler: false, topHandler: false, topApi: 'object', untaken: true,
    });
    // Inside the frame, as its own scripts see it.
    await driver.switchTo().frame(driver.findElement(By.css('iframe')));
    assert.equal(await driver.findElement(By.id('frame-text')).getText(), 'A page inside a frame.');
    assert.equal(await driver.executeScript('return typeof window.__VOREL__'), 'undefined');
    await driver.switchTo().defaultContent();
  });

  test('windows made at run time join the application', LIMIT, async () => {
    assert.deepEqual(await invoke(driver, 'open_popout', { name: 'a' }), { ok: 'popout-a' });
    assert.deepEqual(await invoke(driver, 'open_popout', { name: 'a' }), {
      err: 'a window labelled `popout-a` already exists',
    });
    await driver.wait(async () => (await driver.getAllWindowHandles()).length === 3, 10000);
    assert.deepEqual(await invoke(driver, 'plugin:window|is_visible', { label: 'popout-a' }), { ok: true });
  });

  test('a click on the page reaches the application and its events come back', LIMIT, async () => {
    await driver.switchTo().window(mainHandle);
    await driver.findElement(By.id('tick')).click();
    await driver.wait(async () => (await driver.findElement(By.id('ticks')).getText()) === '3', 10000,
      'the three ticks did not arrive');
  });

  test('zoom scales the whole page', LIMIT, async () => {
    await driver.switchTo().window(mainHandle);
    const before = await driver.executeScript('return window.innerWidth');
    assert.deepEqual(await invoke(driver, 'set_zoom', { factor: 2 }), { ok: null });
    await driver.wait(async () => (await driver.executeScript('return window.innerWidth')) === before / 2, 10000);
    assert.deepEqual(await invoke(driver, 'set_zoom', { factor: 1 }), { ok: null });
    await driver.wait(async () => (await driver.executeScript('return window.innerWidth')) === before, 10000);
  });

  test('the main window keeps its minimum size', LIMIT, async () => {
    await driver.switchTo().window(mainHandle);
    await driver.manage().window().setRect({ width: 300, height: 200 });
    const rect = await driver.manage().window().getRect();
    assert.ok(rect.width >= 640 && rect.height >= 480, `shrunk to ${rect.width}x${rect.height}`);
    await driver.manage().window().setRect({ width: 1000, height: 700 });
  });

  test('a screenshot of the main window', LIMIT, async () => {
    await driver.switchTo().window(mainHandle);
    const png = Buffer.from(await driver.takeScreenshot(), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    fs.writeFileSync(path.join(OUT_DIR, 'main-window.png'), png);
  });

  test('local storage survives a restart', LIMIT, async () => {
    await driver.switchTo().window(mainHandle);
    await driver.executeScript('localStorage.setItem("vorel.e2e", "kept")');
    await driver.quit();
    driver = await harness.session(DEMO);
    await switchToTitle(driver, 'Vorel Demo');
    await pageReady(driver);
    assert.equal(await driver.executeScript('return localStorage.getItem("vorel.e2e")'), 'kept');
  });
});
