// The chat panel: opening and closing it, the splitter that sizes it, the
// bridge between the chat frame and the program, and the frame's zoom
// requests.
import {
  PANEL_WIDTH_KEY, RELAYED_EVENTS, chatFrameOrigin, chatFrameUrl, clampPanelWidth, createChatBridge, parseStoredPanelWidth,
} from './chat-bridge.js';
import {
  $, invoke, listen, scrubForAnalytics, storageGet, storageRemove, storageSet, track,
} from './page-api.js';
import { autoCollapseSidebar, restoreAutoCollapsedSidebar, sidebarWidth } from './sidebar.js';
import { stepWindowZoom } from './window-zoom.js';

const chatPanel = $('chat-panel');
const chatSplitter = $('chat-splitter');
const chatFrame = $('chat-frame');
const agentPill = $('agent-pill');
// The frame's page runs on an origin of its own (see chatFrameOrigin).
const frameOrigin = chatFrameOrigin(window.location);

function chatFrameWindow() {
  return chatFrame && chatFrame.getAttribute('src') ? chatFrame.contentWindow : null;
}

function loadChatFrame() {
  if (!chatFrame || chatFrame.getAttribute('src')) return;
  // Never on the page's own origin: without one of its own, no frame.
  const src = chatFrameUrl(chatFrame.dataset.src || 'chat.html', window.location);
  if (!src) {
    console.warn('[index] no origin for the chat frame; not loaded');
    return;
  }
  chatFrame.addEventListener('load', () => {
    invoke('chat_send', { msg: { type: 'ready' } }).catch(() => {});
  }, { once: true });
  chatFrame.setAttribute('src', src);
}

export function chatPanelOpen() {
  return Boolean(chatPanel && chatPanel.classList.contains('open'));
}

export function toggleChatPanel(open = !chatPanelOpen()) {
  if (!chatPanel) return;
  chatPanel.classList.toggle('open', open);
  agentPill?.classList.toggle('active', open);
  if (open) {
    loadChatFrame();
    track('agent_opened');
    autoCollapseSidebar();
  } else {
    restoreAutoCollapsedSidebar();
  }
}

function startFrameBridge() {
  const bridge = createChatBridge({
    invoke,
    frameWindow: chatFrameWindow,
    frameOrigin,
    zoom: stepWindowZoom,
    devLog: (line) => window.__lunaricConsoleForwarder?.send('info', ['[iframe]', line]),
    track,
    scrub: scrubForAnalytics,
    log: (...parts) => console.error(...parts),
  });

  for (const name of RELAYED_EVENTS) listen(name, (e) => bridge.relayEvent(name, e.payload));

  window.addEventListener('message', (e) => { bridge.handleWindowMessage(e); });
}

function startSplitter() {
  if (!chatSplitter || !chatPanel) return;
  chatSplitter.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !chatPanelOpen()) return;
    e.preventDefault();
    chatSplitter.classList.add('dragging');
    chatPanel.classList.add('is-resizing');
    document.body.classList.add('is-resizing-chat');
    const move = (ev) => {
      const width = clampPanelWidth(window.innerWidth - ev.clientX, window.innerWidth, sidebarWidth());
      document.documentElement.style.setProperty('--chat-panel-width', `${width}px`);
    };
    const up = () => {
      chatSplitter.classList.remove('dragging');
      chatPanel.classList.remove('is-resizing');
      document.body.classList.remove('is-resizing-chat');
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      const width = parseInt(getComputedStyle(document.documentElement).getPropertyValue('--chat-panel-width'), 10);
      if (Number.isFinite(width)) storageSet(PANEL_WIDTH_KEY, String(width));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  });
  chatSplitter.addEventListener('dblclick', () => {
    document.documentElement.style.removeProperty('--chat-panel-width');
    storageRemove(PANEL_WIDTH_KEY);
  });
}

export function startChatPanel() {
  const storedPanelWidth = parseStoredPanelWidth(storageGet(PANEL_WIDTH_KEY));
  if (storedPanelWidth !== null) document.documentElement.style.setProperty('--chat-panel-width', `${storedPanelWidth}px`);
  startFrameBridge();
  agentPill?.addEventListener('click', () => toggleChatPanel());
  startSplitter();
}
