// The tray menu as data: its fixed shape, what each VM state enables, the
// sign-in line, the two submenus and the accelerator syntax.
#include "shell/tray/menu_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "shell/tray/gtk_menu.hpp"

namespace app::tray {
namespace {

using core::models::VmState;
using namespace std::chrono_literals;
using Kind = MenuItem::Kind;

// A UTC time from a calendar day and an offset; without the offset it is midnight.
core::time::UtcTime at(std::chrono::sys_days day, std::chrono::nanoseconds since_midnight = {}) {
  return core::time::UtcTime(day) + since_midnight;
}

// A fixed clock, 09:00 on 13 December 2026, so that no expected age depends on when the tests run.
const core::time::UtcTime kNow = at(std::chrono::sys_days(std::chrono::year{2026} / 12 / 13), 9h);

// The profile, projects and devices stay empty, so these menus show the signed-out line and both
// placeholder submenus.
std::vector<MenuItem> menu_for(VmState state) {
  TrayView view;
  view.state = std::move(state);
  view.now = kNow;
  return build_menu(view);
}

// Looks at the top level only, not inside submenus. A missing id is recorded as a failure, and the
// caller still gets a usable item to go on with; it is static because a reference to it is
// returned.
const MenuItem& by_id(const std::vector<MenuItem>& menu, std::string_view id) {
  for (const auto& m : menu)
    if (m.id == id) return m;
  static const MenuItem none = MenuItem::item("<missing>", "<missing>");
  ADD_FAILURE() << "no entry " << id;
  return none;
}

TEST(TrayMenu, HasTwentyTwoEntriesInTheirFixedOrder) {
  auto menu = menu_for(VmState::Stopped{});
  std::vector<std::string> ids;
  // Separators have an empty id and appear as "-", so one comparison covers both their places and
  // the order of the items.
  for (const auto& m : menu) ids.push_back(m.kind == Kind::Separator ? "-" : m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"vm_status", "vm_start", "vm_restart", "vm_wake", "vm_pause", "-",
                                           "connect_label", "open_connect_web", "-", "show_dashboard", "show_chat",
                                           "-", "projects_submenu", "new_project", "-", "serial_submenu", "-",
                                           "reveal_logs", "check_updates", "about", "-", "quit"}));
  struct Fixed {
    const char* id;
    const char* label;
    const char* accelerator;
  };
  // These entries do not depend on the VM state, so checking them in the stopped menu is enough.
  for (auto [id, label, accel] : std::vector<Fixed>{{"open_connect_web", "Open Lunaric Connect ↗", ""},
                                                    {"show_dashboard", "Open Dashboard", "CmdOrCtrl+D"},
                                                    {"show_chat", "Show Agent Chat", ""},
                                                    {"new_project", "New Project…", ""},
                                                    {"reveal_logs", "Reveal Logs in Finder", ""},
                                                    {"check_updates", "Check for App Updates…", ""},
                                                    {"about", "About Lunaric", ""},
                                                    {"quit", "Quit Lunaric", "CmdOrCtrl+Q"}}) {
    const auto& m = by_id(menu, id);
    EXPECT_EQ(m.label, label) << id;
    EXPECT_TRUE(m.enabled) << id;
    EXPECT_EQ(m.accelerator, accel) << id;
    EXPECT_EQ(m.kind, Kind::Item) << id;
  }
  EXPECT_FALSE(by_id(menu, "vm_status").enabled);
  EXPECT_FALSE(by_id(menu, "connect_label").enabled);
  // Both submenus are empty in this view and must still open.
  EXPECT_TRUE(by_id(menu, "projects_submenu").enabled);
  EXPECT_TRUE(by_id(menu, "serial_submenu").enabled);
  // Only the two accelerators of the table; nothing in the submenus.
  int with_accel = 0;
  for (const auto& m : menu) {
    with_accel += !m.accelerator.empty();
    for (const auto& c : m.children) EXPECT_TRUE(c.accelerator.empty()) << c.id;
  }
  EXPECT_EQ(with_accel, 2);
}

