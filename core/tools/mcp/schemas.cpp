/*
 * Builds each tool's input schema as a JSON value and ties it to the tool's name and description
 * in one constant table. Small helpers make the parts: arg() starts one argument's schema, with()
 * and bounded() add keywords to it, and object_schema() wraps the named arguments into the outer
 * object. A caller takes a row from tool_specs() and calls its function pointer, so no JSON is
 * built until a schema is asked for. JSON objects sort their keys, so the order of properties in
 * the source has no effect on the result, while arrays such as "required" and "enum" keep the
 * order written here.
 */
#include "core/tools/mcp/schemas.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace core::mcp {

using nlohmann::json;

namespace {

// One argument's schema: {"type": type} with an optional description.
json arg(std::string_view type) {
  json a = json::object();
  // The value owns its text through the std::string built here, so it stays valid after the view
  // passed in is gone.
  a["type"] = std::string(type);
  return a;
}

// Adds the text to the one-argument form, so the two differ only in the "description" member.
// Arguments without a text, such as run_id in lunaric_cli_status_schema, use the short form and
// then carry no "description" key at all: arg("string") gives {"type":"string"}.
json arg(std::string_view type, std::string_view description) {
  json a = arg(type);
  a["description"] = std::string(description);
  return a;
}

// Turns names into a JSON array of strings in the order given, with no sorting and no check for
// duplicates. It serves "enum", "required" and the list of types in set_provision_options_schema.
// The order is part of the published bytes: texts({"info", "warn", "error"}) gives
// ["info","warn","error"].
json texts(std::initializer_list<std::string_view> items) {
  // json::array() makes an empty list come out as []. A default json is null and would become an
  // array only at the first push_back.
  json out = json::array();
  for (const auto item : items) out.push_back(std::string(item));
  return out;
}

// Takes the schema by value, sets one keyword and hands it back, so calls nest from the inside
// out: with(arg("string"), "enum", texts({"vm", "usb"})) gives
// {"enum":["vm","usb"],"type":"string"}. A key that is already there is overwritten, so passing
// "type" would replace what arg() set.
json with(json a, std::string_view key, json value) {
  a[std::string(key)] = std::move(value);
  return a;
}

// Adds inclusive limits in the JSON Schema sense, so both ends are allowed values:
// bounded(arg("integer"), 0, 255) admits 0 and 255. Nothing checks that minimum is below maximum,
// and a default named in a description text has to be kept within the limits by hand.
json bounded(json a, int minimum, int maximum) {
  a["minimum"] = minimum;
  a["maximum"] = maximum;
  return a;
}

using Properties = std::initializer_list<std::pair<std::string_view, json>>;

// Builds the "properties" object. A name listed twice keeps only its last schema, without an
// error, because each entry is assigned through operator[]. An empty list gives {} and not null,
// because out starts as an object.
json properties_of(Properties properties) {
  json out = json::object();
  // Elements of an initializer_list are const, so each schema is copied here and cannot be moved
  // out.
  for (const auto& [name, schema] : properties) out[std::string(name)] = schema;
  return out;
}

// {"properties": ..., "required": [...], "type": "object"}.
json object_schema(Properties properties, std::initializer_list<std::string_view> required) {
  // Nothing here ties "required" to "properties": a misspelt name would be published as written.
  // The test RequiredArgumentsAreDeclaredProperties compares the two for the whole table.
  json s = json::object();
  s["type"] = "object";
  s["properties"] = properties_of(properties);
  // Keeps the caller's order, unlike the property names: {"project", "path"} is written as
  // ["project","path"], though path sorts first under "properties".
  s["required"] = texts(required);
  return s;
}

// The same without a "required" member.
json object_schema(Properties properties) {
  // Passing a single argument selects this overload, as empty_input_schema and
  // recent_events_schema do. The "required" key is then absent, not an empty array, and the golden
  // texts in the tests depend on that difference.
  json s = json::object();
  s["type"] = "object";
  s["properties"] = properties_of(properties);
  return s;
}

// Shared texts keep the wording of an argument the same across tools. Editing one changes the
// published bytes of every schema that uses it: this one appears in nine, from
// focus_project_schema to provision_terminal_read_schema, and the expected schemas in the tests
// have to follow.
constexpr std::string_view kProjectName = "Project name (directory basename).";
// Goes with the arguments whose key is "project" in the file and package tools, whereas
// kProjectName goes with the key "name". The key for a project differs between tools, so check it
// before using one schema as the pattern for another.
constexpr std::string_view kProjectFromList = "Project name from `list_projects`.";
constexpr std::string_view kRelativePath = "Relative path from the project root (e.g. `lunaric.yaml`, `app/main.py`).";
// Used by monitor_read_schema and monitor_send_schema. The open and close schemas word their path
// argument themselves, so an edit here does not reach them.
constexpr std::string_view kOpenMonitorPath = "Device path of an open monitor.";

// An array whose elements are integers from 0 to 255.
json byte_array(json a) { return with(std::move(a), "items", bounded(arg("integer"), 0, 255)); }

}  // namespace

