/*
 * Answers tool calls that list USB devices and serial ports and that open, read, write and close
 * serial monitors. Monitors are shared through the registry in McpDeps and found by path:
 * open_monitor has to come before a read or a send, which refuse a path without a monitor.
 * Handlers take their dependencies by value, so the handles stay valid while a coroutine is
 * suspended. Opening also sends navigation requests, and both opening and closing leave a Usb
 * entry in the event log.
 */
#include "core/tools/mcp/device_tools.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/foundation/ansi/ansi.hpp"
#include "core/foundation/base/text.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/keys.hpp"
#include "core/tools/mcp/project_lookup.hpp"
#include "core/devices/serial_devices/serial_devices.hpp"

namespace core::mcp {

using models::LogCategory;
using models::LogLevel;
using models::NavigationRequest;

namespace {

std::string no_monitor_text(std::string_view path) { return fmt::format("no monitor open for {}", path); }

// The event ring is optional; without one the message is dropped and the tool carries on.
void log_usb(const McpDeps& deps, LogLevel level, std::string message) {
  if (deps.events) deps.events->emit(LogCategory::Usb, level, std::move(message));
}

// The bytes of `bytes` when it is an array: the low 8 bits of every
// non-negative integer; anything else is skipped.
void append_byte_values(const Json& args, std::string& out) {
  if (!args.is_object()) return;
  const auto it = args.find("bytes");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& v : *it) {
    // The unsigned test comes first because is_number_integer also holds for unsigned values, and
    // those above the int64 range would not survive the signed read. Masking keeps the low byte:
    // 321 is 0x141 and gives 0x41, the letter A.
    if (v.is_number_unsigned()) {
      out.push_back(static_cast<char>(v.get<std::uint64_t>() & 0xFF));
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n >= 0) out.push_back(static_cast<char>(n & 0xFF));
    }
  }
}

}  // namespace

// Absent optionals are written as null, so every key is present for every device. The ids are hex
// text, `vid` and `pid` padded to four digits: 0x1f becomes "001f", while `loc` has a 0x prefix
// and no padding.
Json device_json(const models::DeviceRecord& record) {
  Json out = Json::object();
  out["attach_attempt_count"] = record.attach_attempt_count;
  out["attachment"] = models::name_of(record.attachment);
  out["container_dev_paths"] = record.container_dev_paths;
  out["last_attach_error"] = record.last_attach_error ? Json(*record.last_attach_error) : Json(nullptr);
  out["loc"] = fmt::format("0x{:x}", record.location_id);
  out["pid"] = fmt::format("{:04x}", record.pid);
  out["product_name"] = record.product_name ? Json(*record.product_name) : Json(nullptr);
  out["vid"] = fmt::format("{:04x}", record.vid);
  out["vm_dev_paths"] = record.vm_dev_paths;
  return out;
}

// Takes the list by value so that the strings can be moved into the JSON; the order of the scan is
// kept.
Json serial_devices_payload(std::vector<std::pair<std::string, std::string>> devices) {
  Json out = Json::array();
  for (auto& [path, name] : devices) out.push_back(Json{{"path", std::move(path)}, {"display_name", std::move(name)}});
  return out;
}

rt::Task<Json> tool_list_devices(McpDeps deps, Json /*args*/, Id id) {
  Json devices = Json::array();
  // Without a tracker the answer is an empty list, not an error.
  if (deps.usb) {
    for (const auto& record : deps.usb->devices()) devices.push_back(device_json(record));
  }
  co_return tool_result(id, Json{{"devices", std::move(devices)}});
}

rt::Task<Json> tool_list_serial_devices(McpDeps /*deps*/, Json /*args*/, Id id) {
  auto scan = [] { return serial_devices::scan_serial_devices(); };
  // The scan blocks, so it runs through spawn_blocking and does not hold up other coroutines on
  // the executor.
  auto found = co_await rt::spawn_blocking(scan);
  co_return tool_result(id, Json{{"devices", serial_devices_payload(std::move(found))}});
}

