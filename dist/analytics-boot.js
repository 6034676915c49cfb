// Analytics start-up of the main page, a classic script in the head after
// `analytics.js` and `analytics-events.js`.
//
// Publishes `track(event, props)`, which never throws, and `AEV`, the event
// names; then registers the versions of the desktop app, the CLI and the VM as
// super properties and reports `app_opened`.
(function (root) {
  'use strict';

  var INVOKE_RETRY_MS = 50;
  var INVOKE_RETRIES = 200;

  var catalogue = root.AnalyticsEvents;
  root.AEV = catalogue && catalogue.EVENTS ? catalogue.EVENTS : {};
  root.track = function (event, props) {
    try {
      if (root.Analytics) root.Analytics.capture(event, props);
    } catch (err) {
      // Analytics never gets in the page's way.
    }
  };

  var APP_OPENED = root.AEV.APP_OPENED || 'app_opened';

  function whenParsed(fn) {
    var doc = root.document;
    if (doc && doc.readyState === 'loading') {
      doc.addEventListener('DOMContentLoaded', fn, { once: true });
    } else {
      fn();
    }
  }

  function known(value) {
    return value === undefined || value === null || value === '' ? null : value;
  }

  function reportVersions(answer) {
    var v = answer !== null && typeof answer === 'object' ? answer : {};
    var desktop = known(v.desktop);
    var cli = known(v.cli);
    var vm = known(v.vm);
    whenParsed(function () {
      try {
        if (root.Analytics) {
          root.Analytics.register({
            desktop_app_version: desktop,
            lunaric_cli_version: cli,
            lunaric_vm_version: vm,
            lunaric_vm_arch: known(v.vm_arch),
          });
        }
      } catch (err) { /* ignored */ }
      root.track(APP_OPENED, {
        desktop_app_version: desktop,
        lunaric_cli_version: cli,
        lunaric_vm_version: vm,
      });
    });
  }

  function reportWithoutVersions() {
    whenParsed(function () { root.track(APP_OPENED); });
  }

  function pageInvoke() {
    var api = root.__VOREL__;
    return api && api.core && typeof api.core.invoke === 'function' ? api.core : null;
  }

  var retries = 0;
  function start() {
    var core = pageInvoke();
    if (!core) {
      // Without the page interface there is nothing to report.
      if (retries++ < INVOKE_RETRIES) root.setTimeout(start, INVOKE_RETRY_MS);
      return;
    }
    var answer;
    try {
      answer = Promise.resolve(core.invoke('get_analytics_versions'));
    } catch (err) {
      answer = Promise.reject(err);
    }
    answer.then(reportVersions, reportWithoutVersions);
  }

  start();
})(typeof globalThis !== 'undefined' ? globalThis : this);