// With one argument the call can only pick the overload without "required", and {} becomes an
// empty property list. The tools without arguments point at this one function, and the tests
// compare that pointer, so a second function with the same output would fail there.
json empty_input_schema() { return object_schema({}); }

// --- the VM, navigation, chat, event and follow-up tools ---

json open_session_schema() {
  // Only session is required, since name has a fallback and target matters for just one of the
  // three choices. That dependence stands in the description alone: {"session":"serial"} without a
  // target still fits the schema. Where a text is split over several literals, here and below, the
  // compiler joins them with nothing between, so the space at the end of a piece must stay or two
  // words run together.
  return object_schema(
      {
          {"name", arg("string",
                       "Project whose detail view hosts the Session panel. Optional - defaults to the currently open "
                       "project detail.")},
          {"session", with(arg("string", "What to open: local shell, VM ssh, or a serial device."), "enum",
                           texts({"local", "vm", "serial"}))},
          {"target", arg("string", R"(For "serial": the /dev device path (from list_monitors). Ignored otherwise.)")},
      },
      {"session"});
}

json navigate_schema() {
  // Both aliases have to stand in the enum as well as in the text, because a value outside the
  // enum is invalid under the schema.
  return object_schema(
      {
          {"pane", with(arg("string", "Which pane to switch to. `usb` and `devices` are aliases."), "enum",
                        texts({"overview", "projects", "usb", "devices", "events", "settings", "profile"}))},
      },
      {"pane"});
}

// The doubled braces are needed: the outer pair is the property list, the inner one a single name
// and schema. The {"name"} after them is the "required" list and selects the two-argument
// overload.
json focus_project_schema() { return object_schema({{"name", arg("string", kProjectName)}}, {"name"}); }

json recent_events_schema() {
  // This is the one schema with arguments but no "required" list: each filter can be left out, so
  // an empty object is a valid call. The category and level names are spelled out again in the
  // description of recent_events in tool_specs(), so a new value has to be added in both places.
  // The default of 30 exists as text only; no "default" keyword is written.
  return object_schema({
      {"category", with(arg("string"), "enum", texts({"vm", "usb", "agent", "ipc", "auth", "projects"}))},
      {"level", with(arg("string", "Minimum level — `warn` returns warn+error."), "enum",
                     texts({"info", "warn", "error"}))},
      {"limit", bounded(arg("integer", "Max events to return (default 30, newest first)."), 1, 200)},
  });
}

json notify_chat_schema() {
  // The level values differ from those in recent_events_schema: success stands here and warn does
  // not. message is the one required argument.
  return object_schema(
      {
          {"kind", arg("string", "Free-form source tag (e.g. 'scheduled-task').")},
          {"level", with(arg("string"), "enum", texts({"info", "success", "error"}))},
          {"message", arg("string")},
      },
      {"message"});
}

