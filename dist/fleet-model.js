// The rules of the fleet actions view: the FLEET tray beside the local
// pipeline rail and its drawer with the modes Reconfigure (link the project
// to a cloud organisation, project and cohort), Upload and Deploy OTA. Here:
// when the project counts as linked and the fleet as active, which entry
// points and title the tray shows, how each picker is filled from a listing
// (options, the option selected, whether its slot hides, its status line),
// when Save, Upload and Deploy OTA are enabled, what each submission sends
// and the confirmation texts. fleet-actions.js applies them to the page.

export const MODES = Object.freeze(['reconfigure', 'upload', 'deploy']);
export const FLEET_RUN_ACTIONS = Object.freeze(['connect-upload', 'connect-fleet-deploy']);

export const TEXT = Object.freeze({
  signInFirst: 'Sign in to Lunaric Connect first (Profile pane).',
  loading: 'Loading…',
  dash: '—',
  noRuntimes: '(no runtimes)',
  noOrganizations: 'No organizations',
  noOrganizationsStatus: 'No organizations found. Check your Connect auth in the Profile pane.',
  selectOrg: '— select org —',
  noProjects: '(no projects)',
  noProjectsStatus: 'No projects found in this organization.',
  selectProject: '— select project —',
  noCohortsLink: '(none)',
  selectCohort: '— select cohort —',
  selectAll: 'Select an org, project, and runtime.',
  initializing: 'Initializing Connect…',
  selectRuntime: 'Select a runtime.',
  enterVersion: 'Enter a version (e.g. v0.0.2-dev).',
  notConnected: 'Project is not connected. Reconfigure Connect first.',
  noUploadedRuntimes: 'No runtimes uploaded yet',
  noUploadedRuntimesStatus: 'No uploaded runtimes found. Use Upload & Deploy to build one.',
  noCohortsFleet: 'No cohorts',
  selectCohortFirst: 'Select a cohort.',
});

// The failure texts; the command's own error text follows the prefix.
export const FAILURE_PREFIX = Object.freeze({
  orgs: 'Failed to load organizations: ',
  projects: 'Failed to load projects: ',
  cohorts: 'Failed to load cohorts: ',
  init: 'Connect init failed: ',
  upload: 'Connect upload failed: ',
  fleetData: 'Failed to load fleet data: ',
  deploy: 'Fleet deploy failed: ',
  disconnect: 'Disconnect failed: ',
});

export const EVENTS = Object.freeze({
  uploadStarted: 'fleet_upload_started',
  deployConfirmed: 'fleet_deploy_confirmed',
  deployCancelled: 'fleet_deploy_cancelled',
});

const text = (v) => (typeof v === 'string' ? v : '');
const names = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x !== '') : []);
const items = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
const option = (value, label) => ({ value, text: label });

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// ---- the link and the fleet's activity ----------------------------------------

// A project is linked when it is open and its configuration names an
// organisation.
export function isLinked(project) {
  return Boolean(project) && text(project.connect_org) !== '';
}

// Whether the cloud link of `before` and `after` differ.
export function linkChanged(before, after) {
  return text(before?.connect_org) !== text(after?.connect_org)
    || text(before?.connect_project) !== text(after?.connect_project);
}

// The fleet is active while its drawer is open or a fleet run of the open
// project runs.
export function fleetActive({ drawerOpen, record }) {
  if (drawerOpen) return true;
  return record?.status === 'running' && FLEET_RUN_ACTIONS.includes(record.action);
}

// Which entry points of the tray show for the open project (or none).
export function trayView(project) {
  const linked = isLinked(project);
  return {
    connect: Boolean(project) && !linked,
    connected: linked,
    disconnect: linked,
    hidden: !project,
  };
}

export function trayTitle(active, org) {
  const o = text(org);
  if (active) return o ? `Acting on the fleet · ${o} — uploads & OTA deployments` : 'Acting on the fleet — uploads & OTA deployments';
  return o ? `Lunaric Connect · ${o} — OTA fleet management` : 'Lunaric Connect — OTA fleet management';
}

// What opening the drawer in `requested` mode does: null (nothing, no
// project), { error } for the action error line, or the mode to show and
// whether the Upload and Deploy OTA tabs show. An unlinked project opens
// only in Reconfigure.
export function openDecision({ project, profile, requested }) {
  if (!project) return null;
  if (!profile) return { error: TEXT.signInFirst };
  const linked = isLinked(project);
  const mode = linked && MODES.includes(requested) ? requested : 'reconfigure';
  return { mode, tabsShown: linked };
}

