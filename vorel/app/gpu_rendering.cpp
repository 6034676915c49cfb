#include "vorel/app/gpu_rendering.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include <glib.h>

#include "core/foundation/base/log.hpp"

namespace vorel {

namespace {

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

bool is_render_node(const std::string& name) {
  constexpr std::string_view prefix = "renderD";
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         std::all_of(name.begin() + prefix.size(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Mesa's reading of a boolean variable.
bool mesa_true(const char* value) {
  if (!value) return false;
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return v == "1" || v == "true" || v == "yes" || v == "y";
}

}  // namespace

bool gpu_rendering(const std::vector<std::string>& dri_devices, const char* libgl_always_software) {
  if (mesa_true(libgl_always_software)) return false;
  return std::any_of(dri_devices.begin(), dri_devices.end(), is_render_node);
}

std::vector<std::string> dri_device_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

bool choose_web_rendering(const std::filesystem::path& dri_dir) {
  if (gpu_rendering(dri_device_names(dri_dir), std::getenv("LIBGL_ALWAYS_SOFTWARE"))) return true;
  if (!std::getenv(kCpuRendering)) {
    g_setenv(kCpuRendering, "1", FALSE);
    core::log("vorel", "no GPU to render pages with: WebKit rasterizes them on the CPU");
  }
  return false;
}

}  // namespace vorel
