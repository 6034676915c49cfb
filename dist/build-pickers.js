// The build configuration of the shown project: the Target and Runtime
// pickers of the Config drawer, the Profile picker and the provisioning
// options form of the Provision drawer, the target list (the project's own
// or the distribution's catalogue), the discovery of provisioning profiles,
// the saving of the selection into the project's settings file, the build
// configuration in the detail header and the QEMU launch context handed to
// the terminal workspace when there is one. The rules live in
// pickers-model.js; the selection map is project-state.js's.
import { $, invoke, track } from './page-api.js';
import { showActionError } from './action-error.js';
import { getActiveProject, selections } from './project-state.js';
import { registerViewHooks } from './views.js';
import { refreshActionButtonState, stagesOf } from './pipeline-bar.js';
import * as M from './pickers-model.js';

// Page-life caches: catalogue key -> target names; "dir::target" -> the
// discovered profiles; "dir::target::profile" -> { field name: entered text };
// QEMU target -> whether QEMU for it is installed.
const targetsCache = new Map();
const profilesCache = new Map();
const profileFieldValues = new Map();
const qemuCache = new Map();

// Sequence numbers: a slower, older call never stores over a newer one.
let pickersGeneration = 0;
let profilesSeq = 0;
let qemuSeq = 0;

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

const isShown = (dir) => getActiveProject()?.directory === dir;
const names = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);

function emptySelection() {
  return { target: null, runtime: null, profile: null, deployIp: null, connectSign: false };
}

// The directory's selection, created empty on first use.
export function projectSelection(dir) {
  let sel = selections.get(dir);
  if (!sel) {
    sel = emptySelection();
    selections.set(dir, sel);
  }
  return sel;
}

function fillSelect(select, { entries, enabled }, value) {
  if (!select) return;
  select.replaceChildren(...entries.map((e) => {
    const opt = document.createElement('option');
    opt.value = e.value;
    opt.textContent = e.label;
    opt.disabled = Boolean(e.disabled);
    return opt;
  }));
  select.disabled = !enabled;
  if (value !== undefined && value !== null && entries.some((e) => e.value === value)) select.value = value;
  else select.selectedIndex = 0;
}

function setLine(id, text) {
  const el = $(id);
  if (el) el.textContent = text || '';
}

// ---- seeding -----------------------------------------------------------------

// Steps of showing a project: the selection from the settings file on the
// first showing in this page life (one in memory wins), then its gaps
// filled from the project.
export async function seedSelection(project) {
  const dir = project.directory;
  if (!selections.has(dir)) {
    let saved = null;
    try {
      saved = M.selectionFromSettings(await invoke('get_project_settings', { directory: dir }));
    } catch (err) {
      console.warn('[pickers] get_project_settings failed:', errorText(err));
    }
    if (!selections.has(dir)) selections.set(dir, { ...emptySelection(), ...(saved || {}) });
  }
  M.fillSelectionGaps(selections.get(dir), project);
}

// ---- pickers -----------------------------------------------------------------

async function savedTarget(dir) {
  try {
    const saved = await invoke('get_project_settings', { directory: dir });
    return typeof saved?.target === 'string' && saved.target !== '' ? saved.target : null;
  } catch {
    return null;
  }
}

