#include "vorel/app/gpu_rendering.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace vorel {
namespace {

TEST(GpuRendering, OnlyWithARenderNodeAndMesaNotForcedToSoftware) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    const char* software;
    bool want;
  } cases[] = {
      {"a GPU", {"by-path", "card0", "renderD128"}, nullptr, true},
      {"a second GPU's node", {"card1", "renderD129"}, nullptr, true},
      {"no /dev/dri (a container, a VM without 3D)", {}, nullptr, false},
      {"a display device without a render node", {"card0"}, nullptr, false},
      {"names that only look alike", {"renderD", "renderDx", "xrenderD128"}, nullptr, false},
      {"Mesa told to render in software", {"renderD128"}, "1", false},
      {"... in words", {"renderD128"}, "TRUE", false},
      {"... or yes", {"renderD128"}, "y", false},
      {"Mesa told not to", {"renderD128"}, "0", true},
      {"... in words", {"renderD128"}, "false", true},
      {"an empty value", {"renderD128"}, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_rendering(c.devices, c.software), c.want) << c.name;
}

TEST(GpuRendering, ReadsTheDeviceNamesOfADirectory) {
  test_support::TempDir dir;
  for (const char* name : {"card0", "renderD128"}) dir.write(name, "");
  auto names = dri_device_names(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"card0", "renderD128"}));
  EXPECT_TRUE(dri_device_names(dir.path() / "missing").empty());
}

// What WebKit's processes would inherit.
std::string cpu_rendering_variable() {
  const char* v = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  return v ? v : "(unset)";
}

TEST(GpuRendering, WithoutAGpuWebKitIsAskedToRasterizeOnTheCpuUnlessTheUserChose) {
  test_support::TempDir with_gpu, without_gpu;
  with_gpu.write("renderD128", "");
  without_gpu.write("card0", "");
  struct Case {
    const char* name;
    const std::filesystem::path& dir;
    const char* software;  // LIBGL_ALWAYS_SOFTWARE
    const char* before;    // the variable as the user left it
    bool gpu;
    const char* after;
  } cases[] = {
      {"a GPU", with_gpu.path(), nullptr, nullptr, true, "(unset)"},
      {"no GPU", without_gpu.path(), nullptr, nullptr, false, "1"},
      {"no /dev/dri at all", without_gpu.path() / "missing", nullptr, nullptr, false, "1"},
      {"software forced", with_gpu.path(), "1", nullptr, false, "1"},
      {"no GPU, the user's own choice", without_gpu.path(), nullptr, "0", false, "0"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    env.unset("WEBKIT_SKIA_ENABLE_CPU_RENDERING").unset("LIBGL_ALWAYS_SOFTWARE");
    if (c.software) env.set("LIBGL_ALWAYS_SOFTWARE", c.software);
    if (c.before) env.set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", c.before);
    EXPECT_EQ(choose_web_rendering(c.dir), c.gpu) << c.name;
    EXPECT_EQ(cpu_rendering_variable(), c.after) << c.name;
  }
}

}  // namespace
}  // namespace vorel
