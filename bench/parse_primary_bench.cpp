// The primary metadata reader on a large repository: parse_primary of a
// generated primary.xml of 50,000 packages (each with a format block of
// provides and requires, as createrepo_c writes them), from reading the file
// to the list, against the floor of libxml2's own streaming reader on the
// same file (`xmllint --stream --noout`). Best of three each. The file is
// mapped rather than copied into fresh memory, as xmllint reads it through
// a small buffer: on this kind of virtual machine the first touch of fresh
// pages costs more than the parse.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/packages/package_repo/metadata.hpp"
#include "support/temp_dir.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPackages = 50'000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string generate() {
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata xmlns=\"http://linux.duke.edu/metadata/common\" "
      "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" packages=\"{}\">\n",
      kPackages);
  for (int i = 0; i < kPackages; ++i) {
    xml += fmt::format(R"X(<package type="rpm">
  <name>package-{0}</name>
  <arch>aarch64</arch>
  <version epoch="{1}" ver="1.{0}.3" rel="r{2}"/>
  <checksum type="sha256" pkgid="YES">{3:064x}</checksum>
  <summary>Summary of package {0} &amp; friends</summary>
  <description>The package number {0} of this generated repository. It does
nothing at all, but it says so over two lines &lt;with markup&gt;.</description>
  <packager>Builder &lt;builder@example.org&gt;</packager>
  <url>https://example.org/package-{0}</url>
  <time file="1700000000" build="1690000000"/>
  <size package="{4}" installed="{5}" archive="{6}"/>
  <location href="package-{0}-1.{0}.3-r{2}.aarch64.rpm"/>
  <format>
    <rpm:license>MIT</rpm:license>
    <rpm:vendor/>
    <rpm:group>Unspecified</rpm:group>
    <rpm:buildhost>builder</rpm:buildhost>
    <rpm:sourcerpm>package-{0}-1.{0}.3-r{2}.src.rpm</rpm:sourcerpm>
    <rpm:header-range start="4504" end="5561"/>
    <rpm:provides>
      <rpm:entry name="package-{0}" flags="EQ" epoch="{1}" ver="1.{0}.3" rel="r{2}"/>
      <rpm:entry name="package-{0}(aarch-64)" flags="EQ" epoch="{1}" ver="1.{0}.3" rel="r{2}"/>
      <rpm:entry name="libpackage{0}.so.1()(64bit)"/>
    </rpm:provides>
    <rpm:requires>
      <rpm:entry name="libc.so.6()(64bit)"/>
      <rpm:entry name="libc.so.6(GLIBC_2.17)(64bit)"/>
      <rpm:entry name="rtld(GNU_HASH)"/>
      <rpm:entry name="package-{7}" flags="GE" epoch="0" ver="1.0"/>
    </rpm:requires>
    <file>/usr/bin/package-{0}</file>
  </format>
</package>
)X",
                       i, i % 3, i % 7, static_cast<unsigned long long>(i) * 2654435761ull, 5000 + i, 20000 + i * 3,
                       10000 + i, (i + 1) % kPackages);
  }
  xml += "</metadata>\n";
  return xml;
}

double run_seconds(const std::string& cmd) {
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(t0);
  if (rc != 0) {
    fmt::print(stderr, "parse_primary: `{}` failed ({})\n", cmd, rc);
    std::exit(1);
  }
  return s;
}

// The file's bytes, mapped read-only from the page cache.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& p) : size_(std::filesystem::file_size(p)) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fmt::print(stderr, "parse_primary: cannot open {}\n", p.string());
      std::exit(1);
    }
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED) {
      fmt::print(stderr, "parse_primary: cannot map {}\n", p.string());
      std::exit(1);
    }
  }
  ~MappedFile() { ::munmap(data_, size_); }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  std::size_t size_;
  void* data_;
};

}  // namespace

int main() {
  test_support::TempDir dir;
  const auto file = dir.write("primary.xml", generate());
  const std::string floor_cmd = fmt::format("xmllint --stream --noout '{}'", file.string());

  std::size_t count = 0;
  double read_part = 1e9;
  auto ours = [&] {
    const auto t0 = Clock::now();
    const MappedFile mapped(file);
    read_part = std::min(read_part, seconds_since(t0));
    count = core::package_repo::parse_primary(mapped.bytes()).size();
    return seconds_since(t0);
  };
  // Warm the page cache and both paths, then take the best of three.
  run_seconds(floor_cmd);
  ours();
  double floor = 1e9, best = 1e9;
  for (int i = 0; i < 3; ++i) {
    floor = std::min(floor, run_seconds(floor_cmd));
    best = std::min(best, ours());
  }
  const double mib = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  fmt::print("parse_primary: {} packages, {:.1f} MiB of primary.xml\n", kPackages, mib);
  fmt::print("  floor (xmllint --stream --noout): {:.3f} s, {:.0f} MiB/s\n", floor, mib / floor);
  fmt::print("  parse_primary (map + parse): {:.3f} s, {:.0f} MiB/s (the map {:.3f} s)\n", best, mib / best,
             read_part);
  fmt::print("  ratio parse_primary/floor: {:.2f}x (target at most 2x)\n", best / floor);
  if (count != static_cast<std::size_t>(kPackages)) {
    fmt::print(stderr, "parse_primary: {} packages read, {} expected\n", count, kPackages);
    return 1;
  }
  return 0;
}