// Fills the Target and Runtime pickers for the shown project (its detail
// may be null) and settles the selection; `force` fetches the catalogue
// even when it is cached.
export async function populatePickers(project, detail, force) {
  const generation = ++pickersGeneration;
  const current = () => generation === pickersGeneration && isShown(project.directory);
  const dir = project.directory;
  const runtimeSelect = $('project-runtime-select');
  const targetSelect = $('project-target-select');

  fillSelect(runtimeSelect, M.runtimeEntries(project.runtimes), null);

  const source = M.targetSource(project, targetsCache, force);
  if (source.status !== null) setLine('picker-status', source.status);
  let targets = source.targets;
  if (source.source === 'fetch') {
    let status;
    try {
      targets = names(await invoke('list_repo_targets', { release: project.distro_release, channel: project.distro_channel }));
      targetsCache.set(source.key, targets);
      status = M.catalogueStatus(source.key, targets);
    } catch (err) {
      targets = [];
      status = M.catalogueStatus(source.key, [], errorText(err));
    }
    if (!current()) return;
    setLine('picker-status', status);
  }

  const list = M.targetList(targets, project.default_target);
  const selected = projectSelection(dir).target;
  let saved = null;
  if (!(selected && list.includes(selected))) {
    saved = await savedTarget(dir);
    if (!current()) return;
  }
  const resolved = M.resolveTarget(list, selected, saved, project.default_target);
  fillSelect(targetSelect, M.targetEntries(resolved.entries, resolved.target), resolved.target ?? '');
  const runtimeNow = projectSelection(dir).runtime;
  if (runtimeNow && names(project.runtimes).includes(runtimeNow)) runtimeSelect.value = runtimeNow;
  if (!current()) return;

  const previous = projectSelection(dir);
  selections.set(dir, {
    target: resolved.target,
    runtime: runtimeSelect.value || previous.runtime || null,
    profile: previous.profile ?? null,
    deployIp: previous.deployIp ?? null,
    connectSign: Boolean(previous.connectSign),
  });
  refreshActionButtonState();
  refreshQemuAction();
  try { window.TerminalTabs?.setProjectDir?.(dir); } catch (err) { console.warn('[pickers] setProjectDir failed:', err); }

  const done = await refreshProfilesForCurrentTarget(project, previous.profile ?? null);
  if (!done || !isShown(dir)) return;
  const profileSelect = $('project-profile-select');
  if (profileSelect.value) projectSelection(dir).profile = profileSelect.value;
  renderProvisionOptions();
  refreshActionButtonState();
}

// Fills the Profile picker for the target picker's value; resolves true
// when it did, false when a newer call or another project took over.
export async function refreshProfilesForCurrentTarget(project, preferred) {
  const seq = ++profilesSeq;
  const dir = project.directory;
  const select = $('project-profile-select');
  const target = $('project-target-select')?.value || '';
  if (!target) {
    fillSelect(select, { entries: [{ value: '', label: M.SELECT_A_TARGET, disabled: true }], enabled: false }, null);
    updateProfileSlotVisibility();
    return true;
  }
  const key = M.profilesKey(dir, target);
  let discovered = profilesCache.get(key);
  let failed = false;
  if (!discovered) {
    setLine('profile-discovery-status', 'Fetching profiles…');
    let status;
    try {
      const answer = await invoke('fetch_provision_profiles', { directory: dir, target });
      discovered = Array.isArray(answer) ? answer : [];
      profilesCache.set(key, discovered);
      status = M.discoveryStatus(discovered);
    } catch (err) {
      discovered = [];
      failed = true;
      status = `Profile discovery failed: ${errorText(err)}`;
    }
    if (seq !== profilesSeq || !isShown(dir)) return false;
    setLine('profile-discovery-status', status);
  }
  const nameList = M.profileNames(discovered, project.provision_profiles);
  if (!nameList.length) {
    fillSelect(select, { entries: [{ value: '', label: '(no profiles)', disabled: true }], enabled: false }, null);
    if (!failed) setLine('profile-discovery-status', M.profilesStatus([], isInstalled(project)));
    updateProfileSlotVisibility();
    return true;
  }
  if (!failed) setLine('profile-discovery-status', M.profilesStatus(nameList, isInstalled(project)));
  const chosen = M.chosenProfile(nameList, discovered, preferred);
  fillSelect(select, { entries: nameList.map((n) => ({ value: n, label: n })), enabled: true }, chosen);
  updateProfileSlotVisibility();
  return true;
}

function isInstalled(project) {
  return project.has_state === true || Boolean(stagesOf(project.directory)?.has('install'));
}

