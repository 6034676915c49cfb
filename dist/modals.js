// The page's modals: the confirm and prompt dialogs, the About box, and
// Escape closing whichever of them is open.
import { aboutView } from './about.js';
import { $, invoke, listen } from './page-api.js';

function openModal(el) {
  el.classList.add('open');
  el.setAttribute('aria-hidden', 'false');
}

function closeModal(el) {
  el.classList.remove('open');
  el.setAttribute('aria-hidden', 'true');
}

function isOpen(el) {
  return Boolean(el && el.classList.contains('open'));
}

// ---- confirm -------------------------------------------------------------
const confirmModal = $('confirm-modal');
let confirmAnswer = null;

function answerConfirm(value) {
  const answer = confirmAnswer;
  confirmAnswer = null;
  if (confirmModal) closeModal(confirmModal);
  if (answer) answer(value);
}

export function showConfirm(options = {}) {
  const o = options || {};
  const title = o.title ?? 'Are you sure?';
  const message = o.message ?? '';
  if (!confirmModal) return Promise.resolve(window.confirm([title, message].filter(Boolean).join('\n\n')));
  if (confirmAnswer) answerConfirm(false);
  $('confirm-modal-title').textContent = title;
  $('confirm-modal-message').textContent = message;
  $('confirm-modal-ok').textContent = o.confirmLabel ?? 'Confirm';
  $('confirm-modal-cancel').textContent = o.cancelLabel ?? 'Cancel';
  confirmModal.querySelector('.modal-card').classList.toggle('danger', Boolean(o.danger));
  return new Promise((resolve) => {
    confirmAnswer = resolve;
    openModal(confirmModal);
    $('confirm-modal-ok').focus();
  });
}

function startConfirm() {
  if (!confirmModal) return;
  $('confirm-modal-ok').addEventListener('click', () => answerConfirm(true));
  $('confirm-modal-cancel').addEventListener('click', () => answerConfirm(false));
  confirmModal.addEventListener('click', (e) => { if (e.target === confirmModal) answerConfirm(false); });
}

// ---- prompt --------------------------------------------------------------
const promptModal = $('prompt-modal');
const promptInput = $('prompt-modal-input');
let promptAnswer = null;

function answerPrompt(value) {
  const answer = promptAnswer;
  promptAnswer = null;
  if (promptModal) closeModal(promptModal);
  if (answer) answer(value);
}

export function showPrompt(options = {}) {
  const o = options || {};
  const title = o.title ?? 'Enter a value';
  const defaultValue = o.defaultValue ?? '';
  if (!promptModal || !promptInput) return Promise.resolve(window.prompt(title, defaultValue));
  if (promptAnswer) answerPrompt(null);
  $('prompt-modal-title').textContent = title;
  $('prompt-modal-ok').textContent = o.confirmLabel ?? 'OK';
  $('prompt-modal-cancel').textContent = o.cancelLabel ?? 'Cancel';
  promptInput.value = String(defaultValue);
  return new Promise((resolve) => {
    promptAnswer = resolve;
    openModal(promptModal);
    promptInput.focus();
    promptInput.select();
  });
}

function startPrompt() {
  if (!promptModal || !promptInput) return;
  $('prompt-modal-ok').addEventListener('click', () => answerPrompt(promptInput.value));
  $('prompt-modal-cancel').addEventListener('click', () => answerPrompt(null));
  promptModal.addEventListener('click', (e) => { if (e.target === promptModal) answerPrompt(null); });
  promptInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      answerPrompt(promptInput.value);
    }
  });
}

// ---- About ---------------------------------------------------------------
const aboutModal = $('about-modal');
let aboutDiagnostics = null;

function fillRows(host, rows) {
  if (!host) return;
  host.replaceChildren();
  for (const { label, value } of rows) {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = value;
    host.append(dt, dd);
  }
}

function renderAbout(info) {
  const view = aboutView(info);
  $('about-version').textContent = view.versionLine;
  fillRows($('about-build-rows'), view.build);
  fillRows($('about-system-rows'), view.system);
  aboutDiagnostics = view.diagnostics;
}

export function openAbout() {
  if (!aboutModal) return Promise.resolve();
  openModal(aboutModal);
  return invoke('get_about_info').then(renderAbout, (err) => console.error('[about] get_about_info failed:', err));
}

export function aboutDiagnosticsText() {
  return aboutDiagnostics;
}

function startAbout() {
  listen('open-about', () => { openAbout(); });
  if (!aboutModal) return;
  $('about-close').addEventListener('click', () => closeModal(aboutModal));
  aboutModal.addEventListener('click', (e) => { if (e.target === aboutModal) closeModal(aboutModal); });
  const copy = $('about-copy');
  let copyTimer = null;
  const flash = (text) => {
    copy.textContent = text;
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => { copy.textContent = 'Copy diagnostics'; }, 1400);
  };
  copy.addEventListener('click', async () => {
    if (aboutDiagnostics === null) return;
    try {
      await navigator.clipboard.writeText(aboutDiagnostics);
      flash('Copied');
    } catch (err) {
      console.error('[about] clipboard write failed:', err);
      flash('Copy failed');
    }
  });
  aboutModal.querySelectorAll('a.about-link').forEach((link) => {
    link.addEventListener('click', (e) => {
      e.preventDefault();
      invoke('connect_open_url', { url: link.href }).catch((err) => console.error('[about] open url failed:', err));
    });
  });
}

export function startModals() {
  startConfirm();
  startPrompt();
  startAbout();
  // Escape closes whichever modal is open.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (isOpen(confirmModal)) answerConfirm(false);
    else if (isOpen(promptModal)) answerPrompt(null);
    else if (isOpen(aboutModal)) closeModal(aboutModal);
    else return;
    e.preventDefault();
  });
}
