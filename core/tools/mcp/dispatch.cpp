/*
 * Turns one HTTP request to the tool server into its answer, without touching a socket. Control
 * runs in stages: refuse_head() judges the request line and headers, parse_body() makes JSON of
 * the text, and handle_mcp_post() passes that value to dispatch(), which chooses the answer by
 * JSON-RPC method and hands tool calls to invoke_tool(). The stages before dispatch() report
 * trouble as a 4xx HttpAnswer, while later trouble becomes an error object inside a 200 answer.
 * Nothing here keeps state between requests; the coroutines read the router by reference while
 * suspended.
 */
#include "core/tools/mcp/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"

namespace core::mcp {

using nlohmann::json;

namespace {

// The test for this text expects its key phrases in the present order and a size between 4000 and
// 5600 bytes, so moving a section or adding a long one means changing that test too.
constexpr std::string_view kInstructions =
    R"(You are operating inside Lunaric Desktop. Whenever a task involves the user's projects, the development VM, USB or serial devices, or anything the desktop's buttons do, prefer the lunaric-desktop tools over generic file-system or shell commands. The user is watching the desktop window, and these tools make the window reflect your work as it happens: a project you open shows up, a build you start runs in the pipeline view, a file you write is the file the editor shows. Each tool answers with one JSON object, and an error message says what was wrong with the call.

Quick map of tools → tasks:

Finding and opening projects
- `list_projects`: every project with its metadata (host and VM directories, distro, default and supported targets, runtimes, provisioning profiles, whether it has state, and the saved target/runtime/profile selection).
- `focus_project { name }`: opens a project by name in the window.
- `navigate { pane }`: switches the window to a top-level pane (overview, projects, devices, events, settings, profile).

Reading and editing inside a project
- `read_project_file { project, path }`: reads a file of a project; `path` is relative to the project's directory. Use it instead of generic file reads: it applies the desktop's path-safety rules and refuses paths that leave the project.
- `write_project_file { project, path, content }`: writes a whole file inside a project, under the same rules.
- `add_package_to_extension { project, extension, package, version?, target? }`: adds one package to an extension's `packages:` block in lunaric.yaml and checks it against the package feed. Prefer it to rewriting lunaric.yaml with `write_project_file` when adding one package is all you need.

Building, installing, provisioning and deploying
- `list_targets { name }`: the targets a project can build for.
- `list_profiles { name, target? }`: the provisioning profiles of a target. A project has profiles only after its SDK was installed (run the install action first). The target defaults to the saved selection, then to the project's default target.
- `set_project_selection { name, target?, runtime?, profile? }`: saves the target, runtime and profile that the window and later runs use. Together with `list_targets` and `list_profiles` this is the whole configure flow.
- `run_project_action { name, action, … }`: starts install, build, provision, deploy, clean or unlock for a project. It returns a `run_id` at once; poll `project_run_status` for progress and the outcome. Always use it for these six actions instead of running the lunaric CLI directly, so that the window shows the run's progress and output.

Provision and deploy are different things. Provision is the first-time setup of a device that has never run Lunaric OS: it writes installation media for that device. Deploy is an update over the network to a device that already runs Lunaric OS: it requires the device's address in `device` (ask the user for it when you do not know it), and `connect_sign: true` has the runtime signed through Lunaric Connect.

- `project_run_status { name }`: the status, steps and latest output lines of a project's current or last run. Poll it every few seconds until the run has succeeded or failed, then report the outcome to the user; on a failure, the output lines usually name the cause.

Devices and the provisioning console
- `list_serial_devices`: the host's serial ports, with their display names.
- `list_devices`: the host's USB devices and their passthrough into the VM (attached, pending or failed, with the last error).
- `provision_terminal_send { name, text?, key?, bytes? }`: types into the live provisioning console of a project, to answer its prompts; read what it printed with `provision_terminal_read`.

When the lunaric-os tool server is configured as well, it serves the repository side: package search, documentation and the target catalogue. lunaric-desktop serves the user's local state: projects, their files and runs, the VM and the devices. Ask each for its own side: the user's projects, runs and devices are never found in lunaric-os.

Generic shell commands are fine for everything else. The lunaric CLI's install, build, provision, deploy, clean and unlock, however, must go through `run_project_action`, never through a shell or `run_lunaric_cli`: only then does the window follow the run.

Fleet operations: the lunaric CLI's `connect deploy` deploys a runtime over the air to a whole cohort of devices at once. Never run it, whether through `run_lunaric_cli`, a shell or any other path, unless the user has explicitly and specifically asked for that fleet deployment in this conversation. Before you run it, confirm the cohort and the runtime with the user. Never deploy to a fleet as a side effect of another task.)";

// Strips spaces and tabs only, and returns a view into the caller's text, so the result lives no
// longer than the input.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t";
  const auto b = s.find_first_not_of(kBlank);
  // Blank or empty text has no first character to keep; without this exit, substr would get npos
  // as its start and throw.
  if (b == std::string_view::npos) return {};
  // For "  ab " the first kept index is 2 and the last is 3, which gives a length of 3 - 2 + 1 =
  // 2.
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Compares ASCII letters without regard to case and other bytes exactly, independent of the
// locale. The size test must come first, because this form of std::equal reads as many characters
// from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  // The size test keeps the subtraction from wrapping below zero, which would make substr throw
  // for a text shorter than the suffix.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// The host of "host", "host:port", "[v6]" or "[v6]:port" when the port, if
// any, is decimal digits; nothing when the text has another shape.
std::optional<std::string_view> host_of(std::string_view authority) {
  // Without a port, host stays the whole text and rest stays empty, so the port checks below are
  // skipped.
  std::string_view host = authority;
  std::string_view rest;
  // The bracketed form is tried first because an IPv6 address contains colons itself: "[::1]:8080"
  // splits into "[::1]" and ":8080", brackets kept.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so "localhost:1:2" leaves ":1:2" as the rest, and the digit
    // check turns it down because of the second colon.
    host = authority.substr(0, colon);
    rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    // The rest still carries its colon: size 1 is a colon with no port, and size 6 is a colon with
    // five digits, the most a port number needs. The first test also catches text straight after a
    // bracket, as in "[::1]x".
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  // Reached with an empty host for an empty text and for ":80".
  if (host.empty()) return std::nullopt;
  return host;
}

bool named_in(std::string_view host, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(host, n); });
}