// One row per VM state, with the expected status line, the start or stop item and the enabled
// flags of restart, wake and pause.
TEST(TrayMenu, VmEntriesFollowTheState) {
  struct Case {
    VmState state;
    const char* status;
    const char* primary_id;
    const char* primary_label;
    bool primary_enabled, restart, wake, pause;
  };
  // Fills the start time of the running and paused states; no expected label shows it.
  const auto started = at(std::chrono::sys_days(std::chrono::year{2026} / 12 / 13), 8h);
  // Restart is on in the running and paused rows only. Those two differ in the last flags: running
  // allows pause, paused allows wake.
  const std::vector<Case> cases = {
      {VmState::Stopped{}, "⚪ VM stopped", "vm_start", "Start VM", true, false, false, false},
      {VmState::Starting{}, "🟡 VM starting…", "vm_start", "Starting…", false, false, false, false},
      {VmState::Running{.pid = 41, .started_at = started}, "🟢 VM running", "vm_stop", "Stop VM", true, true, false,
       true},
      {VmState::Paused{.pid = 41, .started_at = started}, "🌙 VM hibernated (powersaving)", "vm_stop", "Stop VM", true,
       true, true, false},
      {VmState::Stopping{}, "🟠 VM stopping…", "vm_stop", "Stopping…", false, false, false, false},
      {VmState::Error{.message = "qemu exited with 1"}, "🔴 VM error: qemu exited with 1", "vm_start", "Retry Start",
       true, false, false, false},
  };
  for (const auto& c : cases) {
    // Adds the state's status text to any failure below, since all rows share the same checks.
    SCOPED_TRACE(c.status);
    auto menu = menu_for(c.state);
    // Fatal on failure, because the checks below index the menu by position.
    ASSERT_EQ(menu.size(), 22u);
    EXPECT_EQ(status_line(c.state), c.status);
    EXPECT_EQ(menu[0].label, c.status);
    EXPECT_EQ(menu[1].id, c.primary_id);
    EXPECT_EQ(menu[1].label, c.primary_label);
    EXPECT_EQ(menu[1].enabled, c.primary_enabled);
    EXPECT_EQ(menu[2].label, "Restart VM");
    EXPECT_EQ(menu[2].enabled, c.restart);
    EXPECT_EQ(menu[3].label, "Wake VM");
    EXPECT_EQ(menu[3].enabled, c.wake);
    EXPECT_EQ(menu[4].label, "Pause VM (hibernate)");
    EXPECT_EQ(menu[4].enabled, c.pause);
    // Expected true for the paused row alone.
    EXPECT_EQ(hibernated_look(c.state), c.state.is<VmState::Paused>());
  }
}

TEST(TrayMenu, TooltipNamesTheHibernatedLookOnly) {
  EXPECT_EQ(tooltip_for(false), "Lunaric");
  EXPECT_EQ(tooltip_for(true), "Lunaric — VM hibernated");
}

TEST(TrayMenu, SignInLineFromTheProfile) {
  struct Case {
    std::optional<ConnectProfile> profile;
    const char* line;
  };
  // The second row has both an email and a name, and only the email may appear. The last has
  // neither and must still differ from the signed-out line.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "👤 Lunaric Connect: signed out"},
           {ConnectProfile{"ada@example.com", "Ada"}, "👤 ada@example.com"},
           {ConnectProfile{"", "Ada"}, "👤 Ada"},
           {ConnectProfile{"", ""}, "👤 Lunaric Connect: signed in"},
       })
    EXPECT_EQ(signin_line(c.profile), c.line);
  // Index 6, after the five VM entries and a separator.
  EXPECT_EQ(menu_for(VmState::Stopped{})[6].label, "👤 Lunaric Connect: signed out");
}

TEST(TrayMenu, EmptySubmenusShowOneDisabledItem) {
  auto menu = menu_for(VmState::Stopped{});
  // Compares the whole tree, so a wrong id, kind, flag or additional child fails as well as a
  // wrong label.
  EXPECT_EQ(menu[12], MenuItem::submenu("projects_submenu", "Recent Projects (none)",
                                        {MenuItem::item("projects_empty", "No projects yet", false)}));
  EXPECT_EQ(menu[15], MenuItem::submenu("serial_submenu", "Open Serial Monitor",
                                        {MenuItem::item("serial_empty", "No serial devices", false)}));
}

// Without `used` the project counts as never used. The path is derived from the name, which makes
// the expected ids predictable.
RecentProject project(std::string name, bool has_state = false, std::optional<core::time::UtcTime> used = {}) {
  return {.path = "/home/u/work/" + name, .name = name, .has_state = has_state, .last_used = used};
}

// The child labels in display order, with "-" for a separator, whose own label is empty.
std::vector<std::string> labels(const MenuItem& submenu) {
  std::vector<std::string> out;
  for (const auto& c : submenu.children) out.push_back(c.kind == Kind::Separator ? "-" : c.label);
  return out;
}

TEST(TrayRecents, DatedFirstNewestFirstThenByLowerCasedNameAndAShowAllItem) {
  // Mixed on purpose. The dated pair comes first: "new" at 59 seconds, then "old" at 90 minutes,
  // or "1h". Three places remain for the undated keys alph, alpha, beta, gamma and zeta, so the
  // last two drop out. A case-sensitive sort would put "Beta" before "alpha".
  std::vector<RecentProject> seven = {
      project("zeta"),         project("old", true, kNow - 90min), project("Beta"),
      project("alpha", true),  project("new", false, kNow - 59s),  project("gamma"),
      project("Alph"),
  };
  auto sub = build_recents_submenu(seven, kNow);
  EXPECT_EQ(sub.id, "projects_submenu");
  EXPECT_EQ(sub.label, "Recent Projects (5 of 7)");
  EXPECT_EQ(labels(sub), (std::vector<std::string>{"○ new  ·  just now", "● old  ·  1h", "○ Alph", "● alpha",
                                                   "○ Beta", "-", "Show all 7 in dashboard…"}));
  EXPECT_EQ(sub.children[0].id, "open_project::/home/u/work/new");
  EXPECT_EQ(sub.children.back().id, "open_projects_pane");
  // The "Show all" item has to be enabled too.
  for (const auto& c : sub.children) EXPECT_TRUE(c.kind == Kind::Separator || c.enabled);
}

