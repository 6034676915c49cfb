// The editor column of the project detail view: the header strip (file
// label, dirty dot, error line, package buttons, collapse), the file tree
// (file-tree.js) and the editor frame (monaco.html) on its own origin. One
// file is open at a time; it is read, written and watched through the file
// commands, and the frame is driven by window messages
// (editor-frame-bridge.js).
import { $, invoke, listen } from './page-api.js';
import { showConfirm } from './modals.js';
import { stepWindowZoom } from './window-zoom.js';
import { hook } from './views.js';
import { getActiveProject } from './project-state.js';
import { editorFrameOrigin, editorFrameUrl, makePoster, readFrameMessage } from './editor-frame-bridge.js';
import {
  addButtonView, baseName, detectLanguage, diffInsertedRange, isLunaricYaml, relativeLabel, samePath, shouldHighlight,
} from './editor-model.js';
import { loadProjectFileTree, markSelectedRow, startFileTree } from './file-tree.js';
import { EDITOR_COLLAPSED_KEY, setEditorCollapsed, storedEditorCollapsed } from './detail-split.js';

export { loadProjectFileTree, setEditorCollapsed, EDITOR_COLLAPSED_KEY };

export const DISK_CHANGED_WHILE_DIRTY = 'File changed on disk; your unsaved edits are preserved. Reopen to reload.';

// The column's state; see the module comment.
const state = {
  openedFile: null,
  openedFileDir: null,
  originalContent: '',
  editorContent: '',
  editorReady: false,
  pendingMonacoLoad: null,
  currentCursorExtension: null,
  // Names of the open project's extensions packages can be added to.
  addableExtNames: new Set(),
  // True once the open file changed on disk while its buffer was dirty: a
  // switch away must not write the buffer over that change unasked.
  diskChangedUnderEdits: false,
};

const frameOrigin = editorFrameOrigin(window.location);

function frameElement() {
  return $('monaco-frame');
}

function frameWindow() {
  const frame = frameElement();
  return frame && frame.getAttribute('src') ? frame.contentWindow : null;
}

const postToFrame = makePoster(frameWindow, frameOrigin);

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

export function isDirty() {
  return state.editorContent !== state.originalContent;
}

export function openedFile() {
  return state.openedFile;
}

export function currentCursorExtension() {
  return state.currentCursorExtension;
}

// ---- header ----------------------------------------------------------------

function setHeaderError(text) {
  const line = $('monaco-error');
  if (!line) return;
  line.textContent = text || '';
  line.hidden = !text;
  line.title = text || '';
}

function updateDirtyDot() {
  const dot = $('monaco-dirty-dot');
  if (dot) dot.hidden = !isDirty();
}

function updatePathLabel() {
  const label = $('monaco-path');
  if (!label) return;
  const text = label.querySelector('.monaco-path-text') || label;
  if (state.openedFile === null) {
    text.textContent = 'No file selected';
    label.classList.add('empty');
    label.title = '';
    return;
  }
  text.textContent = relativeLabel(state.openedFile, state.openedFileDir);
  label.classList.remove('empty');
  label.title = state.openedFile;
}

function updateEditorAddButton() {
  const button = $('editor-browse-packages');
  if (!button) return;
  const view = addButtonView(state.openedFile, state.currentCursorExtension, state.addableExtNames);
  button.hidden = !view.shown;
  button.disabled = view.disabled;
  button.title = view.title;
  const label = $('editor-browse-packages-label');
  if (label && view.shown) label.textContent = view.label;
}

// Reloads the names of the open project's addable extensions; any failure
// empties the set. A reply overtaken by a newer reload is dropped.
let addableLoads = 0;
async function refreshAddableExtensions() {
  const mine = ++addableLoads;
  const project = getActiveProject();
  let names = new Set();
  if (project && typeof project.directory === 'string') {
    try {
      const reply = await invoke('list_addable_extensions', { directory: project.directory });
      if (Array.isArray(reply)) names = new Set(reply.map((e) => e && e.name).filter((n) => typeof n === 'string'));
    } catch {
      names = new Set();
    }
  }
  if (mine !== addableLoads) return;
  state.addableExtNames = names;
  updateEditorAddButton();
}

// ---- the frame -------------------------------------------------------------