HttpAnswer plain(unsigned status, std::string body) {
  return HttpAnswer{.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(body)};
}

}  // namespace

json Tool::spec_json() const {
  json out = json::object();
  out["name"] = std::string(name);
  out["description"] = std::string(description);
  // A row without a schema function is listed with an empty object, so inputSchema is present for
  // each tool.
  out["inputSchema"] = schema ? schema() : json::object();
  return out;
}

std::string_view instructions() { return kInstructions; }

// Takes no client parameters: the protocol version announced is the same whatever version the
// client asked for.
json initialize_result(std::string_view version) {
  json out = json::object();
  out["protocolVersion"] = std::string(kProtocolVersion);
  // The inner empty object announces that tools are supported, with no optional features claimed
  // for them.
  out["capabilities"] = json{{"tools", json::object()}};
  out["serverInfo"] = json{{"name", std::string(kServerName)}, {"version", std::string(version)}};
  out["instructions"] = std::string(kInstructions);
  return out;
}

// Parameters are taken by value so that the coroutine frame owns them across suspension. The
// exception is the span, which only refers to the table: the rows must stay alive until the task
// ends.
rt::Task<json> invoke_tool(McpDeps deps, std::span<const Tool> tools, std::string name, json arguments, Id id) {
  const auto row = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == name; });
  // Names are compared exactly, so "ECHO" does not find "echo". A missing name arrives here as ""
  // and gets the same error.
  if (row == tools.end()) co_return error(id, kInvalidParams, "unknown tool: " + name);
  std::string failure;
  try {
    // Both the call and the await sit inside the try, so a handler may throw before its task
    // exists or while it runs. The id is not moved, because the error answer after the try still
    // needs it.
    auto call = row->handler(std::move(deps), std::move(arguments), id);
    co_return co_await std::move(call);
  } catch (const std::exception& e) {
    // Only the message leaves the catch block, and the answer is built after it. A tool "boom"
    // that throws "kaput" yields "boom: kaput".
    failure = fmt::format("{}: {}", name, e.what());
  }
  co_return error(id, kInternalError, std::move(failure));
}