function onTargetChange() {
  const project = getActiveProject();
  if (!project) return;
  const dir = project.directory;
  const sel = projectSelection(dir);
  sel.target = $('project-target-select').value || null;
  sel.profile = null;
  track('target_selected', { project_id: projectId(dir), target: sel.target });
  renderProvisionOptions();
  refreshActionButtonState();
  refreshQemuAction();
  persistProjectSelection(dir);
  refreshProfilesForCurrentTarget(project, null).then((done) => {
    if (!done || !isShown(dir)) return;
    projectSelection(dir).profile = $('project-profile-select').value || null;
    renderProvisionOptions();
    refreshActionButtonState();
  });
}

function onRuntimeChange() {
  const project = getActiveProject();
  if (!project) return;
  const sel = projectSelection(project.directory);
  sel.runtime = $('project-runtime-select').value || null;
  track('config_changed', { project_id: projectId(project.directory), field: 'runtime', runtime: sel.runtime });
  persistProjectSelection(project.directory);
  refreshActionButtonState();
}

function onProfileChange() {
  const project = getActiveProject();
  if (!project) return;
  const sel = projectSelection(project.directory);
  sel.profile = $('project-profile-select').value || null;
  track('config_changed', { project_id: projectId(project.directory), field: 'profile', profile: sel.profile });
  persistProjectSelection(project.directory);
  renderProvisionOptions();
  refreshActionButtonState();
}

async function onRefresh() {
  const project = getActiveProject();
  if (!project) return;
  const dir = project.directory;
  const key = M.catalogueKey(project);
  if (key) targetsCache.delete(key);
  const target = $('project-target-select').value || projectSelection(dir).target;
  if (target) profilesCache.delete(M.profilesKey(dir, target));
  let detail = null;
  try {
    detail = await invoke('get_project_detail', { directory: dir });
  } catch (err) {
    console.warn('[pickers] get_project_detail failed:', errorText(err));
  }
  if (!isShown(dir)) return;
  await populatePickers(getActiveProject(), detail, true);
}

// After a succeeded Install or Build of the shown project the SDK may
// list profiles it could not list before: discover them again.
export async function refreshActiveProfilesAfterPipelineSuccess(dir, action) {
  if (action !== 'install' && action !== 'build') return;
  const project = getActiveProject();
  if (!project || project.directory !== dir) return;
  const sel = projectSelection(dir);
  const target = sel.target || $('project-target-select').value;
  if (target) profilesCache.delete(M.profilesKey(dir, target));
  const done = await refreshProfilesForCurrentTarget(project, sel.profile);
  if (!done || !isShown(dir)) return;
  projectSelection(dir).profile = $('project-profile-select').value || null;
  renderProvisionOptions();
  refreshActionButtonState();
}

// Writes the directory's target, runtime, profile and device address into
// its settings file; a refusal (a settings file that cannot be read is
// never overwritten) shows on the action error line, and the selection
// stays.
export function persistProjectSelection(dir) {
  const sel = selections.get(dir) || emptySelection();
  return invoke('save_project_settings', {
    directory: dir,
    target: sel.target || null,
    runtime: sel.runtime || null,
    profile: sel.profile || null,
    deployIp: sel.deployIp || null,
  }).catch((err) => {
    console.warn('[pickers] save_project_settings failed:', errorText(err));
    showActionError(errorText(err));
  });
}

// The runtime picker after the shown project's runtimes changed.
export function refreshRuntimePickerOptions() {
  const project = getActiveProject();
  if (!project) return;
  const sel = projectSelection(project.directory);
  const value = M.keptRuntime(project.runtimes, $('project-runtime-select').value || sel.runtime);
  fillSelect($('project-runtime-select'), M.runtimeEntries(project.runtimes, '(no runtimes)'), value);
  sel.runtime = $('project-runtime-select').value || null;
  refreshActionButtonState();
}

