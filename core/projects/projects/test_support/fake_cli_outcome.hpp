// The CLI stand-in run to its end, for the tests of what it answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "support/rt_test.hpp"
#include "test_support/test_paths.hpp"

namespace core::projects::fake_cli {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the stand-in with `args` (in `cwd`, else here) and waits for its end.
inline Outcome run_cli(std::vector<std::string> args, std::optional<std::filesystem::path> cwd = {},
                       rt::Stdio in = rt::Stdio::Inherit) {
  auto run = [](std::vector<std::string> a, std::optional<std::filesystem::path> dir,
                rt::Stdio input) -> rt::Task<Outcome> {
    auto child = rt::Child::spawn(
        {.program = ::test_support::kFakeLunaric, .args = std::move(a), .cwd = std::move(dir), .in = input});
    rt::LineReader out(child.take_stdout());
    rt::LineReader err(child.take_stderr());
    Outcome o;
    o.out = co_await out.read_to_end();
    o.err = co_await err.read_to_end();
    o.code = (co_await child.wait()).code_or_minus_one();
    co_return o;
  };
  return ::test_support::finish(run(std::move(args), std::move(cwd), in));
}

}  // namespace core::projects::fake_cli