rt::Task<Json> tool_list_monitors(McpDeps deps, Json /*args*/, Id id) {
  // Listing treats a missing registry as "no monitors" and adds a note; the other monitor tools
  // answer an error in that case.
  if (!deps.serial_monitors) {
    co_return tool_result(id, Json{{"monitors", Json::array()}, {"note", "serial monitor registry not wired"}});
  }
  // The registry's lock is let go before any monitor is asked anything.
  auto entries = co_await deps.serial_monitors->list();
  Json monitors = Json::array();
  for (const auto& [path, monitor] : entries) {
    const std::uint32_t baud = co_await monitor->baud();
    Json entry = Json::object();
    entry["path"] = path;
    entry["baud"] = baud;
    entry["state"] = monitor->state();
    monitors.push_back(std::move(entry));
  }
  co_return tool_result(id, Json{{"monitors", std::move(monitors)}});
}

rt::Task<Json> tool_open_monitor(McpDeps deps, Json args, Id id) {
  constexpr std::string_view kTool = "open_monitor";
  if (!deps.serial_monitors) co_return error(id, kMethodNotFound, no_registry_text(kTool));
  const auto path = text_arg(args, "path");
  if (!path) co_return error(id, kInvalidParams, requires_text(kTool, "path"));
  // Left empty when the caller gives no baud, which leaves the choice to the registry.
  std::optional<std::uint32_t> baud;
  if (const auto given = integer_arg(args, "baud")) baud = static_cast<std::uint32_t>(*given);

  // The limit is passed into the call, so counting and opening are not two steps here with a
  // suspension between them. A null result means the limit is reached.
  auto monitor = co_await deps.serial_monitors->open_within(*path, baud, kMaxMonitors);
  if (!monitor)
    co_return error(id, kInvalidParams,
                    fmt::format("open_monitor: {} serial monitors are open already; close one first", kMaxMonitors));
  log_usb(deps, LogLevel::Info, fmt::format("mcp.open_monitor {}", *path));

  if (const auto project = text_arg(args, "project")) {
    // A name of nothing but white space counts as no project: no focus request and no warning.
    const std::string_view wanted = text::trim_white_space(*project);
    if (!wanted.empty()) {
      std::optional<projects::Project> found;
      if (deps.projects) found = find_project_by_name(*deps.projects, wanted);
      if (found) {
        deps.nav_tx.send(NavigationRequest(NavigationRequest::FocusProject{found->name}));
      } else {
        // An unknown project is only worth a warning, as the monitor is already open by now.
        log_usb(deps, LogLevel::Warn,
                fmt::format("mcp.open_monitor: project '{}' not found \u2014 opening monitor without focus", wanted));
      }
    }
  }
  // Sent after any FocusProject request, so a receiver gets the project first and the monitor
  // second. It goes out with or without a project.
  deps.nav_tx.send(NavigationRequest(NavigationRequest::AttachSerialMonitor{*path}));

  Json out = Json::object();
  // Baud and state are read back from the monitor, not echoed from the arguments, so the caller
  // sees what is in effect even when it gave no baud.
  out["path"] = co_await monitor->path();
  out["baud"] = co_await monitor->baud();
  out["state"] = monitor->state();
  co_return tool_result(id, out);
}

rt::Task<Json> tool_close_monitor(McpDeps deps, Json args, Id id) {
  constexpr std::string_view kTool = "close_monitor";
  if (!deps.serial_monitors) co_return error(id, kMethodNotFound, no_registry_text(kTool));
  const auto path = text_arg(args, "path");
  if (!path) co_return error(id, kInvalidParams, requires_text(kTool, "path"));
  // Unlike read and send, there is no check that a monitor is open at this path, and the answer
  // does not tell the two cases apart.
  co_await deps.serial_monitors->close(*path);
  log_usb(deps, LogLevel::Info, fmt::format("mcp.close_monitor {}", *path));
  co_return tool_result(id, Json{{"ok", true}});
}

