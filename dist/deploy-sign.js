// The checks and texts of deploys that are signed through Connect: whether a
// runtime of a project can be signed that way, the command line a deploy
// shows in the run output, and whether a line of device output says that
// the device refused the update's signatures.
//
// A classic script that depends on nothing: in the page it publishes the
// global `DeploySign`; loaded from Node it exports the same object instead.
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = api;
  } else {
    root.DeploySign = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  // True only when both are given and the project lists the runtime among
  // its `signing_runtimes`.
  function signCapable(project, runtime) {
    if (!project || typeof runtime !== 'string' || runtime === '') return false;
    var list = project.signing_runtimes;
    return Array.isArray(list) && list.indexOf(runtime) !== -1;
  }

  // "lunaric deploy <runtime> -d root@<device>", then " --target <target>"
  // when a target is given and " --connect-sign" when signing through Connect.
  function commandLine(runtime, device, connectSign, target) {
    var line = 'lunaric deploy ' + String(runtime) + ' -d root@' + String(device);
    if (target !== undefined && target !== null && target !== '') line += ' --target ' + String(target);
    if (connectSign === true) line += ' --connect-sign';
    return line;
  }

  var REJECTIONS = ['signature verification failed', 'insufficient valid signatures'];

  // True when the text carries one of the device's signature refusals,
  // ignoring case; an absent text is none.
  function isSignatureRejection(text) {
    if (text === undefined || text === null) return false;
    var lower = String(text).toLowerCase();
    for (var i = 0; i < REJECTIONS.length; i++) {
      if (lower.indexOf(REJECTIONS[i]) !== -1) return true;
    }
    return false;
  }

  return Object.freeze({
    signCapable: signCapable,
    commandLine: commandLine,
    isSignatureRejection: isSignatureRejection,
  });
});
