// The package explorer's logic, apart from the document: the context of the
// open project, grouping a target's package rows by name with the newest
// version first, filtering by the search text, the display rows and the
// window of them that exists in the document, the status line, the detail
// facts, the add menu and the texts of an add. package-explorer.js does the
// elements and the commands.

// Every display row is this high; the stylesheet's row height is the same.
export const ROW_HEIGHT = 48;
// Rows kept in the document above and below the visible ones.
export const ROW_OVERSCAN = 8;

export const EMPTY_INITIAL = 'Pick a target to browse available packages.';
export const EMPTY_NO_CONTEXT = 'Pick a target above to browse available packages.';
export const LOADING = 'Loading…';
export const ADD_PACKAGE_LABEL = 'Add package ▾';
export const PACKAGES_HINT = '+ packages:';

const str = (v) => (typeof v === 'string' ? v : '');

// The text of a command's rejection (a plain text, an Error, or anything).
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The explorer's context: the project shown in the project view, the target
// of its selector (else its default target), its release and channel. Null
// without a project or when any of the three is empty.
export function exploreContext(project, selectedTarget) {
  if (!project || typeof project !== 'object') return null;
  const directory = str(project.directory);
  const release = str(project.distro_release);
  const channel = str(project.distro_channel);
  const target = str(selectedTarget) || str(project.default_target);
  if (!directory || !release || !channel || !target) return null;
  return { directory, release, channel, target, key: [directory, release, channel, target].join('::') };
}

// Maximal runs of digits and of non-digits.
function versionRuns(text) {
  return str(text).match(/\d+|\D+/g) || [];
}

const isDigits = (run) => run !== '' && /^\d+$/.test(run);

// Two digit runs by numeric value, exactly for any length.
function compareNumeric(a, b) {
  const x = a.replace(/^0+/, '');
  const y = b.replace(/^0+/, '');
  if (x.length !== y.length) return x.length < y.length ? -1 : 1;
  if (x === y) return 0;
  return x < y ? -1 : 1;
}

