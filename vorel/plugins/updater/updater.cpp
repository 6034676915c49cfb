/*
 * Turns a configured set of endpoints and a public key into an update check, a verified install
 * and a restart. from_app gathers the options and passes them to make, which parses the key and
 * freezes both in a State that later calls share. check and download_and_install each hand a
 * blocking function to a thread of its own; the Update returned by the first is the input of the
 * second. Failures leave as UpdaterError, whose kind decides in check_blocking whether another
 * endpoint is tried. An install holds a lock and a staging directory as scoped objects, so that an
 * early throw releases both.
 */
#include "vorel/plugins/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/base64.hpp"
#include "core/foundation/base/log.hpp"
#include "core/foundation/http/http_stream.hpp"
#include "core/foundation/rt/own_thread.hpp"
#include "vorel/app/app_core.hpp"
#include "vorel/plugins/updater/extract.hpp"
#include "vorel/plugins/updater/minisign.hpp"
#include "vorel/plugins/updater/relaunch.hpp"
#include "vorel/plugins/updater/semver.hpp"

namespace vorel::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "updater";

UpdaterError failure(ErrorKind kind, std::string text) { return UpdaterError(kind, text); }

// https anywhere; http only to this machine.
struct Address {
  // Both flags start false, so an address that cannot be parsed is refused.
  bool allowed = false;
  bool https = false;
};

// Lets libcurl split the address instead of searching the text, so that user names, ports or paths
// cannot be taken for the host. An https address is allowed for any host; a scheme other than http
// and https is refused.
Address check_address(const std::string& url) {
  Address out;
  CURLU* u = curl_url();
  if (!u) return out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string s = scheme, h = host;
    out.https = s == "https";
    const bool loopback = h == "localhost" || h == "[::1]" || h == "::1" || h.starts_with("127.");
    out.allowed = out.https || (s == "http" && loopback);
  }
  // libcurl allocated both strings, and they were copied above before being freed. Either is still
  // null when an earlier call in the chain failed, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

const char* os_name() { return "linux"; }

// Chosen when the program is built, not from the running kernel: a 32-bit x86 build on a 64-bit
// machine reports i686 and so keeps receiving i686 updates. An architecture outside this list
// gives "unknown", which ends in TargetNotFound unless a manifest lists that very key.
const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "i686";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Owns one descriptor and closes it on every way out of a scope; -1 means none. Copying is deleted
// because two owners would close the same number twice, by which time it might belong to another
// file.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The private working directory beside the install, removed with all it
// holds unless kept (the old install could not be put back).
struct Staging {
  fs::path dir;
  bool keep = false;
  // Uses the error_code form because a destructor may run while an UpdaterError is unwinding,
  // where a second exception would end the process. A failed removal is just logged: the result of
  // the install does not depend on it. An empty dir means prepare threw before making one.
  ~Staging() {
    if (dir.empty() || keep) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) core::log(kLog, "could not remove {}: {}", dir.string(), ec.message());
  }
};

// Returns a view into the caller's text, so that text must outlive the result. The casts matter:
// isspace is undefined for negative values, which a plain char can hold.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// write may take less than it was given, so the view shrinks by what was taken: of 10 bytes with 4
// written, the next round offers the remaining 6. An interrupted call is repeated with the same
// data.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Filled in by make and reached as const afterwards, which lets worker threads read it without a
// lock. The jobs hold their own shared_ptr, so an Updater may be destroyed while its install is
// still running.
struct Updater::State {
  UpdaterOptions opts;
  minisign::PublicKey key;
  std::optional<App> app;
};

std::string current_target() { return fmt::format("{}-{}", os_name(), arch_name()); }

// The order is the order of preference: for "linux-x86_64" it gives that key, then
// "linux-x86_64-tar.gz". read_manifest needs at least one key, as it names the front one in its
// error.
std::vector<std::string> manifest_keys(const std::string& target) { return {target, target + "-tar.gz"}; }

