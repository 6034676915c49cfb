// The sidebar's collapsed state: the toggle button, the stored choice, and
// the temporary collapse while the chat panel is open.
import { $, storageSet } from './page-api.js';

const SIDEBAR_KEY = 'lunaric.sidebar.collapsed';
const sidebar = $('sidebar');
const sidebarToggle = $('sidebar-collapse');
let sidebarAutoCollapsed = false;

export function sidebarCollapsed() {
  return Boolean(sidebar && sidebar.classList.contains('collapsed'));
}

export function sidebarWidth() {
  return sidebar ? sidebar.getBoundingClientRect().width : 0;
}

export function setSidebarCollapsed(collapsed, persist) {
  if (!sidebar) return;
  sidebar.classList.toggle('collapsed', collapsed);
  document.body.classList.toggle('sidebar-collapsed', collapsed);
  if (sidebarToggle) {
    const text = collapsed ? 'Expand sidebar' : 'Collapse sidebar';
    sidebarToggle.title = text;
    sidebarToggle.setAttribute('aria-label', text);
  }
  if (persist) storageSet(SIDEBAR_KEY, collapsed ? '1' : '0');
}

// Collapses an expanded sidebar for the chat panel, remembering that the
// collapse was not the user's.
export function autoCollapseSidebar() {
  if (sidebarCollapsed()) return;
  setSidebarCollapsed(true, false);
  sidebarAutoCollapsed = true;
}

// Undoes autoCollapseSidebar() unless the user toggled the sidebar since.
export function restoreAutoCollapsedSidebar() {
  if (!sidebarAutoCollapsed) return;
  setSidebarCollapsed(false, false);
  sidebarAutoCollapsed = false;
}

export function startSidebar() {
  setSidebarCollapsed(sidebarCollapsed(), false);
  sidebarToggle?.addEventListener('click', () => {
    setSidebarCollapsed(!sidebarCollapsed(), true);
    sidebarAutoCollapsed = false;
  });
}
