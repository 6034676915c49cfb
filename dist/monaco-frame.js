// The editor frame: the Monaco editor holding one document, driven by the
// main page's editor column through window messages (editor-frame-bridge.js).
// It has no access to files or commands: it is given a file's text and
// reports edits, the save shortcut and the lunaric.yaml extension under the
// caret. Its console lines and zoom shortcuts go to the framing page too.
// Monaco is served from this application's own files (assets/monaco/vs).
import {
  consoleLineText, makePoster, parentPageOrigin, readPageMessage, uncaughtErrorText,
} from './editor-frame-bridge.js';
import { enclosingExtension } from './editor-model.js';
import { zoomKeyDirection } from './zoom.js';

const MONACO_BASE = new URL('assets/monaco/', window.location.href).href;
const CHANGE_REPORT_DELAY_MS = 250;
const HIGHLIGHT_LIFETIME_MS = 2500;

const parentOrigin = parentPageOrigin(window.location);
const parentWindow = window.parent && window.parent !== window ? window.parent : null;
const post = makePoster(() => parentWindow, parentOrigin);

// ---- console forwarding and zoom -------------------------------------------

function installConsoleForwarding() {
  const forward = (level, message) => post({ __devConsole: { level, message } });
  for (const level of ['log', 'info', 'warn', 'error']) {
    const original = typeof console[level] === 'function' ? console[level].bind(console) : () => {};
    console[level] = (...args) => {
      forward(level, consoleLineText(args));
      return original(...args);
    };
  }
  window.addEventListener('error', (e) => forward('error', uncaughtErrorText(e.message, e.filename, e.lineno)));
  window.addEventListener('unhandledrejection', (e) => {
    const reason = e.reason;
    forward('error', uncaughtErrorText(reason && reason.stack ? reason.stack : String(reason), '', 0));
  });
}

function installZoomRelay() {
  // Before the editor sees the key: the whole window zooms, not the editor's font.
  window.addEventListener('keydown', (e) => {
    const direction = zoomKeyDirection(e);
    if (!direction) return;
    e.preventDefault();
    e.stopPropagation();
    post({ __zoom: direction });
  }, true);
}

// ---- the editor ------------------------------------------------------------

let monaco = null;
let editor = null;
let pendingLoad = null;
// Above zero while the frame itself replaces the text: those content
// changes are not the user's and are not reported.
let replacing = 0;
let currentPath = '';
const UNREPORTED = Symbol('unreported');
let lastExtension = UNREPORTED;
let highlight = null;
let changeTimer = null;

function showNoFile(show) {
  document.getElementById('no-file').hidden = !show;
}

function emitCursorExtension() {
  const model = editor && editor.getModel();
  const position = editor && editor.getPosition();
  const name = model && position ? enclosingExtension(model.getValue(), position.lineNumber, currentPath) : null;
  if (name === lastExtension) return;
  lastExtension = name;
  post({ type: 'cursorExtension', name });
}

// Replaces the text of the current model with `text` as one edit the frame
// makes itself (kept out of the change reports).
function replaceText(model, text) {
  replacing += 1;
  try {
    model.pushEditOperations([], [{ range: model.getFullModelRange(), text }], () => null);
  } finally {
    replacing -= 1;
  }
}

function loadFile(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  if (!editor) {
    pendingLoad = p;
    return;
  }
  const content = typeof p.content === 'string' ? p.content : '';
  const language = typeof p.language === 'string' && p.language ? p.language : 'plaintext';
  const previous = editor.getModel();
  const model = monaco.editor.createModel(content, language);
  model.updateOptions({ tabSize: 2, insertSpaces: true });
  clearTimeout(changeTimer);
  editor.setModel(model);
  if (previous) previous.dispose();
  highlight = null;
  currentPath = typeof p.path === 'string' ? p.path : '';
  showNoFile(currentPath === '');
  lastExtension = UNREPORTED;
  emitCursorExtension();
}

function updateContent(content) {
  const model = editor && editor.getModel();
  if (!model) return;
  const viewState = editor.saveViewState();
  replaceText(model, typeof content === 'string' ? content : '');
  if (viewState) editor.restoreViewState(viewState);
}