TEST(TrayRecents, CountsWithoutShowAllUpToFive) {
  std::vector<RecentProject> two = {project("beta"), project("Alpha")};
  auto sub = build_recents_submenu(two, kNow);
  EXPECT_EQ(sub.label, "Recent Projects (2)");
  EXPECT_EQ(labels(sub), (std::vector<std::string>{"○ Alpha", "○ beta"}));

  // Five is the limit itself: no separator and no "Show all" item, so the submenu has five
  // children and not seven.
  std::vector<RecentProject> five = {project("a"), project("b"), project("c"), project("d"), project("e")};
  sub = build_recents_submenu(five, kNow);
  EXPECT_EQ(sub.label, "Recent Projects (5)");
  EXPECT_EQ(sub.children.size(), 5u);
}

TEST(TrayRecents, AgeText) {
  using std::chrono::sys_days;
  struct Case {
    core::time::UtcTime used;
    const char* text;
  };
  // Most rows sit right at a limit: 59 and 60 seconds, 86399 and 86400, 2591999 and 2592000. The
  // first lies ten minutes in the future. The last is 30 days before 13 December, hence "Nov 13".
  for (const auto& c : std::vector<Case>{
           {kNow + 10min, "just now"},
           {kNow - 59s, "just now"},
           {kNow - 60s, "1m"},
           {kNow - 3599s, "59m"},
           {kNow - 90min, "1h"},
           {kNow - 86399s, "23h"},
           {kNow - 86400s, "1d"},
           {kNow - 2591999s, "29d"},
           {kNow - 2592000s, "Nov 13"},
       })
    EXPECT_EQ(age_text(c.used, kNow), c.text);
  // One minute before midnight must stay on the 3rd, and the day has no leading zero. The second
  // argument is 45 days later, well past the 30-day limit.
  const auto jan3 = at(sys_days(std::chrono::year{2026} / 1 / 3), 23h + 59min);
  EXPECT_EQ(age_text(jan3, jan3 + 45 * 24h), "Jan 3");
}

TEST(TraySerial, ScanKeepsUsbAndAcmAdaptersSortedByPath) {
  test_support::TempDir dev;
  // Plain files stand in for devices, so the choice rests on the name. "ttyS0", "tty" and "null"
  // lack both accepted prefixes, and the order of writing differs from the sorted one.
  for (const char* name : {"ttyUSB1", "ttyS0", "ttyACM0", "tty", "ttyUSB0", "null"}) dev.write(name, "");
  auto found = scan_serial_devices(dev.path());
  auto p = [&](const char* n) { return (dev / n).string(); };
  EXPECT_EQ(found, (std::vector<SerialDevice>{{p("ttyACM0"), "ttyACM0"}, {p("ttyUSB0"), "ttyUSB0"},
                                              {p("ttyUSB1"), "ttyUSB1"}}));
  // A directory that cannot be read yields an empty list, not an exception.
  EXPECT_TRUE(scan_serial_devices(dev / "missing").empty());

  auto sub = build_serial_monitor_submenu(found);
  EXPECT_EQ(sub.label, "Open Serial Monitor (3)");
  ASSERT_EQ(sub.children.size(), 3u);
  // The label is the short name, while the id carries the full path.
  EXPECT_EQ(sub.children[1], MenuItem::item("open_serial::" + p("ttyUSB0"), "ttyUSB0"));
}

TEST(TrayAccelerators, ShellSyntax) {
  struct Case {
    const char* text;
    std::optional<Accelerator> want;
  };
  // CmdOrCtrl maps to Control, modifier names ignore case, and a letter becomes its lower-case key
  // value. In "Alt+Ctrl++" the last plus is the key itself. The empty results cover no text, a
  // modifier without a key, an unknown modifier, an unknown key and two keys at once.
  for (const auto& c : std::vector<Case>{
           {"CmdOrCtrl+Q", Accelerator{GDK_KEY_q, GDK_CONTROL_MASK}},
           {"cmdorctrl+d", Accelerator{GDK_KEY_d, GDK_CONTROL_MASK}},
           {"Ctrl+Shift+F5", Accelerator{GDK_KEY_F5, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}},
           {"Alt+Ctrl++", Accelerator{GDK_KEY_plus, GdkModifierType(GDK_MOD1_MASK | GDK_CONTROL_MASK)}},
           {"", std::nullopt},
           {"CmdOrCtrl", std::nullopt},
           {"Hyper+Q", std::nullopt},
           {"Ctrl+NoSuchKey", std::nullopt},
           {"Ctrl+Q+W", std::nullopt},
       })
    EXPECT_EQ(parse_accelerator(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace app::tray
