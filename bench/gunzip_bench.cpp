// The feed's decompression of primary metadata: package_repo::gunzip of a
// gzip file of about 200 MiB of generated primary.xml-like text (read from
// the file, into memory, under the real 256 MiB cap), against the floor of
// `gzip -dc >/dev/null` on the same file. Best of three each.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/packages/package_repo/feed.hpp"
#include "support/temp_dir.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// steady_clock never steps back, so a change of the system time during a run can't distort the
// figure.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Text that compresses about as well as primary metadata does.
std::string generate(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 1024);
  // A xorshift generator with a fixed seed gives the same text on each run. The seed must not be
  // zero: the shifts and xors would then leave x at zero for good.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; out.size() < bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The 32 hex digits from x and x * 31 (which wraps modulo 2^64) hardly compress, while the
    // tags around them do. The loop tests the size before appending, so the text overshoots by
    // less than one record, which the spare 1024 bytes hold.
    out += fmt::format(
        "<package type=\"rpm\"><name>package-{}</name><arch>aarch64</arch><version epoch=\"0\" ver=\"1.{}\" "
        "rel=\"r{}\"/><checksum type=\"sha256\" pkgid=\"YES\">{:016x}{:016x}</checksum><summary>Summary {}</summary>"
        "<rpm:entry name=\"lib{}.so.1()(64bit)\"/></package>\n",
        i, i % 97, i % 13, x, x * 31, i, x % 100000);
  }
  return out;
}

void write_gzip(const std::filesystem::path& path, const std::string& data) {
  gzFile f = gzopen(path.c_str(), "wb6");
  // gzwrite takes the length as an unsigned int; the 200 MiB passed here, about 210 million bytes,
  // fits in one call.
  gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
  // Closing writes out the pending data and the gzip trailer, so it must come before anything
  // reads the file.
  gzclose(f);
}

// The time includes starting the shell and the command.
double run_seconds(const std::string& cmd) {
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(t0);
  if (rc != 0) {
    fmt::print(stderr, "gunzip: `{}` failed ({})\n", cmd, rc);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main() {
  test_support::TempDir dir;
  const std::string plain = generate(std::size_t{200} << 20);
  const auto file = dir.path() / "primary.xml.gz";
  write_gzip(file, plain);
  const std::string floor_cmd = fmt::format("gzip -dc '{}' >/dev/null", file.string());

  std::size_t out_size = 0;
  auto ours = [&] {
    // The clock starts before the file is read, because gzip's time includes its own reading too.
    const auto t0 = Clock::now();
    std::string packed(std::filesystem::file_size(file), '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(packed.data(), static_cast<std::streamsize>(packed.size()));
    out_size = core::package_repo::gunzip(packed, core::package_repo::kPrimaryUnpackedCap).size();
    return seconds_since(t0);
  };
  // One unrecorded run of each warms the page cache before the timed ones.
  run_seconds(floor_cmd);
  ours();
  double floor = 1e9, best = 1e9;
  for (int i = 0; i < 3; ++i) {
    floor = std::min(floor, run_seconds(floor_cmd));
    best = std::min(best, ours());
  }
  const double mib = static_cast<double>(plain.size()) / (1 << 20);
  fmt::print("gunzip: {:.1f} MiB from {:.1f} MiB of gzip\n", mib,
             static_cast<double>(std::filesystem::file_size(file)) / (1 << 20));
  fmt::print("  floor (gzip -dc >/dev/null): {:.3f} s, {:.0f} MiB/s\n", floor, mib / floor);
  fmt::print("  package_repo::gunzip (read + inflate): {:.3f} s, {:.0f} MiB/s\n", best, mib / best);
  fmt::print("  ratio gunzip/floor: {:.2f}x (target at most 1.3x)\n", best / floor);
  // Only a wrong length from the last run makes the benchmark fail; missing the target ratio does
  // not.
  if (out_size != plain.size()) {
    fmt::print(stderr, "gunzip: {} bytes out, {} expected\n", out_size, plain.size());
    return 1;
  }
  return 0;
}
