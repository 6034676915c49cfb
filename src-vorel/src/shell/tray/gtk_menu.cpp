/*
 * Builds GTK menus from a tree of plain items and reads the accelerator texts shown beside them.
 * `realise_menu` copies the callback once into shared storage, and `fill` walks the tree, calling
 * itself for submenus. Each clickable item gets a heap record holding its id and a share of the
 * callback, so the finished menu needs neither the item list nor the caller's function object. GTK
 * frees that record together with the signal connection.
 */
#include "shell/tray/gtk_menu.hpp"

#include <memory>

namespace app::tray {

namespace {

struct Activation {
  std::string id;
  std::shared_ptr<const ActivateFn> fn;
};

// The record is only borrowed here, since the same item can be chosen many times;
// `free_activation` deletes it when the closure goes away.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  (*a->fn)(a->id);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters alone.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, const std::shared_ptr<const ActivateFn>& fn) {
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    if (item.kind == MenuItem::Kind::Separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      // A submenu entry only opens its children: its own id is not connected, even if it has one.
      if (item.kind == MenuItem::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        fill(GTK_MENU_SHELL(sub), item.children, fn);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else if (!item.id.empty()) {
        g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new Activation{item.id, fn},
                              free_activation, GConnectFlags(0));
      }
      // This only draws the hint beside the label; no key binding is installed. A text that cannot
      // be parsed leaves the item without a hint but still usable.
      if (auto acc = parse_accelerator(item.accelerator)) {
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)); child && GTK_IS_ACCEL_LABEL(child))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), acc->key, acc->modifiers);
      }
    }
    // Each item is shown individually, because showing a GtkMenu does not show its children.
    gtk_widget_show(w);
    gtk_menu_shell_append(shell, w);
  }
}

}  // namespace

GtkMenu* realise_menu(const std::vector<MenuItem>& items, const ActivateFn& on_activate) {
  GtkWidget* menu = gtk_menu_new();
  fill(GTK_MENU_SHELL(menu), items, std::make_shared<const ActivateFn>(on_activate));
  gtk_widget_show(menu);
  return GTK_MENU(menu);
}

// Reads the parts from left to right, gathering modifiers until the last part gives the key.
// "Ctrl+Shift+A" sets the Control and Shift masks, then takes the key from "a".
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Accelerator acc;
  bool have_key = false;
  std::size_t pos = 0;
  for (;;) {
    auto plus = text.find('+', pos);
    // A trailing "+" after a separator is the key itself ("Ctrl++").
    if (plus == pos && pos + 1 == text.size()) plus = std::string_view::npos;
    std::string_view part = text.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
    // Rejects empty parts, as in "Ctrl+" or "Ctrl++A". In "Ctrl++" the second plus sits at
    // position 5 of 6, so the part is "+" and passes.
    if (part.empty() || have_key) return std::nullopt;
    std::string p = lower_ascii(part);
    if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control") {
      acc.modifiers = GdkModifierType(acc.modifiers | GDK_CONTROL_MASK);
    } else if (p == "shift") {
      acc.modifiers = GdkModifierType(acc.modifiers | GDK_SHIFT_MASK);
    } else if (p == "alt" || p == "option") {
      acc.modifiers = GdkModifierType(acc.modifiers | GDK_MOD1_MASK);
    } else if (p == "super" || p == "cmd" || p == "command" || p == "meta") {
      acc.modifiers = GdkModifierType(acc.modifiers | GDK_SUPER_MASK);
    } else if (plus != std::string_view::npos) {
      return std::nullopt;  // only the last part may be the key
    } else if (part.size() == 1) {
      // Uses the lowered byte, so "A" and "a" give the same key value and Shift has to be spelled
      // out.
      acc.key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(p[0])));
      have_key = true;
    } else {
      // Longer names go to GDK in their original spelling, because its key names, such as
      // "Return", are case-sensitive.
      guint key = gdk_keyval_from_name(std::string(part).c_str());
      if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
      acc.key = key;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  // Modifiers alone, such as "Ctrl+Shift", are no accelerator.
  if (!have_key) return std::nullopt;
  return acc;
}

}  // namespace app::tray
