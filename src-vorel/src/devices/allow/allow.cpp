/*
 * Turns the pages' textual ids into calls on the shared AllowList, and its entries into JSON
 * views. The commands find the list in AllowAppState, so install() has to run before the first
 * call. Adding and removing answer only whether something changed; the new list itself reaches the
 * pages through the subscription that forward_changes hands to the bridge.
 */
#include "devices/allow/allow.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "foundation/bridges/bridges.hpp"
#include "core/foundation/base/text.hpp"
#include "foundation/services/services.hpp"

namespace app::allow {

namespace al = core::allow_list;

namespace {

struct Pair {
  std::uint16_t vid;
  std::uint16_t pid;
};

// Both ids of a call, the vid checked first. Callers read every argument
// before, so a missing or ill-typed one is refused ahead of any bad id.
Pair parse_ids(const std::string& vid_text, const std::string& pid_text) {
  const auto vid = parse_hex_u16(vid_text);
  if (!vid) throw commands::CommandError(fmt::format("invalid vid: '{}'", vid_text));
  const auto pid = parse_hex_u16(pid_text);
  // The message quotes the text before trimming: " 10000 " is read as 0x10000, one above the
  // limit, and is reported with its spaces.
  if (!pid) throw commands::CommandError(fmt::format("invalid pid: '{}'", pid_text));
  return {*vid, *pid};
}

// Returns an owning pointer by value, so a command's coroutine keeps the list alive while it is
// suspended in add or remove.
std::shared_ptr<al::AllowList> list_of(const commands::Call& call) {
  return call.state<AllowAppState>("state")->list;
}

}  // namespace

std::optional<std::uint16_t> parse_hex_u16(std::string_view text) {
  return al::parse_hex_u16(core::text::trim_white_space(text));
}

nlohmann::ordered_json entry_view(const al::Entry& entry) {
  // The ordered type keeps keys as inserted, so the order of these assignments is the order in the
  // text sent.
  nlohmann::ordered_json view;
  view["key"] = entry.hex_vid_pid();
  view["vid"] = entry.vid;
  view["pid"] = entry.pid;
  if (entry.label) view["label"] = *entry.label;
  return view;
}

nlohmann::ordered_json entries_view(const std::vector<al::Entry>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : list) out.push_back(entry_view(e));
  return out;
}

core::rt::Task<nlohmann::ordered_json> list_allow_entries(commands::Call call) {
  co_return entries_view(list_of(call)->entries());
}

core::rt::Task<nlohmann::ordered_json> add_allow_entry(commands::Call call) {
  const auto list = list_of(call);
  const auto vid = call.args.required<std::string>("vid");
  const auto pid = call.args.required<std::string>("pid");
  auto label = call.args.optional<std::string>("label");
  const auto ids = parse_ids(vid, pid);
  // Only a truly empty label becomes none; "  Pi 4  " keeps its spaces, since labels are not
  // trimmed as ids are.
  if (label && label->empty()) label.reset();
  const bool changed = co_await list->add(ids.vid, ids.pid, std::move(label));
  co_return changed;
}

core::rt::Task<nlohmann::ordered_json> remove_allow_entry(commands::Call call) {
  const auto list = list_of(call);
  const auto vid = call.args.required<std::string>("vid");
  const auto pid = call.args.required<std::string>("pid");
  const auto ids = parse_ids(vid, pid);
  const bool changed = co_await list->remove(ids.vid, ids.pid);
  co_return changed;
}

void forward_changes(bridges::Emit emit, const std::shared_ptr<al::AllowList>& list) {
  // The task gets a subscription and not the list, so it does not keep the list alive and can end
  // with it.
  bridges::forward_latest<std::vector<al::Entry>>(std::move(emit), "allow-list-changed", list->subscribe(),
                                                  entries_view);
}

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "list_allow_entries", .task = list_allow_entries},
    {.name = "add_allow_entry", .task = add_allow_entry},
    {.name = "remove_allow_entry", .task = remove_allow_entry},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

std::shared_ptr<al::AllowList> install(Services& s) {
  auto list = al::AllowList::load(al::AllowList::default_file_path());
  s.app.manage(std::make_shared<AllowAppState>(AllowAppState{list}));
  // The first event goes out inside this call, so s.emit must be set before install(). It is
  // copied, which leaves the services their own emitter.
  forward_changes(s.emit, list);
  s.allow_list = list;
  return list;
}

}  // namespace app::allow