// Empties the status lines of the Config drawer and the profile discovery.
export function clearPickerStatus() {
  setLine('picker-status', '');
  setLine('profile-discovery-status', '');
}

// Shows a project's seeded selection in the pickers until populatePickers
// has filled them, so that no other project's entries stay on screen: the
// selected target as the only entry, the project's runtimes, no profiles.
// Calls still running for the previous project give up.
export function resetPickers(project) {
  pickersGeneration++;
  profilesSeq++;
  const sel = projectSelection(project.directory);
  const target = sel.target
    ? { entries: [{ value: sel.target, label: sel.target }], enabled: false }
    : M.targetEntries([], null);
  fillSelect($('project-target-select'), target, sel.target);
  fillSelect($('project-runtime-select'), M.runtimeEntries(project.runtimes), sel.runtime);
  fillSelect($('project-profile-select'), { entries: [{ value: '', label: M.SELECT_A_TARGET, disabled: true }], enabled: false }, null);
  updateProfileSlotVisibility();
  renderProvisionOptions();
}

// ---- provisioning options ------------------------------------------------------

function activeContext() {
  const project = getActiveProject();
  if (!project) return null;
  const dir = project.directory;
  const sel = selections.get(dir) || {};
  const profile = M.activeProfile(profilesCache.get(M.profilesKey(dir, sel.target)), sel.target, sel.profile);
  if (!profile) return null;
  const key = M.fieldValuesKey(dir, sel.target, sel.profile);
  return { profile, key, entered: profileFieldValues.get(key) || {} };
}

export function missingRequiredProvisionFields() {
  const ctx = activeContext();
  return ctx ? M.missingRequiredFields(ctx.profile, ctx.entered) : [];
}

export function collectProvisionEnvVars() {
  const ctx = activeContext();
  return ctx ? M.provisionEnvVars(ctx.profile, ctx.entered) : {};
}

function storeFieldValue(key, name, value) {
  let entered = profileFieldValues.get(key);
  if (!entered) {
    entered = {};
    profileFieldValues.set(key, entered);
  }
  entered[name] = value;
  updateProvisionMissingLine();
  refreshActionButtonState();
}

function optionRow(row, key) {
  const wrap = document.createElement('div');
  wrap.className = `option-row ${row.kind}`;
  wrap.dataset.field = row.name;
  if (row.kind === 'checkbox') {
    const label = document.createElement('label');
    label.className = 'option-check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = row.checked;
    box.addEventListener('change', () => storeFieldValue(key, row.name, box.checked ? 'true' : 'false'));
    const text = document.createElement('span');
    text.textContent = row.label;
    label.append(box, text);
    wrap.append(label);
  } else {
    const label = document.createElement('label');
    label.className = 'option-label';
    label.htmlFor = `provision-field-${row.name}`;
    label.textContent = row.label;
    if (row.required) {
      const mark = document.createElement('span');
      mark.className = 'option-required';
      mark.textContent = '•';
      mark.title = 'Required';
      label.append(' ', mark);
    }
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'option-input';
    input.id = `provision-field-${row.name}`;
    input.placeholder = row.placeholder;
    input.value = row.value;
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.addEventListener('input', () => storeFieldValue(key, row.name, input.value));
    wrap.append(label, input);
  }
  if (row.description) {
    const desc = document.createElement('div');
    desc.className = 'option-desc';
    desc.textContent = row.description;
    wrap.append(desc);
  }
  return wrap;
}

