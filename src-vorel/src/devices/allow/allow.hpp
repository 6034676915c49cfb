// The pages' side of the USB allow list: the commands that list, add and
// remove entries, and the forwarder behind "allow-list-changed".
//
//   auto list = allow::install(services);   // loads the list, registers AllowAppState, forwards changes
//
// Ids arrive as text ("0x0955", " 0955 "); a bad one fails the call with
// "invalid vid: '{}'" or "invalid pid: '{}'" holding the text as received.
// A change that cannot be written fails with "write allow list: {}" and
// leaves the list as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/devices/allow_list/allow_list.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app {
class Services;
}

namespace app::allow {

// Managed state: the one allow list of the process.
struct AllowAppState {
  std::shared_ptr<core::allow_list::AllowList> list;
};

// An id as the pages type it: Unicode white space around it is dropped,
// then the file's rules apply ("0x" in lower case, an optional "+", at most
// 0xFFFF).
std::optional<std::uint16_t> parse_hex_u16(std::string_view text);

// AllowEntryView: {"key":"0955:7523","vid":2389,"pid":29987,"label":"..."};
// "label" is left out when the entry has none and "" when it is empty.
nlohmann::ordered_json entry_view(const core::allow_list::Entry& entry);
// The views of a whole list, in its order.
nlohmann::ordered_json entries_view(const std::vector<core::allow_list::Entry>& list);

// Command `list_allow_entries`: the whole list as views. Never fails.
core::rt::Task<nlohmann::ordered_json> list_allow_entries(commands::Call call);

// Command `add_allow_entry` {vid, pid, label?}: whether the list changed. A
// null, absent or empty label means none; any other is kept as given.
core::rt::Task<nlohmann::ordered_json> add_allow_entry(commands::Call call);

// Command `remove_allow_entry` {vid, pid}: whether an entry was removed.
core::rt::Task<nlohmann::ordered_json> remove_allow_entry(commands::Call call);

// Emits "allow-list-changed" with the whole list at once, then starts the
// task that emits it after every change (changes that land together give
// one event with the latest list) until the list is gone.
void forward_changes(bridges::Emit emit, const std::shared_ptr<core::allow_list::AllowList>& list);

commands::CommandList commands();

// Loads the list from its default file, registers AllowAppState and
// forwards its changes. Keeps the list in `services.allow_list` for the
// areas that use it (the USB tracker) and returns it. Needs nothing
// installed before it.
std::shared_ptr<core::allow_list::AllowList> install(Services& services);

}  // namespace app::allow
