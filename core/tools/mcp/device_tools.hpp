// The tool server's device and serial-monitor tools (handlers.hpp:
// tool_list_serial_devices, tool_list_devices, tool_list_monitors,
// tool_open_monitor, tool_close_monitor, tool_monitor_read,
// tool_monitor_send): the pieces of their replies.
//
// The monitor tools act on the application's one SerialMonitorRegistry, so a
// monitor the agent opens is the one the user's windows show. Their failures:
//   -32601 "{tool}: serial monitor registry not wired"
//   -32602 "{tool} requires `path`"
//   -32602 "no monitor open for {path}"                      monitor_read, monitor_send
//   -32602 "monitor_send: unknown key '{key}'"
//   -32602 "monitor_send requires `text`, `key`, or `bytes`"
//   -32602 "open_monitor: 16 serial monitors are open already; close one first"
//          (a new path, with kMaxMonitors open; each looks for its device
//          every 500 ms until nobody has read it for 5 minutes, when it
//          stops and gives its place up)
// A device write that fails, or that the device holds back for longer than
// kMonitorSendLimit, is `ok` false in a successful answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/models/device_record.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::mcp {

// The most monitors open_monitor lets stand at once; opening one already
// open is always allowed.
inline constexpr std::size_t kMaxMonitors = 16;

// monitor_read's `tailBytes`: default and largest value (the capture's size).
inline constexpr std::size_t kMonitorReadDefault = 8192;
inline constexpr std::size_t kMonitorReadMax = 131072;
// How long monitor_send waits for the device to take every byte (its turn
// among other writers included) before it answers `ok` false.
inline constexpr rt::Duration kMonitorSendLimit = std::chrono::seconds(2);

// One list_devices entry: {"attach_attempt_count", "attachment",
// "container_dev_paths", "last_attach_error", "loc" ("0x2a"), "pid" ("00ab"),
// "product_name", "vid" ("046d"), "vm_dev_paths"}; absent texts are null.
nlohmann::json device_json(const models::DeviceRecord& record);

// list_serial_devices' `devices`: {"display_name", "path"} per (path, name)
// pair, in the given order.
nlohmann::json serial_devices_payload(std::vector<std::pair<std::string, std::string>> devices);

}  // namespace core::mcp
