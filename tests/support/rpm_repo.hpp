// A real RPM repository for tests of feed readers: empty noarch packages
// built by rpmbuild and metadata written by createrepo_c (Debian's `rpm` and
// `createrepo-c`), in a directory of the test's own. Tests skip when the
// tools are missing. Also a feed site on the test HTTP server whose replies
// a test sets path by path, and gzip for hand-written metadata.
//
//   if (!test_support::have_rpm_tools()) GTEST_SKIP() << "rpmbuild or createrepo_c missing";
//   test_support::build_rpm_repo(dir / "base", {{.name = "htop", .version = "3.2", .release = "r0"}});
//   // dir/base/repodata/repomd.xml, dir/base/repodata/<sum>-primary.xml.gz, dir/base/*.rpm
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/http_server.hpp"

namespace test_support {

struct RpmPackage {
  std::string name;
  std::string version = "1.0";
  std::string release = "1";
  std::optional<std::string> epoch = std::nullopt;
  std::string summary = "A package";
  std::string description = "Nothing inside.";
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> packager = std::nullopt;
};

inline bool have_program(const char* name) {
  const std::string cmd = fmt::format("command -v {} >/dev/null 2>&1", name);
  return std::system(cmd.c_str()) == 0;
}

inline bool have_rpm_tools() { return have_program("rpmbuild") && have_program("createrepo_c"); }

// Runs a shell command; its output goes to `log`. A failure fails the test
// with the log.
inline bool run_logged(const std::string& cmd, const std::filesystem::path& log) {
  const std::string full = fmt::format("{} >'{}' 2>&1", cmd, log.string());
  const int rc = std::system(full.c_str());
  if (rc == 0) return true;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ADD_FAILURE() << "failed (" << rc << "): " << cmd << "\n" << text;
  return false;
}

// Builds `packages` and writes the repository's metadata into `repo`
// (created), createrepo_c getting `createrepo_args` too. Paths must not
// hold a single quote.
inline bool build_rpm_repo(const std::filesystem::path& repo, const std::vector<RpmPackage>& packages,
                           const std::string& createrepo_args = "") {
  namespace fs = std::filesystem;
  const fs::path top = repo.parent_path() / (repo.filename().string() + ".rpmbuild");
  fs::create_directories(top / "SPECS");
  fs::create_directories(repo);
  std::string recipes;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const RpmPackage& p = packages[i];
    const fs::path recipe = top / "SPECS" / fmt::format("p{}.spec", i);
    std::ofstream out(recipe);
    out << "Name: " << p.name << "\nVersion: " << p.version << "\nRelease: " << p.release << "\n";
    if (p.epoch) out << "Epoch: " << *p.epoch << "\n";
    out << "Summary: " << p.summary << "\nLicense: MIT\nBuildArch: noarch\n";
    if (p.url) out << "URL: " << *p.url << "\n";
    if (p.packager) out << "Packager: " << *p.packager << "\n";
    out << "%description\n" << p.description << "\n%files\n";
    out.close();
    recipes += fmt::format(" '{}'", recipe.string());
  }
  const fs::path log = top / "log.txt";
  if (!run_logged(fmt::format("rpmbuild -bb --quiet --define '_topdir {}'{}", top.string(), recipes), log)) return false;
  for (const auto& e : fs::recursive_directory_iterator(top / "RPMS")) {
    if (e.path().extension() == ".rpm") fs::copy_file(e.path(), repo / e.path().filename());
  }
  return run_logged(fmt::format("createrepo_c --quiet --no-database {} '{}'", createrepo_args, repo.string()), log);
}

// `data` as one gzip member.
inline std::string gzip_bytes(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A package feed on the loopback test server: every path below "/feed" is
// answered with what the test put there (404 otherwise); a test may change
// a reply at any time. url() is the base address for LUNARIC_REPO_URL.
class FeedSite {
 public:
  FeedSite() = default;

  void put(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void put_body(const std::string& path, std::string body) { put(path, HttpReply{.body = std::move(body)}); }
  // Files of a directory tree, each at its path below `path`.
  void put_tree(const std::string& path, const std::filesystem::path& root) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      put_body(path + "/" + std::filesystem::relative(e.path(), root).string(),
               std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
  }

  std::string url() const { return server_.url("/feed"); }
  std::string url(std::string_view path) const { return server_.url("/feed" + std::string(path)); }
  // How many requests asked for `path` (below "/feed", as sent).
  std::size_t hits(std::string_view path) const {
    return static_cast<std::size_t>(server_.count("/feed" + std::string(path)));
  }
  std::vector<SeenRequest> requests() const { return server_.requests(); }

 private:
  HttpReply answer(const SeenRequest& r) {
    std::lock_guard lock(mu_);
    const std::string target = r.target();
    if (target.starts_with("/feed")) {
      if (auto it = replies_.find(target.substr(5)); it != replies_.end()) return it->second;
    }
    return HttpReply{.status = 404, .reason = "Not Found"};
  }

  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  HttpServer server_{[this](const SeenRequest& r) { return answer(r); }};
};

}  // namespace test_support
