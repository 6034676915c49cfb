// The terminal workspace of the project detail view's Session pane: one tab
// per terminal session (a local shell, ssh into the VM or a device, a QEMU
// session, a serial console), each drawn by its own xterm.js widget, with
// the home tab's launcher, the "+" picker, the connect dialog, the toolbar
// and the keyboard shortcuts. It owns the page elements, widgets, commands
// and events; the state and every text rule live in TerminalStore
// (terminal-store.js). The split around the pane is terminal-split.js's.
//
// A classic script: it publishes the global `TerminalTabs` and starts by
// itself when the document is ready.
(function () {
  'use strict';

  var LOG = '[terminal] ';
  var RECENTS_KEY = 'lunaric.terminal.recents';
  var BAUDS = [9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];
  var DEFAULT_BAUD = 115200;
  var BACKLOG_BYTES = 16384;
  var POLL_MS = 2000;
  var TAB_LABEL_MAX = 18;
  var FONT = 'ui-monospace, SFMono-Regular, Menlo, monospace';
  var THEME = { background: '#0c1116', foreground: '#cbd5dc', cursor: '#29d398', selectionBackground: '#29d39833' };
  var SCROLLBACK = 5000;
  var MAC = /Mac/.test((typeof navigator !== 'undefined' && navigator.platform) || '');

  var S = null;          // TerminalStore
  var store = null;
  var started = false;
  var el = {};
  var homeSelected = true;
  var stripWidth = -1;    // the strip's width when last measured
  var pages = new Map(); // session id -> { panel, term, fit, plain, pending, sent, disposed }
  var reserved = new Set();
  var reconnecting = new Map(); // session id -> { events: state events seen meanwhile }
  var early = null;
  var recents = [];
  var projectDir = '';
  var qemuContext = null;
  var picker = { stage: null, anchor: null, targets: null, error: null, paint: 0 };
  var baud = DEFAULT_BAUD;
  var launcherPaint = 0;
  var paintedSerialKey = null;
  var pollTimer = 0;
  var pollBusy = false;
  var unlisteners = [];
  var xtermLib;          // undefined while loading, null when unavailable
  var utf8 = new TextEncoder();

  // ---- the command bridge -------------------------------------------------------

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  function invoke(cmd, args) {
    var api = window.__VOREL__;
    if (!api || !api.core || typeof api.core.invoke !== 'function') {
      return Promise.reject(new Error('Vorel unavailable: ' + cmd));
    }
    try {
      return Promise.resolve(api.core.invoke(cmd, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function listen(name, handler) {
    var api = window.__VOREL__;
    if (!api || !api.event || typeof api.event.listen !== 'function') return;
    Promise.resolve(api.event.listen(name, function (e) { handler(e && e.payload); }))
      .then(function (off) { if (typeof off === 'function') unlisteners.push(off); })
      .catch(function (err) { console.warn(LOG + 'listen failed: ' + name, err); });
  }

  function storageGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }

  function storageSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* ignored */ }
  }

  function afterTwoFrames(fn) {
    requestAnimationFrame(function () { requestAnimationFrame(fn); });
  }

  function laidOut(node) {
    return Boolean(node) && !node.hidden && node.getClientRects().length > 0;
  }

  function fireSerialChanged() {
    document.dispatchEvent(new Event('terminal-serial-sessions-changed'));
  }

  // ---- widgets ----------------------------------------------------------------------

  function loadLibrary() {
    import('./run-output.js')
      .then(function (m) { return m.loadXterm(); })
      .then(function (lib) { xtermLib = lib || null; }, function (err) {
        console.warn(LOG + 'xterm.js is not available', err);
        xtermLib = null;
      })
      .then(function () {
        pages.forEach(function (page, id) { materialize(id, page); });
        if (!homeSelected) showActive(false);
      });
  }

  function decodeBase64(b64) {
    var bin = atob(b64);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  function sendInput(id, page, bytes) {
    if (!page.input) {
      page.input = S.createInputQueue(function (chunk) {
        return invoke('terminal_session_input', { sessionId: id, bytes: chunk })
          .catch(function (err) { console.warn(LOG + 'input failed', err); });
      });
    }
    if (!page.input.push(bytes)) console.warn(LOG + 'input failed: too much input waiting');
  }

  function sendSize(id, page, force) {
    var term = page.term;
    if (!term || !term.cols || !term.rows) return;
    if (!force && page.sent && page.sent.cols === term.cols && page.sent.rows === term.rows) return;
    page.sent = { cols: term.cols, rows: term.rows };
    invoke('resize_terminal_session', { sessionId: id, cols: term.cols, rows: term.rows }).catch(function () {});
  }

  function createPage(id) {
    var panel = document.createElement('div');
    panel.className = 'term-panel';
    panel.hidden = true;
    panel.dataset.sessionId = id;
    el.viewport.append(panel);
    var page = { panel: panel, term: null, fit: null, plain: null, pending: [], sent: null, input: null, disposed: false };
    pages.set(id, page);
    if (xtermLib !== undefined) materialize(id, page);
    return page;
  }

  function materialize(id, page) {
    if (page.disposed || page.term || page.plain) return;
    if (xtermLib) {
      var term = new xtermLib.Terminal({
        fontFamily: FONT,
        fontSize: 11.5,
        cursorBlink: true,
        convertEol: false,
        scrollback: SCROLLBACK,
        theme: THEME,
      });
      var fit = new xtermLib.FitAddon();
      term.loadAddon(fit);
      term.open(page.panel);
      term.onData(function (data) { sendInput(id, page, Array.from(utf8.encode(data))); });
      term.onBinary(function (data) {
        var bytes = [];
        for (var i = 0; i < data.length; i++) bytes.push(data.charCodeAt(i) & 0xff);
        sendInput(id, page, bytes);
      });
      term.onResize(function () { sendSize(id, page, false); });
      page.term = term;
      page.fit = fit;
    } else {
      page.plain = document.createElement('pre');
      page.plain.className = 'term-plain';
      page.panel.append(page.plain);
    }
    var pending = page.pending;
    page.pending = [];
    pending.forEach(function (data) { writeTo(page, data); });
  }

  var ANSI = /\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_])/g;
  var textDecoder = new TextDecoder();

  // `data` is text or bytes.
  function writeTo(page, data) {
    if (page.disposed) return;
    if (page.term) {
      page.term.write(data);
    } else if (page.plain) {
      var text = typeof data === 'string' ? data : textDecoder.decode(data, { stream: true });
      page.plain.append(document.createTextNode(text.replace(ANSI, '').replace(/\r(?!\n)/g, '')));
      while (page.plain.childNodes.length > SCROLLBACK) page.plain.firstChild.remove();
      page.plain.scrollTop = page.plain.scrollHeight;
    } else if (page.pending.length < SCROLLBACK) {
      page.pending.push(data);
    }
  }

  function disposePage(id) {
    var page = pages.get(id);
    if (!page) return;
    pages.delete(id);
    page.disposed = true;
    try { if (page.term) page.term.dispose(); } catch (e) { /* already gone */ }
    page.panel.remove();
  }

  function fitPage(id, page, force) {
    if (!page || !page.fit) return;
    if (page.panel.clientWidth === 0 || page.panel.clientHeight === 0) return;
    try { page.fit.fit(); } catch (err) { console.warn(LOG + 'fit failed', err); }
    sendSize(id, page, force);
  }

  // Shows the active tab's panel alone, fits it when it has a layout and
  // sends its grid; focuses it when asked.
  function showActive(focus, force) {
    var active = store.activeId();
    pages.forEach(function (page, id) { page.panel.hidden = homeSelected || id !== active; });
    if (homeSelected || active === null) return;
    var page = pages.get(active);
    if (!page) return;
    fitPage(active, page, force);
    if (focus && page.term) page.term.focus();
  }

  // ---- states -------------------------------------------------------------------------

  function applyState(id, state) {
    var rec = store.get(id);
    if (!rec) return;
    var status = S.statusFromState(state);
    store.setStatus(id, status, S.stateDetail(state) || undefined);
    updateTabStatus(id);
    if (rec.kind === 'serial') fireSerialChanged();
  }

  function onBytes(payload) {
    if (!payload || typeof payload.sessionId !== 'string' || typeof payload.b64 !== 'string') return;
    var bytes;
    try {
      bytes = decodeBase64(payload.b64);
    } catch (e) {
      return;
    }
    var page = pages.get(payload.sessionId);
    if (page) writeTo(page, bytes);
    else if (!store.get(payload.sessionId)) early.push(payload.sessionId, bytes, Date.now());
  }

  function onState(payload) {
    if (!payload || typeof payload.sessionId !== 'string') return;
    var pending = reconnecting.get(payload.sessionId);
    if (pending) pending.events++;
    if (store.get(payload.sessionId)) applyState(payload.sessionId, payload.state);
    else early.pushState(payload.sessionId, payload.state, Date.now());
  }

  // ---- opening ---------------------------------------------------------------------------

  function findSingleton(kind) {
    var list = store.list();
    for (var i = 0; i < list.length; i++) if (list[i].singleton === kind) return list[i];
    return null;
  }

  function openCommand(request) {
    switch (request.type) {
      case 'local':
        return invoke('open_local_shell', { directory: request.directory ? request.directory : null });
      case 'qemu':
        return invoke('open_qemu_session', {
          directory: request.directory,
          target: request.target ? request.target : null,
          extraArgs: request.extraArgs ? request.extraArgs : null,
        });
      case 'ssh':
        return invoke('open_terminal_session', { request: S.sshRequest(request) });
      default: {
        var serial = { type: 'serial', path: request.path, baud: request.baud || DEFAULT_BAUD };
        if (request.displayName) serial.displayName = request.displayName;
        if (typeof request.replay === 'string') serial.replay = request.replay;
        return invoke('open_terminal_session', { request: serial });
      }
    }
  }

  function recordRecent(request) {
    var entry = S.recentOf(request);
    if (!entry) return;
    recents = S.pushRecent(recents, entry);
    storageSet(RECENTS_KEY, JSON.stringify(recents));
  }

  // Opens a tab for `request` ({type: "local" | "serial" | "ssh" | "qemu",
  // ...}); resolves with the tab's session id, or null when the request
  // was dropped. A failure is passed on and leaves no tab.
  async function openSession(request) {
    var single = S.singletonOf(request);
    if (single) {
      var existing = findSingleton(single);
      if (existing) {
        activate(existing.id, true);
        if (existing.status === 'closed' || existing.status === 'failed') reconnect(existing.id);
        return existing.id;
      }
      if (reserved.has(single)) return null;
      reserved.add(single);
    }
    try {
      var backlog = null;
      if (request.type === 'serial' && typeof request.replay !== 'string') {
        try {
          backlog = await invoke('snapshot_serial_monitor', { path: request.path, tailBytes: BACKLOG_BYTES, stripAnsi: false });
        } catch (e) {
          backlog = null;
        }
        if (typeof backlog !== 'string' || backlog === '') backlog = null;
        else request = Object.assign({}, request, { replay: backlog });
      }
      var reply;
      try {
        reply = await openCommand(request);
        if (!reply || typeof reply.sessionId !== 'string' || reply.sessionId === '') throw new Error('no session id in the reply');
      } catch (err) {
        console.warn(LOG + 'open session failed', err);
        throw err;
      }
      var record = S.recordFor(request, reply);
      store.add(record);
      var page = createPage(record.id);
      if (backlog !== null) writeTo(page, backlog);
      var before = early.take(record.id, Date.now());
      before.chunks.forEach(function (chunk) { writeTo(page, chunk); });
      applyState(record.id, reply.state);
      // A change that came ahead of the reply is newer than the reply's state.
      if (before.state) applyState(record.id, before.state);
      activate(record.id, true);
      recordRecent(request);
      return record.id;
    } finally {
      if (single) reserved.delete(single);
    }
  }

  function openLocalShell() {
    return openSession({ type: 'local', directory: projectDir });
  }

  function openQemu(directory, target, extraArgs) {
    if (!directory) return Promise.resolve(null);
    return openSession({ type: 'qemu', directory: directory, target: target || null, extraArgs: extraArgs || null });
  }

  function openVm(target) {
    var t = target || {};
    return openSession({ type: 'ssh', target: t.id || 'vm', host: t.host, user: t.user });
  }

  function openSerialPath(path) {
    var list = store.list();
    for (var i = 0; i < list.length; i++) {
      var s = list[i];
      if (s.kind === 'serial' && s.target && s.target.path === path) {
        activate(s.id, true);
        if (S.canReconnect(s.status)) reconnect(s.id);
        return Promise.resolve(s.id);
      }
    }
    return openSession({ type: 'serial', path: path, baud: DEFAULT_BAUD });
  }

  function openFromNav(request) {
    var s = request || {};
    var session = typeof s.session === 'string' ? s.session.toLowerCase() : '';
    if (session === 'local') return openLocalShell();
    if (session === 'vm') return openSession({ type: 'ssh', target: 'vm' });
    if (session === 'serial' && typeof s.target === 'string' && s.target !== '') return openSerialPath(s.target);
    console.warn(LOG + 'openFromNav: unhandled session spec', s);
    return Promise.resolve(null);
  }

  function openRecent(entry) {
    var p;
    if (entry.kind === 'ssh') {
      p = openSession({ type: 'ssh', target: 'custom', host: entry.host, user: entry.user, port: entry.port });
    } else {
      p = openSession({ type: 'serial', path: entry.path, baud: Number(entry.baud) || DEFAULT_BAUD, displayName: entry.displayName });
    }
    p.catch(function () { /* logged by openSession */ });
  }

  // ---- closing and reconnecting ------------------------------------------------------

  // Closes a tab; the tab that takes its place gets the keyboard unless
  // `keepFocus` (the strip keeps it).
  function closeTab(id, keepFocus) {
    var rec = store.get(id);
    if (!rec) return;
    store.setStatus(id, 'closing');
    updateTabStatus(id);
    invoke('close_terminal_session', { sessionId: id }).catch(function (err) { console.warn(LOG + 'close failed', err); });
    disposePage(id);
    store.remove(id);
    if (store.size() === 0) {
      selectHome(true);
    } else {
      render();
      if (!homeSelected) afterTwoFrames(function () { showActive(!keepFocus); });
    }
    if (rec.kind === 'serial') fireSerialChanged();
  }

  async function reconnect(id) {
    if (reconnecting.has(id) || !store.get(id)) return;
    var pending = { events: 0 };
    reconnecting.set(id, pending);
    store.setStatus(id, 'connecting');
    updateTabStatus(id);
    try {
      var reply = await invoke('reconnect_terminal_session', { sessionId: id });
      // The reply's state was read before the reply was sent; a state event
      // that arrived meanwhile is at least as new.
      if (pending.events === 0) applyState(id, reply && reply.state);
      if (store.activeId() === id && !homeSelected) afterTwoFrames(function () { showActive(false, true); });
    } catch (err) {
      console.warn(LOG + 'reconnect failed', err);
      if (store.get(id)) {
        store.setStatus(id, 'failed', errorText(err));
        updateTabStatus(id);
      }
    } finally {
      reconnecting.delete(id);
    }
  }

  // ---- the strip, the toolbar and the launcher -------------------------------------------

  function activate(id, focus) {
    if (!store.setActive(id)) return;
    homeSelected = false;
    render();
    afterTwoFrames(function () { showActive(focus); });
  }

  function selectHome(focusTab) {
    homeSelected = true;
    render();
    showActive(false);
    if (focusTab) focusSelectedTab();
  }

  function tabIds() {
    return [null].concat(store.list().map(function (s) { return s.id; }));
  }

  function selectedIndex() {
    return homeSelected ? 0 : Math.max(0, tabIds().indexOf(store.activeId()));
  }

  function focusSelectedTab() {
    var tab = el.strip.querySelector('[role="tab"][aria-selected="true"]');
    if (tab) tab.focus();
  }

  // Selects the tab at `index` (0 is the home tab). The keyboard goes to
  // the tab itself when `focusTab`, else to the session's terminal (the
  // home tab has none: it takes the keyboard itself).
  function selectIndex(index, focusTab) {
    var id = tabIds()[index];
    if (id === null || id === undefined) {
      selectHome(true);
      return;
    }
    activate(id, !focusTab);
    if (focusTab) focusSelectedTab();
  }

  function tabFor(id) {
    return el.strip.querySelector('[data-session-id="' + CSS.escape(id) + '"]');
  }

  function updateTabStatus(id) {
    var rec = store.get(id);
    var tab = tabFor(id);
    if (rec && tab) {
      var dot = tab.querySelector('.term-dot');
      if (dot) dot.dataset.state = S.dotState(rec.status);
      tab.setAttribute('aria-label', S.accessibleName(rec));
    }
    if (id === store.activeId() && !homeSelected) renderToolbar();
  }

  function homeTab() {
    var tab = document.createElement('div');
    tab.className = 'term-tab term-tab-home';
    tab.setAttribute('role', 'tab');
    tab.id = 'term-tab-home';
    tab.title = 'Session \u2014 start a new session';
    tab.setAttribute('aria-selected', homeSelected ? 'true' : 'false');
    tab.tabIndex = homeSelected ? 0 : -1;
    var text = document.createElement('span');
    text.className = 'term-tab-label';
    text.textContent = 'Session';
    tab.append(text);
    tab.addEventListener('click', function () { selectHome(false); });
    return tab;
  }

  function sessionTab(rec) {
    var selected = !homeSelected && rec.id === store.activeId();
    var full = S.label(rec);
    var tab = document.createElement('div');
    tab.className = 'term-tab';
    tab.setAttribute('role', 'tab');
    tab.dataset.sessionId = rec.id;
    tab.title = S.tooltip(rec);
    tab.setAttribute('aria-label', S.accessibleName(rec));
    tab.setAttribute('aria-selected', selected ? 'true' : 'false');
    tab.setAttribute('aria-controls', 'term-viewport');
    tab.tabIndex = selected ? 0 : -1;
    var dot = document.createElement('span');
    dot.className = 'term-dot';
    dot.dataset.state = S.dotState(rec.status);
    dot.setAttribute('aria-hidden', 'true');
    var text = document.createElement('span');
    text.className = 'term-tab-label';
    text.textContent = S.truncateLabel(full, TAB_LABEL_MAX);
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'term-tab-close';
    close.tabIndex = -1;
    close.title = 'Close ' + full;
    close.setAttribute('aria-label', 'Close ' + full);
    close.innerHTML = '<svg viewBox="0 0 20 20" aria-hidden="true"><path d="M6.5 6.5l7 7M13.5 6.5l-7 7"/></svg>';
    close.addEventListener('click', function (e) {
      e.stopPropagation();
      closeTab(rec.id);
    });
    tab.append(dot, text, close);
    tab.addEventListener('click', function () { activate(rec.id, true); });
    tab.addEventListener('mousedown', function (e) { if (e.button === 1) e.preventDefault(); });
    tab.addEventListener('auxclick', function (e) {
      if (e.button !== 1) return;
      e.preventDefault();
      closeTab(rec.id);
    });
    return tab;
  }

  function renderStrip() {
    var tabs = [homeTab()];
    store.list().forEach(function (rec) { tabs.push(sessionTab(rec)); });
    var hadFocus = el.strip.contains(document.activeElement);
    el.strip.replaceChildren.apply(el.strip, tabs);
    if (hadFocus) focusSelectedTab();
    measureStrip(true);
  }

  // Marks a strip that scrolls. The selected tab is brought into view when
  // `reveal` (the tabs or the selection changed) or when the strip's width
  // changed; otherwise the strip stays where the person scrolled it.
  function measureStrip(reveal) {
    var strip = el.strip;
    strip.classList.toggle('overflowing', strip.scrollWidth > strip.clientWidth + 1);
    var resized = strip.clientWidth !== stripWidth;
    stripWidth = strip.clientWidth;
    if (!reveal && !resized) return;
    var tab = strip.querySelector('[role="tab"][aria-selected="true"]');
    if (!tab || strip.clientWidth === 0) return;
    // The tab's place in the strip's scrolled content.
    var left = tab.getBoundingClientRect().left - strip.getBoundingClientRect().left - strip.clientLeft + strip.scrollLeft;
    var right = left + tab.getBoundingClientRect().width;
    if (left < strip.scrollLeft) strip.scrollLeft = left;
    else if (right > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = right - strip.clientWidth;
  }

  function renderToolbar() {
    var rec = homeSelected ? undefined : store.activeSession();
    el.toolbar.hidden = !rec;
    if (!rec) {
      measureStrip();
      return;
    }
    el.pill.textContent = S.pillText(rec);
    el.pill.title = el.pill.textContent;
    el.pill.dataset.state = S.dotState(rec.status);
    el.reconnect.hidden = !S.canReconnect(rec.status);
    el.reconnect.disabled = reconnecting.has(rec.id);
    var popOut = rec.kind === 'serial' && Boolean(rec.target && rec.target.path);
    el.popout.hidden = !popOut;
    el.popout.title = 'Open this device in its own window';
    measureStrip();
  }

  function renderVisibility() {
    var launcher = homeSelected || store.size() === 0;
    el.empty.hidden = !launcher;
    el.viewport.hidden = launcher;
    el.emptyTitle.textContent = store.size() > 0 ? 'Start a new terminal session' : 'No terminal sessions open';
  }

  function render() {
    renderStrip();
    renderToolbar();
    var wasLauncher = !el.empty.hidden;
    renderVisibility();
    if (!el.empty.hidden && !wasLauncher) paintLauncher();
  }

  function icon(paths) {
    return '<svg viewBox="0 0 20 20" aria-hidden="true">' + paths + '</svg>';
  }

  var ICONS = {
    shell: icon('<rect x="2.5" y="3.5" width="15" height="13" rx="2"/><polyline points="6,8 8.5,10 6,12"/><line x1="10" y1="12.5" x2="14" y2="12.5"/>'),
    serial: icon('<path d="M5 7.5h10v5H5z"/><line x1="7.5" y1="7.5" x2="7.5" y2="4.5"/><line x1="12.5" y1="7.5" x2="12.5" y2="4.5"/><path d="M10 12.5v4"/>'),
    ssh: icon('<circle cx="10" cy="10" r="6.5"/><path d="M3.5 10h13"/><path d="M10 3.5c2 2 2.8 4.2 2.8 6.5s-.8 4.5-2.8 6.5c-2-2-2.8-4.2-2.8-6.5s.8-4.5 2.8-6.5z"/>'),
    vm: icon('<rect x="3" y="4" width="14" height="9.5" rx="1.5"/><line x1="7" y1="16.5" x2="13" y2="16.5"/><line x1="10" y1="13.5" x2="10" y2="16.5"/>'),
    qemu: icon('<path d="M10 2.5l6.5 3.5v8L10 17.5 3.5 14V6z"/><polyline points="3.5,6 10,9.5 16.5,6"/><line x1="10" y1="9.5" x2="10" y2="17.5"/>'),
    recent: icon('<circle cx="10" cy="10" r="6.5"/><polyline points="10,6.5 10,10 12.5,11.5"/>'),
    back: icon('<polyline points="12,5 7,10 12,15"/>'),
    next: icon('<polyline points="8,5 13,10 8,15"/>'),
    rescan: icon('<path d="M15.5 10a5.5 5.5 0 1 1-1.7-4"/><polyline points="14.3,2.8 14.3,6.3 10.8,6.3"/>'),
  };

  // A launcher or picker row: { icon, label, sub, badge, disabled, dot,
  // next, onActivate }.
  function menuRow(o) {
    var row = document.createElement('button');
    row.type = 'button';
    row.className = 'term-row';
    row.setAttribute('role', 'menuitem');
    if (o.icon) {
      var ic = document.createElement('span');
      ic.className = 'term-row-icon';
      ic.innerHTML = o.icon;
      row.append(ic);
    }
    if (o.dot) {
      var dot = document.createElement('span');
      dot.className = 'term-dot';
      dot.dataset.state = o.dot;
      dot.setAttribute('aria-hidden', 'true');
      row.append(dot);
    }
    var text = document.createElement('span');
    text.className = 'term-row-text';
    var label = document.createElement('span');
    label.className = 'term-row-label';
    label.textContent = o.label;
    text.append(label);
    if (o.sub) {
      var sub = document.createElement('span');
      sub.className = 'term-row-sub';
      sub.textContent = o.sub;
      text.append(sub);
    }
    row.append(text);
    if (o.badge) {
      var badge = document.createElement('span');
      badge.className = 'term-row-badge';
      badge.textContent = o.badge;
      row.append(badge);
    }
    if (o.next) {
      var chev = document.createElement('span');
      chev.className = 'term-row-next';
      chev.innerHTML = ICONS.next;
      row.append(chev);
    }
    row.title = S.rowTitle(o.label, o.sub);
    if (o.disabled) {
      row.disabled = true;
      row.setAttribute('aria-disabled', 'true');
    } else {
      row.addEventListener('click', function (e) { o.onActivate(e, row); });
    }
    return row;
  }

  function fetchTargets() {
    return invoke('list_terminal_targets').then(function (t) {
      return t && typeof t === 'object' ? t : { serial: [], ssh: [] };
    });
  }

  function swallow(p) {
    if (p && typeof p.catch === 'function') p.catch(function () { /* logged where it failed */ });
  }

  function paintLauncher(targets) {
    var paint = ++launcherPaint;
    var got = targets ? Promise.resolve(targets) : fetchTargets().catch(function () { return { serial: [], ssh: [] }; });
    return got.then(function (t) {
      if (paint !== launcherPaint) return;
      buildLauncher(t);
    });
  }

  function buildLauncher(targets) {
    var devices = S.serialDevices(targets);
    paintedSerialKey = S.serialListKey(devices);
    var rows = [];
    rows.push(menuRow({
      icon: ICONS.shell, label: 'New Terminal', sub: 'Local shell in the project directory',
      onActivate: function () { swallow(openLocalShell()); },
    }));
    var group = document.createElement('div');
    group.className = 'term-group-label';
    group.textContent = 'Connect to\u2026';
    rows.push(group);
    rows.push(menuRow({
      icon: ICONS.serial, label: 'Serial Monitor', sub: S.serialCountText(devices.length), next: true,
      onActivate: function (e, row) { openPicker('serial', row); },
    }));
    rows.push(menuRow({
      icon: ICONS.ssh, label: 'SSH Into Device', sub: 'Connect to a device by IP or hostname',
      onActivate: function () { openConnectDialog(); },
    }));
    var vm = S.vmTarget(targets);
    if (vm) {
      var v = S.vmLauncherRow(vm);
      rows.push(menuRow({
        icon: ICONS.vm, label: 'Local Lunaric VM Terminal', sub: v.sub, disabled: v.disabled,
        onActivate: function () { swallow(openVm(vm)); },
      }));
    }
    if (qemuContext) {
      var ctx = qemuContext;
      rows.push(menuRow({
        icon: ICONS.qemu, label: 'Open QEMU',
        sub: ctx.args ? 'lunaric sdk run \u00B7 ' + ctx.args : 'lunaric sdk run -iE vm dev',
        onActivate: function () { swallow(openQemu(ctx.directory, ctx.target, ctx.args)); },
      }));
    }
    var recentRows = S.recentRows(recents);
    if (recentRows.length > 0) {
      var sep = document.createElement('div');
      sep.className = 'term-separator';
      sep.setAttribute('role', 'separator');
      rows.push(sep);
      recentRows.forEach(function (r) {
        rows.push(menuRow({
          icon: ICONS.recent, label: r.label, sub: r.sub, badge: 'Recent',
          onActivate: function () { openRecent(r.entry); },
        }));
      });
    }
    el.launcher.replaceChildren.apply(el.launcher, rows);
  }

  // ---- the picker --------------------------------------------------------------------

  function pickerOpen() {
    return picker.stage !== null;
  }

  function positionPicker() {
    if (!pickerOpen() || !picker.anchor) return;
    var rect = picker.anchor.getBoundingClientRect();
    var pos = S.pickerPosition(rect, window.innerWidth);
    el.picker.style.top = pos.top + 'px';
    el.picker.style.left = pos.left + 'px';
  }

  function openPicker(stage, anchor) {
    picker.stage = stage;
    picker.anchor = anchor || el.newTab;
    picker.targets = null;
    picker.error = null;
    el.picker.hidden = false;
    el.newTab.setAttribute('aria-expanded', 'true');
    paintPicker();
    positionPicker();
    if (stage === 'serial' || stage === 'vm') loadPickerTargets();
    focusPicker();
  }

  function closePicker(returnFocus) {
    if (!pickerOpen()) return;
    picker.stage = null;
    picker.anchor = null;
    el.picker.hidden = true;
    el.picker.replaceChildren();
    el.newTab.setAttribute('aria-expanded', 'false');
    if (returnFocus) el.newTab.focus();
  }

  function togglePicker() {
    if (pickerOpen()) closePicker(true);
    else openPicker('root', el.newTab);
  }

  function goStage(stage) {
    picker.stage = stage;
    picker.targets = null;
    picker.error = null;
    paintPicker();
    if (stage === 'serial' || stage === 'vm') loadPickerTargets();
    focusPicker();
  }

  function focusPicker() {
    var first = el.picker.querySelector('input, .term-row:not([disabled]), button:not([disabled])');
    if (first) first.focus();
  }

  function loadPickerTargets() {
    var paint = ++picker.paint;
    var stage = picker.stage;
    fetchTargets().then(function (t) {
      if (paint !== picker.paint || picker.stage !== stage) return;
      picker.targets = t;
      picker.error = null;
      paintPicker();
      if (stage === 'serial') paintedSerialKey = S.serialListKey(S.serialDevices(t));
    }, function (err) {
      if (paint !== picker.paint || picker.stage !== stage) return;
      picker.targets = null;
      picker.error = errorText(err);
      paintPicker();
    });
  }

  function stageHead(title, back) {
    var head = document.createElement('div');
    head.className = 'term-picker-head';
    if (back) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'term-picker-back';
      b.innerHTML = ICONS.back;
      b.append(document.createTextNode('Back'));
      b.addEventListener('click', function () { goStage(back); });
      head.append(b);
    }
    var t = document.createElement('span');
    t.className = 'term-picker-title';
    t.textContent = title;
    head.append(t);
    return head;
  }

  function note(text, cls) {
    var n = document.createElement('div');
    n.className = cls || 'term-picker-note';
    n.textContent = text;
    return n;
  }

  function paintPicker() {
    var parts = [];
    switch (picker.stage) {
      case 'root':
        parts.push(stageHead('New session', null));
        parts.push(menuRow({
          icon: ICONS.shell, label: 'New Terminal', sub: 'Open a local shell',
          onActivate: function () { closePicker(false); swallow(openLocalShell()); },
        }));
        parts.push(menuRow({
          icon: ICONS.ssh, label: 'Connect to\u2026', sub: 'Serial, SSH, or the Lunaric VM', next: true,
          onActivate: function () { goStage('connect'); },
        }));
        break;
      case 'connect':
        parts.push(stageHead('Connect to', 'root'));
        parts.push(menuRow({
          icon: ICONS.serial, label: 'Serial Monitor', sub: 'Connect to a serial (UART) device', next: true,
          onActivate: function () { goStage('serial'); },
        }));
        parts.push(menuRow({
          icon: ICONS.ssh, label: 'SSH (device)', sub: 'SSH into a device by IP or hostname',
          onActivate: function () { closePicker(false); openConnectDialog(); },
        }));
        parts.push(menuRow({
          icon: ICONS.vm, label: 'SSH (VM)', sub: 'SSH into the local Lunaric VM', next: true,
          onActivate: function () { goStage('vm'); },
        }));
        if (qemuContext) {
          parts.push(menuRow({
            icon: ICONS.qemu, label: 'Open QEMU', sub: 'lunaric sdk run -iE vm dev', next: true,
            onActivate: function () { goStage('qemu'); },
          }));
        }
        break;
      case 'serial':
        parts.push(stageHead('Serial device', 'connect'));
        parts = parts.concat(serialStage());
        break;
      case 'vm':
        parts.push(stageHead('Local Lunaric VM', 'connect'));
        parts = parts.concat(vmStage());
        break;
      case 'qemu':
        parts.push(stageHead(qemuContext && qemuContext.target ? 'Open QEMU \u00B7 ' + qemuContext.target : 'Open QEMU', 'connect'));
        parts = parts.concat(qemuStage());
        break;
      default:
        return;
    }
    el.picker.replaceChildren.apply(el.picker, parts);
  }

  function serialStage() {
    var parts = [];
    if (picker.error !== null) {
      parts.push(note('Failed to list devices: ' + picker.error, 'term-picker-note error'));
    } else if (!picker.targets) {
      parts.push(note('Scanning\u2026'));
    } else {
      var devices = S.serialDevices(picker.targets);
      if (devices.length === 0) {
        parts.push(note('No serial devices detected. Plug in a USB serial adapter, then Rescan.'));
      }
      devices.forEach(function (d) {
        var r = S.serialPickerRow(d);
        parts.push(menuRow({
          icon: ICONS.serial, label: r.name, sub: r.sub,
          onActivate: function () {
            closePicker(false);
            swallow(openSession({ type: 'serial', path: d.path, baud: baud, displayName: d.displayName || undefined }));
          },
        }));
      });
    }
    var foot = document.createElement('div');
    foot.className = 'term-picker-foot';
    var label = document.createElement('label');
    label.className = 'term-baud';
    var span = document.createElement('span');
    span.textContent = 'Baud';
    var select = document.createElement('select');
    select.className = 'term-baud-select';
    BAUDS.forEach(function (b) {
      var opt = document.createElement('option');
      opt.value = String(b);
      opt.textContent = String(b);
      if (b === baud) opt.selected = true;
      select.append(opt);
    });
    select.addEventListener('change', function () { baud = Number(select.value) || DEFAULT_BAUD; });
    label.append(span, select);
    var rescan = document.createElement('button');
    rescan.type = 'button';
    rescan.className = 'term-picker-btn';
    rescan.innerHTML = ICONS.rescan;
    rescan.append(document.createTextNode('Rescan'));
    rescan.addEventListener('click', function () {
      picker.targets = null;
      picker.error = null;
      paintPicker();
      loadPickerTargets();
    });
    foot.append(label, rescan);
    parts.push(foot);
    return parts;
  }

  function vmStage() {
    var parts = [];
    if (picker.error !== null) {
      parts.push(note('Failed to load: ' + picker.error, 'term-picker-note error'));
      return parts;
    }
    if (!picker.targets) {
      parts.push(note('Loading\u2026'));
      return parts;
    }
    var list = Array.isArray(picker.targets.ssh) ? picker.targets.ssh.filter(Boolean) : [];
    if (list.length === 0) {
      parts.push(note('The Lunaric VM is unavailable.'));
      return parts;
    }
    list.forEach(function (t) {
      var r = S.vmPickerRow(t);
      parts.push(menuRow({
        dot: r.dot, label: r.label, sub: r.sub, disabled: r.disabled,
        onActivate: function () { closePicker(false); swallow(openVm(t)); },
      }));
    });
    return parts;
  }

  function qemuStage() {
    var ctx = qemuContext;
    if (!ctx) return [note('QEMU is not available for this target.')];
    var wrap = document.createElement('div');
    wrap.className = 'term-qemu';
    var cmd = document.createElement('code');
    cmd.className = 'term-qemu-cmd';
    cmd.textContent = 'lunaric sdk run -iE vm dev';
    var label = document.createElement('label');
    label.className = 'term-field';
    var span = document.createElement('span');
    span.className = 'term-field-label';
    span.textContent = 'Additional arguments';
    var input = document.createElement('input');
    input.type = 'text';
    input.className = 'text-input term-qemu-args';
    input.placeholder = 'e.g. --host-fwd 2222-:22';
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.value = ctx.args || '';
    label.append(span, input);
    var go = document.createElement('button');
    go.type = 'button';
    go.className = 'btn primary term-qemu-open';
    go.textContent = 'Open';
    var open = function () {
      var args = input.value.trim();
      closePicker(false);
      swallow(openQemu(ctx.directory, ctx.target, args));
    };
    go.addEventListener('click', open);
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        open();
      }
    });
    wrap.append(cmd, label, go);
    setTimeout(function () { if (picker.stage === 'qemu') input.focus(); }, 0);
    return [wrap];
  }

  // ---- the connect dialog -------------------------------------------------------------

  function connectOpen() {
    return el.connect.classList.contains('open');
  }

  function openConnectDialog() {
    el.connectHost.value = '';
    el.connectError.hidden = true;
    el.connectError.textContent = '';
    el.connect.classList.add('open');
    el.connect.setAttribute('aria-hidden', 'false');
    el.connectHost.focus();
  }

  function closeConnectDialog() {
    el.connect.classList.remove('open');
    el.connect.setAttribute('aria-hidden', 'true');
  }

  function submitConnect() {
    var parsed = S.parseConnect({ host: el.connectHost.value, user: el.connectUser.value, port: el.connectPort.value });
    if (parsed.error) {
      el.connectError.textContent = parsed.error;
      el.connectError.hidden = false;
      return;
    }
    closeConnectDialog();
    openSession({ type: 'ssh', target: 'custom', host: parsed.host, user: parsed.user, port: parsed.port })
      .catch(function (err) { console.warn(LOG + 'connect failed', err); });
  }

  // ---- keyboard ------------------------------------------------------------------------

  function focusInPane() {
    return Boolean(el.section) && el.section.contains(document.activeElement);
  }

  function paneShown() {
    return Boolean(el.section) && el.section.classList.contains('expanded') && laidOut(el.section);
  }

  function onWindowKey(e) {
    if (e.key === 'Tab' && e.ctrlKey && !e.altKey && !e.metaKey && focusInPane()) {
      e.preventDefault();
      e.stopPropagation();
      var ids = tabIds();
      selectIndex(S.cycleIndex(ids.length, selectedIndex(), e.shiftKey ? -1 : 1), false);
      return;
    }
    if (!S.isAppModifier(e, MAC)) return;
    var key = String(e.key).toLowerCase();
    if (key === 't' && (focusInPane() || paneShown())) {
      e.preventDefault();
      e.stopPropagation();
      togglePicker();
    } else if ((key === 'w' || key === 'k') && focusInPane() && !homeSelected && store.activeId() !== null) {
      e.preventDefault();
      e.stopPropagation();
      var id = store.activeId();
      if (key === 'w') {
        closeTab(id);
      } else {
        var page = pages.get(id);
        if (page && page.term) page.term.clear();
        else if (page && page.plain) page.plain.replaceChildren();
      }
    }
  }

  function onStripKey(e) {
    var tab = e.target.closest && e.target.closest('[role="tab"]');
    if (!tab) return;
    var ids = tabIds();
    if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      e.preventDefault();
      selectIndex(S.cycleIndex(ids.length, selectedIndex(), e.key === 'ArrowRight' ? 1 : -1), true);
    } else if ((e.key === 'Delete' || e.key === 'Backspace') && tab.dataset.sessionId) {
      e.preventDefault();
      closeTab(tab.dataset.sessionId, true);
      focusSelectedTab();
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      tab.click();
    }
  }

  // ---- polling --------------------------------------------------------------------------

  function pollTargets() {
    var serialShown = picker.stage === 'serial' && picker.targets !== null;
    var launcherShown = laidOut(el.empty) && laidOut(el.launcher);
    if (pollBusy || (!serialShown && !launcherShown)) return;
    pollBusy = true;
    fetchTargets().then(function (t) {
      var key = S.serialListKey(S.serialDevices(t));
      if (key === paintedSerialKey) return;
      if (picker.stage === 'serial' && picker.targets !== null) {
        picker.targets = t;
        paintPicker();
      }
      if (laidOut(el.empty)) paintLauncher(t);
      paintedSerialKey = key;
    }, function () { /* the next poll asks again */ }).then(function () { pollBusy = false; });
  }

  // ---- start and teardown -----------------------------------------------------------------

  function teardown() {
    store.list().forEach(function (s) {
      invoke('close_terminal_session', { sessionId: s.id }).catch(function () {});
    });
    Array.from(pages.keys()).forEach(disposePage);
    unlisteners.splice(0).forEach(function (off) {
      try { off(); } catch (e) { /* gone */ }
    });
    if (pollTimer) clearInterval(pollTimer);
    pollTimer = 0;
  }

  function init() {
    if (started) return;
    S = window.TerminalStore;
    if (!S) {
      setTimeout(init, 50);
      return;
    }
    started = true;
    var ids = {
      section: 'monitor-section', strip: 'term-tabstrip', newTab: 'term-new-tab', toolbar: 'term-session-toolbar',
      pill: 'term-state-pill', reconnect: 'term-reconnect', popout: 'term-popout', empty: 'term-empty',
      emptyTitle: 'term-empty-title', launcher: 'term-launcher', viewport: 'term-viewport', picker: 'term-picker',
      connect: 'term-connect', connectForm: 'term-connect-form', connectHost: 'term-connect-host',
      connectUser: 'term-connect-user', connectPort: 'term-connect-port', connectError: 'term-connect-error',
      connectCancel: 'term-connect-cancel',
    };
    var missing = false;
    Object.keys(ids).forEach(function (k) {
      el[k] = document.getElementById(ids[k]);
      if (!el[k]) missing = true;
    });
    if (missing) return;
    store = S.create();
    early = S.createEarlyOutput();
    recents = S.parseRecents(storageGet(RECENTS_KEY));
    // The popover and the dialog float over the whole window.
    document.body.append(el.picker, el.connect);
    loadLibrary();

    el.newTab.addEventListener('click', function () {
      if (pickerOpen() && picker.anchor === el.newTab) closePicker(false);
      else openPicker('root', el.newTab);
    });
    el.reconnect.addEventListener('click', function () {
      var id = store.activeId();
      if (id !== null) reconnect(id);
    });
    el.popout.addEventListener('click', function () {
      var rec = store.activeSession();
      if (!rec || !rec.target || !rec.target.path) return;
      invoke('open_serial_monitor_window', { path: rec.target.path })
        .catch(function (err) { console.warn(LOG + 'pop-out failed', err); });
    });
    el.strip.addEventListener('keydown', onStripKey);
    el.strip.addEventListener('scroll', function () { el.strip.classList.toggle('scrolled', el.strip.scrollLeft > 0); });
    window.addEventListener('keydown', onWindowKey, true);
    window.addEventListener('resize', positionPicker);
    document.addEventListener('mousedown', function (e) {
      if (!pickerOpen()) return;
      if (el.picker.contains(e.target) || el.newTab.contains(e.target)) return;
      if (picker.anchor && picker.anchor !== el.newTab && picker.anchor.contains(e.target)) return;
      closePicker(false);
    }, true);
    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      if (connectOpen()) {
        e.preventDefault();
        closeConnectDialog();
      } else if (pickerOpen()) {
        e.preventDefault();
        closePicker(true);
      }
    });
    el.connectForm.addEventListener('submit', function (e) {
      e.preventDefault();
      submitConnect();
    });
    el.connectCancel.addEventListener('click', closeConnectDialog);
    el.connect.addEventListener('mousedown', function (e) {
      if (e.target === el.connect) closeConnectDialog();
    });

    listen('terminal-session-bytes', onBytes);
    listen('terminal-session-state', onState);
    listen('vm-state-changed', function () { if (laidOut(el.empty)) paintLauncher(); });
    pollTimer = setInterval(pollTargets, POLL_MS);
    window.addEventListener('pagehide', teardown);

    homeSelected = true;
    renderStrip();
    renderToolbar();
    renderVisibility();
    paintLauncher();
  }

  function refit() {
    if (!started || !store) return;
    measureStrip();
    positionPicker();
    if (homeSelected) return;
    var id = store.activeId();
    var page = id === null ? null : pages.get(id);
    if (page && !page.panel.hidden) fitPage(id, page, false);
  }

  function activeSerialPath() {
    if (!store) return null;
    var connected = function (s) { return s && s.kind === 'serial' && s.status === 'connected' && s.target && s.target.path; };
    var active = store.activeSession();
    if (connected(active)) return active.target.path;
    var list = store.list();
    for (var i = 0; i < list.length; i++) if (connected(list[i])) return list[i].target.path;
    return null;
  }

  function argsText(args) {
    if (Array.isArray(args)) return args.filter(function (a) { return typeof a === 'string'; }).join(' ').trim();
    return typeof args === 'string' ? args.trim() : '';
  }

  function setQemuContext(ctx) {
    qemuContext = ctx && typeof ctx === 'object' && ctx.available !== false && ctx.directory
      ? { available: true, directory: ctx.directory, target: ctx.target || null, args: argsText(ctx.args) }
      : null;
    if (!started) return;
    if (laidOut(el.empty)) paintLauncher();
    if (picker.stage === 'connect' || picker.stage === 'qemu') paintPicker();
  }

  function setProjectDir(dir) {
    projectDir = typeof dir === 'string' ? dir : '';
  }

  window.TerminalTabs = {
    init: init,
    openSerialPath: openSerialPath,
    openLocalShell: openLocalShell,
    openQemu: openQemu,
    openFromNav: openFromNav,
    setQemuContext: setQemuContext,
    setProjectDir: setProjectDir,
    activeSerialPath: activeSerialPath,
    refit: refit,
    teardown: teardown,
    // For the section layout and the tests: the tab records in order.
    sessions: function () { return store ? store.list().map(function (s) { return Object.assign({}, s); }) : []; },
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init, { once: true });
  else init();
})();
