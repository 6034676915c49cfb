// Managed state of the CLI area: the application's one CliRunner, whose
// binary and default environment the settings commands change live.
#pragma once

#include <memory>

namespace core::cli {
class CliRunner;
}

namespace app::cli {

struct CliAppState {
  std::shared_ptr<core::cli::CliRunner> runner;
};

}  // namespace app::cli