function highlightLines(startLine, endLine) {
  const model = editor && editor.getModel();
  if (!model) return;
  const count = model.getLineCount();
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, Number.isFinite(v) ? Math.trunc(v) : lo));
  const start = clamp(Number(startLine), 1, count);
  const end = clamp(Number(endLine), start, count);
  if (highlight) highlight.clear();
  const mine = editor.createDecorationsCollection([{
    range: new monaco.Range(start, 1, end, 1),
    options: { isWholeLine: true, className: 'lunaric-edit-highlight', marginClassName: 'lunaric-edit-highlight-gutter' },
  }]);
  highlight = mine;
  const visible = editor.getVisibleRanges();
  if (!visible.some((r) => r.startLineNumber <= start && start <= r.endLineNumber)) editor.revealLineInCenter(start);
  setTimeout(() => {
    if (highlight === mine) {
      mine.clear();
      highlight = null;
    }
  }, HIGHLIGHT_LIFETIME_MS);
}

function applyEdits(edits) {
  const model = editor && editor.getModel();
  if (!model || !Array.isArray(edits)) return;
  const operations = edits.filter((e) => e && typeof e === 'object').map((e) => ({
    range: new monaco.Range(Number(e.startLine), Number(e.startCol), Number(e.endLine), Number(e.endCol)),
    text: typeof e.text === 'string' ? e.text : '',
    forceMoveMarkers: true,
  }));
  editor.executeEdits('lunaric', operations);
}

function setReadOnly(readOnly) {
  if (editor) editor.updateOptions({ readOnly: Boolean(readOnly) });
}

function handlePageMessage(data) {
  switch (data.type) {
    case 'loadFile': loadFile(data.payload); break;
    case 'updateContent': updateContent(data.content); break;
    case 'highlightLines': highlightLines(data.startLine, data.endLine); break;
    case 'setReadOnly': setReadOnly(data.readOnly); break;
    case 'applyEdits': applyEdits(data.edits); break;
    case 'requestContent':
      if (editor) post({ type: 'contentSnapshot', content: editor.getValue() });
      break;
    default: break;
  }
}

const LUNARIC_THEME = {
  base: 'vs-dark',
  inherit: true,
  rules: [
    { token: 'comment', foreground: '6B8094', fontStyle: 'italic' },
    { token: 'string', foreground: 'E0C78C' },
    { token: 'string.yaml', foreground: 'E0C78C' },
    { token: 'number', foreground: 'E0C78C' },
    { token: 'key', foreground: '8CC7B5' },
    { token: 'type.yaml', foreground: '8CC7B5' },
    { token: 'keyword', foreground: '8CC7B5' },
    { token: 'tag', foreground: '8CC7B5' },
    { token: 'delimiter', foreground: '6B8094' },
    { token: 'identifier', foreground: 'E8ECEF' },
  ],
  colors: {
    'editor.background': '#1a1d22',
    'editorGutter.background': '#1a1d22',
    'editor.foreground': '#E8ECEF',
    'editorLineNumber.foreground': '#2A3742',
    'editorLineNumber.activeForeground': '#5A6B78',
    'editor.selectionBackground': '#2A4A55',
    'editorSuggestWidget.selectedBackground': '#2A4A55',
    'editor.inactiveSelectionBackground': '#1F353C',
    'editor.lineHighlightBackground': '#1B232B',
    'editor.lineHighlightBorder': '#1B232B',
    'editorCursor.foreground': '#2CFED2',
    'editor.findMatchHighlightBackground': '#2CFED255',
    'editorIndentGuide.background': '#1F2730',
    'editorIndentGuide.activeBackground': '#2A3742',
    'editorWidget.background': '#1B232B',
    'editorSuggestWidget.background': '#1B232B',
    'editorWidget.border': '#2A3742',
    'editorSuggestWidget.border': '#2A3742',
    'scrollbar.shadow': '#00000000',
    'scrollbarSlider.background': '#2A374255',
    'scrollbarSlider.hoverBackground': '#2A37427A',
    'scrollbarSlider.activeBackground': '#2A3742AA',
  },
};