// The underline under the active tab, relative to the tab strip: the tab's
// left edge plus 8 px, the tab's width less 16 px.
export function underlinePlacement(tabRect, stripRect) {
  if (!tabRect || !stripRect || !(tabRect.width > 0)) return null;
  return { x: tabRect.left - stripRect.left + 8, w: Math.max(0, tabRect.width - 16) };
}

// ---- pickers ---------------------------------------------------------------------
// A picker: { options: [{ value, text }], value, disabled, slotHidden },
// with `status` ({ text, error }) when the listing puts a text in the
// panel's status line and `use` (the identifier to go on with) for the
// pickers whose choice loads the next one.

export function loadingPicker() {
  return { options: [option('', TEXT.loading)], value: '', disabled: true, slotHidden: false };
}

export function dashPicker({ disabled }) {
  return { options: [option('', TEXT.dash)], value: '', disabled, slotHidden: false };
}

// A picker filled with listed items ({ id, name } or as `label` says):
// the placeholder first when there are several, the preferred item when it
// is listed, else the only one.
function listedPicker(list, preferred, placeholder, label = (it) => text(it.name)) {
  const ids = list.map((it) => text(it.id));
  const options = list.map((it, i) => option(ids[i], label(it)));
  if (list.length > 1) options.unshift(option('', placeholder));
  let use = null;
  if (typeof preferred === 'string' && preferred !== '' && ids.includes(preferred)) use = preferred;
  else if (list.length === 1) use = ids[0];
  return { options, value: use ?? '', disabled: false, slotHidden: list.length === 1, use };
}

// Reconfigure's RUNTIME: the project's runtimes, the selection's runtime
// preselected when it is one of them; hidden with exactly one.
export function initRuntimePicker(runtimes, selectedRuntime) {
  const list = names(runtimes);
  if (!list.length) return { options: [option('', TEXT.noRuntimes)], value: '', disabled: false, slotHidden: false };
  const value = list.includes(selectedRuntime) ? selectedRuntime : list[0];
  return { options: list.map((n) => option(n, n)), value, disabled: false, slotHidden: list.length === 1 };
}

export function orgPicker(orgs, projectOrg) {
  const list = items(orgs);
  if (!list.length) {
    return {
      options: [option('', TEXT.noOrganizations)], value: '', disabled: true, slotHidden: false, use: null,
      status: { text: TEXT.noOrganizationsStatus, error: true },
    };
  }
  return listedPicker(list, projectOrg, TEXT.selectOrg);
}

export function projectPicker(projects, preferred) {
  const list = items(projects);
  if (!list.length) {
    return {
      options: [option('', TEXT.noProjects)], value: '', disabled: true, slotHidden: false, use: null,
      status: { text: TEXT.noProjectsStatus, error: false },
    };
  }
  return listedPicker(list, preferred, TEXT.selectProject);
}

// Reconfigure's COHORT: a link may go without cohort, so an empty listing
// offers "(none)" and stays enabled.
export function cohortPicker(cohorts, preferred) {
  const list = items(cohorts);
  if (!list.length) return { options: [option('', TEXT.noCohortsLink)], value: '', disabled: false, slotHidden: false, use: null };
  return listedPicker(list, preferred, TEXT.selectCohort);
}

export function saveEnabled({ org, project, runtime }) {
  return Boolean(org) && Boolean(project) && Boolean(runtime);
}

// Save: { error } or the arguments of connect_init_project.
export function initSubmission({ directory, org, project, cohort, runtime }) {
  if (!org || !project || !runtime) return { error: TEXT.selectAll };
  return { args: { directory, org, project, cohort: cohort ? cohort : null, runtime } };
}

// ---- Upload ---------------------------------------------------------------------

// Upload's RUNTIME: a picker with several runtimes, else the one name (or
// "—") as text; the preferred runtime is the selection's when listed, else
// the first.
export function uploadRuntimeControl(runtimes, selectedRuntime) {
  const list = names(runtimes);
  const preferred = list.includes(selectedRuntime) ? selectedRuntime : (list[0] ?? null);
  return { options: list.map((n) => option(n, n)), value: preferred ?? '', showList: list.length > 1, text: preferred ?? TEXT.dash, preferred };
}

