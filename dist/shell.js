// The main page's entry point. It starts the shell's parts in order: the
// platform's copy, zoom, shortcuts, panes and navigation, sidebar, title-bar
// window dots, chat panel, modals, the events pane, the overview with the VM
// card and the inspector buttons. Views that fill the panes register
// their functions with registerViewHooks().
import { installTrackShorthand, track } from './page-api.js';
import { registerViewHooks } from './views.js';
import { startPlatform } from './platform.js';
import { applyWindowZoom, currentWindowZoom, startWindowZoom } from './window-zoom.js';
import { renderShortcutRows, runShortcutAction, startShortcuts } from './shortcut-settings.js';
import { activatePane, activePane, startPanes } from './panes.js';
import { setSidebarCollapsed, startSidebar } from './sidebar.js';
import { startWindowControls } from './window-controls.js';
import { chatPanelOpen, startChatPanel, toggleChatPanel } from './chat-panel.js';
import { aboutDiagnosticsText, openAbout, showConfirm, showPrompt, startModals } from './modals.js';
import { currentVmView, reconcileVmActions, renderVm, setMeter, startVmOverview } from './vm-overview.js';
import { appendEvent, startEventsPane } from './events-pane.js';
import { startInspectorButtons } from './inspector-buttons.js';
import { showActionError } from './action-error.js';
import { startProjectDetail } from './project-detail.js';
import { startProjectsList } from './projects-list.js';

export {
  track, registerViewHooks, applyWindowZoom, currentWindowZoom, runShortcutAction, renderShortcutRows,
  activatePane, activePane, setSidebarCollapsed, chatPanelOpen, toggleChatPanel, showConfirm, showPrompt,
  openAbout, aboutDiagnosticsText, appendEvent, renderVm, reconcileVmActions, setMeter, currentVmView, showActionError,
};

installTrackShorthand();
startPlatform();
startWindowZoom();
startShortcuts();
startPanes();
startSidebar();
startWindowControls();
startChatPanel();
startModals();
startEventsPane();
startVmOverview();
startInspectorButtons();
startProjectDetail();
startProjectsList();

// What the other views and the tests reach.
window.lunaricShell = Object.freeze({
  activatePane,
  activePane,
  showConfirm,
  showPrompt,
  applyWindowZoom,
  currentWindowZoom,
  track,
  registerViewHooks,
  runShortcutAction,
  renderShortcutRows,
  setSidebarCollapsed,
  toggleChatPanel,
  openAbout,
  aboutDiagnosticsText,
  appendEvent,
  renderVm,
  reconcileVmActions,
  setMeter,
  currentVmView,
  showActionError,
});
