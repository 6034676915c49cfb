// The real PostHog web SDK, as the build packs it, in a stand-in browser page
// whose network calls are recorded instead of made.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';
import zlib from 'node:zlib';

const sdkDir = new URL('../node_modules/posthog-js/dist/', import.meta.url);
const parts = ['array.no-external.js', 'exception-autocapture.js'].map((name) => new URL(name, sdkDir));
const sdkMissing = parts.some((file) => !existsSync(file)) && 'posthog-js is not installed (npm ci)';

const KEY = 'phc_' + 'Q'.repeat(44);
const HOST = 'https://ingest.test.invalid';

function openPage({ key, doNotTrack = null }) {
  const requests = [];
  const storage = new Map();
  const page = {
    console: { log() {}, warn() {}, error() {}, info() {}, debug() {} },
    // The SDK's timers must not keep the test process alive.
    setTimeout: (...args) => setTimeout(...args).unref(),
    setInterval: (...args) => setInterval(...args).unref(),
    clearTimeout, clearInterval, queueMicrotask, performance,
    Headers, Request, Response, FormData, Blob, URL, URLSearchParams, TextEncoder, TextDecoder, AbortController,
    navigator: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', doNotTrack, language: 'en' },
    location: { href: 'lunaric://localhost/index.html', protocol: 'lunaric:', host: 'localhost', hostname: 'localhost',
      pathname: '/index.html', search: '', hash: '' },
    screen: { width: 1280, height: 800 },
    innerWidth: 1280,
    innerHeight: 800,
    document: {
      readyState: 'complete', cookie: '', referrer: '', title: 'Lunaric', visibilityState: 'visible',
      body: { appendChild() {} }, addEventListener() {}, removeEventListener() {},
      createElement: () => ({ setAttribute() {}, style: {} }), querySelectorAll: () => [],
    },
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    },
    sessionStorage: { getItem: () => null, setItem() {}, removeItem() {} },
    addEventListener() {},
    removeEventListener() {},
    XMLHttpRequest: function () {
      this.open = (method, url) => requests.push({ url });
      this.setRequestHeader = () => {};
      this.send = () => {};
    },
    fetch: (url, init = {}) => {
      requests.push({ url: String(url), body: init.body });
      return new Promise(() => {});
    },
    AnalyticsConfig: { projectKey: key, apiHost: HOST },
  };
  page.window = page;
  page.self = page;
  vm.createContext(page);
  vm.runInContext(parts.map((file) => readFileSync(file, 'utf8')).join('\n'), page, { filename: 'posthog.js' });
  for (const file of ['analytics.js', 'analytics-events.js']) {
    vm.runInContext(readFileSync(new URL(file, import.meta.url), 'utf8'), page, { filename: file });
  }
  return { page, requests };
}

// The events of one batch request, whatever its encoding.
function eventsOf(request) {
  // The body comes from the page's realm: an ArrayBuffer there is not one here.
  const body = request.body;
  const bytes = typeof body === 'string' ? Buffer.from(body) : Buffer.from(new Uint8Array(body.buffer ?? body));
  let text;
  try { text = zlib.gunzipSync(bytes).toString('utf8'); } catch { text = bytes.toString('utf8'); }
  if (!text.startsWith('[') && !text.startsWith('{')) text = Buffer.from(decodeURIComponent(text.replace(/^data=/, '')), 'base64').toString('utf8');
  const parsed = JSON.parse(text);
  const items = Array.isArray(parsed) ? parsed : [parsed];
  return items.flatMap((item) => (Array.isArray(item.batch) ? item.batch : [item]));
}

async function until(condition, limitMs) {
  for (let waited = 0; waited < limitMs && !condition(); waited += 100) await new Promise((r) => setTimeout(r, 100));
}

test('the packed SDK sends only named events, without page and browser details, and nothing when off',
  { skip: sdkMissing, timeout: 30000 }, async () => {
    const on = openPage({ key: KEY });
    const dnt = openPage({ key: KEY, doNotTrack: '1' });
    const off = openPage({ key: '' });
    for (const { page } of [on, dnt, off]) {
      page.Analytics.init();
      page.Analytics.register({ desktop_app_version: '1.2.3' });
      page.Analytics.capture('app_opened', { desktop_app_version: '1.2.3' });
    }
    assert.equal(on.page.Analytics.isReady(), true);
    assert.equal(off.page.Analytics.isReady(), false);
    assert.ok(on.page.__PosthogExtensions__.errorWrappingFunctions, 'error capture is bundled, not fetched');

    const sent = (requests) => requests.filter((r) => r.url.startsWith(`${HOST}/e/`));
    await until(() => sent(on.requests).length > 0, 15000);
    // The other two pages started together; give their flush the same time and a second more.
    await new Promise((r) => setTimeout(r, 1000));

    const batches = sent(on.requests);
    assert.ok(batches.length > 0, 'events reach the configured host');
    const events = batches.flatMap(eventsOf);
    assert.deepEqual(events.map((e) => e.event), ['app_opened'], 'no page views or clicks of the SDK');
    const props = events[0].properties;
    assert.equal(props.desktop_app_version, '1.2.3');
    assert.equal(props.token, KEY);
    for (const name of ['$current_url', '$host', '$pathname', '$referrer', '$referring_domain', '$browser',
      '$browser_language', '$initial_current_url', '$initial_pathname']) {
      assert.ok(!(name in props), `${name} is not sent`);
    }
    assert.deepEqual(Object.keys(props).filter((k) => k.startsWith('$session_entry_')), []);
    // Nothing goes anywhere but the configured host, and no code is loaded from it.
    assert.deepEqual(on.requests.filter((r) => !r.url.startsWith(HOST)), []);
    assert.deepEqual(on.requests.filter((r) => r.url.endsWith('.js') || r.url.includes('/static/')), []);

    assert.deepEqual(sent(dnt.requests), [], 'Do Not Track: no events');
    assert.deepEqual(off.requests, [], 'no key: no request at all');
  });