// The endpoint check here is what check_blocking relies on: with an empty list it would have no
// error to throw. The key is parsed before options is moved into the state, and an empty target is
// replaced at this point, so later code can use opts.target as it is.
Updater Updater::make(UpdaterOptions options, std::optional<App> app) {
  auto state = std::make_shared<State>();
  state->app = std::move(app);
  try {
    state->key = minisign::PublicKey::from_base64(options.pubkey);
  } catch (const minisign::Error& e) {
    throw failure(ErrorKind::Unavailable, fmt::format("the updater's public key cannot be read: {}", e.what()));
  }
  if (options.endpoints.empty()) throw failure(ErrorKind::Unavailable, "the updater plugin has no endpoint");
  if (options.target.empty()) options.target = current_target();
  state->opts = std::move(options);
  return Updater(std::move(state));
}

Updater Updater::from_app(const App& app) {
  const auto& plugins = app.context().plugins;
  // contains has to come before each lookup, because operator[] on a const JSON object is
  // undefined for a missing key.
  if (!plugins.is_object() || !plugins.contains("updater") || !plugins["updater"].is_object())
    throw failure(ErrorKind::Unavailable, "the updater plugin is not configured");
  const auto& settings = plugins["updater"];
  // Just the JSON value true counts as active; the string "true" or the number 1 leaves the plugin
  // off.
  if (!settings.contains("active") || settings["active"] != true)
    throw failure(ErrorKind::Unavailable, "the updater plugin is not active");
  UpdaterOptions o;
  if (settings.contains("endpoints") && settings["endpoints"].is_array())
    for (const auto& e : settings["endpoints"])
      if (e.is_string() && !e.get<std::string>().empty()) o.endpoints.push_back(e.get<std::string>());
  if (o.endpoints.empty()) throw failure(ErrorKind::Unavailable, "the updater plugin has no endpoint");
  o.pubkey = settings.contains("pubkey") && settings["pubkey"].is_string() ? settings["pubkey"].get<std::string>() : "";
  o.current_version = app.context().identity.version;
  std::error_code ec;
  // Read while the running program is still in its place. Once an install has moved the old copy
  // away, the kernel's link follows it to the new location, so an updater built after the swap
  // would get the wrong directory. If the link cannot be read, install_dir and executable stay
  // empty and an install fails as NotReplaceable.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    o.install_dir = exe.parent_path();
    o.executable = exe.filename().string();
  }
  const auto& argv = app.args();
  // args()[0] is the program name, which the relaunch supplies itself, so copying starts at the
  // second argument.
  if (argv.size() > 1) o.relaunch_args.assign(argv.begin() + 1, argv.end());
  const auto& package = app.context().package.package_name;
  o.user_agent = fmt::format("{}/{} vorel-updater/{}", package.empty() ? app.context().identity.identifier : package,
                             o.current_version, kVersion);
  return make(std::move(o), app);
}

// The options as make completed them, with target filled in. The reference points into the shared
// state and is valid while that state lives.
const UpdaterOptions& Updater::options() const { return state_->opts; }

// ---- check ------------------------------------------------------------------

