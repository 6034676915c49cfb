/*
 * Pins the tool table and its schemas to a separately written list of expected texts, so that a
 * change in wording, order or JSON form shows up as a failed test. The first tests walk that list
 * and tool_specs() side by side and compare names, descriptions and written JSON. quoted() does
 * the JSON escaping without the library while row_of() builds the same row through it, so the two
 * paths check each other. The remaining tests look at marks in the written text, shared schema
 * functions, repeated calls and required names. A deliberate change to a tool has to be made in
 * both tables.
 */
#include "core/tools/mcp/schemas.hpp"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/tools/mcp/envelope.hpp"

namespace core::mcp {
namespace {

using nlohmann::json;

// The catalogue as the agent must see it: each tool's name, its description
// (as text) and its input schema (as written on the wire), in "tools/list"
// order.
struct Case {
  // Also streamed into the failure messages of the row tests, so a failing row is found by its
  // tool and not by an index.
  std::string_view name;
  // Plain text before any JSON escaping. The literals are raw, so \n in one of them is a backslash
  // and a letter; quoted() gives the wire form when a whole row is compared.
  std::string_view description;
  // JSON text already, compared byte for byte and never parsed. Quotes and backslashes inside its
  // strings therefore stand escaped: the \r of the collapseCr text is written \\r here, while a
  // description in the same table shows a single backslash. Keys have to be sorted and no spaces
  // may stand between tokens, or the comparison fails.
  std::string_view schema;
};

// Rows must stand in the same order as in tool_specs(), since the tests pair them by index and not
// by name. The delimiter in R"~(...)~" lets a text hold quotes, backslashes and closing
// parentheses, as only )~" ends it. The texts are repeated in full: if they were shared with the
// code under test, an unintended edit would change both sides at once and pass. The array size is
// deduced, so a missing or extra row compiles and is found by the size check in the first test.
constexpr Case kCatalogue[] = {
    {"vm_status",
     R"~(Current state of the Lunaric VM (stopped/starting/running/stopping/error). Use this before deciding whether to issue VM-dependent actions.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"start_vm",
     R"~(Boot the Lunaric dev VM via the supervisor (`lunaric vm start`). Idempotent when already running; wakes a hibernated VM instead of failing. Returns the resulting VM state in the same shape as `vm_status`.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"stop_vm",
     R"~(Stop the Lunaric dev VM gracefully (`lunaric vm stop`). Returns the resulting VM state in the same shape as `vm_status`.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"open_session",
     R"~(Open a session in the Session workspace (the tabbed terminal panel in a project's detail view). `session` selects what to open: "local" (a local shell), "vm" (SSH into the running dev VM — requires the VM to be running, returns an error pointing at `start_vm` otherwise; it does not auto-boot), or "serial" (a UART device — pass its path in `target`, from `list_monitors`). SSH to an arbitrary host is deliberately NOT exposed here — it is a click-only, human-confirmed action, so a prompt-injected agent can't open an outbound ssh to a caller-chosen host. Optional `name` focuses that project's detail first (the panel lives there); omit it to use the currently open detail. Unix-only.)~",
     R"~({"properties":{"name":{"description":"Project whose detail view hosts the Session panel. Optional - defaults to the currently open project detail.","type":"string"},"session":{"description":"What to open: local shell, VM ssh, or a serial device.","enum":["local","vm","serial"],"type":"string"},"target":{"description":"For \"serial\": the /dev device path (from list_monitors). Ignored otherwise.","type":"string"}},"required":["session"],"type":"object"})~"},
    {"navigate",
     R"~(Switch the Lunaric desktop's main content view to the named pane. Use when the user asks to be taken somewhere (e.g. "show me my projects").)~",
     R"~({"properties":{"pane":{"description":"Which pane to switch to. `usb` and `devices` are aliases.","enum":["overview","projects","usb","devices","events","settings","profile"],"type":"string"}},"required":["pane"],"type":"object"})~"},
    {"focus_project",
     R"~(Open the Projects pane and focus a specific project by name. Name is matched case-insensitively against the project directory basename.)~",
     R"~({"properties":{"name":{"description":"Project name (directory basename).","type":"string"}},"required":["name"],"type":"object"})~"},
    {"list_projects",
     R"~(List every Lunaric project the user has on disk. Returns name, hostDirectory, vmDirectory (`/run/workspace/<name>` if under the workspace root), distro release/channel, default target, supported_targets shape, runtime names, provision profiles, persisted picker selection, and whether the project has been built. Read-only.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"list_targets",
     R"~(List every target the user can build for a given project. Returns the project's explicit list when `supported_targets` is a list, or the full distro catalog (release/channel from lunaric.yaml) when `supported_targets: '*'`. Fetched from $LUNARIC_REPO_URL / targets.json, cached per release+channel.)~",
     R"~({"properties":{"name":{"description":"Project name (directory basename).","type":"string"},"refresh":{"description":"Bypass the cache and re-fetch (default false).","type":"boolean"}},"required":["name"],"type":"object"})~"},
    {"list_profiles",
     R"~(Discover the provisioning profiles available for a project's target. Profiles live in the SDK volume's dralo-<target>.json manifest and only appear after `install` populates that manifest. Returns each profile's name and its dynamic field schema. Defaults `target` to the project's persisted selection then its default_target.)~",
     R"~({"properties":{"name":{"description":"Project name (directory basename).","type":"string"},"target":{"description":"Target to read profiles for. Optional — defaults to persisted target, then default_target.","type":"string"}},"required":["name"],"type":"object"})~"},
    {"set_provision_options",
     R"~(Persist provisioning field values for a project's profile so a later `provision` run picks them up automatically. Discovers the profile's field schema on demand (the same discovery `list_profiles` uses) — no prior `list_profiles` call is required. Values matching a discovered field name are persisted (and passed to the CLI as `--env KEY=VALUE` on the next provision run); values whose field name doesn't match the schema are excluded from what's persisted and reported back in `unknownFields` rather than failing the call. Booleans are coerced to `"true"`/`"false"`, numbers to their string form.)~",
     R"~({"properties":{"name":{"description":"Project name (directory basename).","type":"string"},"options":{"additionalProperties":{"type":["string","boolean","number"]},"description":"Field-name to value map. Values may be string, boolean, or number.","type":"object"},"profile":{"description":"Provisioning profile name, e.g. from `list_profiles`.","type":"string"},"target":{"description":"Target override for schema discovery. Optional — defaults to persisted target, then default_target.","type":"string"}},"required":["name","profile","options"],"type":"object"})~"},
    {"list_serial_devices",
     R"~(USB-serial devices the host currently sees (FTDI, CP210x, CH340, usbmodem CDC-ACM, etc.). Each entry includes the canonical /dev/tty.* path and a friendly display name.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"list_devices",
     R"~(USB devices the host currently sees, with each device's attachment state to the VM, VID/PID, product name, and any /dev paths visible inside the VM/container. (USB allow-list tracker — separate from `list_serial_devices`.))~",
     R"~({"properties":{},"type":"object"})~"},
    {"set_project_selection",
     R"~(Persist a project's target / runtime / profile selection to its `.lunaric-desktop.json` dotfile (next to lunaric.yaml). Same file the UI's picker writes; this lets the agent stage selections for a future `run_project_action`. Nil fields leave existing values alone.)~",
     R"~({"properties":{"name":{"description":"Project name (directory basename).","type":"string"},"profile":{"type":"string"},"runtime":{"type":"string"},"target":{"type":"string"}},"required":["name"],"type":"object"})~"},
    {"read_project_file",
     R"~(Read a UTF-8 text file inside a project's directory on the host filesystem. Path safety is identical to `write_project_file`: must be relative, no `..` segments, resolved canonical path must stay under the project root. Refuses non-UTF-8 (binary) files and reads larger than 1 MiB. Pair with `write_project_file` to inspect-before-edit when the in-VM workspace mount isn't usable or you just need ground truth from the host filesystem.)~",
     R"~({"properties":{"path":{"description":"Relative path from the project root (e.g. `lunaric.yaml`, `app/main.py`).","type":"string"},"project":{"description":"Project name from `list_projects`.","type":"string"}},"required":["project","path"],"type":"object"})~"},
    {"add_package_to_extension",
     R"~(Add a package to a locally-defined extension's `packages:` block in a project's lunaric.yaml. Validates the package name against the actual repo feed for the project's selected target BEFORE writing — when the name isn't an exact match, the call returns `code: "package_not_in_feed"` plus did-you-mean suggestions, and the file is NOT modified. Use this instead of crafting your own YAML via `write_project_file` whenever you're adding a single package; you'll get name validation for free and the editor's highlight-fade animation will play on success. The extension must be locally defined (no `source:` block) — package-sourced extensions reject the edit. Set `skip_validation: true` to force-add without consulting the feed (e.g. for a package you know exists but isn't surfaced by the manifest).)~",
     R"~({"properties":{"extension":{"description":"Extension key under `extensions:` in lunaric.yaml (e.g. `app`). Must be locally defined.","type":"string"},"package":{"description":"RPM package name as it appears in the feed (e.g. `curl`, `deepstream-7.1`). Names often carry a major-version suffix — the validation step's suggestions will surface the right form.","type":"string"},"project":{"description":"Project name from `list_projects`.","type":"string"},"skip_validation":{"description":"Skip the feed lookup. Use sparingly — defaults to false.","type":"boolean"},"target":{"description":"Target to validate against. Defaults to the project's persisted selection, then `default_target`.","type":"string"},"version":{"description":"Version string. Defaults to `*` (latest).","type":"string"}},"required":["project","extension","package"],"type":"object"})~"},
    {"write_project_file",
     R"~(Atomically write a file inside a project's directory on the host filesystem. Path must be relative, must not contain `..` segments, and must resolve under the project root. Writes via tempfile + rename so partial writes can't leave the file corrupt.)~",
     R"~({"properties":{"content":{"description":"Full new contents of the file (UTF-8).","type":"string"},"path":{"description":"Relative path from the project root (e.g. `lunaric.yaml`, `app/main.py`).","type":"string"},"project":{"description":"Project name from `list_projects`.","type":"string"}},"required":["project","path","content"],"type":"object"})~"},
    {"run_project_action",
     R"~(Kick off `lunaric install`, `build`, `provision`, `deploy`, `clean`, or `unlock` for a named project via the same runner the dashboard buttons use — the project detail view will reflect the run live. Returns immediately with the run_id. Use `project_run_status` to poll progress. `deploy` pushes a runtime update to a device that is ALREADY running Lunaric OS and requires `device`; for first-time device setup use `provision` instead.)~",
     R"~({"properties":{"action":{"enum":["install","build","provision","deploy","clean","unlock"],"type":"string"},"connect_sign":{"description":"Deploy only: route the TUF signing step through Lunaric Connect (`lunaric deploy --connect-sign`). Default false (local signing).","type":"boolean"},"device":{"description":"Deploy only (and required for it): target device address — an IPv4 (e.g. `192.168.1.42`) or hostname (e.g. `device.local`), WITHOUT a `root@` prefix. Ask the user when unknown; do not guess.","type":"string"},"env":{"additionalProperties":{"type":"string"},"description":"Extra `--env KEY=VAL` flags (provision only).","type":"object"},"name":{"description":"Project name (directory basename).","type":"string"},"profile":{"type":"string"},"runtime":{"type":"string"},"target":{"description":"Defaults to the persisted target then the project's default_target.","type":"string"}},"required":["name","action"],"type":"object"})~"},
    {"project_run_status",
     R"~(Inspect the current/most-recent run for a project: action, running/succeeded/failed/cancelled, scheduler steps + statuses, last N output lines, and any error. Call this to follow up after `run_project_action`. Returns `null` when the project has no recorded run yet. Output lines are a final-screen approximation, not a lossless transcript: ANSI escapes are stripped and \r progress redraws keep only their final frame.)~",
     R"~({"properties":{"name":{"description":"Project name (directory basename).","type":"string"},"tailLines":{"description":"How many of the most recent output lines to include (default 30).","maximum":500,"minimum":1,"type":"integer"}},"required":["name"],"type":"object"})~"},
    {"provision_terminal_send",
     R"~(Send bytes to the project's running provision PTY — the same path the user types y/N answers into. Use this when `project_run_status` shows an interactive prompt and you need to answer it. Supply EXACTLY ONE of `text` (string ending in `\n` to submit), `key` (symbolic: `Enter`/`Up`/`Down`/`Left`/`Right`/`Ctrl-C`/`Esc`/`Tab`/`Backspace`), or `bytes` (raw integers 0–255). Returns `{written: true}` on success, `{written: false}` when there's no active provision run for this project.)~",
     R"~({"properties":{"bytes":{"description":"Raw byte sequence (advanced).","items":{"maximum":255,"minimum":0,"type":"integer"},"type":"array"},"key":{"description":"Symbolic key name. One of: Enter, Up, Down, Left, Right, Tab, Esc, Backspace, Ctrl-C.","type":"string"},"name":{"description":"Project name (directory basename).","type":"string"},"text":{"description":"UTF-8 text to type. Include a trailing newline to submit a prompt answer (`\"y\\n\"`).","type":"string"}},"required":["name"],"type":"object"})~"},
    {"provision_terminal_read",
     R"~(Read the full scrollback of the project's provision PTY — the same text the user sees in the provisioning terminal. Returns the retained scrollback for the most recent provision run of this project, whether it is still running or has already finished; the returned `runStatus` is one of `running`, `succeeded`, `failed`, or `cancelled`. Use it to check on progress or read a prompt before answering with `provision_terminal_send`. Errors only when no provision run has ever started for this project this session; start one with `run_project_action action=provision` first.)~",
     R"~({"properties":{"name":{"description":"Project name (directory basename).","type":"string"},"stripAnsi":{"description":"Strip ANSI/VT escape sequences (default true).","type":"boolean"},"tailLines":{"description":"Keep only the last N lines. Omit (or pass a non-positive value) for the full scrollback.","maximum":500,"minimum":1,"type":"integer"}},"required":["name"],"type":"object"})~"},
    {"recent_events",
     R"~(Most recent entries from the desktop's in-memory events ring. Categories: vm, usb, agent, ipc, auth, projects. Levels: info, warn, error.)~",
     R"~({"properties":{"category":{"enum":["vm","usb","agent","ipc","auth","projects"],"type":"string"},"level":{"description":"Minimum level — `warn` returns warn+error.","enum":["info","warn","error"],"type":"string"},"limit":{"description":"Max events to return (default 30, newest first).","maximum":200,"minimum":1,"type":"integer"}},"type":"object"})~"},
    {"run_lunaric_cli",
     R"~(Spawn a free-form `lunaric <args>` invocation on the host. Returns a `run_id`. Use `await_lunaric_cli` to block until completion (preferred for runs ≤ a few minutes); use `lunaric_cli_status` for one-shot status snapshots.)~",
     R"~({"properties":{"args":{"items":{"type":"string"},"minItems":1,"type":"array"},"cwd":{"description":"Working directory. Defaults to the host's current dir.","type":"string"},"project":{"description":"Optional project name for diagnostics.","type":"string"}},"required":["args"],"type":"object"})~"},
    {"lunaric_cli_status",
     R"~(Snapshot of a `run_lunaric_cli` invocation. Prefer `await_lunaric_cli` for blocking waits; this is for one-shot status checks (e.g. inside a scheduled follow-up). `output_lines` are ANSI-stripped with \r progress redraws collapsed to their final frame.)~",
     R"~({"properties":{"run_id":{"type":"string"}},"required":["run_id"],"type":"object"})~"},
    {"await_lunaric_cli",
     R"~(Block until the run reaches terminal state or `timeout_secs` elapses. Long-poll primitive — preferred over speculative scheduled polling. `output_lines` are ANSI-stripped with \r progress redraws collapsed to their final frame.)~",
     R"~({"properties":{"run_id":{"type":"string"},"timeout_secs":{"description":"Default 60. Capped at 300.","maximum":300,"minimum":1,"type":"integer"}},"required":["run_id"],"type":"object"})~"},
    {"notify_chat",
     R"~(Push a system bubble into the desktop's chat panel. Use this from scheduled-task follow-ups (which otherwise have no path back to the user) to report progress or final results.)~",
     R"~({"properties":{"kind":{"description":"Free-form source tag (e.g. 'scheduled-task').","type":"string"},"level":{"enum":["info","success","error"],"type":"string"},"message":{"type":"string"}},"required":["message"],"type":"object"})~"},
    {"register_scheduled_followup",
     R"~(Tell the host MCP about a scheduled follow-up you just queued (e.g. via tessarine's `schedule_task` / Claude Code's `CronCreate`). The host renders a persistent pill above the chat input listing every queued follow-up with an [x] cancel button — that's the user's visibility + cancel affordance for work the agent has parked for later. **Call this RIGHT AFTER you schedule the task**, before ending the turn. Pair it with `clear_scheduled_followup` when the task actually fires (or is cancelled). **No-op safe:** registering the same `task_id` twice replaces the prior entry; clearing a `task_id` that isn't there returns `cleared: false` without erroring.)~",
     R"~({"properties":{"description":{"description":"One-line summary of what the follow-up does, in your own words. Shown in the pill UI verbatim. E.g. \"Poll lunaric build for myapp\".","type":"string"},"fires_at":{"description":"ISO8601 timestamp of when the follow-up will fire (e.g. \"2026-05-21T18:43:30Z\"). Optional — the UI renders a relative time (\"in 47s\") when set, or just the description without an ETA when omitted.","type":"string"},"run_id":{"description":"Optional lunaric-cli `run_id` this follow-up is waiting on. When set, the host may auto-clear the pill the instant the run finishes.","type":"string"},"task_id":{"description":"The scheduler's own id for the follow-up (e.g. \"39\" from tessarine \"Task #39\"; or whatever `CronCreate` returned). Used as the key for cancel + clear.","type":"string"}},"required":["task_id","description"],"type":"object"})~"},
    {"clear_scheduled_followup",
     R"~(Remove a follow-up entry from the chat panel's pill list. Call this when the scheduled task you registered with `register_scheduled_followup` has fired and you've handled its outcome, or when handling a cancel-followup prompt from the user. No-op if the `task_id` isn't currently registered — returns `cleared: false` rather than erroring.)~",
     R"~({"properties":{"task_id":{"description":"The same `task_id` you passed to `register_scheduled_followup`.","type":"string"}},"required":["task_id"],"type":"object"})~"},
    {"list_monitors",
     R"~(Currently-open serial monitors. Each entry carries the `/dev/tty.*` path, the connection state (`connected` / `connecting` / `waiting_for_replug` / `error` / `disconnected`), and the baud rate. Use this before `monitor_read` / `monitor_send` to confirm the device you want to interact with is actually open.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"open_monitor",
     R"~(Open (or focus) a serial monitor for the given `/dev/tty.*` path. Idempotent: if a monitor is already open at this path (from the tray window or the project-detail inline panel), this returns the existing one. The same underlying SerialMonitor is shared across all surfaces — the agent's bytes show up in the user's open windows, and vice versa. `baud` defaults to 115200. **Pass `project` when the monitor is for a project you're working with** — the host will focus that project's detail view and attach the terminal inline there, instead of popping a new standalone window.)~",
     R"~({"properties":{"baud":{"description":"Optional baud rate (default 115200).","type":"integer"},"path":{"description":"Device path, e.g. `/dev/tty.usbserial-A50285BI`. Get from list_serial_devices.","type":"string"},"project":{"description":"Optional project name (case-insensitive). When supplied, the host first navigates to that project's detail view and then attaches the monitor inline there — keeps the monitor next to the build/provision pane rather than in a separate window.","type":"string"}},"required":["path"],"type":"object"})~"},
    {"close_monitor",
     R"~(Close + drop the serial monitor at `path`. Idempotent. Closes for ALL surfaces — the tray window's terminal will go disconnected. Use this to fully release the tty.)~",
     R"~({"properties":{"path":{"description":"Device path from list_monitors.","type":"string"}},"required":["path"],"type":"object"})~"},
    {"monitor_read",
     R"~(Read recent output captured from a serial device. Returns up to `tailBytes` of the most-recent bytes (default 8 KB, max 128 KB). ANSI/VT control sequences are stripped and \r progress redraws are collapsed to their final frame by default so the text is model-friendly — pass `stripAnsi: false` if you specifically need the raw escape/byte stream. **Wait by polling, not by handing back to the user.** When waiting for something (boot log, prompt, command response), call this every second or two until you see it; don't end the turn telling the user to check the serial monitor themselves.)~",
     R"~({"properties":{"clearAfter":{"description":"Drop the buffer after reading so the next call sees only new bytes (default false).","type":"boolean"},"collapseCr":{"description":"Collapse \\r-overwritten progress frames, keeping only the final frame of each redrawn line (default: follows stripAnsi).","type":"boolean"},"path":{"description":"Device path of an open monitor.","type":"string"},"stripAnsi":{"description":"Strip ANSI/VT escapes (default true).","type":"boolean"},"tailBytes":{"description":"Max bytes from the tail (default 8192).","maximum":131072,"minimum":1,"type":"integer"}},"required":["path"],"type":"object"})~"},
    {"monitor_send",
     R"~(Send input to a serial device. `text` is UTF-8; `key` is a symbolic key name (enter, tab, esc, backspace, space, ctrl-c, ctrl-d, ctrl-z, up, down, left, right); `bytes` is a raw 0-255 array for the escape hatch. All three are concatenated in that order. `key: "enter"` sends `\r` which is what most embedded shells expect. Returns `sent_bytes` so you can confirm.)~",
     R"~({"properties":{"bytes":{"items":{"maximum":255,"minimum":0,"type":"integer"},"type":"array"},"key":{"enum":["enter","tab","esc","backspace","space","ctrl-c","ctrl-d","ctrl-z","up","down","left","right"],"type":"string"},"path":{"description":"Device path of an open monitor.","type":"string"},"text":{"description":"UTF-8 text (no implicit newline).","type":"string"}},"required":["path"],"type":"object"})~"},
};