// Draws the provisioning options form of the active profile; hidden and
// empty without one. Redrawing the same profile's form only brings its
// values up to date, so that typing into it keeps the focus.
export function renderProvisionOptions() {
  const form = $('provision-options');
  const body = $('provision-options-body');
  if (!form || !body) return;
  const ctx = activeContext();
  const rows = ctx ? M.formRows(ctx.profile, ctx.entered) : [];
  if (!ctx || !rows.length) {
    form.hidden = true;
    body.replaceChildren();
    delete form.dataset.key;
    updateProvisionMissingLine();
    return;
  }
  const signature = JSON.stringify([ctx.key, rows.map((r) => [r.name, r.kind, r.label, r.required, r.description])]);
  if (form.dataset.key === signature) {
    for (const row of rows) {
      const el = [...body.children].find((c) => c.dataset.field === row.name)?.querySelector('input');
      if (!el || el === document.activeElement) continue;
      if (row.kind === 'checkbox') el.checked = row.checked;
      else el.value = row.value;
    }
  } else {
    body.replaceChildren(...rows.map((row) => optionRow(row, ctx.key)));
    form.dataset.key = signature;
  }
  form.hidden = false;
  updateProvisionMissingLine();
}

// The "Required: …" line under the form.
export function updateProvisionMissingLine() {
  const line = $('provision-options-missing');
  if (!line) return;
  const missing = $('provision-options')?.hidden ? [] : missingRequiredProvisionFields();
  line.textContent = missing.length ? `Required: ${missing.join(', ')}` : '';
  line.hidden = !missing.length;
}

// The profile slot shows while a project is shown and the picker is enabled.
export function updateProfileSlotVisibility() {
  const slot = $('profile-slot');
  const select = $('project-profile-select');
  if (slot && select) slot.hidden = !(getActiveProject() && !select.disabled);
}

// ---- detail header ----------------------------------------------------------------

export function updateDetailBuildConfig() {
  const el = $('project-detail-buildconfig');
  if (!el) return;
  const project = getActiveProject();
  const sel = project ? selections.get(project.directory) || {} : {};
  const coords = $('project-detail-coords');
  const distroShown = Boolean(coords && !coords.hidden);
  el.textContent = project ? M.buildConfigText(sel.target, sel.runtime, distroShown) : '';
  el.hidden = el.textContent === '';
  const sep = $('project-detail-sep');
  if (sep) sep.hidden = !distroShown && el.hidden;
}

// ---- QEMU launch context ------------------------------------------------------------

function setQemuContext(context) {
  try { window.TerminalTabs?.setQemuContext?.(context); } catch (err) { console.warn('[pickers] setQemuContext failed:', err); }
}

// Offers the terminal workspace a QEMU session for a QEMU target whose
// emulator is installed; without a terminal workspace there is no one to
// offer it to.
export async function refreshQemuAction() {
  const seq = ++qemuSeq;
  if (!window.TerminalTabs) return;
  const project = getActiveProject();
  const target = String((project && selections.get(project.directory)?.target) || '').trim();
  if (!project || !M.isQemuTarget(target)) {
    setQemuContext(null);
    return;
  }
  let found = qemuCache.get(target);
  if (found === undefined) {
    try {
      found = Boolean((await invoke('detect_qemu_for_target', { target }))?.found);
    } catch {
      found = false;
    }
    if (seq !== qemuSeq) return;
    qemuCache.set(target, found);
  }
  const shown = getActiveProject();
  setQemuContext(found && shown ? { available: true, directory: shown.directory, target, args: [] } : null);
}

function projectId(dir) {
  try { return window.AnalyticsEvents?.projectId?.(dir) ?? null; } catch { return null; }
}

export function startBuildPickers() {
  $('project-target-select')?.addEventListener('change', onTargetChange);
  $('project-runtime-select')?.addEventListener('change', onRuntimeChange);
  $('project-profile-select')?.addEventListener('change', onProfileChange);
  $('picker-refresh')?.addEventListener('click', () => { onRefresh(); });
  // The form is never submitted: Enter in a field does nothing.
  $('provision-options')?.addEventListener('submit', (e) => e.preventDefault());
  registerViewHooks({
    projectSelection: (dir) => selections.get(dir),
    persistProjectSelection,
    collectProvisionEnvVars,
    missingRequiredProvisionFields,
    refreshActiveProfilesAfterPipelineSuccess,
    refreshRuntimePickerOptions,
    renderProvisionOptions,
    populatePickers,
  });
}