namespace {

// Returns nothing when there is nothing newer, and throws for a manifest it cannot use. The
// signature is passed on as text; install_blocking decodes it.
std::optional<Update> read_manifest(const UpdaterOptions& o, const std::string& url, const std::string& body) {
  auto bad = [&](std::string_view problem) {
    return failure(ErrorKind::Manifest, fmt::format("the update manifest from {} {}", url, problem));
  };
  // With exceptions switched off, malformed text yields a discarded value, which is tested next.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) throw bad("is not valid JSON");
  if (!j.is_object()) throw bad("is not a JSON object");
  if (!j.contains("version") || !j["version"].is_string()) throw bad("has no version");
  const std::string version = j["version"].get<std::string>();
  auto offered = parse_version(version);
  if (!offered) throw bad(fmt::format("has a version that is not a semantic version: `{}`", version));
  auto current = parse_version(o.current_version);
  if (!current)
    throw failure(ErrorKind::Unavailable,
                  fmt::format("the running version is not a semantic version: `{}`", o.current_version));
  // Equal and older versions both stop here: with 1.2.0 running, an offer of 1.2.0 or 1.1.9 gives
  // no update. This comes before the platforms are looked at, so a manifest that is not newer is
  // no error even if it lacks an entry for this machine.
  if (compare_versions(*offered, *current) <= 0) return std::nullopt;
  if (!j.contains("platforms") || !j["platforms"].is_object()) throw bad("has no platforms");
  const auto& platforms = j["platforms"];
  const auto keys = manifest_keys(o.target);
  // The first key present decides. If "linux-x86_64" exists but has no signature, the result is a
  // Manifest error, even when "linux-x86_64-tar.gz" is complete.
  for (const auto& key : keys) {
    if (!platforms.contains(key)) continue;
    const auto& entry = platforms[key];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
      throw bad(fmt::format("has an entry for `{}` without a url or a signature", key));
    Update u;
    u.version = version;
    u.current_version = o.current_version;
    u.target = key;
    u.url = entry["url"].get<std::string>();
    u.signature = entry["signature"].get<std::string>();
    if (j.contains("notes") && j["notes"].is_string()) u.notes = j["notes"].get<std::string>();
    if (j.contains("pub_date") && j["pub_date"].is_string()) u.pub_date = j["pub_date"].get<std::string>();
    return u;
  }
  std::string others;
  for (std::size_t i = 1; i < keys.size(); ++i) others += fmt::format("{}`{}`", i > 1 ? ", " : "", keys[i]);
  throw failure(ErrorKind::TargetNotFound,
                fmt::format("the update manifest has no entry for `{}` (nor {})", keys.front(), others));
}

// Fetches one manifest into memory and sorts what can go wrong into kinds. Those kinds steer
// check_blocking: Network and Unavailable move on to the next endpoint, while Manifest ends the
// check.
std::optional<Update> check_one(const UpdaterOptions& o, const std::string& url) {
  const Address address = check_address(url);
  if (!address.allowed)
    throw failure(ErrorKind::Unavailable, fmt::format("the update address {} is not https", url));
  core::http::StreamRequest req{.url = url,
                                .headers = {{"User-Agent", o.user_agent}, {"Accept", "application/json"}},
                                .time_limit = o.check_time_limit,
                                .connect_limit = o.connect_limit,
                                .body_max = o.manifest_max,
                                .https_only = address.https};
  std::string body;
  core::http::StreamResult r;
  try {
    r = core::http::stream_blocking(req, [&](const core::http::StreamHead&, std::string_view piece) {
      body.append(piece);
      return true;
    });
  } catch (const core::http::HttpError& e) {
    throw failure(ErrorKind::Network, fmt::format("could not fetch the update manifest from {}: {}", url, e.what()));
  }
  // Tested before the size limit so that an oversized error page counts as a failed server, which
  // lets the next endpoint be tried, and not as a bad manifest, which would end the check.
  if (r.head.status < 200 || r.head.status > 299)
    throw failure(ErrorKind::Network,
                  fmt::format("the update server answered {} {} for {}", r.head.status, r.head.reason, url));
  if (r.over_limit)
    throw failure(ErrorKind::Manifest,
                  fmt::format("the update manifest from {} is larger than {} bytes", url, o.manifest_max));
  if (r.body_error)
    throw failure(ErrorKind::Network, fmt::format("could not fetch the update manifest from {}: {}", url, *r.body_error));
  return read_manifest(o, url, body);
}

// With two endpoints, a 503 from the first and a current version from the second give "no update",
// not an error. If every endpoint fails, the error of the last one is thrown and the earlier ones
// are dropped.
std::optional<Update> check_blocking(const UpdaterOptions& o) {
  std::optional<UpdaterError> last;
  for (const auto& url : o.endpoints) {
    try {
      return check_one(o, url);
    } catch (const UpdaterError& e) {
      // A manifest that answered decides; an endpoint that did not gives way
      // to the next.
      if (e.kind() != ErrorKind::Network && e.kind() != ErrorKind::Unavailable) throw;
      last = e;
    }
  }
  throw *last;
}

}  // namespace

core::rt::Task<std::optional<Update>> Updater::check() const {
  // The job owns a reference to the state instead of using this, so the thread does not depend on
  // the Updater object.
  auto state = state_;
  auto job = [state] { return check_blocking(state->opts); };
  co_return co_await core::rt::spawn_on_own_thread(job);
}

// ---- download and install ----------------------------------------------------