// A description as a JSON string: these texts hold no control characters,
// so only the double quote and the backslash are escaped.
std::string quoted(std::string_view text) {
  // The outer quotes are part of the result, so it can be put straight into JSON text. The four
  // characters a"\n, with \n as a backslash and a letter, come out as "a\"\\n".
  std::string out = "\"";
  for (const char ch : text) {
    // The cast is needed because char may be signed: 0xE2, the first byte of an em dash, would
    // then be negative and fall below 0x20, while as unsigned it is 226 and passes. JSON demands
    // escapes for control characters too, so this check guards the shortcut of escaping two
    // characters only. It has to be EXPECT: ASSERT returns without a value and does not compile in
    // a function that returns a string.
    EXPECT_GE(static_cast<unsigned char>(ch), 0x20u) << "control character in a description";
    // Both special characters are handled in one pass. Two replacements in a row could escape the
    // backslashes that the first one had added.
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Builds one row as the JSON object that the row tests write out. The order of the assignments
// does not matter, since the object sorts its keys: the text has "description" first, then
// "inputSchema", then "name". The expected text in EveryRowIsWrittenAsTheGoldenBytes is put
// together in that sorted order.
json row_of(const ToolSpec& spec) {
  json row = json::object();
  row["name"] = std::string(spec.name);
  row["description"] = std::string(spec.description);
  // Calls through the pointer held in the row, so the schema is built anew for each row. The
  // pointer must not be null: calling it would be undefined behaviour and not a failed
  // expectation.
  row["inputSchema"] = spec.schema();
  return row;
}

// Checks count, order and uniqueness together. Names are compared by position, so two swapped rows
// show as two mismatches, one at each place.
TEST(McpToolSpecs, ListsTheThirtyTwoToolsInTheirOrder) {
  const auto& specs = tool_specs();
  // ASSERT ends the test at once when the counts differ. The loop needs that, as it indexes
  // kCatalogue by the size of the other table and would read past the end of a shorter list.
  ASSERT_EQ(std::size(kCatalogue), specs.size());
  // Views are enough here, as the names are string literals that outlive the set.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].name, kCatalogue[i].name) << "position " << i;
    // The second member of the pair that insert() returns is false when the name is already in the
    // set, so a tool listed twice fails at its later position. This holds even if the same name
    // were doubled in both tables, where the comparison above would pass.
    EXPECT_TRUE(seen.insert(specs[i].name).second) << "twice: " << specs[i].name;
  }
  // These two names do not come from kCatalogue, so the ends of the table stay pinned even if both
  // lists were reordered alike.
  EXPECT_EQ(specs.front().name, "vm_status");
  EXPECT_EQ(specs.back().name, "monitor_send");
}

// Compares the texts before any JSON is involved. A failure here means that the wording differs,
// while a row that fails only in EveryRowIsWrittenAsTheGoldenBytes points to its schema or to the
// way it is written. EXPECT lets the loop go on, so one run reports each tool whose text differs.
// Both tables are read with one index; their equal length is asserted in
// ListsTheThirtyTwoToolsInTheirOrder.
TEST(McpToolSpecs, DescriptionsAreTheFixedTexts) {
  const auto& specs = tool_specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].description, kCatalogue[i].description) << kCatalogue[i].name;
  }
}

