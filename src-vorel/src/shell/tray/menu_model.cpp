/*
 * Turns a TrayView into the tray menu, a tree of MenuItem values with every label and enabled flag
 * decided here. `build_menu` gets the state-dependent texts from `lines_for`, appends its entries
 * in a fixed order and takes two of them from the submenu builders. Items for a project or a
 * device carry its path in their id after a `::` prefix, so the id alone tells which one was
 * chosen. Only the serial scan reads the file system; the current time comes in as an argument,
 * which makes the ages repeatable.
 */
#include "shell/tray/menu_model.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/devices/serial_devices/serial_devices.hpp"
#include "core/foundation/base/text.hpp"

namespace app::tray {

namespace {

using core::models::VmState;
namespace fs = std::filesystem;

// What the VM state decides for the first two entries: the status text, and the single item that
// serves as either start or stop.
struct StateLines {
  std::string status;
  std::string primary_id;
  std::string primary_label;
  bool primary_enabled;
};

// std::visit requires the visitor to accept every alternative, so a state added to VmState without
// a handler here does not compile.
StateLines lines_for(const VmState& state) {
  struct Visitor {
    StateLines operator()(const VmState::Stopped&) const { return {"⚪ VM stopped", "vm_start", "Start VM", true}; }
    // A state in transition keeps the id of the action under way and is disabled, so it cannot be
    // triggered a second time from the menu.
    StateLines operator()(const VmState::Starting&) const {
      return {"🟡 VM starting…", "vm_start", "Starting…", false};
    }
    StateLines operator()(const VmState::Running&) const { return {"🟢 VM running", "vm_stop", "Stop VM", true}; }
    // A hibernated VM can still be stopped; waking it is a separate entry in `build_menu`.
    StateLines operator()(const VmState::Paused&) const {
      return {"🌙 VM hibernated (powersaving)", "vm_stop", "Stop VM", true};
    }
    StateLines operator()(const VmState::Stopping&) const {
      return {"🟠 VM stopping…", "vm_stop", "Stopping…", false};
    }
    StateLines operator()(const VmState::Error& e) const {
      return {fmt::format("🔴 VM error: {}", e.message), "vm_start", "Retry Start", true};
    }
  };
  return std::visit(Visitor{}, state.value);
}

std::string lower(const std::string& s) { return core::text::to_lowercase(s); }

}  // namespace

MenuItem MenuItem::item(std::string id, std::string label, bool enabled, std::string accelerator) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

// `enabled` keeps its default of true, so a submenu can be opened even when its one child is a
// disabled placeholder.
MenuItem MenuItem::submenu(std::string id, std::string title, std::vector<MenuItem> children) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.id = std::move(id);
  m.label = std::move(title);
  m.children = std::move(children);
  return m;
}

std::string status_line(const VmState& state) { return lines_for(state).status; }

// The email wins over the name. Only a missing profile means signed out; one with both fields
// empty still reads as signed in.
std::string signin_line(const std::optional<ConnectProfile>& profile) {
  if (!profile) return "👤 Lunaric Connect: signed out";
  if (!profile->user_email.empty()) return fmt::format("👤 {}", profile->user_email);
  if (!profile->user_name.empty()) return fmt::format("👤 {}", profile->user_name);
  return "👤 Lunaric Connect: signed in";
}

bool hibernated_look(const VmState& state) { return state.is<VmState::Paused>(); }

std::string tooltip_for(bool hibernated) { return hibernated ? "Lunaric — VM hibernated" : "Lunaric"; }

// Uses the largest unit that fits, rounded down: 5400 seconds give 5400 / 3600 = "1h", and 2591999
// give "29d". From 2592000 seconds, which is 30 days, the UTC date is shown instead, without a
// year.
std::string age_text(core::time::UtcTime last_used, core::time::UtcTime now) {
  using namespace std::chrono;
  // A last use later than `now` gives a negative age, which passes the first test and reads "just
  // now".
  auto age = duration_cast<seconds>(now - last_used).count();  // truncated toward zero
  if (age < 60) return "just now";
  if (age < 3600) return fmt::format("{}m", age / 60);
  if (age < 86400) return fmt::format("{}h", age / 3600);
  if (age < 2592000) return fmt::format("{}d", age / 86400);
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor drops the time of day, so 23:59 still belongs to its own date. Months count from 1, the
  // table from 0.
  year_month_day date{floor<days>(last_used)};
  return fmt::format("{} {}", kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<unsigned>(date.day()));
}