export function uploadEnabled(runtime, version) {
  return Boolean(runtime) && text(version).trim() !== '';
}

// Upload: { error } or the arguments of run_connect_upload.
export function uploadSubmission({ directory, runtime, version, target }) {
  if (!runtime) return { error: TEXT.selectRuntime };
  const v = text(version).trim();
  if (v === '') return { error: TEXT.enterVersion };
  return {
    args: {
      directory, runtime, version: v, target: target ? target : null, publish: true, deployCohort: null, deployActivate: false,
    },
  };
}

// ---- Deploy OTA ---------------------------------------------------------------------

// A platform runtime's version label: the first non-empty of
// display_version, version and id.
export function runtimeVersionLabel(runtime) {
  if (!runtime || typeof runtime !== 'object') return '';
  return text(runtime.display_version) || text(runtime.version) || text(runtime.id);
}

// The label, with the status in parentheses unless it is "published".
export function runtimeOptionText(runtime) {
  const label = runtimeVersionLabel(runtime);
  const status = text(runtime?.status);
  return status !== '' && status !== 'published' ? `${label} (${status})` : label;
}

// Deploy OTA's RUNTIME: every uploaded runtime in the listed order, no
// placeholder, so the first is selected. `labels` maps each id to its
// version label, which the deployment name follows.
export function fleetRuntimePicker(runtimes) {
  const list = items(runtimes);
  if (!list.length) {
    return {
      options: [option('', TEXT.noUploadedRuntimes)], value: '', disabled: false, slotHidden: false, labels: new Map(),
      status: { text: TEXT.noUploadedRuntimesStatus, error: true },
    };
  }
  const labels = new Map(list.map((r) => [text(r.id), runtimeVersionLabel(r)]));
  return {
    options: list.map((r) => option(text(r.id), runtimeOptionText(r))), value: text(list[0].id), disabled: false, slotHidden: false, labels,
  };
}

export function fleetCohortPicker(cohorts, stored) {
  const list = items(cohorts);
  if (!list.length) return { options: [option('', TEXT.noCohortsFleet)], value: '', disabled: false, slotHidden: false, use: null };
  const p = listedPicker(list, stored, TEXT.selectCohort);
  return { ...p, slotHidden: false };
}

export function deployEnabled(runtimeId, cohortId) {
  return Boolean(runtimeId) && Boolean(cohortId);
}

// Whether a typed deployment name counts as the user's own.
export function nameEdited(value) {
  return text(value).trim() !== '';
}

// Deploy OTA: { error } or the cohort's label for the confirmation and the
// trimmed name.
export function deploySubmission({ runtimeId, cohortId, name, cohortText }) {
  if (!runtimeId) return { error: TEXT.selectRuntime };
  if (!cohortId) return { error: TEXT.selectCohortFirst };
  return { cohortLabel: text(cohortText).trim() || cohortId, name: text(name).trim() };
}

export function deployConfirmation(cohortLabel) {
  return {
    title: 'Deploy OTA update?',
    confirmLabel: 'Deploy OTA',
    danger: true,
    message: `This will deploy an OTA update to cohort "${cohortLabel}". It could affect production devices in the field.`,
  };
}

export function deployArgs({ directory, project, runtimeId, cohortId, name }) {
  return {
    directory,
    org: text(project?.connect_org) || null,
    project: text(project?.connect_project) || null,
    runtimeId,
    cohortId,
    activate: true,
    name: name ? name : null,
  };
}

// ---- Disconnect ----------------------------------------------------------------------

export function disconnectConfirmation(project) {
  const platform = text(project?.connect_project) || 'this project';
  return {
    message: `Disconnect "${text(project?.name)}" from Lunaric Connect?\n\n`
      + `This removes the connect configuration from lunaric.yaml (platform project: ${platform}). Enrolled devices are not affected.`,
  };
}

// The runtime connect_clean_project gets: the selection's, else the
// project's first, else "dev".
export function disconnectRuntime(project, selectedRuntime) {
  if (typeof selectedRuntime === 'string' && selectedRuntime !== '') return selectedRuntime;
  return names(project?.runtimes)[0] ?? 'dev';
}
