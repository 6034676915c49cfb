// The desktop's status-area icon through libayatana-appindicator3 (or the
// older libappindicator3 with the same interface), loaded at run time so
// that the program neither links against it nor needs its headers. Every
// call after `load` belongs on the GTK main thread.
//
//   std::string why;
//   auto ind = StatusIndicator::load(&why);        // nullptr: no library
//   ind->create("lunaric-tray", icon_dir, "lunaric-tray", "Lunaric");
//   ind->set_menu(menu);
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

namespace app::tray {

class StatusIndicator {
 public:
  // The library names tried, in order.
  static constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

  // Opens the first library that loads and has every function used here;
  // nullptr with the reason in `why` when none does.
  static std::unique_ptr<StatusIndicator> load(std::string* why);

  // Makes the indicator, active at once, showing `icon_name` looked up in
  // `icon_dir`. Throws TrayError when the library refuses.
  void create(const std::string& id, const std::filesystem::path& icon_dir, const std::string& icon_name,
              const std::string& title);
  // Replaces the menu (the indicator takes its own reference).
  void set_menu(GtkMenu* menu);
  void set_icon(const std::string& icon_name, const std::string& description);
  void set_title(const std::string& title);

  bool created() const { return indicator_ != nullptr; }
  const std::string& library() const { return library_; }

  // The indicator lives as long as the process: nothing is released here,
  // so dropping the object from any thread is harmless.
  ~StatusIndicator() = default;

 private:
  struct Api;
  StatusIndicator() = default;
  std::shared_ptr<Api> api_;
  void* indicator_ = nullptr;
  std::string library_;
};

}  // namespace app::tray