namespace {

using ChunkFn = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

void step(const UpdaterOptions& o, std::string_view name) {
  if (o.step_hook) o.step_hook(name);
}

// Everything that can be known before downloading: the directory is an
// installed copy, its parent takes our files, no other install runs. Leaves
// the lock held in `lock` and the private directory made in `staging`.
void prepare(const fs::path& dir, Fd& lock, Staging& staging) {
  const fs::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  auto not_replaceable = [&](const std::string& why) { return failure(ErrorKind::NotReplaceable, why); };
  // lstat does not follow links, so a marker that is a symbolic link does not qualify. dir itself
  // arrives in canonical form, with links already resolved.
  struct stat st {}, parent_st {}, marker_st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw not_replaceable(fmt::format("{} is not a directory", dir.string()));
  if (::lstat((dir / kInstallMarker).c_str(), &marker_st) != 0 || !S_ISREG(marker_st.st_mode))
    throw not_replaceable(fmt::format("{} is not a self-updating install (no {}); a build tree or a package manager's "
                                      "install is never replaced",
                                      dir.string(), kInstallMarker));
  auto unwritable = [&](int err) {
    return not_replaceable(fmt::format("{} cannot be replaced: its directory {} is not writable: {}", dir.string(),
                                       parent.string(), core::os_error_text(err)));
  };
  if (::stat(parent.c_str(), &parent_st) != 0) throw unwritable(errno);
  // The swap relies on rename, which cannot cross file systems. Differing device numbers mean that
  // dir is mounted separately from its parent, where the staging directory will be.
  if (parent_st.st_dev != st.st_dev)
    throw not_replaceable(fmt::format("{} cannot be replaced: it is a mount point", dir.string()));
  if (::access(parent.c_str(), W_OK) != 0) throw unwritable(errno);

  const fs::path lock_path = parent / fmt::format(".{}.update-lock", name);
  // The lock belongs to the open file, so O_CLOEXEC keeps a started child program from inheriting
  // and prolonging it. For /opt/app the file is /opt/.app.update-lock. It is left in place after
  // an install: deleting it would let two processes each lock a different file of the same name.
  lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd < 0) throw unwritable(errno);
  // LOCK_NB makes a second install fail at once as Busy instead of waiting for the first.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw failure(ErrorKind::Busy, fmt::format("another update is being installed into {}", dir.string()));
    throw unwritable(errno);
  }

  // mkdtemp replaces the six X characters inside tmpl, so the string must be writable and holds
  // the real name afterwards. staging.dir is set straight after, so that a later failure still
  // removes the directory.
  std::string tmpl = (parent / fmt::format(".{}.update-XXXXXX", name)).string();
  if (!::mkdtemp(tmpl.data())) throw unwritable(errno);
  staging.dir = tmpl;
  // mkdtemp makes it 0700; say so whatever the umask.
  if (::chmod(staging.dir.c_str(), 0700) != 0) throw unwritable(errno);
}

UpdaterError stalled(const UpdaterOptions& o) {
  return failure(ErrorKind::Network, fmt::format("the download stalled: less than {} bytes/s for {} s",
                                                 o.low_speed_bytes, o.low_speed_time.count()));
}

// Downloads into `fd` (empty, in the private directory).
void download(const UpdaterOptions& o, const Update& u, int fd, const ChunkFn& on_chunk) {
  const Address address = check_address(u.url);
  if (!address.allowed) throw failure(ErrorKind::Manifest, fmt::format("the update's address {} is not https", u.url));
  core::http::StreamRequest req{.url = u.url,
                                .headers = {{"User-Agent", o.user_agent}, {"Accept", "application/octet-stream"}},
                                .connect_limit = o.connect_limit,
                                .low_speed_bytes = o.low_speed_bytes,
                                .low_speed_time = o.low_speed_time,
                                .body_max = o.download_max,
                                .https_only = address.https};
  std::optional<std::string> write_error;
  core::http::StreamResult r;
  try {
    r = core::http::stream_blocking(req, [&](const core::http::StreamHead& head, std::string_view piece) {
      try {
        write_all(fd, piece);
      } catch (const std::system_error& e) {
        // Kept aside so that a full disk, for example, is reported as an Install failure with its
        // own cause and not as a network error. Returning false asks for the transfer to stop.
        write_error = core::os_error_text(e.code().value());
        return false;
      }
      if (on_chunk) on_chunk(piece.size(), head.content_length);
      return true;
    });
  } catch (const core::http::StreamTooSlow&) {
    throw stalled(o);
  } catch (const core::http::HttpError& e) {
    throw failure(ErrorKind::Network, fmt::format("could not download the update: {}", e.what()));
  }
  if (r.head.status < 200 || r.head.status > 299)
    throw failure(ErrorKind::Network,
                  fmt::format("the update server answered {} {} for the download", r.head.status, r.head.reason));
  if (write_error) throw failure(ErrorKind::Install, fmt::format("could not store the download: {}", *write_error));
  if (r.too_slow) throw stalled(o);
  if (r.over_limit)
    throw failure(ErrorKind::Network, fmt::format("the download is larger than {} bytes", o.download_max));
  if (r.body_error) throw failure(ErrorKind::Network, fmt::format("the download ended early: {}", *r.body_error));
  // A length announced by the server must match what arrived; 900 bytes of an announced 1000 is an
  // early end. Without an announced length this test is skipped.
  if (r.head.content_length && *r.head.content_length != r.received)
    throw failure(ErrorKind::Network, fmt::format("the download ended early: {} of {} bytes", r.received,
                                                  *r.head.content_length));
}