function post(message) {
  postToFrame(message);
}

function postLoad(payload) {
  post({ type: 'loadFile', payload });
  if (!state.editorReady) state.pendingMonacoLoad = payload;
}

function onFrameReady() {
  state.editorReady = true;
  $('monaco-loading')?.classList.add('hidden');
  if (state.pendingMonacoLoad) {
    const payload = state.pendingMonacoLoad;
    state.pendingMonacoLoad = null;
    post({ type: 'loadFile', payload });
  }
}

function onFrameLoadError(message) {
  const overlay = $('monaco-loading');
  if (!overlay) return;
  overlay.classList.add('failed');
  overlay.textContent = `The editor could not be loaded: ${message}`;
}

function handleFrameEvent(e) {
  const msg = readFrameMessage(e, frameWindow(), frameOrigin);
  if (!msg) return;
  if (msg.kind === 'zoom') {
    stepWindowZoom(msg.direction);
    return;
  }
  if (msg.kind === 'console') {
    invoke('__dev_console', { level: msg.level, message: msg.message }).catch(() => {});
    return;
  }
  switch (msg.type) {
    case 'ready': onFrameReady(); break;
    case 'contentChanged':
      state.editorContent = msg.content;
      updateDirtyDot();
      break;
    case 'save': saveCurrentEditorContent(msg.content); break;
    case 'cursorExtension':
      state.currentCursorExtension = msg.name;
      updateEditorAddButton();
      break;
    case 'loadError': onFrameLoadError(msg.message); break;
    default: break; // contentSnapshot: not asked for
  }
}

// The frame loads once its area is first laid out, on its own origin.
function startLazyFrame() {
  const frame = frameElement();
  const area = $('monaco-area');
  if (!frame || !area) return;
  const load = () => {
    if (frame.getAttribute('src')) return true;
    const src = editorFrameUrl(frame.dataset.src || 'monaco.html', window.location);
    if (!src) {
      console.warn('[editor] no origin for the editor frame; not loaded');
      onFrameLoadError('this page has no origin to frame the editor on');
      return true;
    }
    frame.setAttribute('src', src);
    return true;
  };
  const laidOut = () => area.clientWidth > 0 && area.clientHeight > 0;
  if (typeof ResizeObserver !== 'function') {
    load();
    return;
  }
  const observer = new ResizeObserver(() => {
    if (laidOut() && load()) observer.disconnect();
  });
  observer.observe(area);
}

// ---- opening, saving, outside changes --------------------------------------

async function confirmOverwriteOutsideChange(path) {
  const name = baseName(path);
  return showConfirm({
    title: `Overwrite ${name} on disk?`,
    message: `${name} changed on disk while you had unsaved edits. Switching files saves your edits over that change.`,
    confirmLabel: 'Save over it and switch',
    danger: true,
  });
}

// Opens `path` (absolute) of the project `projectDir` in the editor. The
// buffer of the file open before is written to it first when dirty; after
// an outside change of that file the user is asked before, and a refusal
// keeps the current file open.
export async function openFileInEditor(path, projectDir) {
  if (typeof path !== 'string' || path === '' || path === state.openedFile) return;
  const outgoing = state.openedFile;
  if (outgoing !== null && isDirty() && state.diskChangedUnderEdits) {
    if (!(await confirmOverwriteOutsideChange(outgoing))) return;
    if (state.openedFile !== outgoing || path === state.openedFile) return; // another switch won meanwhile
  }
  setHeaderError('');
  if (outgoing !== null && isDirty()) {
    try {
      await invoke('write_project_file', { path: outgoing, content: state.editorContent });
    } catch (err) {
      setHeaderError(`Save ${baseName(outgoing)} failed: ${errorText(err)}`);
    }
  }
  if (outgoing !== null && outgoing !== path) {
    invoke('stop_watching_file', { path: outgoing }).catch((err) => console.warn('[file-watch] stop failed', err));
  }
  state.openedFile = path;
  state.openedFileDir = projectDir;
  state.diskChangedUnderEdits = false;
  state.currentCursorExtension = null;
  if (isLunaricYaml(path)) refreshAddableExtensions();
  else updateEditorAddButton();
  invoke('start_watching_file', { path }).catch((err) => console.warn('[file-watch] start failed', err));
  updatePathLabel();
  markSelectedRow(path);
  let text = '';
  try {
    const read = await invoke('read_project_file', { path });
    text = typeof read === 'string' ? read : '';
  } catch (err) {
    setHeaderError(`Can't open ${baseName(path)}: ${errorText(err)}`);
  }
  if (state.openedFile !== path) return; // switched again while reading
  state.originalContent = text;
  state.editorContent = text;
  updateDirtyDot();
  postLoad({ content: text, language: detectLanguage(path), path });
}

