// The projects pane's shared page state, in memory only: the project whose
// detail view is open and the per-directory selection map. The list view,
// the detail view and the editor column read and change it here.

// The catalogued project (a ProjectView) whose detail view is shown, or null.
let activeProject = null;

export function getActiveProject() {
  return activeProject;
}

export function setActiveProject(project) {
  activeProject = project || null;
}

// Directory -> { target, runtime, profile, deployIp } chosen for it.
export const selections = new Map();
