// What the projects list shows, without the DOM: a card's content for a
// ProjectView, the count, the status line and the empty notice for a
// ProjectsView, the context menu's items for a project, the new-project
// sheet's create input, path preview and Create state, the menu's
// placement inside the window, and bringing the open project up to date
// from a fresh entry. Every text returned here is plain text for
// textContent.

// The list's count after the title: "(n)", empty with no projects.
export function countText(view) {
  const n = projectsOf(view).length;
  return n ? `(${n})` : '';
}

export function projectsOf(view) {
  return view && Array.isArray(view.projects) ? view.projects : [];
}

// The status line: `time` is the local time of rendering, already written
// in the locale's time format.
export function statusText(view, time) {
  if (view && view.is_loading) return 'Scanning…';
  if (view && view.last_error !== null && view.last_error !== undefined && view.last_error !== '') {
    return `Error: ${view.last_error}`;
  }
  if (!projectsOf(view).length) return '';
  return `Scanned at ${time}`;
}

// Which of the empty notice and the card list show.
export function listVisibility(view) {
  const none = projectsOf(view).length === 0;
  return { emptyShown: none && !(view && view.is_loading), listShown: !none };
}

const text = (v) => (v === null || v === undefined ? '' : String(v));
const texts = (v) => (Array.isArray(v) ? v.map(text) : []);

// One card: the name, its badges ({ text, tone }), the optional default
// target line, the target badges, the optional runtimes line and the
// directory.
export function cardModel(project) {
  const p = project || {};
  const badges = [];
  if (p.distro_label) badges.push({ text: text(p.distro_label), tone: 'distro' });
  if (p.is_external) badges.push({ text: 'external', tone: 'muted' });
  if (p.has_state === false) badges.push({ text: 'needs install', tone: 'warn' });
  let targets = [];
  if (p.supported_targets_kind === 'all') targets = ['* all targets'];
  else if (p.supported_targets_kind === 'list') targets = texts(p.supported_targets);
  const runtimes = texts(p.runtimes);
  return {
    name: text(p.name),
    directory: text(p.directory),
    badges,
    defaultTarget: p.default_target ? `default target: ${p.default_target}` : null,
    targets,
    runtimes: runtimes.length ? `runtimes: ${runtimes.join(', ')}` : null,
  };
}

// The context menu of a project, in order. "Remove from list…" only for an
// imported project: the scan would bring an internal one straight back.
export function menuItems(project) {
  const items = [
    { action: 'rename', label: 'Rename…' },
    { action: 'duplicate', label: 'Duplicate…' },
    { separator: true },
  ];
  if (project && project.is_external) items.push({ action: 'remove', label: 'Remove from list…' });
  items.push({ action: 'delete', label: 'Delete…', danger: true });
  return items;
}

// Where a menu of size `menu` ({ width, height }) asked for at (x, y) goes
// in a window of size `win`: at least 4 px inside the right and bottom
// edges, never left of or above 0.
export const MENU_EDGE_PX = 4;

export function placeMenu(x, y, menu, win) {
  const left = Math.min(x, win.width - menu.width - MENU_EDGE_PX);
  const top = Math.min(y, win.height - menu.height - MENU_EDGE_PX);
  return { left: Math.max(0, left), top: Math.max(0, top) };
}

// The sheet's "Created at …" line: empty while the name is blank or the
// projects location is unknown.
export function pathPreview(projectsLocation, name) {
  const n = text(name).trim();
  if (!n || !projectsLocation) return '';
  return `Created at ${projectsLocation}/${n}`;
}

// Whether Create may be pressed: Blank needs a name, Reference a chosen
// reference.
export function createEnabled(mode, name, selectedRef) {
  if (mode === 'reference') return Boolean(selectedRef);
  return text(name).trim() !== '';
}

// What Create sends and says: the `input` of create_project_cmd, the status
// line while it runs and the analytics properties of its outcome.
export function createRequest(mode, fields) {
  const f = fields || {};
  if (mode === 'reference') {
    const reference = text(f.reference);
    const name = text(f.name).trim() || reference;
    return {
      input: { name, reference },
      status: `Cloning ${reference} → ${name}…`,
      created: { method: 'reference', target: null, target_set: null, reference },
      failed: { method: 'reference', target_set: null },
    };
  }
  const name = text(f.name).trim();
  const target = text(f.target).trim() || null;
  return {
    input: { name, target },
    status: `Creating ${name}…`,
    created: { method: 'blank', target, target_set: target !== null, reference: null },
    failed: { method: 'blank', target_set: target !== null },
  };
}

// A folder dialog's answer: the chosen folder (the first of several), or
// null when cancelled.
export function chosenFolder(answer) {
  const first = Array.isArray(answer) ? answer[0] : answer;
  return typeof first === 'string' && first !== '' ? first : null;
}

// The members of a fresh entry that the open project takes over.
export const RECONCILED_FIELDS = Object.freeze([
  'runtimes', 'signing_runtimes', 'default_target', 'supported_targets', 'supported_targets_kind',
  'provision_profiles', 'distro_label', 'distro_release', 'distro_channel', 'has_state', 'connect_org',
  'connect_project',
]);

// Copies the fresh entry's members into `active`, which stays the same
// object; a member the fresh entry leaves out (the cloud link) is dropped.
export function reconcileProject(active, fresh) {
  for (const key of RECONCILED_FIELDS) {
    if (Object.prototype.hasOwnProperty.call(fresh, key)) active[key] = fresh[key];
    else delete active[key];
  }
  return active;
}

// Orders the first read's answer against the snapshots: once a snapshot
// has arrived, the answer is not rendered (answer() says whether to).
export function firstAnswerGate() {
  let snapshotSeen = false;
  return {
    event() { snapshotSeen = true; },
    answer: () => !snapshotSeen,
  };
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}