// Checks the written form in two steps, first the schema alone and then the whole row around it,
// so a schema that differs is reported without the long description in the way. For vm_status the
// row reads {"description":"Current state
// ...","inputSchema":{"properties":{},"type":"object"},"name":"vm_status"}.
TEST(McpToolSpecs, EveryRowIsWrittenAsTheGoldenBytes) {
  const auto& specs = tool_specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Case& c = kCatalogue[i];
    EXPECT_EQ(compact(specs[i].schema()), c.schema) << c.name;
    // Joined as plain text without the JSON library, so a mistake in row_of() or in the writer
    // cannot appear on both sides. Only the description goes through quoted(). The schema is JSON
    // already, and quoting would turn it into a string. The names hold just lower-case letters and
    // underscores, so putting quotes around them is enough.
    const std::string expected = std::string(R"({"description":)") + quoted(c.description) +
                                 R"(,"inputSchema":)" + std::string(c.schema) + R"(,"name":")" +
                                 std::string(c.name) + R"("})";
    // Compares bytes and not parsed values, since parsing would accept other spacing, another key
    // order or other escapes.
    EXPECT_EQ(compact(row_of(specs[i])), expected) << c.name;
  }
}

// Marks inside descriptions as they must reach the agent: inner quotes and the
// literal backslash-letter pairs escaped, the non-ASCII signs as raw UTF-8.
TEST(McpToolSpecs, DescriptionsKeepTheirMarksOnTheWire) {
  // A fragment to look for in one tool's written row. The fragments are already escaped by hand,
  // so this test does not depend on quoted(): a mistake made both there and in the writer would
  // still show here.
  struct Mark {
    std::string_view tool;
    // In the raw literals \" is an escaped quote and \\r an escaped backslash followed by r. The
    // ordinary literals spell non-ASCII signs as UTF-8 bytes, which fixes the bytes whatever
    // encoding the compiler assumes for the source. One literal is split before "255)" because a
    // \x escape takes in all hex digits that follow it: without the split, \x93255 would be read
    // as one value, too big for a char.
    std::string_view wire;
  } marks[] = {
      {"open_session", R"~(`session` selects what to open: \"local\" (a local shell), \"vm\" (SSH into)~"},
      {"open_session", "dev VM \xE2\x80\x94 requires the VM"},
      {"set_provision_options", R"~(Booleans are coerced to `\"true\"`/`\"false\"`, numbers)~"},
      {"project_run_status", R"~(ANSI escapes are stripped and \\r progress redraws)~"},
      {"provision_terminal_send", R"~(`text` (string ending in `\\n` to submit))~"},
      {"provision_terminal_send", "`bytes` (raw integers 0\xE2\x80\x93" "255)"},
      {"run_lunaric_cli", "(preferred for runs \xE2\x89\xA4 a few minutes)"},
      {"register_scheduled_followup", "**Call this RIGHT AFTER you schedule the task**"},
      {"monitor_send", R"~(`key: \"enter\"` sends `\\r` which)~"},
  };
  // Each fragment finds its tool by name, so reordering the table does not disturb this test.
  // open_session and provision_terminal_send come up twice, once for an escaped character and once
  // for a non-ASCII sign.
  for (const auto& m : marks) {
    const ToolSpec* spec = nullptr;
    for (const auto& s : tool_specs()) {
      // s is a reference, so &s is the address of the row in the static table and stays valid
      // after the loop. With a loop variable held by value the pointer would dangle.
      if (s.name == m.tool) spec = &s;
    }
    // A tool name that matches no row leaves the pointer null. ASSERT then stops the test before
    // the dereference below, and the marks after it are not checked in that run.
    ASSERT_NE(spec, nullptr) << m.tool;
    // find() gives npos when the fragment does not occur. Only its presence is checked, not its
    // place in the row; the exact bytes are the matter of EveryRowIsWrittenAsTheGoldenBytes.
    EXPECT_NE(compact(row_of(*spec)).find(m.wire), std::string::npos) << m.tool << ": " << m.wire;
  }
}

