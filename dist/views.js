// The views registry. Functions (or values) the later views provide:
// activeProject, isFleetActive, toggleStepDrawer, toggleDeployDrawer,
// exploreSectionExpanded, openExploreModal, closeExploreModal,
// exploreContextChanged (the project view's target or project changed),
// refreshInstallGuidance (a project's lunaric.yaml changed),
// isProjectDetailShowing, showListView, projectsList, openProjectDetail,
// expandProjectSection, openSheet; renderWizardVm (given a VM state view)
// and updateHandoffNext, which the Overview calls after each VM state change.
export const viewHooks = {};

export function registerViewHooks(hooks) {
  Object.assign(viewHooks, hooks || {});
}

export function hook(name) {
  const h = viewHooks[name];
  return typeof h === 'function' ? h : null;
}

export function hookValue(name) {
  const h = viewHooks[name];
  return typeof h === 'function' ? h() : h;
}
