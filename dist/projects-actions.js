// The projects list's actions: the context menu's rename, duplicate,
// remove-from-list and delete, the import through the folder dialog and the
// new-project sheet's Create. No DOM here: each flow gets the page's
// `invoke`, its dialogs and the callbacks that write into the page, so the
// rules run without a window.
//
// Rename, duplicate, remove and delete render nothing themselves: the list
// changes when the resulting "projects-snapshot" arrives.
import { chosenFolder, createRequest, errorText } from './projects-model.js';

export const IMPORT_DIALOG_TITLE = 'Import an existing Lunaric project';

// Rename…: a cancelled, blank or unchanged name sends nothing.
export async function renameProject(project, { prompt, invoke, showActionError }) {
  const answer = await prompt({ title: `Rename '${project.name}' to:`, defaultValue: project.name, confirmLabel: 'Rename' });
  const newName = typeof answer === 'string' ? answer.trim() : '';
  if (!newName || newName === project.name) return false;
  showActionError(null);
  try {
    await invoke('rename_project_cmd', { directory: project.directory, newName });
  } catch (err) {
    showActionError(`Rename failed: ${errorText(err)}`);
    return false;
  }
  return true;
}

// Duplicate…: proposes "{name}-copy"; a cancelled or blank name sends nothing.
export async function duplicateProject(project, { prompt, invoke, showActionError }) {
  const answer = await prompt({
    title: `Duplicate '${project.name}' as:`, defaultValue: `${project.name}-copy`, confirmLabel: 'Duplicate',
  });
  const newName = typeof answer === 'string' ? answer.trim() : '';
  if (!newName) return false;
  try {
    await invoke('duplicate_project_cmd', { directory: project.directory, newName });
  } catch (err) {
    showActionError(`Duplicate failed: ${errorText(err)}`);
    return false;
  }
  return true;
}

// Remove from list…: forgets an imported project; its files stay.
export async function removeProject(project, { confirm, invoke, showActionError }) {
  const ok = await confirm({
    title: `Remove '${project.name}' from the list?`,
    message: 'The project directory stays on disk. Only the desktop reference is removed, so you can re-import it any time.',
    confirmLabel: 'Remove from list',
  });
  if (!ok) return false;
  try {
    await invoke('remove_external_project', { path: project.directory });
  } catch (err) {
    showActionError(`Remove failed: ${errorText(err)}`);
    return false;
  }
  return true;
}

// Delete…: moves the project to the system Trash.
export async function deleteProject(project, { confirm, invoke, showActionError }) {
  const ok = await confirm({
    title: `Move '${project.name}' to Trash?`,
    message: 'Reversible via the system Trash. The project also drops its docker volume if it has one.',
    confirmLabel: 'Move to Trash',
    danger: true,
  });
  if (!ok) return false;
  try {
    await invoke('delete_project_cmd', { directory: project.directory });
  } catch (err) {
    showActionError(`Delete failed: ${errorText(err)}`);
    return false;
  }
  return true;
}

export const MENU_ACTIONS = Object.freeze({
  rename: renameProject, duplicate: duplicateProject, remove: removeProject, delete: deleteProject,
});

// Import…: the folder dialog, then import_external_project; the answer is
// rendered at once. `scrub` cleans an error text for analytics.
export async function importProject({ open, invoke, showActionError, track, scrub, render }) {
  showActionError(null);
  let folder;
  try {
    folder = chosenFolder(await open({ directory: true, multiple: false, title: IMPORT_DIALOG_TITLE }));
  } catch (err) {
    showActionError(`Import failed: ${errorText(err)}`);
    return false;
  }
  if (folder === null) return false;
  let view;
  try {
    view = await invoke('import_external_project', { path: folder });
  } catch (err) {
    const message = errorText(err);
    track('project_creation_failed', { method: 'import', error: scrub(message) });
    showActionError(`Import failed: ${message}`);
    return false;
  }
  track('project_created', { method: 'import', target_set: null });
  render(view);
  return true;
}

// Create in the sheet. `fields` holds the mode's inputs; `ui` writes the
// sheet's status line (text, isError) and closes it. Resolves to whether
// the project was created.
export async function createProject(mode, fields, { invoke, showActionError, track, scrub, ui }) {
  showActionError(null);
  const request = createRequest(mode, fields);
  ui.setStatus(request.status, false);
  try {
    await invoke('create_project_cmd', { input: request.input });
  } catch (err) {
    const message = errorText(err);
    track('project_creation_failed', { ...request.failed, error: scrub(message) });
    ui.setStatus(message, true);
    return false;
  }
  track('project_created', request.created);
  ui.close();
  return true;
}