// Compares function addresses and not output, so it tells apart two functions that would write the
// same text. Each tool outside the seven has to have a schema function of its own: a row made from
// another one that kept its pointer fails at the insert.
TEST(McpSchemas, SevenToolsShareTheEmptySchema) {
  const std::set<std::string_view> empty = {"vm_status",           "start_vm",     "stop_vm",      "list_projects",
                                            "list_serial_devices", "list_devices", "list_monitors"};
  // A set of function pointers is well defined here, as std::set orders with std::less, which
  // gives a total order even for unrelated pointers.
  std::set<json (*)()> others;
  for (const auto& spec : tool_specs()) {
    if (empty.count(spec.name) != 0) {
      EXPECT_EQ(spec.schema, &empty_input_schema) << spec.name;
    } else {
      EXPECT_TRUE(others.insert(spec.schema).second) << "schema function shared by " << spec.name;
    }
  }
  // The 32 rows less the 7 above leave 25. The count also catches a name in the set above that
  // matches no row: after a rename, for example, that tool would go to the else branch, where its
  // first insert succeeds, and the count would be 26.
  EXPECT_EQ(others.size(), 25u);
  // Pins the shared text itself: "properties" is written as {}, neither null nor left out, and
  // there is no "required" member.
  EXPECT_EQ(compact(empty_input_schema()), R"({"properties":{},"type":"object"})");
}