MenuItem build_recents_submenu(std::vector<RecentProject> projects, core::time::UtcTime now) {
  // The titles need the full count even when fewer projects are listed.
  const std::size_t total = projects.size();
  if (total == 0)
    return MenuItem::submenu("projects_submenu", "Recent Projects (none)",
                             {MenuItem::item("projects_empty", "No projects yet", false)});

  struct Entry {
    RecentProject project;
    std::string key;  // the lower-cased name, for undated entries
  };
  std::vector<Entry> entries;
  entries.reserve(total);
  for (auto& p : projects) {
    // Has to be computed before the next line moves `p` away together with its name.
    std::string key = lower(p.name);
    entries.push_back({std::move(p), std::move(key)});
  }
  // Stable, so projects with equal times, or undated ones whose names differ only in case, keep
  // the catalogue's order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& ta = a.project.last_used;
    const auto& tb = b.project.last_used;
    if (ta && tb) return *ta > *tb;
    // Exactly one side has a time here, and the dated one goes first.
    if (ta || tb) return ta.has_value();
    return a.key < b.key;
  });

  std::vector<MenuItem> items;
  const std::size_t shown = std::min(total, kMaxRecentProjects);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& p = entries[i].project;
    const char* marker = p.has_state ? "● " : "○ ";
    std::string label = p.last_used ? fmt::format("{}{}  ·  {}", marker, p.name, age_text(*p.last_used, now))
                                    : fmt::format("{}{}", marker, p.name);
    // The id uses the path, because two projects may share a name.
    items.push_back(MenuItem::item("open_project::" + p.path.string(), std::move(label)));
  }
  // Exactly five still fit without the extra items. With seven, the list gets five projects, a
  // separator and the "Show all 7" item, under the title "Recent Projects (5 of 7)".
  if (total <= kMaxRecentProjects)
    return MenuItem::submenu("projects_submenu", fmt::format("Recent Projects ({})", total), std::move(items));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::item("open_projects_pane", fmt::format("Show all {} in dashboard…", total)));
  return MenuItem::submenu("projects_submenu", fmt::format("Recent Projects ({} of {})", kMaxRecentProjects, total),
                           std::move(items));
}

MenuItem build_serial_monitor_submenu(const std::vector<SerialDevice>& devices) {
  if (devices.empty())
    return MenuItem::submenu("serial_submenu", "Open Serial Monitor",
                             {MenuItem::item("serial_empty", "No serial devices", false)});
  std::vector<MenuItem> items;
  for (const auto& d : devices) {
    // "/dev/ttyUSB0" gives "ttyUSB0". A path ending in a slash has an empty file name, and the
    // device's own name is used then.
    std::string name = fs::path(d.path).filename().string();
    items.push_back(MenuItem::item("open_serial::" + d.path, name.empty() ? d.name : name));
  }
  return MenuItem::submenu("serial_submenu", fmt::format("Open Serial Monitor ({})", devices.size()),
                           std::move(items));
}

std::vector<SerialDevice> scan_serial_devices(const fs::path& dev) {
  std::vector<SerialDevice> out;
  // The qualified name is needed: without it the call would find this function and recurse.
  for (auto& [path, name] : core::serial_devices::scan_serial_devices(dev)) out.push_back({std::move(path), std::move(name)});
  return out;
}

std::vector<MenuItem> build_menu(const TrayView& view) {
  using core::models::VmState;
  const auto lines = lines_for(view.state);
  // Restart needs a running or paused VM, wake a paused one and pause a running one. In the other
  // states all three are disabled but stay in the menu, so positions never shift.
  const bool running = view.state.is<VmState::Running>();
  const bool paused = view.state.is<VmState::Paused>();

  std::vector<MenuItem> menu;
  // Matches the number of entries pushed below; adding or removing one also changes the count that
  // the header promises.
  menu.reserve(22);
  menu.push_back(MenuItem::item("vm_status", lines.status, false));
  menu.push_back(MenuItem::item(lines.primary_id, lines.primary_label, lines.primary_enabled));
  menu.push_back(MenuItem::item("vm_restart", "Restart VM", running || paused));
  menu.push_back(MenuItem::item("vm_wake", "Wake VM", paused));
  menu.push_back(MenuItem::item("vm_pause", "Pause VM (hibernate)", running));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("connect_label", signin_line(view.profile), false));
  menu.push_back(MenuItem::item("open_connect_web", "Open Lunaric Connect ↗"));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("show_dashboard", "Open Dashboard", true, "CmdOrCtrl+D"));
  menu.push_back(MenuItem::item("show_chat", "Show Agent Chat"));
  menu.push_back(MenuItem::separator());
  // The builder takes the projects by value and gets a copy here, so its sorting and moving leave
  // the view untouched.
  menu.push_back(build_recents_submenu(view.projects, view.now));
  menu.push_back(MenuItem::item("new_project", "New Project…"));
  menu.push_back(MenuItem::separator());
  menu.push_back(build_serial_monitor_submenu(view.serial));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("reveal_logs", "Reveal Logs in Finder"));
  menu.push_back(MenuItem::item("check_updates", "Check for App Updates…"));
  menu.push_back(MenuItem::item("about", "About Lunaric"));
  menu.push_back(MenuItem::separator());
  menu.push_back(MenuItem::item("quit", "Quit Lunaric", true, "CmdOrCtrl+Q"));
  return menu;
}

}  // namespace app::tray
