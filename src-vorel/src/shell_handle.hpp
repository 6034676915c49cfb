// The running shell application as the CLI discovery sees it: where its
// resource files (the CLI installed beside the program) are.
//
//   const ShellHandle handle(call.app);
//   auto cli = projects::resolve_lunaric_cli(&handle);
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "app_handle.hpp"
#include "vorel/app/app.hpp"

namespace app {

struct ShellHandle : AppHandle {
  explicit ShellHandle(vorel::App a) : app(std::move(a)) {}
  std::optional<std::filesystem::path> resource_dir() const override {
    return app ? app.resource_dir() : std::nullopt;
  }
  vorel::App app;
};

}  // namespace app
