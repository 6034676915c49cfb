// The editor column's pure rules: the language of a file, the header's file
// label, the lines an outside change inserted, the file tree's visible rows,
// the tree width, whether a "file-changed" path is the open file's, the
// extension block of lunaric.yaml that holds the caret and the add-package
// button's look. No DOM, no commands: editor-column.js, file-tree.js and the
// editor frame use these.

// ---- languages -------------------------------------------------------------

const LANGUAGE_BY_EXTENSION = Object.freeze({
  yaml: 'yaml', yml: 'yaml',
  json: 'json',
  md: 'markdown', markdown: 'markdown',
  sh: 'shell', bash: 'shell', zsh: 'shell',
  py: 'python',
  rs: 'rust',
  js: 'javascript', jsx: 'javascript',
  ts: 'typescript', tsx: 'typescript',
  toml: 'ini', ini: 'ini',
  swift: 'swift',
  c: 'c', h: 'c',
  cpp: 'cpp', cc: 'cpp', hpp: 'cpp',
  go: 'go',
  xml: 'xml',
  html: 'html', htm: 'html',
  css: 'css',
});

// The last component of a "/"-separated path ("" for none).
export function baseName(path) {
  const text = typeof path === 'string' ? path : '';
  return text.slice(text.lastIndexOf('/') + 1);
}

// The editor's language id for a file, from its name.
export function detectLanguage(path) {
  const name = baseName(path);
  if (!name) return 'plaintext';
  if (name === 'Dockerfile' || name.endsWith('.dockerfile')) return 'dockerfile';
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'plaintext';
  const ext = name.slice(dot + 1).toLowerCase();
  return Object.hasOwn(LANGUAGE_BY_EXTENSION, ext) ? LANGUAGE_BY_EXTENSION[ext] : 'plaintext';
}

// ---- header label ----------------------------------------------------------

// What the header shows for the open file: its path relative to the project
// directory, or the whole path when it does not lie under it.
export function relativeLabel(path, projectDir) {
  const file = typeof path === 'string' ? path : '';
  const dir = typeof projectDir === 'string' ? projectDir.replace(/\/+$/, '') : '';
  if (dir && file.startsWith(`${dir}/`) && file.length > dir.length + 1) return file.slice(dir.length + 1);
  return file;
}

export function isLunaricYaml(path) {
  return typeof path === 'string' && path.endsWith('/lunaric.yaml');
}

// ---- outside changes -------------------------------------------------------

// The 1-based inclusive line range of `newText` that differs from `oldText`
// once the equal leading and trailing lines are set aside; null for equal
// texts and for a pure deletion.
export function diffInsertedRange(oldText, newText) {
  const before = String(oldText ?? '');
  const after = String(newText ?? '');
  if (before === after) return null;
  const a = before.split('\n');
  const b = after.split('\n');
  const shorter = Math.min(a.length, b.length);
  let lead = 0;
  while (lead < shorter && a[lead] === b[lead]) lead += 1;
  let trail = 0;
  while (trail < a.length - lead && trail < b.length - lead && a[a.length - 1 - trail] === b[b.length - 1 - trail]) {
    trail += 1;
  }
  const startLine = lead + 1;
  const endLine = b.length - trail;
  return endLine < startLine ? null : { startLine, endLine };
}

// Changed ranges this long or longer are not highlighted.
export const HIGHLIGHT_MAX_SPAN = 200;

export function shouldHighlight(range) {
  return Boolean(range) && range.endLine - range.startLine < HIGHLIGHT_MAX_SPAN;
}

// Whether a path reported by the open-file watch names the open file: equal,
// equal once a leading "/private/" is read as "/", or the same last component
// with one path ending in the other.
export function samePath(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  if (a === b) return true;
  const strip = (p) => (p.startsWith('/private/') ? p.slice('/private'.length) : p);
  if (strip(a) === strip(b)) return true;
  return baseName(a) === baseName(b) && (a.endsWith(b) || b.endsWith(a));
}

// ---- file tree -------------------------------------------------------------

// The rows of a tree: depth first in the given order, a directory's
// children only when its path is in `expanded`. Each row is
// { node, depth, isDirectory, expanded }.
export function visibleRows(nodes, expanded) {
  const rows = [];
  const open = expanded instanceof Set ? expanded : new Set();
  const walk = (list, depth) => {
    if (!Array.isArray(list)) return;
    for (const node of list) {
      if (!node || typeof node !== 'object') continue;
      const isDirectory = node.is_directory === true;
      const isOpen = isDirectory && open.has(node.path);
      rows.push({ node, depth, isDirectory, expanded: isOpen });
      if (isOpen) walk(node.children, depth + 1);
    }
  };
  walk(nodes, 0);
  return rows;
}

// Left indent of a row at `depth`, in pixels.
export function rowIndent(depth) {
  return 6 + 12 * depth;
}

