#include "core/foundation/base/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace core::file {
namespace {

namespace fs = std::filesystem;

std::string describe(const std::optional<std::string>& bytes) { return bytes ? "bytes: " + *bytes : "unreadable"; }

// Only a regular file within the cap is read; everything else is unreadable
// at once. Each read runs in a child with a time and memory limit, so a
// reader that blocks on the FIFO or follows /dev/zero fails here instead of
// hanging the suite.
TEST(ReadFile, OnlyRegularFilesWithinTheCap) {
  test_support::TempDir dir;
  constexpr std::size_t kCap = 64;
  auto writes = [](std::string content) {
    return [content](const fs::path& p) { std::ofstream(p, std::ios::binary) << content; };
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {"regular file", writes("4242\n"), "4242\n"},
      {"empty file", writes(""), ""},
      {"exactly the cap", writes(std::string(kCap, 'x')), std::string(kCap, 'x')},
      {"link to a regular file",
       [&](const fs::path& p) {
         dir.write("target", "through the link");
         fs::create_symlink(dir / "target", p);
       },
       "through the link"},
      {"missing", [](const fs::path&) {}, std::nullopt},
  };
  for (auto& kind : test_support::special_files(kCap + 1, "4242\n")) cases.push_back({kind.name, kind.make, std::nullopt});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / ("case-" + std::to_string(&c - cases.data()));
    c.make(path);
    auto run = test_support::run_limited([&] { return describe(read_file(path, kCap)); });
    EXPECT_EQ(run.answer.value_or(run.failure), describe(c.expected));
    EXPECT_LT(run.peak_growth_kib, 64 * 1024) << "memory grew while reading";
  }
}

// /proc files report a size of 0: the cap holds while reading too.
TEST(ReadFile, CapHoldsForFilesThatReportNoSize) {
  const fs::path ostype = "/proc/sys/kernel/ostype";
  ASSERT_EQ(fs::file_size(ostype), 0u) << "the case needs a file that reports no size";
  EXPECT_EQ(read_file(ostype, 64), std::optional<std::string>("Linux\n"));
  EXPECT_EQ(read_file(ostype, 6), std::optional<std::string>("Linux\n")) << "exactly the cap";
  EXPECT_EQ(read_file(ostype, 5), std::nullopt);
  EXPECT_EQ(read_file(ostype, 0), std::nullopt);
}

}  // namespace
}  // namespace core::file
