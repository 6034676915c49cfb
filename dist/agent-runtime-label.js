// The Agent card's runtime line: how the selected local adapter will be
// started, from its catalogue row, the user's saved overrides and the
// bundled runtime's status. Only the row's `bundled_entry` and
// `default_command`, the overrides' `command` and `args`, and the status's
// `bundled`, `node_version` and `adapter_version` are read.
//
//   AgentRuntimeLabel.label(adapter, saved, status)
//   // "Bundled with the app (node v22.23.1, adapter v0.16.2). No host Node install needed."
//
// A classic script that depends on nothing: in a page it publishes the
// global `AgentRuntimeLabel`; loaded from Node it exports the same object.
(function (root, factory) {
  var api = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = api;
  } else {
    root.AgentRuntimeLabel = api;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  function text(v) {
    return typeof v === 'string' ? v : '';
  }

  // A command of only blanks or an empty argument list does not count.
  function hasOverride(saved) {
    if (!saved || typeof saved !== 'object') return false;
    if (text(saved.command).trim() !== '') return true;
    return Array.isArray(saved.args) && saved.args.length > 0;
  }

  function label(adapter, saved, status) {
    if (hasOverride(saved)) return 'Custom command override. The bundled runtime is not used.';
    var row = adapter && typeof adapter === 'object' ? adapter : null;
    if (!row || !text(row.bundled_entry)) {
      return 'Runs via ' + (text(row && row.default_command) || 'npx')
        + ' on your host. This adapter does not ship with the app.';
    }
    if (status && typeof status === 'object' && status.bundled === true) {
      var node = text(status.node_version) ? 'node v' + status.node_version : 'node';
      var adapterVersion = text(status.adapter_version) ? ' v' + status.adapter_version : '';
      return 'Bundled with the app (' + node + ', adapter' + adapterVersion + '). No host Node install needed.';
    }
    return 'Host npx fallback: no bundled runtime staged. Requires Node 18+ on your PATH.';
  }

  return Object.freeze({ label: label });
});
