// The About box's rows, version line and diagnostics text from the answer of
// get_about_info.

export const BUILD_ROWS = Object.freeze([
  ['Version', 'version'], ['Build date', 'build_date'], ['Commit', 'git_hash'], ['Profile', 'profile'],
  ['Vorel', 'vorel_version'],
]);
export const SYSTEM_ROWS = Object.freeze([
  ['OS', 'os'], ['Kernel', 'kernel'], ['Architecture', 'arch'], ['Render backend', 'render_backend'],
]);

function present(v) {
  return v !== undefined && v !== null && v !== '';
}

export function aboutView(info) {
  const data = info && typeof info === 'object' ? info : {};
  const parts = [];
  if (present(data.version)) parts.push(`Version ${data.version}`);
  if (present(data.profile)) parts.push(String(data.profile));
  const rows = (table) => table.map(([label, key]) => ({ label, value: present(data[key]) ? String(data[key]) : '—' }));
  const diagnostics = [...BUILD_ROWS, ...SYSTEM_ROWS]
    .map(([label, key]) => `${label}: ${present(data[key]) ? String(data[key]) : ''}`)
    .join('\n');
  return {
    versionLine: parts.length ? parts.join(' · ') : 'Version…',
    build: rows(BUILD_ROWS),
    system: rows(SYSTEM_ROWS),
    diagnostics,
  };
}
