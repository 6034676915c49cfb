// Turns a menu tree (menu_model.hpp) into a GtkMenu. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/tray/menu_model.hpp"

namespace app::tray {

// Called with the id of the chosen item, on the main thread.
using ActivateFn = std::function<void(const std::string& id)>;

// A new menu (a floating reference) with one GtkMenuItem per entry: labels
// as they are (no mnemonics), disabled entries insensitive, accelerators
// shown beside their label, submenus attached. Choosing an item with an id
// calls `on_activate` with it.
GtkMenu* realise_menu(const std::vector<MenuItem>& items, const ActivateFn& on_activate);

struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = GdkModifierType(0);
  bool operator==(const Accelerator&) const = default;
};

// The shell's accelerator syntax: modifiers ("CmdOrCtrl", "CommandOrControl",
// "Ctrl", "Control", "Shift", "Alt", "Option", "Super", "Cmd", "Command",
// "Meta") and one key joined by "+", case-insensitively; "CmdOrCtrl" is
// Control here. Nothing for a text it cannot read.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace app::tray
