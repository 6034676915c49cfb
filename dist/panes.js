// The panes: which one shows, the sidebar's nav rows, and the navigation
// the agent and the tray ask for.
import { $, invoke, listen } from './page-api.js';
import { hook, hookValue } from './views.js';

const PANE_TITLES = {
  overview: 'Overview', projects: 'Projects', devices: 'Devices', events: 'Events', settings: 'Settings',
  profile: 'Profile',
};
let activePaneName = 'overview';

export function activatePane(name) {
  activePaneName = name;
  document.querySelectorAll('.nav-row[data-pane]').forEach((row) => {
    row.classList.toggle('active', row.dataset.pane === name);
    if (row.dataset.pane === name) row.setAttribute('aria-current', 'page');
    else row.removeAttribute('aria-current');
  });
  document.querySelectorAll('.pane[data-pane]').forEach((pane) => {
    pane.classList.toggle('active', pane.dataset.pane === name);
  });
  const title = $('titlebar-pane');
  if (title) title.textContent = PANE_TITLES[name] || '';
}

export function activePane() {
  return activePaneName;
}

// ---- agent-driven navigation ---------------------------------------------
function findProject(name) {
  const list = hookValue('projectsList');
  if (!Array.isArray(list) || typeof name !== 'string') return null;
  const wanted = name.toLowerCase();
  return list.find((p) => p && typeof p.name === 'string' && p.name.toLowerCase() === wanted) || null;
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

async function handleNavigation(req) {
  if (!req || typeof req !== 'object') return;
  switch (req.kind) {
    case 'pane':
      activatePane(req.pane === 'usb' ? 'devices' : req.pane);
      break;
    case 'focus_project': {
      activatePane('projects');
      const project = findProject(req.name);
      if (project) hook('openProjectDetail')?.(project);
      break;
    }
    case 'attach_serial_monitor': {
      if (!req.path) break;
      hook('expandProjectSection')?.('monitor');
      try {
        if (!window.TerminalTabs || typeof window.TerminalTabs.openSerialPath !== 'function') throw new Error('no terminal workspace');
        await window.TerminalTabs.openSerialPath(req.path);
      } catch (err) {
        if (window.TerminalTabs) console.warn('[terminal] open serial tab failed', err);
        invoke('open_serial_monitor_window', { path: req.path }).catch((e) => console.error('[serial] window open failed', e));
      }
      break;
    }
    case 'open_session':
      try {
        if (req.name) {
          activatePane('projects');
          const project = findProject(req.name);
          if (project) await hook('openProjectDetail')?.(project);
        }
        for (let waited = 0; !hookValue('activeProject') && waited < 300; waited += 30) await delay(30);
        hook('expandProjectSection')?.('monitor');
        if (!window.TerminalTabs || typeof window.TerminalTabs.openFromNav !== 'function') throw new Error('no terminal workspace');
        await window.TerminalTabs.openFromNav(req);
      } catch (err) {
        console.error('[terminal] open_session failed', err);
      }
      break;
    default:
      break;
  }
}

export function startPanes() {
  document.querySelectorAll('.nav-row[data-pane]').forEach((row) => {
    row.addEventListener('click', () => {
      const name = row.dataset.pane;
      if (name === activePaneName && name === 'projects' && hookValue('isProjectDetailShowing')) {
        hook('showListView')?.();
        return;
      }
      activatePane(name);
    });
  });
  $('sidebar-profile-card')?.addEventListener('click', () => activatePane('profile'));
  activatePane('overview');

  listen('mcp-navigation', (e) => { handleNavigation(e.payload); });
  listen('tray-new-project', () => { hook('openSheet')?.(); });
}
