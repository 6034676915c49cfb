// The product-analytics catalogue: every event name the main page reports and
// the pure helpers that keep personal data out of event properties.
//
// A classic script: in the page it publishes the global `AnalyticsEvents`;
// loaded through `require` or `import` from Node it exports the same object
// instead, so the helpers can be tested without a page.
(function (root, factory) {
  var catalogue = factory();
  if (typeof module === 'object' && module && module.exports) {
    module.exports = catalogue;
  } else {
    root.AnalyticsEvents = catalogue;
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  var EVENTS = Object.freeze({
    APP_OPENED: 'app_opened',
    ONBOARDING_STARTED: 'onboarding_started',
    ONBOARDING_STEP_VIEWED: 'onboarding_step_viewed',
    ONBOARDING_COMPLETED: 'onboarding_completed',
    ONBOARDING_PERMISSION_ENABLED: 'onboarding_permission_enabled',
    ONBOARDING_ERROR: 'onboarding_error',
    AGENT_SETTINGS_VIEWED: 'agent_settings_viewed',
    AGENT_SETTINGS_SAVED: 'agent_settings_saved',
    AGENT_SETTINGS_ERROR: 'agent_settings_error',
    VM_ERROR: 'vm_error',
    PROJECT_CREATED: 'project_created',
    PROJECT_CREATION_FAILED: 'project_creation_failed',
    PROJECT_OPENED: 'project_opened',
    CONFIG_OPENED: 'config_opened',
    CONFIG_CHANGED: 'config_changed',
    FLEET_UPLOAD_STARTED: 'fleet_upload_started',
    FLEET_DEPLOY_CONFIRMED: 'fleet_deploy_confirmed',
    FLEET_DEPLOY_CANCELLED: 'fleet_deploy_cancelled',
    AGENT_OPENED: 'agent_opened',
    AGENT_MESSAGE_SENT: 'agent_message_sent',
    AGENT_ERROR: 'agent_error',
    TARGET_SELECTED: 'target_selected',
  });

  // Project actions report "<action>_<phase>" events of their own.
  var RUN_ACTIONS = Object.freeze([
    'install', 'build', 'provision', 'deploy', 'clean', 'unlock', 'connect-upload', 'connect-fleet-deploy',
  ]);

  var DEFAULT_SCRUB_LIMIT = 500;

  // "<base>_<phase>": the phase is "succeeded", "failed" or otherwise
  // "started"; the base is the action folded to [a-z0-9_], or "run".
  function runEventName(action, phase) {
    var phasePart = phase === 'succeeded' || phase === 'failed' ? phase : 'started';
    var base = action === null || action === undefined ? '' : String(action).trim();
    if (base !== '') {
      base = base.toLowerCase().replace(/[-\s]+/g, '_').replace(/[^a-z0-9_]/g, '');
    }
    if (base === '') base = 'run';
    return base + '_' + phasePart;
  }

  // A stable pseudonym for a project directory: 32-bit FNV-1a over the UTF-16
  // code units, as "p_" and eight hex digits. The path itself is never sent.
  function projectId(dir) {
    if (typeof dir !== 'string' || dir === '') return null;
    var hash = 0x811c9dc5;
    for (var i = 0; i < dir.length; i++) {
      hash ^= dir.charCodeAt(i);
      hash = Math.imul(hash, 0x01000193) >>> 0;
    }
    return 'p_' + ('00000000' + hash.toString(16)).slice(-8);
  }

  var SECRET_WORDS = 'api_key|api-key|apikey|token|secret|password|passwd|pwd|access_key|access-key|accesskey';
  var SCRUBBERS = [
    [/\/(?:Users|home)\/[^/\s]+/g, '~'],
    [/\/root(?=\/|\b)/g, '~'],
    [/[A-Za-z]:\\Users\\[^\\\s]+/g, '~'],
    [/\bBearer\s+[A-Za-z0-9._~+/-]+=*/gi, 'Bearer <redacted>'],
    [/\b(?:sk|pk|rk)-[A-Za-z0-9]{6,}/g, '<redacted-key>'],
    [new RegExp('\\b(' + SECRET_WORDS + ')(\\s*[=:]\\s*)\\S+', 'gi'), '$1$2<redacted>'],
    [/\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b/g, '<ip>'],
  ];

  // An error text with home directories, credentials and IPv4 addresses
  // masked, cut to `limit` characters (500 unless a positive number is given).
  function scrubPii(text, limit) {
    if (text === null || text === undefined) return undefined;
    var out = String(text);
    for (var i = 0; i < SCRUBBERS.length; i++) out = out.replace(SCRUBBERS[i][0], SCRUBBERS[i][1]);
    var max = typeof limit === 'number' && limit > 0 ? limit : DEFAULT_SCRUB_LIMIT;
    if (out.length > max) out = out.slice(0, max) + '\u2026';
    return out;
  }

  function timeOf(value) {
    if (value === null || value === undefined || value === '') return NaN;
    return new Date(value).getTime();
  }

  // Milliseconds from start to finish; null when either is missing or not a
  // date, or when the finish comes first.
  function durationMs(start, finish) {
    var from = timeOf(start);
    var to = timeOf(finish);
    if (isNaN(from) || isNaN(to)) return null;
    var ms = to - from;
    return ms < 0 ? null : ms;
  }

  // Super properties of the agent settings. The API key is never read and the
  // base address only counts as set or not.
  function agentSettingsProps(settings) {
    var s = settings !== null && typeof settings === 'object' ? settings : {};
    return {
      agent_enabled: Boolean(s.enabled),
      agent_provider: s.provider || null,
      agent_model: s.model || null,
      agent_base_url_set: typeof s.baseUrl === 'string' && s.baseUrl.trim() !== '',
      agent_confirm_high_risk: Boolean(s.confirmHighRisk),
    };
  }

  // Which provisioning options were given, never their values: "true" and
  // "false" become booleans, anything else that is set becomes "<set>".
  function provisionOptionsSummary(options) {
    var summary = {};
    if (options === null || typeof options !== 'object') return summary;
    Object.keys(options).forEach(function (key) {
      var value = options[key];
      if (value === 'true') summary[key] = true;
      else if (value === 'false') summary[key] = false;
      else if (value !== '' && value !== null && value !== undefined) summary[key] = '<set>';
    });
    return summary;
  }

  return Object.freeze({
    EVENTS: EVENTS,
    RUN_ACTIONS: RUN_ACTIONS,
    runEventName: runEventName,
    projectId: projectId,
    scrubPii: scrubPii,
    durationMs: durationMs,
    agentSettingsProps: agentSettingsProps,
    provisionOptionsSummary: provisionOptionsSummary,
  });
});