// Writes `text` to the open file (the frame's save shortcut).
export async function saveCurrentEditorContent(text) {
  const path = state.openedFile;
  if (path === null) return;
  const content = typeof text === 'string' ? text : '';
  try {
    await invoke('write_project_file', { path, content });
  } catch (err) {
    setHeaderError(`Save failed: ${errorText(err)}`);
    return;
  }
  if (state.openedFile !== path) return;
  state.originalContent = content;
  state.editorContent = content;
  state.diskChangedUnderEdits = false;
  updateDirtyDot();
  setHeaderError('');
  if (isLunaricYaml(path)) hook('refreshInstallGuidance')?.(state.openedFileDir);
}

// Brings the buffer in line with the open file on disk: a clean buffer
// takes the new text (and highlights what came in), a dirty one is kept and
// the header says so.
async function followDisk() {
  const path = state.openedFile;
  if (path === null) return;
  let text;
  try {
    const read = await invoke('read_project_file', { path });
    text = typeof read === 'string' ? read : '';
  } catch (err) {
    console.warn('[file-watch] read failed', err);
    return;
  }
  if (state.openedFile !== path || text === state.editorContent) return;
  if (isDirty()) {
    state.diskChangedUnderEdits = true;
    setHeaderError(DISK_CHANGED_WHILE_DIRTY);
    return;
  }
  const range = diffInsertedRange(state.editorContent, text);
  state.originalContent = text;
  state.editorContent = text;
  updateDirtyDot();
  post({ type: 'updateContent', content: text });
  if (isLunaricYaml(path)) refreshAddableExtensions();
  if (shouldHighlight(range)) {
    requestAnimationFrame(() => post({ type: 'highlightLines', startLine: range.startLine, endLine: range.endLine }));
  }
}

function onFileChanged(payload) {
  const path = payload && typeof payload.path === 'string' ? payload.path : '';
  if (!path || state.openedFile === null) return;
  if (path !== state.openedFile && !samePath(path, state.openedFile)) return;
  followDisk();
}

// Opening a project's detail view: `path` is opened, or, when it already is
// the open file (its watch was stopped when the view was left), watched
// again and checked against the disk.
export function showFileInEditor(path, projectDir) {
  if (path !== state.openedFile) return openFileInEditor(path, projectDir);
  invoke('start_watching_file', { path }).catch((err) => console.warn('[file-watch] start failed', err));
  return followDisk();
}

// Leaving the detail view: the open file stays open but is not watched.
export function pauseOpenFileWatch() {
  if (state.openedFile === null) return;
  invoke('stop_watching_file', { path: state.openedFile }).catch(() => {});
}

// ---- collapse ----------------------------------------------------------------

// Folding the column away and back lives with the seam (detail-split.js):
// the header button folds, the rail unfolds, and a stored fold is restored
// at start without being written again.

export function startEditorColumn() {
  startFileTree({
    openFile: (path, dir) => { openFileInEditor(path, dir); },
    openedFile: () => state.openedFile,
    projectDir: () => getActiveProject()?.directory ?? null,
  });
  updatePathLabel();
  updateDirtyDot();
  setHeaderError('');
  updateEditorAddButton();
  $('editor-browse-packages')?.addEventListener('click', () => {
    if (state.currentCursorExtension) hook('openExploreModal')?.(state.currentCursorExtension);
  });
  $('editor-collapse-toggle')?.addEventListener('click', () => setEditorCollapsed(true));
  $('editor-expand-rail')?.addEventListener('click', () => setEditorCollapsed(false));
  setEditorCollapsed(storedEditorCollapsed(), { store: false });
  window.addEventListener('message', handleFrameEvent);
  listen('file-changed', (e) => onFileChanged(e && e.payload));
  startLazyFrame();
}
