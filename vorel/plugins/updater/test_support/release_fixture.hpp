// What the updater's tests share: gzip'd tars made entry by entry (any name,
// any type, for the hostile ones too), a minisign key pair made with
// Debian's minisign, an installed copy laid out as the install rules lay it
// out, a snapshot of a directory tree to show that nothing in it changed,
// and a release host (the test HTTP server) serving a manifest and an
// artifact.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/base64.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vorel::updater::test_fixture {

namespace fs = std::filesystem;

struct Entry {
  std::string path;
  char type = 'f';  // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link, 'p' FIFO
  std::string content = {};  // a file's bytes; a link's target
  int mode = 0644;
};

inline std::string tar_gz(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the gzip stream
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A shell command's standard output; throws when it fails.
inline std::string run(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error(command + " failed: " + out);
  return out;
}

inline std::string sh_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A key pair of minisign's own making, without a password.
class Keys {
 public:
  Keys() {
    run(fmt::format("minisign -G -W -p {} -s {}", sh_quote(dir_ / "pub"), sh_quote(dir_ / "sec")));
  }
  // The configuration's form: base64 of the public key file.
  std::string pubkey() const { return core::encode_base64(test_support::TempDir::read(dir_ / "pub")); }
  // The text of the signature file of `bytes`, made by `minisign -S`
  // (`-l`: the legacy kind).
  std::string signature_file(const std::string& bytes, bool legacy = false,
                             const std::string& trusted = "timestamp:1700000000\tfile:update.tar.gz") const {
    auto file = dir_.write(fmt::format("signed-{}", ++count_), bytes);
    run(fmt::format("minisign -S {} -s {} -m {} -x {} -t '{}'", legacy ? "-l" : "", sh_quote(dir_ / "sec"), sh_quote(file),
                    sh_quote(file.string() + ".minisig"), trusted));
    return test_support::TempDir::read(file.string() + ".minisig");
  }
  // The manifest's form: base64 of the signature file.
  std::string signature(const std::string& bytes, bool legacy = false) const {
    return core::encode_base64(signature_file(bytes, legacy));
  }

 private:
  test_support::TempDir dir_;
  mutable int count_ = 0;
};

// Every entry under `dir`: its type, permission bits and bytes or target.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  struct stat root {};
  ::lstat(dir.c_str(), &root);
  out["."] = fmt::format("d {:o}", root.st_mode & 07777);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(dir).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode))
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = fmt::format("d {:o}", st.st_mode & 07777);
    else
      out[rel] = fmt::format("f {:o} ", st.st_mode & 07777) + test_support::TempDir::read(it->path());
  }
  return out;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A program of the given version that writes, when started, its version,
// its path, its arguments and its parent's process id to `log`.
inline std::string program_script(const std::string& version, const fs::path& log) {
  return fmt::format(
      "#!/bin/sh\n"
      "printf 'version {}\\nprogram %s\\nargs %s\\nparent %s\\n' \"$0\" \"$*\" \"$PPID\" > {}.tmp\n"
      "mv {}.tmp {}\n",
      version, sh_quote(log), sh_quote(log), sh_quote(log));
}

// The entries of an installed copy of `version`: the program, the marker,
// a data file, a sidecar and a relative link.
inline std::vector<Entry> release_tree(const std::string& program, const std::string& version, const fs::path& log) {
  return {{.path = "./", .type = 'd', .mode = 0755},
          {.path = "./" + program, .content = program_script(version, log), .mode = 0755},
          {.path = "./.vorel-install", .content = "marker\n"},
          {.path = "./share/", .type = 'd', .mode = 0755},
          {.path = "./share/notes.txt", .content = "notes of " + version + "\n"},
          {.path = "./binaries/", .type = 'd', .mode = 0755},
          {.path = "./binaries/helper", .content = "#!/bin/sh\necho " + version + "\n", .mode = 0755},
          {.path = "./notes.txt", .type = 'l', .content = "share/notes.txt"}};
}

// Lays out an installed copy at `dir` as the install rules do, with the
// marker they install.
inline void lay_out_install(const fs::path& dir, const std::string& program, const fs::path& marker) {
  fs::create_directories(dir / "share");
  fs::create_directories(dir / "binaries");
  auto write = [](const fs::path& p, const std::string& text, fs::perms perms) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    fs::permissions(p, perms);
  };
  write(dir / program, "#!/bin/sh\necho old\n", fs::perms(0755));
  write(dir / "share/notes.txt", "notes of the old one\n", fs::perms(0644));
  write(dir / "binaries/helper", "#!/bin/sh\necho old\n", fs::perms(0755));
  fs::create_symlink("share/notes.txt", dir / "notes.txt");
  fs::copy_file(marker, dir / marker.filename());
}

// The release host: "/latest.json" serves the manifest, "/update.tar.gz" the
// artifact, each as the test sets it.
class ReleaseHost {
 public:
  explicit ReleaseHost(test_support::Connections connections = test_support::Connections::concurrent)
      : server_([this](const test_support::SeenRequest& r) { return answer(r); }, connections) {}

  void set_manifest(std::string body) {
    std::lock_guard lock(mu_);
    manifest_ = test_support::HttpReply{.body = std::move(body)};
  }
  void set_manifest_reply(test_support::HttpReply reply) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(reply);
  }
  void set_artifact(std::function<test_support::HttpReply()> reply) {
    std::lock_guard lock(mu_);
    artifact_ = std::move(reply);
  }
  void set_artifact(std::string bytes) {
    set_artifact([bytes] { return test_support::HttpReply{.body = bytes}; });
  }

  // A manifest offering `version` for the platform `key`.
  std::string manifest(const std::string& version, const std::string& key, const std::string& signature) const {
    nlohmann::json m = {{"version", version},
                        {"notes", "what changed"},
                        {"pub_date", "2026-01-01T00:00:00Z"},
                        {"platforms", {{key, {{"url", artifact_url()}, {"signature", signature}}}}}};
    return m.dump();
  }

  std::string manifest_url() const { return server_.url("/latest.json"); }
  std::string artifact_url() const { return server_.url("/update.tar.gz"); }
  int artifact_requests() const { return server_.count("/update.tar.gz"); }

 private:
  test_support::HttpReply answer(const test_support::SeenRequest& r) {
    std::function<test_support::HttpReply()> artifact;
    {
      std::lock_guard lock(mu_);
      if (r.target() == "/latest.json") return manifest_;
      artifact = artifact_;
    }
    if (r.target() == "/update.tar.gz" && artifact) return artifact();
    return test_support::HttpReply{.status = 404, .reason = "Not Found"};
  }

  std::mutex mu_;
  test_support::HttpReply manifest_{.status = 404, .reason = "Not Found"};
  std::function<test_support::HttpReply()> artifact_;
  test_support::HttpServer server_;
};

}  // namespace vorel::updater::test_fixture