// Changes one result and then asks the same function for another. Whoever receives a schema may
// edit it freely, so the second call must give the text of the first, untouched by those edits or
// by the fact that a call came before.
TEST(McpSchemas, EachCallBuildsANewEqualValue) {
  for (const auto& spec : tool_specs()) {
    json first = spec.schema();
    // Saved as text before the edits, because first is changed in place and could not serve as the
    // reference afterwards.
    const std::string text = compact(first);
    // operator[] on a non-const json inserts a missing key, so this adds a member to the nested
    // object, and the erase below removes one from the outer object. The edits thus reach both
    // levels of the value. Each schema has both "properties" and "type", so neither edit is
    // without effect.
    first["properties"]["changed"] = true;
    first.erase("type");
    EXPECT_EQ(compact(spec.schema()), text) << spec.name;
  }
}

// Catches a "required" name that was misspelt, or left behind when its property was renamed, which
// object_schema() accepts without complaint. The check runs in one direction only, as a property
// missing from "required" is simply optional.
TEST(McpSchemas, RequiredArgumentsAreDeclaredProperties) {
  for (const auto& spec : tool_specs()) {
    // at() in the checks below throws on a missing key, and GoogleTest reports the exception as a
    // failure. operator[] on a non-const value would insert a null instead and hide the gap.
    const json schema = spec.schema();
    ASSERT_TRUE(schema.at("properties").is_object()) << spec.name;
    // Eight rows leave here: the seven with the empty schema and recent_events, whose arguments
    // are all optional. Without this line at("required") would throw for them.
    if (!schema.contains("required")) continue;
    for (const auto& name : schema.at("required")) {
      // The elements are json values, so get<std::string>() takes out the plain text for the
      // lookup. For read_project_file the list is ["project","path"], which makes two checks
      // against the keys path and project. An empty list would make none and pass.
      EXPECT_TRUE(schema.at("properties").contains(name.get<std::string>())) << spec.name << ": " << name;
    }
  }
}

}  // namespace
}  // namespace core::mcp
