// The editor column's file tree: the project's files as rows (directories
// expand in place), the header toggle that shows and hides it, the refresh
// button and the splitter that sizes it. The rules live in editor-model.js;
// this module only makes elements and calls `list_project_files`.
import { $, invoke, storageGet, storageRemove, storageSet } from './page-api.js';
import {
  TREE_WIDTH_DEFAULT, TREE_WIDTH_KEY, clampTreeWidth, parseStoredTreeWidth, rowIndent, toggleExpanded, visibleRows,
} from './editor-model.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

// Directory -> Set of the paths of its expanded directories, for the life
// of the page.
const expandedDirs = new Map();
let treeDir = null;
let treeNodes = null;
let hooks = { openFile: () => {}, openedFile: () => null, projectDir: () => null };

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function expandedFor(dir) {
  let set = expandedDirs.get(dir);
  if (!set) {
    set = new Set();
    expandedDirs.set(dir, set);
  }
  return set;
}

function icon(isDirectory) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.classList.add('file-icon');
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', isDirectory
    ? 'M1.5 4.5a1 1 0 0 1 1-1h3.3l1.4 1.5h6.3a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1z'
    : 'M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3');
  svg.append(path);
  return svg;
}

function scrollArea() {
  return $('file-tree-scroll');
}

function showNote(text) {
  const area = scrollArea();
  if (!area) return;
  const note = document.createElement('div');
  note.className = 'file-tree-note';
  note.textContent = text;
  area.replaceChildren(note);
}

// Renders the loaded tree of the project directory.
export function renderFileTree() {
  const area = scrollArea();
  if (!area || treeDir === null || !Array.isArray(treeNodes)) return;
  const opened = hooks.openedFile();
  const rows = visibleRows(treeNodes, expandedFor(treeDir)).map(({ node, depth, isDirectory, expanded }) => {
    const row = document.createElement('div');
    row.className = 'file-row';
    row.classList.toggle('directory', isDirectory);
    row.classList.toggle('expanded', expanded);
    row.classList.toggle('selected', node.path === opened);
    row.dataset.path = typeof node.path === 'string' ? node.path : '';
    if (isDirectory) row.dataset.directory = '1';
    row.style.paddingLeft = `${rowIndent(depth)}px`;
    row.title = row.dataset.path;
    const twisty = document.createElement('span');
    twisty.className = 'twisty';
    twisty.textContent = isDirectory ? (expanded ? '\u25BE' : '\u25B8') : '';
    const name = document.createElement('span');
    name.className = 'file-name';
    name.textContent = typeof node.name === 'string' ? node.name : '';
    row.append(twisty, icon(isDirectory), name);
    return row;
  });
  area.replaceChildren(...rows);
}

// Marks the row of `path` as the selected one, every other row unselected.
export function markSelectedRow(path) {
  const area = scrollArea();
  if (!area) return;
  for (const row of area.querySelectorAll('.file-row')) row.classList.toggle('selected', row.dataset.path === path);
}

// Loads and shows the tree of `directory`.
export async function loadProjectFileTree(directory) {
  treeDir = directory;
  treeNodes = null;
  showNote('Loading\u2026');
  let nodes;
  try {
    nodes = await invoke('list_project_files', { directory });
  } catch (err) {
    if (treeDir === directory) showNote(`Couldn't load: ${errorText(err)}`);
    return;
  }
  if (treeDir !== directory) return; // another project's tree was asked for meanwhile
  if (!Array.isArray(nodes) || nodes.length === 0) {
    showNote('(empty)');
    return;
  }
  treeNodes = nodes;
  renderFileTree();
}

function onRowClick(e) {
  const row = e.target instanceof Element ? e.target.closest('.file-row') : null;
  if (!row || treeDir === null) return;
  const path = row.dataset.path;
  if (row.dataset.directory === '1') {
    toggleExpanded(expandedFor(treeDir), path);
    renderFileTree();
  } else {
    hooks.openFile(path, treeDir);
  }
}

// ---- shown or hidden -------------------------------------------------------

export function fileTreeShown() {
  const tree = $('file-tree');
  return Boolean(tree && !tree.hidden);
}

export function setFileTreeShown(shown) {
  const tree = $('file-tree');
  const splitter = $('tree-splitter');
  const toggle = $('monaco-tree-toggle');
  if (tree) tree.hidden = !shown;
  if (splitter) splitter.hidden = !shown;
  if (toggle) {
    toggle.title = shown ? 'Hide file tree' : 'Show file tree';
    toggle.setAttribute('aria-label', toggle.title);
    toggle.setAttribute('aria-pressed', shown ? 'true' : 'false');
    toggle.classList.toggle('active', shown);
  }
}

// ---- width -----------------------------------------------------------------

function setTreeWidth(px) {
  const tree = $('file-tree');
  if (tree) tree.style.width = `${px}px`;
}

function startSplitter() {
  const splitter = $('tree-splitter');
  const body = $('monaco-body');
  if (!splitter || !body) return;
  splitter.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    let width = null;
    splitter.classList.add('dragging');
    document.body.classList.add('is-resizing-tree');
    const move = (ev) => {
      const box = body.getBoundingClientRect();
      width = clampTreeWidth(ev.clientX - box.left, box.width);
      setTreeWidth(width);
    };
    const up = () => {
      splitter.classList.remove('dragging');
      document.body.classList.remove('is-resizing-tree');
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (width !== null) storageSet(TREE_WIDTH_KEY, String(width));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  });
  splitter.addEventListener('dblclick', () => {
    setTreeWidth(TREE_WIDTH_DEFAULT);
    storageRemove(TREE_WIDTH_KEY);
  });
}

// Wires the tree: `openFile(path, projectDir)` opens a file row,
// `openedFile()` names the open file, `projectDir()` the active project's
// directory (for the refresh button).
export function startFileTree(options) {
  hooks = { ...hooks, ...options };
  setTreeWidth(parseStoredTreeWidth(storageGet(TREE_WIDTH_KEY)) ?? TREE_WIDTH_DEFAULT);
  setFileTreeShown(false);
  scrollArea()?.addEventListener('click', onRowClick);
  $('monaco-tree-toggle')?.addEventListener('click', () => setFileTreeShown(!fileTreeShown()));
  $('file-tree-refresh')?.addEventListener('click', () => {
    const dir = hooks.projectDir();
    if (dir) loadProjectFileTree(dir);
  });
  startSplitter();
}
