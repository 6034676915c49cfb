// Whether WebKit's web processes rasterize pages with the GPU. WebKit paints
// page tiles through Skia on OpenGL by default. Without a GPU (no DRM render
// node, as in a container, a VM without 3D or a virtual X server), or with
// Mesa told to render in software, that OpenGL is a software rasterizer
// (llvmpipe): the same pixels at the cost of tens of MiB of buffers in every
// web process. WebKit's own CPU rasterizer is then asked for instead; pages
// are still composited, so nothing they use changes.
//
//   choose_web_rendering("/dev/dri");  // once, before any web process starts
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorel {

// True when a DRM render node ("renderD128", ...) is among `dri_devices`
// (the names in /dev/dri; WebKit renders through a render node) and
// `libgl_always_software` (Mesa's variable; null when unset) is not a true
// value ("1", "true", "yes", "y", any case).
bool gpu_rendering(const std::vector<std::string>& dri_devices, const char* libgl_always_software);

// The names in `dir`; none when it cannot be read.
std::vector<std::string> dri_device_names(const std::filesystem::path& dir);

// Without GPU rendering (judged from the devices in `dri_dir` and the
// environment), sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 in this process's
// environment, which WebKit's processes inherit, unless the variable is set
// already (a user's own choice wins). Returns whether the GPU is used. Call
// on the main thread before other threads of the shell run: it changes the
// environment.
bool choose_web_rendering(const std::filesystem::path& dri_dir);

}  // namespace vorel
