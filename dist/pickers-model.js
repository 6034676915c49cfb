// The build configuration pickers without the DOM: the selection seeded from
// a project's settings file, the entries of the target, runtime and profile
// pickers, the target list's sources and status texts, the provisioning
// options form's values, missing fields and environment values, the
// detail header's build configuration text and the QEMU target check. Every
// text returned here is plain text for textContent.

const str = (v) => (typeof v === 'string' ? v : '');
const names = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);

// "{n} {noun}" with the noun's plural "s" unless n is 1.
export function countText(n, noun) {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}

// Cache keys: the catalogue of a release and channel, the profiles of a
// directory and target, the entered field values of a directory, target
// and profile.
export function catalogueKey(project) {
  const release = str(project?.distro_release);
  const channel = str(project?.distro_channel);
  return release && channel ? `${release}/${channel}` : null;
}

export function profilesKey(directory, target) {
  return `${directory}::${target}`;
}

export function fieldValuesKey(directory, target, profile) {
  return `${directory}::${target}::${profile}`;
}

// The selection read from get_project_settings, or null when the answer
// holds none of target, runtime, profile and deploy_ip.
export function selectionFromSettings(saved) {
  if (!saved || typeof saved !== 'object') return null;
  const pick = (key) => (typeof saved[key] === 'string' && saved[key] !== '' ? saved[key] : null);
  const sel = { target: pick('target'), runtime: pick('runtime'), profile: pick('profile'), deployIp: pick('deploy_ip') };
  return sel.target || sel.runtime || sel.profile || sel.deployIp ? sel : null;
}

// Fills the selection's gaps from the project, in place: no target gives
// the default target, else the first supported target; no runtime gives the
// first runtime.
export function fillSelectionGaps(sel, project) {
  if (!sel.target) sel.target = str(project?.default_target) || names(project?.supported_targets)[0] || null;
  if (!sel.runtime) sel.runtime = names(project?.runtimes)[0] || null;
  return sel;
}

// The runtime picker's entries ({ value, label, disabled }) and whether it
// is enabled; `emptyLabel` names the single entry of a project without
// runtimes.
export function runtimeEntries(runtimes, emptyLabel = '(none declared)') {
  const list = names(runtimes);
  if (!list.length) return { entries: [{ value: '', label: emptyLabel, disabled: true }], enabled: false };
  return { entries: list.map((n) => ({ value: n, label: n, disabled: false })), enabled: true };
}

// Where the target list comes from: { source, key, targets, status }.
// source "list" (the project's own), "cache" (the cached catalogue),
// "fetch" (the catalogue must be fetched; status is the line shown while
// it is), "missing" (all targets without release or channel) or "none".
export function targetSource(project, cache, force) {
  const kind = project?.supported_targets_kind;
  if (kind === 'list') return { source: 'list', key: null, targets: names(project.supported_targets), status: null };
  if (kind === 'all') {
    const key = catalogueKey(project);
    if (!key) {
      return { source: 'missing', key: null, targets: [], status: 'supported_targets: "*" but distro release/channel is missing.' };
    }
    if (!force && cache && cache.has(key)) {
      return { source: 'cache', key, targets: names(cache.get(key)), status: `Targets from ${key} (cached).` };
    }
    return { source: 'fetch', key, targets: [], status: `Fetching targets from ${key}…` };
  }
  return { source: 'none', key: null, targets: [], status: null };
}

// The status line after the catalogue of `key` was fetched: its count, or
// the failure.
export function catalogueStatus(key, targets, error) {
  if (error !== undefined && error !== null) return `Couldn't fetch targets.json: ${error}`;
  return `${countText(targets.length, 'target')} from ${key}.`;
}

// The target list: the default target added when missing, sorted, each
// name once.
export function targetList(targets, defaultTarget) {
  const list = [...new Set(names(targets))];
  const def = str(defaultTarget);
  if (def && !list.includes(def)) list.push(def);
  return list.sort();
}

export const NO_TARGETS = '(no targets)';
export const SELECT_A_TARGET = '(select a target)';

// The target that the picker settles on, from the picker's entries: the
// selected target when it is an entry, else the saved target when it is one
// (`saved` is read only when the selected target is no entry), else the
// default target, which is added when missing. { target, entries } where
// entries are the final names and target is null when none resolves (the
// picker then shows "(select a target)" first).
export function resolveTarget(entries, selected, saved, defaultTarget) {
  const list = [...entries];
  if (selected && list.includes(selected)) return { target: selected, entries: list };
  if (saved && list.includes(saved)) return { target: saved, entries: list };
  const def = str(defaultTarget);
  if (def) {
    if (!list.includes(def)) list.push(def);
    return { target: def, entries: list };
  }
  return { target: null, entries: list };
}

