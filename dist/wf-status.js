// The pipeline's stage model behind the workflow status line of the project
// detail view: which stage an action completes, how a succeeded action
// changes a project's set of completed stages, and the settled status text of
// such a set.
//
// A classic script that depends on nothing: in the page it publishes the
// global `WfStatus`; loaded from Node it exports the same object instead.
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = api;
  } else {
    root.WfStatus = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  // The stages the line follows, in pipeline order.
  var TRACKED = Object.freeze(['install', 'build', 'provision', 'deploy', 'upload']);

  // Actions that complete a stage of another name.
  var ALIASES = Object.freeze({ 'connect-fleet-deploy': 'deploy', 'connect-upload': 'upload' });

  // The stage that a succeeded `action` completes, or null ("clean",
  // "unlock" and every other action complete none).
  function stageFor(action) {
    if (typeof action !== 'string') return null;
    if (TRACKED.indexOf(action) !== -1) return action;
    return Object.prototype.hasOwnProperty.call(ALIASES, action) ? ALIASES[action] : null;
  }

  // Records the succeeded `action` into `stages` (a Set), in place, and
  // returns the set. A fresh install starts the pipeline over: the set is
  // emptied before "install" goes in.
  function applyDone(stages, action) {
    var stage = stageFor(action);
    if (stage === null) return stages;
    if (stage === 'install') stages.clear();
    stages.add(stage);
    return stages;
  }

  // The settled line for a set of completed stages: { text, mode } where
  // mode is "ready" or "" (not installed).
  function settledStatus(stages) {
    var has = function (s) { return Boolean(stages) && stages.has(s); };
    if (!has('install')) return { text: 'Not installed \u00B7 run Install', mode: '' };
    if (has('upload')) return { text: 'Ready to OTA fleet', mode: 'ready' };
    if (has('provision') || has('deploy')) return { text: 'Complete', mode: 'ready' };
    if (has('build')) return { text: 'Runtime ready to deploy or provision', mode: 'ready' };
    return { text: 'Installed \u00B7 ready to build', mode: 'ready' };
  }

  return Object.freeze({
    TRACKED: TRACKED,
    stageFor: stageFor,
    applyDone: applyDone,
    settledStatus: settledStatus,
  });
});