// The script language services would need the TypeScript worker, which is
// not shipped: their tokenizers stay, their language features are off.
function quietScriptServices() {
  const off = {
    completionItems: false, hovers: false, documentSymbols: false, definitions: false, references: false,
    documentHighlights: false, rename: false, diagnostics: false, documentRangeFormattingEdits: false,
    signatureHelp: false, onTypeFormattingEdits: false, codeActions: false, inlayHints: false,
  };
  const ts = monaco.languages.typescript;
  if (!ts) return;
  for (const defaults of [ts.typescriptDefaults, ts.javascriptDefaults]) {
    try { defaults.setModeConfiguration(off); } catch (err) { console.warn('[editor] script services stay on', err); }
  }
}

function createEditor() {
  monaco.editor.defineTheme('lunaric', LUNARIC_THEME);
  quietScriptServices();
  editor = monaco.editor.create(document.getElementById('editor'), {
    value: '',
    language: 'yaml',
    theme: 'lunaric',
    fontSize: 12,
    fontFamily: '"SF Mono", Menlo, "Courier New", monospace',
    lineHeight: 16,
    minimap: { enabled: false },
    automaticLayout: true,
    scrollBeyondLastLine: false,
    lineNumbers: 'on',
    lineNumbersMinChars: 3,
    wordWrap: 'off',
    renderLineHighlight: 'line',
    renderWhitespace: 'none',
    smoothScrolling: true,
    cursorBlinking: 'smooth',
    readOnly: false,
    tabSize: 2,
    insertSpaces: true,
    glyphMargin: false,
    folding: true,
    roundedSelection: false,
    renderControlCharacters: false,
    occurrencesHighlight: 'singleFile',
    bracketPairColorization: { enabled: false },
  });
  editor.onDidChangeModelContent(() => {
    if (replacing > 0) return;
    clearTimeout(changeTimer);
    changeTimer = setTimeout(() => {
      if (!editor) return;
      post({ type: 'contentChanged', content: editor.getValue() });
      emitCursorExtension();
    }, CHANGE_REPORT_DELAY_MS);
  });
  editor.onDidChangeCursorPosition(() => emitCursorExtension());
  editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => {
    post({ type: 'save', content: editor.getValue() });
  });
  if (pendingLoad) {
    const payload = pendingLoad;
    pendingLoad = null;
    loadFile(payload);
  }
  post({ type: 'ready' });
}

function showLoadError(message) {
  const box = document.getElementById('load-error');
  box.textContent = `The editor could not be loaded: ${message}`;
  box.hidden = false;
  showNoFile(false);
  post({ type: 'loadError', message });
}

function errorMessage(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function loadMonaco() {
  const loader = document.createElement('script');
  loader.src = `${MONACO_BASE}vs/loader.js`;
  loader.onerror = () => showLoadError('assets/monaco/vs/loader.js is missing');
  loader.onload = () => {
    const amdRequire = window.require;
    if (typeof amdRequire !== 'function' || typeof amdRequire.config !== 'function') {
      showLoadError('the module loader did not start');
      return;
    }
    amdRequire.config({ paths: { vs: `${MONACO_BASE}vs` } });
    amdRequire(['vs/editor/editor.main'], () => {
      monaco = window.monaco;
      try {
        createEditor();
      } catch (err) {
        console.error('[editor] creating the editor failed', err);
        showLoadError(errorMessage(err));
      }
    }, (err) => showLoadError(errorMessage(err)));
  };
  document.head.appendChild(loader);
}

// The bridge functions, as globals of the frame's window.
Object.assign(window, {
  lunaricLoadFile: loadFile,
  lunaricUpdateContent: updateContent,
  lunaricHighlightLines: highlightLines,
  lunaricSetReadOnly: setReadOnly,
  lunaricApplyEdits: applyEdits,
  lunaricEnclosingExtension: () => {
    const model = editor && editor.getModel();
    const position = editor && editor.getPosition();
    return model && position ? enclosingExtension(model.getValue(), position.lineNumber, currentPath) : null;
  },
  lunaricEmitCursorExtension: emitCursorExtension,
});

installConsoleForwarding();
installZoomRelay();
window.addEventListener('message', (e) => {
  const data = readPageMessage(e, parentWindow, parentOrigin);
  if (data) handlePageMessage(data);
});
loadMonaco();