// Takes the message apart leniently first and compares the method afterwards. Fields that are
// missing or of the wrong type keep their defaults, so a malformed message still gets a JSON-RPC
// answer instead of an exception.
rt::Task<json> dispatch(const McpRouter& router, json body) {
  Id id;
  std::string method;
  json params = nullptr;
  if (body.is_object()) {
    // The id is copied as it is, whatever its JSON type, so that a client gets back exactly the
    // value it sent.
    if (auto it = body.find("id"); it != body.end()) id = *it;
    if (auto it = body.find("method"); it != body.end() && it->is_string()) method = it->get<std::string>();
    // Moves the parameters out of the body, which is not read again after this block.
    if (auto it = body.find("params"); it != body.end()) params = std::move(*it);
  }

  if (method == "initialize") co_return ok(id, initialize_result(router.version));
  if (method == "tools/list") {
    json tools = json::array();
    for (const Tool& t : router.tools) tools.push_back(t.spec_json());
    co_return ok(id, json{{"tools", std::move(tools)}});
  }
  if (method == "tools/call") {
    std::string name;
    // Absent arguments become {}, but an explicit null or an array replaces this default and
    // reaches the handler unchanged. Handlers therefore cannot count on getting an object.
    json arguments = json::object();
    if (params.is_object()) {
      if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
      if (auto it = params.find("arguments"); it != params.end()) arguments = std::move(*it);
    }
    auto call = invoke_tool(router.deps, router.tools, std::move(name), std::move(arguments), id);
    co_return co_await std::move(call);
  }
  if (method == "resources/list") co_return ok(id, json{{"resources", json::array()}});
  if (method == "prompts/list") co_return ok(id, json{{"prompts", json::array()}});
  // A notification has no id, yet the HTTP exchange still needs a body, so it gets a normal answer
  // with a null result.
  if (method == "notifications/initialized") co_return ok(id, nullptr);
  // Every revision of the protocol lets either side ping; an empty result
  // is the answer.
  if (method == "ping") co_return ok(id, json::object());
  // Arrays and scalars end here as well, with an empty method name: a batch is answered with one
  // error and none of its calls are run.
  co_return error(id, kMethodNotFound, "method not found: " + method);
}

bool host_allowed(std::optional<std::string_view> host) {
  if (!host) return false;
  const auto name = host_of(trim(*host));
  // 10.0.2.2 is how the VM's user network reaches the host's loopback.
  return name && named_in(*name, {"127.0.0.1", "localhost", "[::1]", "10.0.2.2"});
}

bool origin_allowed(std::optional<std::string_view> origin) {
  // Browsers add Origin to cross-site POSTs, while ordinary programs usually send none, so absence
  // is accepted here although an absent Host is refused.
  if (!origin) return true;
  std::string_view o = trim(*origin);
  std::string_view authority;
  if (o.size() > 7 && iequals(o.substr(0, 7), "http://")) {
    authority = o.substr(7);
  } else if (o.size() > 8 && iequals(o.substr(0, 8), "https://")) {
    authority = o.substr(8);
  } else {
    return false;
  }
  const auto name = host_of(authority);
  return name && named_in(*name, {"127.0.0.1", "localhost", "[::1]"});
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  // Cuts the parameters off at the first semicolon; without one, find gives npos and substr keeps
  // the whole text.
  const std::string_view essence = trim(content_type->substr(0, content_type->find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  // "+json" is five characters, so the size test demands something before it: "vnd.api+json"
  // passes and a bare "+json" does not.
  return iequals(subtype, "json") || (subtype.size() > 5 && ends_with_ignoring_case(subtype, "+json"));
}

std::optional<HttpAnswer> refuse_head(const RequestHead& head) {
  // Before anything else: a page that a browser was tricked into sending
  // here (DNS rebinding, a foreign site's script) names another host or
  // origin.
  if (head.repeated_host_or_origin || !host_allowed(head.host)) return plain(403, "Forbidden: Host not allowed");
  if (!origin_allowed(head.origin)) return plain(403, "Forbidden: Origin not allowed");
  // The query is ignored, so "/mcp?x=1" is served, but the path must match exactly and "/mcp/"
  // gets a 404.
  const std::string_view path = head.target.substr(0, head.target.find('?'));
  if (path != kPath) return HttpAnswer{.status = 404};
  if (head.method != "POST") return HttpAnswer{.status = 405, .allow = "POST"};
  if (!is_json_content_type(head.content_type))
    return plain(415, "Expected request with `Content-Type: application/json`");
  // A declared length of exactly kMaxBodyBytes passes, and so does a request that declares none.
  // body_too_long() is a separate function, so that a reader counting bytes can give the same
  // answer.
  if (head.content_length && *head.content_length > kMaxBodyBytes) return body_too_long();
  return std::nullopt;
}

HttpAnswer body_too_long() { return plain(413, "Failed to buffer the request body: length limit exceeded"); }

HttpAnswer body_read_failed(std::string_view error) {
  return plain(400, fmt::format("Failed to buffer the request body: {}", error));
}

// Only the parser's own error type becomes a 400; other exceptions, such as a failed allocation,
// go on to the caller.
std::variant<json, HttpAnswer> parse_body(std::string_view body) {
  try {
    return core::json::parse_document(body).value;
  } catch (const core::json::Error& e) {
    return plain(400, fmt::format("Failed to parse the request body as JSON: {}", e.what()));
  }
}

rt::Task<HttpAnswer> handle_mcp_post(const McpRouter& router, json body) {
  auto answering = dispatch(router, std::move(body));
  // The JSON answer is serialised only once dispatch() has finished, so the client receives one
  // complete body and no partial results.
  const json answer = co_await std::move(answering);
  co_return HttpAnswer{.status = 200, .content_type = "application/json", .body = compact(answer)};
}

}  // namespace core::mcp
