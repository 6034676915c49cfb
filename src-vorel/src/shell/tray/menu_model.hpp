// The tray menu as plain data: what the menu shows for a given view of the
// application (VM state, cloud sign-in, recent projects, serial adapters),
// built without GTK so that every label and enabled state can be checked on
// its own. `gtk_menu.hpp` turns the tree into a GtkMenu.
//
//   TrayView view{.state = vm->current_state(), .serial = scan_serial_devices()};
//   std::vector<MenuItem> menu = build_menu(view);   // always 22 entries
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/models/vm_state.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace app::tray {

// One entry of a menu: a plain item, a separator, or a submenu whose items
// are `children`.
struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;           // empty for a separator
  std::string label;        // for a submenu: its title
  bool enabled = true;
  std::string accelerator;  // the shell's syntax ("CmdOrCtrl+Q"); empty for none
  std::vector<MenuItem> children;

  static MenuItem item(std::string id, std::string label, bool enabled = true, std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string id, std::string title, std::vector<MenuItem> children);

  bool operator==(const MenuItem&) const = default;
};

// The signed-in account of the cloud service, as far as the menu shows it.
struct ConnectProfile {
  std::string user_email;
  std::string user_name;
};

// One catalogued project, with the time it was last used in the application
// when that is known.
struct RecentProject {
  std::filesystem::path path;
  std::string name;
  bool has_state = false;  // the directory holds a `.lunaric-state` entry
  std::optional<core::time::UtcTime> last_used;
};

// A serial adapter: its device path and file name ("/dev/ttyUSB0", "ttyUSB0").
struct SerialDevice {
  std::string path;
  std::string name;
  bool operator==(const SerialDevice&) const = default;
};

// Everything one menu build reads, copied once.
struct TrayView {
  core::models::VmState state;
  std::optional<ConnectProfile> profile;  // nothing: signed out
  std::vector<RecentProject> projects;    // in the catalogue's order
  std::vector<SerialDevice> serial;       // in scan order
  core::time::UtcTime now;
};

inline constexpr std::string_view kTrayId = "lunaric-tray";
inline constexpr std::size_t kMaxRecentProjects = 5;

// The 22 entries of the tray menu for `view`, in display order.
std::vector<MenuItem> build_menu(const TrayView& view);

// Entry 1: a coloured marker, a space and the state's text.
std::string status_line(const core::models::VmState& state);
// Entry 7: the signed-in account or the signed-out line.
std::string signin_line(const std::optional<ConnectProfile>& profile);

// The recent projects submenu: at most five projects, the most recently
// used first, then the never-used ones by lower-cased name.
MenuItem build_recents_submenu(std::vector<RecentProject> projects, core::time::UtcTime now);
// The age of a last-used time: "just now", "12m", "3h", "4d" or "Jan 3".
std::string age_text(core::time::UtcTime last_used, core::time::UtcTime now);

// The serial monitor submenu, one item per device in the given order.
MenuItem build_serial_monitor_submenu(const std::vector<SerialDevice>& devices);
// The serial devices of `dev` as core::serial_devices finds them: the
// entries whose names begin with "ttyUSB" or "ttyACM", sorted by path; an
// unreadable directory gives none.
std::vector<SerialDevice> scan_serial_devices(const std::filesystem::path& dev = "/dev");

// Whether the icon shows its hibernated look: exactly while the VM is paused.
bool hibernated_look(const core::models::VmState& state);
// "Lunaric", or "Lunaric — VM hibernated" for the hibernated look.
std::string tooltip_for(bool hibernated);

}  // namespace app::tray
