/*
 * Opens an appindicator library with dlopen, looks up five functions by name and drives one status
 * icon through them. `load` hands out an object only once every pointer is bound, so the other
 * methods call through `api_` without testing the pointers. `create` has to come next: it stores
 * the library's object in `indicator_`, and the three setters do nothing while that is null.
 */
#include "shell/tray/indicator.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "shell/tray/icons.hpp"

namespace app::tray {

// The C interface of the library, as far as it is used here. The enums are
// plain ints in its ABI: category "application status" is 0, status
// "active" is 1.
struct StatusIndicator::Api {
  using NewWithPath = void* (*)(const char* id, const char* icon_name, int category, const char* icon_theme_path);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, GtkMenu* menu);
  using SetIconFull = void (*)(void* indicator, const char* icon_name, const char* icon_desc);
  using SetTitle = void (*)(void* indicator, const char* title);

  // Stays open after a successful load: nothing here closes it on destruction, so the function
  // pointers below stay valid.
  void* handle = nullptr;
  NewWithPath new_with_path = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetTitle set_title = nullptr;

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;
};

namespace {

// `F` is deduced from the field passed as `out`, so the cast takes exactly that field's signature.
// False means the symbol was not found.
template <typename F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

}  // namespace

std::unique_ptr<StatusIndicator> StatusIndicator::load(std::string* why) {
  std::string reasons;
  for (const char* name : kLibraries) {
    // RTLD_NOW resolves undefined symbols at once, so an unusable library fails here, where the
    // next name can still be tried, and not at a later call. RTLD_LOCAL keeps its symbols from
    // serving libraries loaded afterwards.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror may return null, in which case the library's name stands in as the reason.
      const char* e = ::dlerror();
      reasons += fmt::format("{}{}", reasons.empty() ? "" : "; ", e ? e : name);
      continue;
    }
    auto api = std::make_shared<Api>();
    api->handle = handle;
    // Stops at the first missing function. A partly bound table is never kept: the candidate is
    // closed and the next name tried.
    bool ok = bind(handle, "app_indicator_new_with_path", api->new_with_path) &&
              bind(handle, "app_indicator_set_status", api->set_status) &&
              bind(handle, "app_indicator_set_menu", api->set_menu) &&
              bind(handle, "app_indicator_set_icon_full", api->set_icon_full) &&
              bind(handle, "app_indicator_set_title", api->set_title);
    if (!ok) {
      reasons += fmt::format("{}{}: a function is missing", reasons.empty() ? "" : "; ", name);
      ::dlclose(handle);
      continue;
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<StatusIndicator> out(new StatusIndicator());
    out->api_ = std::move(api);
    out->library_ = name;
    return out;
  }
  // Written only when every name failed. If the second library loads after the first did not, the
  // caller's string stays untouched.
  if (why) *why = reasons;
  return nullptr;
}

void StatusIndicator::create(const std::string& id, const std::filesystem::path& icon_dir,
                             const std::string& icon_name, const std::string& title) {
  indicator_ = api_->new_with_path(id.c_str(), icon_name.c_str(), Api::kCategoryApplicationStatus, icon_dir.c_str());
  // Must precede the calls below, which pass the pointer on.
  if (!indicator_) throw TrayError(fmt::format("{} could not create the status icon", library_));
  api_->set_title(indicator_, title.c_str());
  api_->set_status(indicator_, Api::kStatusActive);
}

void StatusIndicator::set_menu(GtkMenu* menu) {
  if (indicator_) api_->set_menu(indicator_, menu);
}

void StatusIndicator::set_icon(const std::string& icon_name, const std::string& description) {
  if (indicator_) api_->set_icon_full(indicator_, icon_name.c_str(), description.c_str());
}

void StatusIndicator::set_title(const std::string& title) {
  if (indicator_) api_->set_title(indicator_, title.c_str());
}

}  // namespace app::tray
