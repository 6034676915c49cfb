// The package edit on a large project file: `write_add` of one new package
// into a runtime in the middle of a 5,000-line lunaric.yaml, against a bare
// read, temporary write and rename of the same bytes in the same directory,
// measured alternately in the same run.
//
// - write_add: a fresh package name each time (the file grows by one line
//   per add); the whole call: path resolution, lock, read, edit, temporary
//   sibling with fsync, the read before the rename, and the rename.
// - bare: read(2) of the whole file, write of a temporary sibling, rename
//   over the file. bare + fsync: the same with the temporary file flushed
//   before the rename, as write_add does.
// - edit only: the text computation of one add (edit_text), no file.
//
// Prints medians and p90 of 300 rounds (after 20 unmeasured ones) and the
// ratios of the medians. The directory is the first argument, else a fresh
// one under the system's temporary directory (its file system decides what
// an fsync costs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/packages/extension_edit/edit.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 300;
constexpr int kWarmUp = 20;

// 5,000 lines: a commented header, an sdk block, 200 runtimes and 200
// extensions with packages, types and comments.
std::string project_text() {
  std::string t = "# Project file\nname: bench\nversion: 1.0.0\n\nsdk:\n  packages:\n";
  for (int i = 0; i < 40; ++i) t += fmt::format("    sdk-tool-{}: \"{}.0\"\n", i, i);
  t += "\nruntimes:\n";
  auto lines = [&] { return std::count(t.begin(), t.end(), '\n'); };
  for (int r = 0; lines() < 2500; ++r) {
    t += fmt::format("  runtime-{}:\n    # what runtime {} carries\n    packages:\n", r, r);
    for (int p = 0; p < 8; ++p) t += fmt::format("      lib-{}-{}: \">= {}.{}\"\n", r, p, p, r);
    t += "\n";
  }
  t += "extensions:\n";
  for (int e = 0; lines() < 4990; ++e) {
    t += fmt::format("  ext-{}:\n    types: [sysext, confext]\n    packages:\n", e);
    for (int p = 0; p < 6; ++p) t += fmt::format("      pkg-{}-{}: \"*\"\n", e, p);
    t += "\n";
  }
  while (lines() < 5000) t += "# end\n";
  return t;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void bare_round(const fs::path& file, bool flush) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open");
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const fs::path tmp = file.parent_path() / ".lunaric.yaml.bare";
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open tmp");
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write");
  if (flush && ::fsync(fd) != 0) die("fsync");
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) die("rename");
}

struct Stats {
  double median, p90;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    std::string templ = (fs::temp_directory_path() / "write-add-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) die("mkdtemp");
    dir = templ;
  }
  const fs::path file = dir / "lunaric.yaml";
  const std::string text = project_text();
  {
    FILE* f = std::fopen(file.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  std::vector<double> edit, bare, bare_flush;
  for (int i = 0; i < kRounds + kWarmUp; ++i) {
    auto t0 = Clock::now();
    const auto r = core::extension_edit::write_add(dir, "runtimes", "runtime-100", fmt::format("new-{}", i),
                                                   std::nullopt, false);
    const auto t1 = Clock::now();
    if (!r.added) {
      std::fprintf(stderr, "round %d added nothing\n", i);
      return 1;
    }
    bare_round(file, false);
    const auto t2 = Clock::now();
    bare_round(file, true);
    const auto t3 = Clock::now();
    if (i < kWarmUp) continue;
    edit.push_back(micros(t1 - t0));
    bare.push_back(micros(t2 - t1));
    bare_flush.push_back(micros(t3 - t2));
  }

  // The computation alone, on the file as it now stands.
  std::vector<double> compute;
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string now;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) now.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      const auto out = core::extension_edit::edit_text(now, "runtimes", std::string("runtime-100"),
                                                       fmt::format("other-{}", i), "*", false);
      compute.push_back(micros(Clock::now() - t0));
      if (!out.result.added) die("edit_text");
    }
  }

  const auto e = stats(edit), b = stats(bare), bf = stats(bare_flush), c = stats(compute);
  fmt::print("write_add on a {}-line lunaric.yaml ({} KiB) in {}\n", 5000, text.size() / 1024, dir.string());
  fmt::print("  write_add          median {:8.1f} us  p90 {:8.1f} us\n", e.median, e.p90);
  fmt::print("  bare               median {:8.1f} us  p90 {:8.1f} us\n", b.median, b.p90);
  fmt::print("  bare + fsync       median {:8.1f} us  p90 {:8.1f} us\n", bf.median, bf.p90);
  fmt::print("  edit only          median {:8.1f} us  p90 {:8.1f} us\n", c.median, c.p90);
  fmt::print("  ratio write_add / bare:         {:.2f}\n", e.median / b.median);
  fmt::print("  ratio write_add / bare + fsync: {:.2f}\n", e.median / bf.median);
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