// Reads from the current offset to the end, so callers rewind first. The limit is tested before
// appending, so the result never exceeds max.
std::string read_fd(int fd, std::uint64_t max) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure(ErrorKind::Install, fmt::format("could not read the download: {}", core::os_error_text(errno)));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max)
      throw failure(ErrorKind::Network, fmt::format("the download is larger than {} bytes", max));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0)
    throw failure(ErrorKind::Install, fmt::format("could not read the download: {}", core::os_error_text(errno)));
}

// Runs the install from start to finish on the calling thread. Everything up to the first rename
// works in the staging directory, so a failure before that leaves the installed files alone.
void install_blocking(const UpdaterOptions& o, const minisign::PublicKey& key, const Update& u,
                      const ChunkFn& on_chunk, const std::function<void()>& on_download_end) {
  std::error_code ec;
  fs::path dir = fs::canonical(o.install_dir, ec);
  if (ec)
    throw failure(ErrorKind::NotReplaceable,
                  fmt::format("{} cannot be replaced: {}", o.install_dir.string(), ec.message()));
  // Declared in this order on purpose: destruction runs backwards, so the staging directory is
  // gone before the lock is released to another install.
  Fd lock;
  Staging staging;
  prepare(dir, lock, staging);

  auto bad_signature = [](const std::string& why) {
    return failure(ErrorKind::Signature, fmt::format("the update's signature is not valid: {}", why));
  };
  minisign::Signature sig;
  {
    // Decoded and parsed before the transfer, so a malformed signature costs no download.
    auto text = core::decode_base64(trimmed(u.signature));
    if (!text) throw bad_signature("it is not base64");
    try {
      sig = minisign::Signature::parse(*text);
    } catch (const minisign::Error& e) {
      throw bad_signature(e.what());
    }
  }

  // The download, kept open: the bytes verified are the bytes unpacked.
  const fs::path file = staging.dir / "download";
  Fd data(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (data.fd < 0)
    throw failure(ErrorKind::Install, fmt::format("could not store the download: {}", core::os_error_text(errno)));
  download(o, u, data.fd, on_chunk);
  if (on_download_end) on_download_end();
  step(o, "downloaded");

  std::optional<std::string> whole;  // a legacy signature covers the bytes themselves
  rewind(data.fd);
  try {
    // A prehashed signature covers a digest, so the file is hashed in 64 KiB pieces without being
    // held in memory. The other form needs all the bytes at once and loads up to download_max of
    // them.
    if (sig.prehashed) {
      minisign::Hasher hasher;
      char buf[64 * 1024];
      for (;;) {
        ssize_t n = ::read(data.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          throw failure(ErrorKind::Install,
                        fmt::format("could not read the download: {}", core::os_error_text(errno)));
        if (n == 0) break;
        hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
      }
      minisign::verify_prehashed(key, sig, hasher.finish());
      // Hashing left the offset at the end of the file; unpacking from the same descriptor has to
      // start at byte 0.
      rewind(data.fd);
    } else {
      whole = read_fd(data.fd, o.download_max);
      minisign::verify(key, sig, *whole);
    }
  } catch (const minisign::Error& e) {
    throw bad_signature(e.what());
  }
  step(o, "verified");

  auto install_failed = [](const std::string& why) {
    return failure(ErrorKind::Install, fmt::format("could not install the update: {}", why));
  };
  const fs::path tree = staging.dir / "tree";
  if (::mkdir(tree.c_str(), 0700) != 0) throw install_failed(core::os_error_text(errno));
  try {
    // whole is set just for the legacy form, so it also tells which source was verified: the
    // buffer or the descriptor.
    if (whole)
      extract_tar_gz(std::string_view(*whole), tree);
    else
      extract_tar_gz(data.fd, tree);
  } catch (const ArchiveError& e) {
    throw install_failed(e.what());
  }
  whole.reset();
  struct stat st {};
  const fs::path program = tree / o.executable;
  // Checked before the swap, so that an archive built for another layout cannot replace a working
  // program. The entry must be a regular file with the owner's execute bit; a symbolic link is
  // refused.
  if (o.executable.empty() || ::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    throw install_failed(fmt::format("it holds no program `{}`", o.executable));
  // The new copy stays replaceable by the next update.
  if (::lstat((tree / kInstallMarker).c_str(), &st) != 0) {
    auto marker = fs::copy_file(dir / kInstallMarker, tree / kInstallMarker, ec);
    if (ec || !marker) throw install_failed(fmt::format("cannot write {}: {}", kInstallMarker, ec.message()));
  }
  struct stat dir_st {};
  // The tree was made 0700, and renaming keeps that mode. Copying the installed directory's
  // permissions, such as 0755, lets other users still enter it; the mask drops the file type bits
  // from st_mode.
  if (::stat(dir.c_str(), &dir_st) == 0) ::chmod(tree.c_str(), dir_st.st_mode & 07777);
  step(o, "unpacked");

  // The swap: the old copy into the private directory, the new one in its
  // place; the old one back when the second step fails.
  const fs::path previous = staging.dir / "previous";
  // From here until the second rename nothing exists at dir. If this first rename fails, the
  // install is still in place and there is nothing to undo.
  if (::rename(dir.c_str(), previous.c_str()) != 0)
    throw install_failed(fmt::format("cannot move {} aside: {}", dir.string(), core::os_error_text(errno)));
  std::string why;
  try {
    // Inside the try so that an exception from the hook takes the same way back as a failed
    // rename: it becomes why, and the old copy is restored below.
    step(o, "backed-up");
    if (::rename(tree.c_str(), dir.c_str()) != 0)
      why = fmt::format("cannot move the new version into {}: {}", dir.string(), core::os_error_text(errno));
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) {
    if (::rename(previous.c_str(), dir.c_str()) != 0) {
      // The staging directory now holds the sole copy of the old version, so its destructor must
      // not delete it.
      staging.keep = true;
      const std::string lost = core::os_error_text(errno);
      core::log(kLog, "the previous version could not be put back into {} ({}); it is in {}", dir.string(), lost,
                previous.string());
      throw install_failed(fmt::format("{}; the previous version is kept in {}", why, previous.string()));
    }
    throw install_failed(why);
  }
  step(o, "swapped");
}

}  // namespace

core::rt::Task<void> Updater::download_and_install(const Update& update, ChunkFn on_chunk,
                                                   std::function<void()> on_download_end) const {
  auto state = state_;
  // Everything is captured by value: the thread gets its own copy of update and does not rely on
  // the caller's object. The callbacks run on that thread, so what they touch must allow for it.
  auto job = [state, update, on_chunk = std::move(on_chunk), on_download_end = std::move(on_download_end)] {
    install_blocking(state->opts, state->key, update, on_chunk, on_download_end);
  };
  co_await core::rt::spawn_on_own_thread(std::move(job));
}

// ---- relaunch ----------------------------------------------------------------

void Updater::relaunch() const {
  const auto& o = state_->opts;
  const fs::path program = o.install_dir / o.executable;
  // Tested before anything is given up: if the program cannot be executed, the application still
  // has its instance name and keeps running.
  if (::access(program.c_str(), X_OK) != 0)
    throw failure(ErrorKind::Relaunch, fmt::format("cannot start {}: {}", program.string(), core::os_error_text(errno)));
  const auto& app = state_->app;
  // The name goes before the new process starts, so that the new one does not find it taken by
  // this one. exit comes last, once the start has not thrown.
  if (app && *app && app->core()->second_instance) release_instance_name(app->context().identity.identifier);
  spawn_detached(program, o.relaunch_args);
  if (app && *app) app->exit(0);
}

}  // namespace vorel::updater
