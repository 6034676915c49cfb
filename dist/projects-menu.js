// The projects list's context menu: one element, refilled for each project.
// It opens at a point (the pointer, or below a card's actions button), is
// first drawn off-screen to be measured, then moved into the window on the
// next frame. Any click on the document, Escape or the window losing the
// focus closes it; choosing an item closes it and runs the item.
import { $ } from './page-api.js';
import { menuItems, placeMenu } from './projects-model.js';

let menuProject = null;
let runItem = null;

function menuElement() {
  return $('project-context-menu');
}

export function isProjectMenuOpen() {
  const menu = menuElement();
  return Boolean(menu && !menu.hidden);
}

export function closeProjectMenu() {
  const menu = menuElement();
  if (menu) menu.hidden = true;
  menuProject = null;
}

// Opens the menu of `project` with its corner at (x, y) in window
// coordinates; `run(action, project)` runs the chosen item.
export function openProjectMenu(project, x, y, run) {
  const menu = menuElement();
  if (!menu) return;
  menuProject = project;
  runItem = run;
  menu.replaceChildren(...menuItems(project).map((item) => {
    if (item.separator) {
      const line = document.createElement('div');
      line.className = 'context-menu-separator';
      line.setAttribute('role', 'separator');
      return line;
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = item.danger ? 'context-menu-item danger' : 'context-menu-item';
    button.setAttribute('role', 'menuitem');
    button.dataset.action = item.action;
    button.textContent = item.label;
    return button;
  }));
  menu.style.left = '-10000px';
  menu.style.top = '-10000px';
  menu.hidden = false;
  requestAnimationFrame(() => {
    if (menu.hidden || menuProject !== project) return;
    const box = menu.getBoundingClientRect();
    const at = placeMenu(x, y, { width: box.width, height: box.height },
      { width: window.innerWidth, height: window.innerHeight });
    menu.style.left = `${at.left}px`;
    menu.style.top = `${at.top}px`;
  });
}

export function startProjectMenu() {
  const menu = menuElement();
  if (!menu) return;
  menu.addEventListener('click', (e) => {
    const item = e.target.closest('.context-menu-item');
    e.stopPropagation();
    if (!item) return;
    const project = menuProject;
    const run = runItem;
    closeProjectMenu();
    if (project && run) run(item.dataset.action, project);
  });
  menu.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('click', () => { if (isProjectMenuOpen()) closeProjectMenu(); });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && isProjectMenuOpen()) {
      e.preventDefault();
      closeProjectMenu();
    }
  });
  window.addEventListener('blur', () => { if (isProjectMenuOpen()) closeProjectMenu(); });
}