// The target picker's entries ({ value, label, disabled }) for the names
// and the resolved target, and whether the picker is enabled.
export function targetEntries(list, target) {
  if (!list.length) return { entries: [{ value: '', label: NO_TARGETS, disabled: true }], enabled: false };
  const entries = list.map((n) => ({ value: n, label: n, disabled: false }));
  if (!target) entries.unshift({ value: '', label: SELECT_A_TARGET, disabled: true });
  return { entries, enabled: true };
}

// The profile names to offer: the discovered profiles', or the project's
// own when discovery found none.
export function profileNames(discovered, projectProfiles) {
  const found = Array.isArray(discovered) ? discovered.map((p) => str(p?.name)).filter(Boolean) : [];
  return found.length ? found : names(projectProfiles);
}

// The profile discovery line after a fetch: the count, or the empty answer.
export function discoveryStatus(discovered) {
  const n = Array.isArray(discovered) ? discovered.length : 0;
  return n ? `${countText(n, 'profile')} discovered.` : 'No SDK-discovered profiles.';
}

// The profile discovery line once the names are known (`installed`: the
// project's state file exists or an Install succeeded this page life).
export function profilesStatus(nameList, installed) {
  if (nameList.length) return `${countText(nameList.length, 'profile')} discovered.`;
  return installed ? 'This target provisions without a named profile.' : '';
}

// The profile the picker selects: the preferred one when offered, else the
// discovered default, else the first entry.
export function chosenProfile(nameList, discovered, preferred) {
  if (!nameList.length) return null;
  if (preferred && nameList.includes(preferred)) return preferred;
  const def = Array.isArray(discovered) ? discovered.find((p) => p && p.is_default === true) : undefined;
  if (def && nameList.includes(def.name)) return def.name;
  return nameList[0];
}

// The active profile: with a target and profile, the profile of that name
// among the cached profiles.
export function activeProfile(cached, target, profile) {
  if (!target || !profile || !Array.isArray(cached)) return null;
  return cached.find((p) => p && p.name === profile) || null;
}

export function fieldsOf(profile) {
  return profile && Array.isArray(profile.fields) ? profile.fields.filter((f) => f && typeof f.name === 'string' && f.name) : [];
}

export const isBooleanField = (field) => field?.type === 'boolean';

// A field's value: the entered text when one was entered, else its
// default ("true"/"false" for a boolean default, the text of a text
// default), else "false" for a boolean field and "" for the others.
export function fieldValue(field, entered) {
  if (entered && Object.prototype.hasOwnProperty.call(entered, field.name)) return String(entered[field.name]);
  if (field.default === true) return 'true';
  if (field.default === false) return 'false';
  if (typeof field.default === 'string') return field.default;
  return isBooleanField(field) ? 'false' : '';
}

// The names of the required fields whose value is empty.
export function missingRequiredFields(profile, entered) {
  return fieldsOf(profile).filter((f) => f.required === true && fieldValue(f, entered) === '').map((f) => f.name);
}

// The environment values of a provisioning run: every field's value,
// leaving out optional text fields that are empty.
export function provisionEnvVars(profile, entered) {
  const vars = {};
  for (const f of fieldsOf(profile)) {
    const value = fieldValue(f, entered);
    if (value === '' && !isBooleanField(f) && f.required !== true) continue;
    vars[f.name] = value;
  }
  return vars;
}

// One row of the provisioning form: { name, kind: "checkbox"|"text", label,
// required, checked, value, placeholder, description }.
export function formRows(profile, entered) {
  return fieldsOf(profile).map((f) => {
    const value = fieldValue(f, entered);
    const required = f.required === true;
    return {
      name: f.name,
      kind: isBooleanField(f) ? 'checkbox' : 'text',
      label: str(f.label) || f.name,
      required,
      checked: value === 'true',
      value,
      placeholder: required ? 'Required' : 'Optional',
      description: str(f.description),
    };
  });
}

// The detail header's build configuration: the selected target and
// runtime joined by " · ", after " · " when the distribution label shows;
// "" when neither is selected.
export function buildConfigText(target, runtime, distroShown) {
  const parts = [str(target), str(runtime)].filter(Boolean);
  if (!parts.length) return '';
  return `${distroShown ? ' \u00B7 ' : ''}${parts.join(' \u00B7 ')}`;
}

// Whether the target (surrounding whitespace ignored) names a QEMU
// machine: it begins with "qemu" in any case.
export function isQemuTarget(target) {
  return /^qemu/i.test(str(target).trim());
}

// The runtime picker after the project's runtimes changed: the previous
// value when still listed, else the first runtime, else none.
export function keptRuntime(runtimes, previous) {
  const list = names(runtimes);
  if (previous && list.includes(previous)) return previous;
  return list[0] || null;
}