// Adds `path` to the set or takes it out; answers whether it is now in.
export function toggleExpanded(expanded, path) {
  if (expanded.has(path)) {
    expanded.delete(path);
    return false;
  }
  expanded.add(path);
  return true;
}

export const TREE_WIDTH_KEY = 'lunaric.fileTree.width';
export const TREE_WIDTH_DEFAULT = 200;
export const TREE_WIDTH_MIN = 140;
export const TREE_WIDTH_MAX = 480;
// Room kept for the editor (240 px) and the splitter (1 px) during a drag.
export const TREE_EDITOR_RESERVE = 241;

// The width a drag asks for, in whole pixels: at least the minimum, at most
// the body width less the editor's room, that bound kept within
// [minimum, maximum].
export function clampTreeWidth(proposed, bodyWidth) {
  const bound = Math.min(TREE_WIDTH_MAX, Math.max(TREE_WIDTH_MIN, bodyWidth - TREE_EDITOR_RESERVE));
  const value = Number.isFinite(proposed) ? proposed : TREE_WIDTH_DEFAULT;
  return Math.round(Math.min(bound, Math.max(TREE_WIDTH_MIN, value)));
}

// The stored width to apply at page load, or null: a number of at least the
// minimum (a larger one than the drag maximum is applied as stored).
export function parseStoredTreeWidth(text) {
  if (typeof text !== 'string' || !/^\s*\d+(\.\d+)?\s*$/.test(text)) return null;
  const value = Math.floor(Number(text));
  return value >= TREE_WIDTH_MIN ? value : null;
}

// ---- lunaric.yaml extension under the caret -------------------------------

const EXTENSIONS_KEY = /^extensions[ \t]*:[ \t]*(#.*)?$/;
const ENTRY_KEY = /^([^:\s#][^:]*):[ \t]*(#.*)?$/;

function isBlank(line) {
  return line.trim() === '';
}

function isCommentOnly(line) {
  return line.trim().startsWith('#');
}

function leadingSpaces(line) {
  let n = 0;
  while (n < line.length && line[n] === ' ') n += 1;
  return n;
}

// The name of the entry of lunaric.yaml's top-level `extensions` block whose
// lines hold the caret (`caretLine`, 1-based), or null: outside the block,
// on the key's own line, in another file, or with no such block.
export function enclosingExtension(text, caretLine, path) {
  const name = baseName(path);
  if (!name.endsWith('lunaric.yaml') && !name.endsWith('lunaric.yml')) return null;
  if (typeof text !== 'string' || !Number.isInteger(caretLine)) return null;
  const lines = text.split(/\r?\n/);
  const keyIndex = lines.findIndex((line) => EXTENSIONS_KEY.test(line));
  if (keyIndex < 0) return null;
  // The block: up to the next line that is content and not indented by a space.
  let lastIndex = lines.length - 1;
  for (let i = keyIndex + 1; i < lines.length; i += 1) {
    const line = lines[i];
    if (!isBlank(line) && !isCommentOnly(line) && !line.startsWith(' ')) {
      lastIndex = i - 1;
      break;
    }
  }
  const caret = caretLine - 1;
  if (caret <= keyIndex || caret > lastIndex) return null;
  let entryIndent = 0;
  for (let i = keyIndex + 1; i <= lastIndex; i += 1) {
    if (!isBlank(lines[i]) && !isCommentOnly(lines[i])) {
      entryIndent = leadingSpaces(lines[i]);
      break;
    }
  }
  if (entryIndent < 1) return null;
  for (let i = Math.min(caret, lastIndex); i > keyIndex; i -= 1) {
    const line = lines[i];
    if (isBlank(line) || isCommentOnly(line)) continue;
    const indent = leadingSpaces(line);
    if (indent < entryIndent) return null;
    if (indent === entryIndent) {
      const m = ENTRY_KEY.exec(line.slice(indent));
      if (m) return m[1].replace(/[ \t]+$/, '');
    }
  }
  return null;
}

// ---- add-package button ----------------------------------------------------

export const PACKAGES_UNAVAILABLE = 'Packages are not available yet';

// How the header's add-package button looks: { shown, label, title,
// disabled }. `addable` is the set of extension names packages can be added
// to, or null while no package service answers (the button then shows,
// disabled, saying so).
export function addButtonView(openedFile, extension, addable) {
  const hiddenView = { shown: false, label: 'Add package', title: '', disabled: true };
  if (!isLunaricYaml(openedFile) || typeof extension !== 'string' || extension === '') return hiddenView;
  if (addable === null) {
    return { shown: true, label: `Add to ${extension}`, title: PACKAGES_UNAVAILABLE, disabled: true };
  }
  if (!(addable instanceof Set) || !addable.has(extension)) return hiddenView;
  return {
    shown: true, label: `Add to ${extension}`, title: `Browse packages to add to the ${extension} extension`, disabled: false,
  };
}