json register_scheduled_followup_schema() {
  // The argument called description is a property like the others, so the word appears at two
  // levels of the output: "description":{"description":"One-line summary ...","type":"string"}.
  // The outer one is the argument's name, the inner one the schema keyword. Texts with inner
  // double quotes use raw literals, where a quote needs no backslash; escaping happens when the
  // JSON is written. "required" puts task_id before description, and that order is published too.
  return object_schema(
      {
          {"description",
           arg("string",
               R"(One-line summary of what the follow-up does, in your own words. Shown in the pill UI verbatim. E.g. "Poll lunaric build for myapp".)")},
          {"fires_at",
           arg("string",
               R"(ISO8601 timestamp of when the follow-up will fire (e.g. "2026-05-21T18:43:30Z"). Optional — the UI renders a relative time ("in 47s") when set, or just the description without an ETA when omitted.)")},
          {"run_id",
           arg("string",
               "Optional lunaric-cli `run_id` this follow-up is waiting on. When set, the host may auto-clear the "
               "pill the instant the run finishes.")},
          {"task_id",
           arg("string",
               R"(The scheduler's own id for the follow-up (e.g. "39" from tessarine "Task #39"; or whatever `CronCreate` returned). Used as the key for cancel + clear.)")},
      },
      {"task_id", "description"});
}

json clear_scheduled_followup_schema() {
  // task_id is the key that links this tool to the registration, and both schemas declare it as a
  // string, so an id such as 39 is passed as "39".
  return object_schema(
      {{"task_id", arg("string", "The same `task_id` you passed to `register_scheduled_followup`.")}}, {"task_id"});
}

// --- the CLI-run and serial-monitor tools ---

json run_lunaric_cli_schema() {
  // args is built from the inside out: arg("array") gives the type, the inner with() adds the
  // element schema and the outer one adds "minItems", where the int 1 becomes a JSON number. The
  // result is {"items":{"type":"string"},"minItems":1,"type":"array"}. An empty array is therefore
  // invalid under the schema, while an empty string as an element is not.
  return object_schema(
      {
          {"args", with(with(arg("array"), "items", arg("string")), "minItems", 1)},
          {"cwd", arg("string", "Working directory. Defaults to the host's current dir.")},
          {"project", arg("string", "Optional project name for diagnostics.")},
      },
      {"args"});
}

// The id is the one run_lunaric_cli returns. The same key is used in await_lunaric_cli_schema and,
// as an optional argument, in register_scheduled_followup_schema, so renaming it touches all
// three.
json lunaric_cli_status_schema() { return object_schema({{"run_id", arg("string")}}, {"run_id"}); }

json await_lunaric_cli_schema() {
  // The upper limit of 300 stands twice, as text and as "maximum", and the two have to change
  // together. The default of 60 is told in words only.
  return object_schema(
      {
          {"run_id", arg("string")},
          {"timeout_secs", bounded(arg("integer", "Default 60. Capped at 300."), 1, 300)},
      },
      {"run_id"});
}

json open_monitor_schema() {
  // Only path is required. baud carries neither limits nor a list of rates, so any integer fits
  // the schema. Its default of 115200 is stated here and again in the tool's description in
  // tool_specs(), and both need the same edit.
  return object_schema(
      {
          {"baud", arg("integer", "Optional baud rate (default 115200).")},
          {"path", arg("string", "Device path, e.g. `/dev/tty.usbserial-A50285BI`. Get from list_serial_devices.")},
          {"project",
           arg("string",
               "Optional project name (case-insensitive). When supplied, the host first navigates to that project's "
               "detail view and then attaches the monitor inline there — keeps the monitor next to the "
               "build/provision pane rather than in a separate window.")},
      },
      {"path"});
}

json close_monitor_schema() {
  // The text sends the caller to list_monitors, which lists open monitors, whereas
  // open_monitor_schema points at list_serial_devices, which lists the devices the host sees.
  return object_schema({{"path", arg("string", "Device path from list_monitors.")}}, {"path"});
}

json monitor_read_schema() {
  // The raw literal for collapseCr keeps \r as two characters, a backslash and the letter r. In an
  // ordinary literal it would be a carriage return, and the agent would read a different text. The
  // limit 131072 is 128 * 1024, the 128 KB named in the tool's description, and 8192 is the 8 KB
  // default given there. These keys are camelCase, unlike timeout_secs or run_id, and JSON keys
  // are case-sensitive.
  return object_schema(
      {
          {"clearAfter",
           arg("boolean", "Drop the buffer after reading so the next call sees only new bytes (default false).")},
          {"collapseCr",
           arg("boolean",
               R"(Collapse \r-overwritten progress frames, keeping only the final frame of each redrawn line (default: follows stripAnsi).)")},
          {"path", arg("string", kOpenMonitorPath)},
          {"stripAnsi", arg("boolean", "Strip ANSI/VT escapes (default true).")},
          {"tailBytes", bounded(arg("integer", "Max bytes from the tail (default 8192)."), 1, 131072)},
      },
      {"path"});
}

json monitor_send_schema() {
  // Only path is required, as text, key and bytes can each be left out. The tool's description
  // says that the three are joined in that order. The sorted keys of the schema (bytes, key, path,
  // text) cannot show it, so the description has to carry the rule. The twelve key names are
  // repeated there as well and have to stay the same in both places.
  return object_schema(
      {
          {"bytes", byte_array(arg("array"))},
          {"key", with(arg("string"), "enum",
                       texts({"enter", "tab", "esc", "backspace", "space", "ctrl-c", "ctrl-d", "ctrl-z", "up", "down",
                              "left", "right"}))},
          {"path", arg("string", kOpenMonitorPath)},
          {"text", arg("string", "UTF-8 text (no implicit newline).")},
      },
      {"path"});
}

// --- the project tools ---

json list_targets_schema() {
  // name alone makes a valid call; the default of refresh is told in its text and not by a
  // keyword.
  return object_schema(
      {
          {"name", arg("string", kProjectName)},
          {"refresh", arg("boolean", "Bypass the cache and re-fetch (default false).")},
      },
      {"name"});
}

json list_profiles_schema() {
  // target is optional because there are two fallbacks, tried in order: the persisted target, then
  // default_target. The same rule is worded separately in set_provision_options_schema,
  // add_package_to_extension_schema and run_project_action_schema, so a change to it touches
  // several texts.
  return object_schema(
      {
          {"name", arg("string", kProjectName)},
          {"target",
           arg("string", "Target to read profiles for. Optional — defaults to persisted target, then default_target.")},
      },
      {"name"});
}

json set_provision_options_schema() {
  // The field names in options vary with the profile, so none are declared; "additionalProperties"
  // gives the schema that each value has to match. The doubled braces make json read the one pair
  // as an object, {"type":["string","boolean","number"]}, and an array under "type" admits any one
  // of those types. A nested object, an array or null as a value does not fit.
  return object_schema(
      {
          {"name", arg("string", kProjectName)},
          {"options", with(arg("object", "Field-name to value map. Values may be string, boolean, or number."),
                           "additionalProperties", json{{"type", texts({"string", "boolean", "number"})}})},
          {"profile", arg("string", "Provisioning profile name, e.g. from `list_profiles`.")},
          {"target",
           arg("string",
               "Target override for schema discovery. Optional — defaults to persisted target, then "
               "default_target.")},
      },
      {"name", "profile", "options"});
}

json set_project_selection_schema() {
  // The three selections are optional so that one can be set without the others: by the tool's
  // description, fields left out keep their stored value.
  return object_schema(
      {
          {"name", arg("string", kProjectName)},
          {"profile", arg("string")},
          {"runtime", arg("string")},
          {"target", arg("string")},
      },
      {"name"});
}

json read_project_file_schema() {
  // Both texts are shared with write_project_file_schema, so the two tools name a file in the same
  // way.
  return object_schema(
      {
          {"path", arg("string", kRelativePath)},
          {"project", arg("string", kProjectFromList)},
      },
      {"project", "path"});
}

json add_package_to_extension_schema() {
  // The three optional arguments have defaults that only their texts state. For version it is "*",
  // meaning the latest, so a caller who wants a fixed version has to pass one.
  return object_schema(
      {
          {"extension",
           arg("string", "Extension key under `extensions:` in lunaric.yaml (e.g. `app`). Must be locally defined.")},
          {"package",
           arg("string",
               "RPM package name as it appears in the feed (e.g. `curl`, `deepstream-7.1`). Names often carry a "
               "major-version suffix — the validation step's suggestions will surface the right form.")},
          {"project", arg("string", kProjectFromList)},
          {"skip_validation", arg("boolean", "Skip the feed lookup. Use sparingly — defaults to false.")},
          {"target",
           arg("string",
               "Target to validate against. Defaults to the project's persisted selection, then `default_target`.")},
          {"version", arg("string", "Version string. Defaults to `*` (latest).")},
      },
      {"project", "extension", "package"});
}

json write_project_file_schema() {
  // content asks for the whole file, not a part or a patch. An empty string still fits the schema,
  // since no "minLength" is set.
  return object_schema(
      {
          {"content", arg("string", "Full new contents of the file (UTF-8).")},
          {"path", arg("string", kRelativePath)},
          {"project", arg("string", kProjectFromList)},
      },
      {"project", "path", "content"});
}

// --- the project-run and provisioning-terminal tools ---

json run_project_action_schema() {
  // device is needed for deploy alone, but a plain "required" list applies to every action, so the
  // rule is put into words in the description. The same holds for connect_sign (deploy) and env
  // (provision). env takes any key but only string values, whereas options in
  // set_provision_options_schema also admits booleans and numbers. The six action names are
  // repeated in the tool's description.
  return object_schema(
      {
          {"action",
           with(arg("string"), "enum", texts({"install", "build", "provision", "deploy", "clean", "unlock"}))},
          {"connect_sign",
           arg("boolean",
               "Deploy only: route the TUF signing step through Lunaric Connect (`lunaric deploy --connect-sign`). "
               "Default false (local signing).")},
          {"device",
           arg("string",
               "Deploy only (and required for it): target device address — an IPv4 (e.g. `192.168.1.42`) or "
               "hostname (e.g. `device.local`), WITHOUT a `root@` prefix. Ask the user when unknown; do not guess.")},
          {"env", with(arg("object", "Extra `--env KEY=VAL` flags (provision only)."), "additionalProperties",
                       arg("string"))},
          {"name", arg("string", kProjectName)},
          {"profile", arg("string")},
          {"runtime", arg("string")},
          {"target", arg("string", "Defaults to the persisted target then the project's default_target.")},
      },
      {"name", "action"});
}

json project_run_status_schema() {
  // The default of 30 is stated as text only and has to stay within the limits of 1 and 500.
  return object_schema(
      {
          {"name", arg("string", kProjectName)},
          {"tailLines",
           bounded(arg("integer", "How many of the most recent output lines to include (default 30)."), 1, 500)},
      },
      {"name"});
}

json provision_terminal_send_schema() {
  // key is a plain string whose names, such as Enter and Ctrl-C, stand in the description, unlike
  // the lower-case enum of monitor_send_schema. The rule that exactly one of text, key and bytes
  // is given stands in the tool's description, as "required" lists only name. In the raw literal
  // for text, \n is a backslash and a letter, not a line break.
  return object_schema(
      {
          {"bytes", byte_array(arg("array", "Raw byte sequence (advanced)."))},
          {"key",
           arg("string", "Symbolic key name. One of: Enter, Up, Down, Left, Right, Tab, Esc, Backspace, Ctrl-C.")},
          {"name", arg("string", kProjectName)},
          {"text",
           arg("string",
               R"(UTF-8 text to type. Include a trailing newline to submit a prompt answer (`"y\n"`).)")},
      },
      {"name"});
}

json provision_terminal_read_schema() {
  // stripAnsi has the same key and default as in monitor_read_schema, but the tail is counted in
  // lines here and in bytes there.
  return object_schema(
      {
          {"name", arg("string", kProjectName)},
          {"stripAnsi", arg("boolean", "Strip ANSI/VT escape sequences (default true).")},
          {"tailLines",
           bounded(arg("integer",
                       "Keep only the last N lines. Omit (or pass a non-positive value) for the full scrollback."),
                   1, 500)},
      },
      {"name"});
}

// --- the table ---

const std::array<ToolSpec, 32>& tool_specs() {
  // constexpr works because a row holds only views of string literals and the address of a
  // function. A json value allocates, so the row stores the function that builds it and not the
  // result. The size 32 is fixed here and in the header: one initializer too many does not
  // compile, but one too few does, and the last row would then have an empty name and a null
  // schema pointer. The order of the rows is the published order, and the tests compare it.
  static constexpr std::array<ToolSpec, 32> kSpecs = {
      ToolSpec{"vm_status",
               R"~(Current state of the Lunaric VM (stopped/starting/running/stopping/error). Use this before deciding whether to issue VM-dependent actions.)~",
               &empty_input_schema},
      ToolSpec{"start_vm",
               R"~(Boot the Lunaric dev VM via the supervisor (`lunaric vm start`). Idempotent when already running; wakes a hibernated VM instead of failing. Returns the resulting VM state in the same shape as `vm_status`.)~",
               &empty_input_schema},
      ToolSpec{"stop_vm",
               R"~(Stop the Lunaric dev VM gracefully (`lunaric vm stop`). Returns the resulting VM state in the same shape as `vm_status`.)~",
               &empty_input_schema},
      ToolSpec{"open_session",
               R"~(Open a session in the Session workspace (the tabbed terminal panel in a project's detail view). `session` selects what to open: "local" (a local shell), "vm" (SSH into the running dev VM — requires the VM to be running, returns an error pointing at `start_vm` otherwise; it does not auto-boot), or "serial" (a UART device — pass its path in `target`, from `list_monitors`). SSH to an arbitrary host is deliberately NOT exposed here — it is a click-only, human-confirmed action, so a prompt-injected agent can't open an outbound ssh to a caller-chosen host. Optional `name` focuses that project's detail first (the panel lives there); omit it to use the currently open detail. Unix-only.)~",
               &open_session_schema},
      ToolSpec{"navigate",
               R"~(Switch the Lunaric desktop's main content view to the named pane. Use when the user asks to be taken somewhere (e.g. "show me my projects").)~",
               &navigate_schema},
      ToolSpec{"focus_project",
               R"~(Open the Projects pane and focus a specific project by name. Name is matched case-insensitively against the project directory basename.)~",
               &focus_project_schema},
      ToolSpec{"list_projects",
               R"~(List every Lunaric project the user has on disk. Returns name, hostDirectory, vmDirectory (`/run/workspace/<name>` if under the workspace root), distro release/channel, default target, supported_targets shape, runtime names, provision profiles, persisted picker selection, and whether the project has been built. Read-only.)~",
               &empty_input_schema},
      ToolSpec{"list_targets",
               R"~(List every target the user can build for a given project. Returns the project's explicit list when `supported_targets` is a list, or the full distro catalog (release/channel from lunaric.yaml) when `supported_targets: '*'`. Fetched from $LUNARIC_REPO_URL / targets.json, cached per release+channel.)~",
               &list_targets_schema},
      ToolSpec{"list_profiles",
               R"~(Discover the provisioning profiles available for a project's target. Profiles live in the SDK volume's dralo-<target>.json manifest and only appear after `install` populates that manifest. Returns each profile's name and its dynamic field schema. Defaults `target` to the project's persisted selection then its default_target.)~",
               &list_profiles_schema},
      ToolSpec{"set_provision_options",
               R"~(Persist provisioning field values for a project's profile so a later `provision` run picks them up automatically. Discovers the profile's field schema on demand (the same discovery `list_profiles` uses) — no prior `list_profiles` call is required. Values matching a discovered field name are persisted (and passed to the CLI as `--env KEY=VALUE` on the next provision run); values whose field name doesn't match the schema are excluded from what's persisted and reported back in `unknownFields` rather than failing the call. Booleans are coerced to `"true"`/`"false"`, numbers to their string form.)~",
               &set_provision_options_schema},
      ToolSpec{"list_serial_devices",
               R"~(USB-serial devices the host currently sees (FTDI, CP210x, CH340, usbmodem CDC-ACM, etc.). Each entry includes the canonical /dev/tty.* path and a friendly display name.)~",
               &empty_input_schema},
      ToolSpec{"list_devices",
               R"~(USB devices the host currently sees, with each device's attachment state to the VM, VID/PID, product name, and any /dev paths visible inside the VM/container. (USB allow-list tracker — separate from `list_serial_devices`.))~",
               &empty_input_schema},
      ToolSpec{"set_project_selection",
               R"~(Persist a project's target / runtime / profile selection to its `.lunaric-desktop.json` dotfile (next to lunaric.yaml). Same file the UI's picker writes; this lets the agent stage selections for a future `run_project_action`. Nil fields leave existing values alone.)~",
               &set_project_selection_schema},
      ToolSpec{"read_project_file",
               R"~(Read a UTF-8 text file inside a project's directory on the host filesystem. Path safety is identical to `write_project_file`: must be relative, no `..` segments, resolved canonical path must stay under the project root. Refuses non-UTF-8 (binary) files and reads larger than 1 MiB. Pair with `write_project_file` to inspect-before-edit when the in-VM workspace mount isn't usable or you just need ground truth from the host filesystem.)~",
               &read_project_file_schema},
      ToolSpec{"add_package_to_extension",
               R"~(Add a package to a locally-defined extension's `packages:` block in a project's lunaric.yaml. Validates the package name against the actual repo feed for the project's selected target BEFORE writing — when the name isn't an exact match, the call returns `code: "package_not_in_feed"` plus did-you-mean suggestions, and the file is NOT modified. Use this instead of crafting your own YAML via `write_project_file` whenever you're adding a single package; you'll get name validation for free and the editor's highlight-fade animation will play on success. The extension must be locally defined (no `source:` block) — package-sourced extensions reject the edit. Set `skip_validation: true` to force-add without consulting the feed (e.g. for a package you know exists but isn't surfaced by the manifest).)~",
               &add_package_to_extension_schema},
      ToolSpec{"write_project_file",
               R"~(Atomically write a file inside a project's directory on the host filesystem. Path must be relative, must not contain `..` segments, and must resolve under the project root. Writes via tempfile + rename so partial writes can't leave the file corrupt.)~",
               &write_project_file_schema},
      ToolSpec{"run_project_action",
               R"~(Kick off `lunaric install`, `build`, `provision`, `deploy`, `clean`, or `unlock` for a named project via the same runner the dashboard buttons use — the project detail view will reflect the run live. Returns immediately with the run_id. Use `project_run_status` to poll progress. `deploy` pushes a runtime update to a device that is ALREADY running Lunaric OS and requires `device`; for first-time device setup use `provision` instead.)~",
               &run_project_action_schema},
      ToolSpec{"project_run_status",
               R"~(Inspect the current/most-recent run for a project: action, running/succeeded/failed/cancelled, scheduler steps + statuses, last N output lines, and any error. Call this to follow up after `run_project_action`. Returns `null` when the project has no recorded run yet. Output lines are a final-screen approximation, not a lossless transcript: ANSI escapes are stripped and \r progress redraws keep only their final frame.)~",
               &project_run_status_schema},
      ToolSpec{"provision_terminal_send",
               R"~(Send bytes to the project's running provision PTY — the same path the user types y/N answers into. Use this when `project_run_status` shows an interactive prompt and you need to answer it. Supply EXACTLY ONE of `text` (string ending in `\n` to submit), `key` (symbolic: `Enter`/`Up`/`Down`/`Left`/`Right`/`Ctrl-C`/`Esc`/`Tab`/`Backspace`), or `bytes` (raw integers 0–255). Returns `{written: true}` on success, `{written: false}` when there's no active provision run for this project.)~",
               &provision_terminal_send_schema},
      ToolSpec{"provision_terminal_read",
               R"~(Read the full scrollback of the project's provision PTY — the same text the user sees in the provisioning terminal. Returns the retained scrollback for the most recent provision run of this project, whether it is still running or has already finished; the returned `runStatus` is one of `running`, `succeeded`, `failed`, or `cancelled`. Use it to check on progress or read a prompt before answering with `provision_terminal_send`. Errors only when no provision run has ever started for this project this session; start one with `run_project_action action=provision` first.)~",
               &provision_terminal_read_schema},
      ToolSpec{"recent_events",
               R"~(Most recent entries from the desktop's in-memory events ring. Categories: vm, usb, agent, ipc, auth, projects. Levels: info, warn, error.)~",
               &recent_events_schema},
      ToolSpec{"run_lunaric_cli",
               R"~(Spawn a free-form `lunaric <args>` invocation on the host. Returns a `run_id`. Use `await_lunaric_cli` to block until completion (preferred for runs ≤ a few minutes); use `lunaric_cli_status` for one-shot status snapshots.)~",
               &run_lunaric_cli_schema},
      ToolSpec{"lunaric_cli_status",
               R"~(Snapshot of a `run_lunaric_cli` invocation. Prefer `await_lunaric_cli` for blocking waits; this is for one-shot status checks (e.g. inside a scheduled follow-up). `output_lines` are ANSI-stripped with \r progress redraws collapsed to their final frame.)~",
               &lunaric_cli_status_schema},
      ToolSpec{"await_lunaric_cli",
               R"~(Block until the run reaches terminal state or `timeout_secs` elapses. Long-poll primitive — preferred over speculative scheduled polling. `output_lines` are ANSI-stripped with \r progress redraws collapsed to their final frame.)~",
               &await_lunaric_cli_schema},
      ToolSpec{"notify_chat",
               R"~(Push a system bubble into the desktop's chat panel. Use this from scheduled-task follow-ups (which otherwise have no path back to the user) to report progress or final results.)~",
               &notify_chat_schema},
      ToolSpec{"register_scheduled_followup",
               R"~(Tell the host MCP about a scheduled follow-up you just queued (e.g. via tessarine's `schedule_task` / Claude Code's `CronCreate`). The host renders a persistent pill above the chat input listing every queued follow-up with an [x] cancel button — that's the user's visibility + cancel affordance for work the agent has parked for later. **Call this RIGHT AFTER you schedule the task**, before ending the turn. Pair it with `clear_scheduled_followup` when the task actually fires (or is cancelled). **No-op safe:** registering the same `task_id` twice replaces the prior entry; clearing a `task_id` that isn't there returns `cleared: false` without erroring.)~",
               &register_scheduled_followup_schema},
      ToolSpec{"clear_scheduled_followup",
               R"~(Remove a follow-up entry from the chat panel's pill list. Call this when the scheduled task you registered with `register_scheduled_followup` has fired and you've handled its outcome, or when handling a cancel-followup prompt from the user. No-op if the `task_id` isn't currently registered — returns `cleared: false` rather than erroring.)~",
               &clear_scheduled_followup_schema},
      ToolSpec{"list_monitors",
               R"~(Currently-open serial monitors. Each entry carries the `/dev/tty.*` path, the connection state (`connected` / `connecting` / `waiting_for_replug` / `error` / `disconnected`), and the baud rate. Use this before `monitor_read` / `monitor_send` to confirm the device you want to interact with is actually open.)~",
               &empty_input_schema},
      ToolSpec{"open_monitor",
               R"~(Open (or focus) a serial monitor for the given `/dev/tty.*` path. Idempotent: if a monitor is already open at this path (from the tray window or the project-detail inline panel), this returns the existing one. The same underlying SerialMonitor is shared across all surfaces — the agent's bytes show up in the user's open windows, and vice versa. `baud` defaults to 115200. **Pass `project` when the monitor is for a project you're working with** — the host will focus that project's detail view and attach the terminal inline there, instead of popping a new standalone window.)~",
               &open_monitor_schema},
      ToolSpec{"close_monitor",
               R"~(Close + drop the serial monitor at `path`. Idempotent. Closes for ALL surfaces — the tray window's terminal will go disconnected. Use this to fully release the tty.)~",
               &close_monitor_schema},
      ToolSpec{"monitor_read",
               R"~(Read recent output captured from a serial device. Returns up to `tailBytes` of the most-recent bytes (default 8 KB, max 128 KB). ANSI/VT control sequences are stripped and \r progress redraws are collapsed to their final frame by default so the text is model-friendly — pass `stripAnsi: false` if you specifically need the raw escape/byte stream. **Wait by polling, not by handing back to the user.** When waiting for something (boot log, prompt, command response), call this every second or two until you see it; don't end the turn telling the user to check the serial monitor themselves.)~",
               &monitor_read_schema},
      ToolSpec{"monitor_send",
               R"~(Send input to a serial device. `text` is UTF-8; `key` is a symbolic key name (enter, tab, esc, backspace, space, ctrl-c, ctrl-d, ctrl-z, up, down, left, right); `bytes` is a raw 0-255 array for the escape hatch. All three are concatenated in that order. `key: "enter"` sends `\r` which is what most embedded shells expect. Returns `sent_bytes` so you can confirm.)~",
               &monitor_send_schema},
  };
  // The table has static storage, so the reference and the addresses of its rows stay valid for
  // the whole program, and each call gives the same ones. A caller may keep a pointer to a row.
  return kSpecs;
}

}  // namespace core::mcp