// Natural version order: runs walked pairwise (a missing run is empty), two
// digit runs by value, any other two differing runs by plain string order;
// the first difference decides. Negative when `a` is older than `b`.
export function compareVersions(a, b) {
  const ra = versionRuns(a);
  const rb = versionRuns(b);
  const n = Math.max(ra.length, rb.length);
  for (let i = 0; i < n; i += 1) {
    const x = ra[i] ?? '';
    const y = rb[i] ?? '';
    if (isDigits(x) && isDigits(y)) {
      const c = compareNumeric(x, y);
      if (c !== 0) return c;
    } else if (x !== y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

// The rows of a target's list grouped by exact name, each group's builds
// newest first ({ name, latest, alternatives }), groups by lower-cased name
// in the locale's order. Within a name, a build (display version and arch)
// seen before is dropped, so the first repository's row of it stays.
export function groupPackages(raw) {
  const byName = new Map();
  for (const row of Array.isArray(raw) ? raw : []) {
    if (!row || typeof row !== 'object') continue;
    const name = str(row.name);
    let group = byName.get(name);
    if (!group) {
      group = { rows: [], seen: new Set() };
      byName.set(name, group);
    }
    const build = JSON.stringify([str(row.display_version), str(row.arch)]);
    if (group.seen.has(build)) continue;
    group.seen.add(build);
    group.rows.push(row);
  }
  const groups = [];
  for (const [name, { rows }] of byName) {
    rows.sort((x, y) => compareVersions(str(y.display_version), str(x.display_version)));
    groups.push({ name, latest: rows[0], alternatives: rows.slice(1) });
  }
  groups.sort((x, y) => x.name.toLowerCase().localeCompare(y.name.toLowerCase()));
  return groups;
}

// The search text as it is matched: trimmed and lower-cased.
export function normalizeQuery(text) {
  return str(text).trim().toLowerCase();
}

export function groupMatches(group, query) {
  if (!query) return true;
  return group.name.toLowerCase().includes(query) || str(group.latest?.summary).toLowerCase().includes(query);
}

// The selection key of a group row, and of an alternative row.
export const groupKey = (group) => group.name;
export const alternativeKey = (name, pkg) => [name, str(pkg.repo), str(pkg.display_version)].join('|');

// The display rows: a group row per shown group, each expanded group
// followed by its alternatives whatever the query. Also how many groups and
// alternative rows are shown.
export function displayRows(groups, query, expanded) {
  const rows = [];
  let shownGroups = 0;
  let alternativeRows = 0;
  for (const group of groups || []) {
    if (!groupMatches(group, query)) continue;
    shownGroups += 1;
    rows.push({ kind: 'group', key: groupKey(group), group });
    if (expanded && expanded.has(group.name)) {
      for (const pkg of group.alternatives) {
        rows.push({ kind: 'alternative', key: alternativeKey(group.name, pkg), name: group.name, pkg });
        alternativeRows += 1;
      }
    }
  }
  return { rows, shownGroups, alternativeRows };
}

// The status line over a shown list.
export function statusText({ rawCount, groupCount, shownGroups, alternativeRows, rowCount }) {
  if (rowCount === 0) return rawCount > 0 ? `No matches in ${groupCount} packages` : '0 packages';
  const base = shownGroups === groupCount ? `${groupCount} packages` : `${shownGroups} of ${groupCount} packages`;
  return alternativeRows > 0 ? `${base} · ${alternativeRows} revisions` : base;
}

// The rows that exist in the document: [first, last) around the viewport.
export function rowWindow(scrollTop, viewportHeight, rowCount) {
  const first = Math.max(0, Math.floor(Math.max(0, scrollTop) / ROW_HEIGHT) - ROW_OVERSCAN);
  const count = Math.ceil(viewportHeight / ROW_HEIGHT) + 2 * ROW_OVERSCAN;
  return { first, last: Math.min(rowCount, first + count) };
}

// The chevron's title of a group with `n` alternatives.
export function chevronTitle(n) {
  return `${n} prior ${n === 1 ? 'revision' : 'revisions'}`;
}

// The facts of the detail pane, [label, value] in order, each only when the
// package has it (a size of 0 counts as none).
export function detailFacts(detail) {
  const d = detail && typeof detail === 'object' ? detail : {};
  const facts = [];
  if (str(d.display_version)) facts.push(['Version', d.display_version]);
  if (str(d.arch)) facts.push(['Arch', d.arch]);
  if (str(d.url)) facts.push(['URL', d.url]);
  if (str(d.packager)) facts.push(['Packager', d.packager]);
  if (typeof d.size_installed === 'number' && Number.isFinite(d.size_installed) && d.size_installed !== 0) {
    facts.push(['Installed', `${Math.round(d.size_installed / 1024)} KB`]);
  }
  return facts;
}

export function addButtonLabel(scopedExtension) {
  return scopedExtension ? `Add to ${scopedExtension} ▾` : ADD_PACKAGE_LABEL;
}

// What the add menu shows once the project's targets are known:
//   { kind: 'gone', extension }  the scoped extension is no longer addable;
//   { kind: 'nowhere' }          no runtime, extension or sdk;
//   { kind: 'targets', sections: [{ label, targets }], targets }
// A target is { kind: 'runtime' | 'extension' | 'sdk', name, hint }. In
// scoped mode only the scoped extension is offered (runtimes and the sdk
// are not asked for, so they come as empty).
export function addMenuView({ scopedExtension = null, runtimes = [], extensions = [], sdk = null } = {}) {
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
  let exts = list(extensions);
  let rts = list(runtimes);
  let sdkTarget = sdk && typeof sdk === 'object' ? sdk : null;
  if (scopedExtension) {
    exts = exts.filter((e) => e.name === scopedExtension).slice(0, 1);
    rts = [];
    sdkTarget = null;
    if (exts.length === 0) return { kind: 'gone', extension: scopedExtension };
  }
  if (rts.length === 0 && exts.length === 0 && !sdkTarget) return { kind: 'nowhere' };
  const noBlock = (t) => (t.has_packages_block ? '' : PACKAGES_HINT);
  const sections = [];
  if (rts.length) {
    sections.push({
      label: 'Runtime',
      targets: rts.map((r) => ({ kind: 'runtime', name: str(r.name), hint: noBlock(r) })),
    });
  }
  if (exts.length) {
    sections.push({
      label: 'Extension',
      targets: exts.map((e) => {
        const types = Array.isArray(e.types) ? e.types.filter((t) => typeof t === 'string') : [];
        return { kind: 'extension', name: str(e.name), hint: types.length ? types.join(', ') : noBlock(e) };
      }),
    });
  }
  if (sdkTarget) sections.push({ label: 'SDK', targets: [{ kind: 'sdk', name: 'sdk', hint: noBlock(sdkTarget) }] });
  return { kind: 'targets', sections, targets: sections.flatMap((s) => s.targets) };
}

// The target that Enter in the version field adds to: the first one in
// scoped mode or when there is exactly one; otherwise none.
export function enterTarget(view, scoped) {
  if (!view || view.kind !== 'targets') return null;
  if (scoped || view.targets.length === 1) return view.targets[0] ?? null;
  return null;
}

// The version field's value as added: trimmed, "*" when empty.
export function versionToAdd(text) {
  return str(text).trim() || '*';
}

// The command and arguments that add `pkg` at `version` to `target`.
export function addCommand(target, directory, pkg, version) {
  if (target.kind === 'runtime') {
    return { cmd: 'add_package_to_runtime', args: { directory, runtimeName: target.name, package: pkg, version } };
  }
  if (target.kind === 'extension') {
    return { cmd: 'add_package_to_extension', args: { directory, extName: target.name, package: pkg, version } };
  }
  return { cmd: 'add_package_to_sdk', args: { directory, package: pkg, version } };
}

// The status texts of one add; `label` is the runtime or extension name, or "sdk".
export const addTexts = {
  adding: (pkg, label) => `Adding ${pkg} → ${label}…`,
  already: (pkg, label) => `${pkg} already in ${label}`,
  added: (pkg, label) => `Added ${pkg} → ${label}`,
  failed: (err) => `Add failed: ${errorText(err)}`,
};
