// The shell's self-update: asks the release host's manifest for a newer
// version of the application, downloads it, checks its minisign signature
// against the configured key, replaces the install directory with it and
// starts the new program.
//
//   auto updater = vorel::updater::Updater::from_app(app);          // UpdaterError
//   std::optional<Update> update = co_await updater.check();         // UpdaterError
//   if (update) {
//     co_await updater.download_and_install(*update, on_chunk, on_end);  // UpdaterError
//     updater.relaunch();                                            // quits the app
//   }
//
// Configuration (the context's plugin settings "updater"): "active" (true),
// "endpoints" (manifest addresses, tried in order), "pubkey" (base64 of a
// minisign public key file).
//
// The manifest, JSON: {"version": "1.2.0", "notes"?, "pub_date"?,
// "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}, ...}},
// "signature" being base64 of the .minisig file of the artifact. This
// machine's key is "{os}-{arch}" ("linux-x86_64", "linux-aarch64", ...);
// when the manifest has no such entry, "{os}-{arch}-tar.gz" is looked up
// (a manifest that lists several artifact kinds per platform names ours
// so). The artifact is a gzip'd tar of the whole install directory, entries
// relative to it (extract.hpp). Addresses are https; plain http only to a
// loopback host (127.0.0.0/8, ::1, localhost).
//
// The install directory is the running program's directory. It is
// replaceable when it holds the marker file kInstallMarker (the install
// rules write it; a build tree has none) and its parent directory is
// writable. An install works beside it, in that parent: the lock file
// ".{dir}.update-lock" (one install at a time), and a private directory
// ".{dir}.update-XXXXXX" (mode 0700) holding the download, the unpacked tree
// and, for a moment, the old install. The old install stays as it was until
// the download has been verified and unpacked; it is then swapped by two
// renames, and put back if the second fails.
//
// Every network transfer and the install run on a thread of their own
// (rt::spawn_on_own_thread), never on the runtime's threads or its blocking
// pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "vorel/app/app.hpp"

namespace vorel::updater {

// The file whose presence marks a directory as an installed copy.
inline constexpr std::string_view kInstallMarker = ".vorel-install";

enum class ErrorKind {
  Unavailable,     // the plugin is off, has no endpoint, or its key cannot be read
  Network,         // a transfer failed: no connection, an HTTP error status, too slow, cut short
  Manifest,        // the manifest is not what it should be (JSON, version, entry)
  TargetNotFound,  // the manifest has no entry for this platform, under its key or the fallback key
  Signature,       // the download does not verify against the configured key
  NotReplaceable,  // the install directory cannot be replaced (checked before downloading)
  Busy,            // another install into the same directory is running
  Install,         // unpacking or swapping failed; the old install is left as it was
  Relaunch,        // the installed program could not be started
};

class UpdaterError : public core::Error {
 public:
  UpdaterError(ErrorKind kind, const std::string& text) : core::Error(text), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// A newer version the manifest offers for this platform.
struct Update {
  std::string version;   // as the manifest writes it
  std::string current_version;
  std::string target;    // the manifest key the entry was found under
  std::string url;
  std::string signature; // base64 of the .minisig file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Everything an updater works from. from_app fills it from the application;
// tests give their own.
struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;           // base64 of a minisign public key file
  std::string current_version;  // semantic version of the running program
  std::string target = "";      // "" : this machine's "{os}-{arch}"
  std::filesystem::path install_dir;
  std::string executable;       // the program's file name in install_dir
  std::vector<std::string> relaunch_args;  // after the program name
  std::string user_agent = "vorel-updater";

  std::chrono::milliseconds check_time_limit{30000};
  std::uint64_t manifest_max = std::uint64_t{1} << 20;
  std::chrono::milliseconds connect_limit{30000};
  // A download slower than this many bytes per second for this long is abandoned.
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  std::uint64_t download_max = std::uint64_t{2} << 30;

  // Tests: called at the named steps of an install ("downloaded",
  // "verified", "unpacked", "backed-up", "swapped"); an exception thrown
  // there fails the install as a failure at that step would.
  std::function<void(std::string_view step)> step_hook = nullptr;
};

// This machine's manifest key, "{os}-{arch}", and the keys tried after it.
std::string current_target();
std::vector<std::string> manifest_keys(const std::string& target);

class Updater {
 public:
  // The updater as the application's configuration sets it up, for the
  // running program's directory. Fails (ErrorKind::Unavailable) with
  // "the updater plugin is not configured", "the updater plugin is not
  // active", "the updater plugin has no endpoint" or "the updater's public
  // key cannot be read: {why}".
  static Updater from_app(const App& app);
  // An updater from explicit options; the key is read as in from_app. With
  // `app`, relaunch() gives up its bus name and ends it as from_app's does.
  static Updater make(UpdaterOptions options, std::optional<App> app = std::nullopt);

  // Fetches the manifest (each endpoint in turn until one answers; 30 s and
  // 1 MiB each) and returns the update it offers, or nothing when its
  // version is not newer than the current one. Failures:
  //   Network: "could not fetch the update manifest from {url}: {why}",
  //            "the update server answered {status} {reason} for {url}"
  //   Manifest: "the update manifest from {url} {problem}"
  //   TargetNotFound: "the update manifest has no entry for `{key}` (nor `{fallback}`)"
  core::rt::Task<std::optional<Update>> check() const;

  // Downloads `update`, verifies and installs it. `on_chunk` is called for
  // every received piece with its length and the announced total (or none),
  // `on_download_end` once when the download is complete, before it is
  // verified; both on the transfer's thread, in order. Fails, the installed
  // copy untouched:
  //   NotReplaceable (before anything is downloaded):
  //     "{dir} is not a self-updating install (no {marker}); a build tree or a package
  //      manager's install is never replaced",
  //     "{dir} cannot be replaced: its directory {parent} is not writable: {os error}"
  //   Busy: "another update is being installed into {dir}"
  //   Network: "could not download the update: {why}",
  //            "the update server answered {status} {reason} for the download",
  //            "the download stalled: less than {n} bytes/s for {t} s",
  //            "the download ended early: {why}"
  //   Signature: "the update's signature is not valid: {why}"
  //   Install: "could not install the update: {why}"
  core::rt::Task<void> download_and_install(const Update& update,
                                            std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk,
                                            std::function<void()> on_download_end) const;

  // Starts the installed program (install_dir/executable, never a staged
  // file) with the same arguments, detached, after giving up the
  // single-instance bus name, then ends the application's main loop. Without
  // an application (make), only starts the program. Fails (Relaunch) with
  // "cannot start {program}: {os error}"; the application then runs on.
  void relaunch() const;

  const UpdaterOptions& options() const;

 private:
  struct State;
  explicit Updater(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace vorel::updater