rt::Task<Json> tool_monitor_read(McpDeps deps, Json args, Id id) {
  constexpr std::string_view kTool = "monitor_read";
  if (!deps.serial_monitors) co_return error(id, kMethodNotFound, no_registry_text(kTool));
  const auto path = text_arg(args, "path");
  if (!path) co_return error(id, kInvalidParams, requires_text(kTool, "path"));
  auto monitor = co_await deps.serial_monitors->get(*path);
  if (!monitor) co_return error(id, kInvalidParams, no_monitor_text(*path));

  const std::size_t tail = count_arg(args, "tailBytes", kMonitorReadDefault, kMonitorReadMax);
  const bool strip = flag_arg(args, "stripAnsi", true);
  // Follows `stripAnsi` unless given: turning stripping off alone also leaves carriage returns in
  // place, while an explicit `collapseCr` wins either way.
  const bool collapse = flag_arg(args, "collapseCr", strip);
  const bool clear = flag_arg(args, "clearAfter", false);

  // Copied and, with clearAfter, emptied under one hold of the capture's
  // lock: nothing that arrives meanwhile is emptied unread.
  const std::string raw = co_await monitor->capture_tail(tail, clear);
  // Decoding comes first: a device may send any bytes, and a tail can begin in the middle of a
  // UTF-8 sequence, while JSON text has to be valid UTF-8.
  std::string text = text::utf8_lossy(raw);
  if (strip) text = ansi::strip_ansi(text);
  if (collapse) text = ansi::collapse_cr_overwrites(text);

  Json out = Json::object();
  out["path"] = *path;
  out["text"] = std::move(text);
  // Counts the captured bytes before decoding and stripping, so it can differ from the length of
  // `text`.
  out["byte_count"] = raw.size();
  out["state"] = monitor->state();
  co_return tool_result(id, out);
}

rt::Task<Json> tool_monitor_send(McpDeps deps, Json args, Id id) {
  constexpr std::string_view kTool = "monitor_send";
  if (!deps.serial_monitors) co_return error(id, kMethodNotFound, no_registry_text(kTool));
  const auto path = text_arg(args, "path");
  if (!path) co_return error(id, kInvalidParams, requires_text(kTool, "path"));
  auto monitor = co_await deps.serial_monitors->get(*path);
  if (!monitor) co_return error(id, kInvalidParams, no_monitor_text(*path));

  // The three sources are joined in a fixed order: text, key, bytes. Text "AT" with bytes [13, 10]
  // sends 41 54 0D 0A. An unknown key refuses the whole call before anything is written.
  std::string bytes;
  if (const auto text = text_arg(args, "text")) bytes += *text;
  if (const auto key = text_arg(args, "key")) {
    const auto key_bytes = symbolic_key_bytes(*key);
    if (!key_bytes) co_return error(id, kInvalidParams, fmt::format("monitor_send: unknown key '{}'", *key));
    bytes += *key_bytes;
  }
  append_byte_values(args, bytes);
  if (bytes.empty()) co_return error(id, kInvalidParams, "monitor_send requires `text`, `key`, or `bytes`");

  // Taken before the buffer is moved into the write. It is the length of the request, so it stays
  // the same when `ok` is false.
  const std::size_t sent = bytes.size();
  // A device that keeps refusing more bytes is given up on at the limit;
  // what it took by then stays written.
  auto write = monitor->write(std::move(bytes));
  // An empty optional means the limit passed; the answer then has `ok` false, just as when the
  // write itself reports false.
  const std::optional<bool> written = co_await rt::with_timeout(kMonitorSendLimit, std::move(write));
  co_return tool_result(id, Json{{"ok", written.value_or(false)}, {"sent_bytes", sent}});
}

}  // namespace core::mcp
