// The self-update of a 256 MiB release: the updater's check, download,
// signature check and install into an installed copy (no relaunch), against
// the floor of `curl -s -o FILE URL` followed by `minisign -V -p KEY -m FILE`
// on the same artifact from the same server. The artifact is a gzip'd tar
// whose payload is incompressible, so it is itself about 256 MiB. The tests'
// HTTP server serves the manifest and the artifact from files (sendfile) for
// both sides; its own speed is shown (curl to
// /dev/null). Rounds alternate; medians of five, with the updater's phases
// taken from its step hook.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/rounds.hpp"
#include "core/foundation/base/base64.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "vorel/plugins/updater/test_support/release_fixture.hpp"
#include "vorel/plugins/updater/updater.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fx = vorel::updater::test_fixture;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = std::size_t{256} << 20;
const int kRounds = bench::rounds_or(5);
constexpr const char* kProgram = "demo-app";

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "self-update bench: {}\n", why);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string incompressible(std::size_t bytes) {
  std::string out(bytes, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    die("cannot write " + path.string());
}

// Serves the files of one directory: "GET /{name}" answers the file with its
// length (sent through sendfile), a thread per connection.
class FileServer {
 public:
  explicit FileServer(fs::path root)
      : root_(std::move(root)),
        server_([this](const test_support::SeenRequest& r) { return answer(r); },
                test_support::Connections::concurrent) {}
  std::string url(std::string_view name) const { return server_.url(fmt::format("/{}", name)); }

 private:
  test_support::HttpReply answer(const test_support::SeenRequest& r) const {
    const std::string target = r.target();
    const std::string name = target.starts_with('/') ? target.substr(1) : "";
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return {.status = 404, .reason = "Not Found"};
    const char* type = name.ends_with(".json") ? "application/json" : "application/octet-stream";
    return {.headers = {{"Content-Type", type}}, .body_file = (root_ / name).string()};
  }

  fs::path root_;
  test_support::HttpServer server_;
};

// Runs a program (looked up in PATH) with its standard output on /dev/null
// and waits for it; dies when it fails.
void run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} failed ({})", args[0], status));
}

struct Release {
  fs::path served;    // the server's directory
  fs::path artifact;  // served/update.tar.gz
  fs::path pubkey_file;
  std::string pubkey;     // base64 of the key file
  std::string minisig;    // the signature file's text
  std::uint64_t size = 0;
};

// The updater's figures of one round: seconds from the start to the end of
// each phase.
struct PluginRound {
  double check = 0, downloaded = 0, verified = 0, unpacked = 0, swapped = 0, total = 0;
};

PluginRound plugin_round(const fs::path& root, const FileServer& server, const Release& release,
                         const fs::path& marker, const std::string& payload) {
  const fs::path install = root / "apps" / "demo";
  fx::lay_out_install(install, kProgram, marker);

  vorel::updater::UpdaterOptions o;
  o.endpoints = {server.url("latest.json")};
  o.pubkey = release.pubkey;
  o.current_version = "1.0.0";
  o.target = "linux-x86_64";
  o.install_dir = install;
  o.executable = kProgram;
  o.download_max = std::uint64_t{1} << 30;

  PluginRound r;
  std::map<std::string, double, std::less<>> at;
  std::uint64_t received = 0;
  const auto t0 = Clock::now();
  o.step_hook = [&](std::string_view step) { at.emplace(std::string(step), since(t0)); };
  auto updater = vorel::updater::Updater::make(std::move(o));
  auto update = core::rt::block_on(updater.check());
  r.check = since(t0);
  if (!update) die("the manifest offers no update");
  auto install_task = updater.download_and_install(
      *update, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, nullptr);
  core::rt::block_on(std::move(install_task));
  r.total = since(t0);
  r.downloaded = at["downloaded"];
  r.verified = at["verified"];
  r.unpacked = at["unpacked"];
  r.swapped = at["swapped"];

  // What was installed is the release: the payload byte for byte.
  if (received != release.size) die(fmt::format("{} bytes reported, {} served", received, release.size));
  if (test_support::TempDir::read(install / "share" / "payload.bin") != payload)
    die("the installed payload differs from the release's");
  fs::remove_all(root / "apps");
  return r;
}

double floor_round(const fs::path& root, const FileServer& server, const Release& release) {
  const fs::path file = root / "update.tar.gz";
  write_file(file.string() + ".minisig", release.minisig);
  const auto t0 = Clock::now();
  run_program({"curl", "-s", "-o", file.string(), server.url("update.tar.gz")});
  run_program({"minisign", "-V", "-p", release.pubkey_file.string(), "-m", file.string()});
  const double s = since(t0);
  if (fs::file_size(file) != release.size) die("curl fetched a different size");
  fs::remove(file);
  fs::remove(file.string() + ".minisig");
  return s;
}

double server_round(const FileServer& server) {
  const auto t0 = Clock::now();
  run_program({"curl", "-s", "-o", "/dev/null", server.url("update.tar.gz")});
  return since(t0);
}

// The server's own pace: one GET read off the socket in 1 MiB reads and
// dropped, no client library in the way. Returns the seconds and the bytes.
std::pair<double, std::uint64_t> bare_read_round(const FileServer& server) {
  const std::string url = server.url("update.tar.gz");
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die(fmt::format("cannot connect: {}", std::strerror(errno)));
  const std::string request = "GET /update.tar.gz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    die("cannot send the request");
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(fmt::format("bare read: {}", std::strerror(errno)));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return {since(t0), total};
}

}  // namespace

int main() {
  test_support::TempDir dir;
  const fs::path marker_dir = dir / "marker";
  fs::create_directories(marker_dir);
  const fs::path marker = marker_dir / std::string(vorel::updater::kInstallMarker);
  write_file(marker, "marker\n");

  // The release: an installed copy's tree with a 256 MiB payload.
  fmt::print("self-update: making the release...\n");
  std::fflush(stdout);
  const std::string payload = incompressible(kPayloadBytes);
  Release release;
  release.served = dir / "served";
  fs::create_directories(release.served);
  release.artifact = release.served / "update.tar.gz";
  {
    auto entries = fx::release_tree(kProgram, "2.0.0", dir / "started.txt");
    entries.push_back({.path = "./share/payload.bin", .content = payload});
    const std::string artifact = fx::tar_gz(entries);
    write_file(release.artifact, artifact);
    release.size = artifact.size();
    fx::Keys keys;
    release.pubkey = keys.pubkey();
    release.minisig = keys.signature_file(artifact);
  }
  release.pubkey_file = dir / "minisign.pub";
  write_file(release.pubkey_file, *core::decode_base64(release.pubkey));
  const FileServer server(release.served);
  nlohmann::json manifest = {
      {"version", "2.0.0"},
      {"platforms",
       {{"linux-x86_64", {{"url", server.url("update.tar.gz")}, {"signature", core::encode_base64(release.minisig)}}}}}};
  write_file(release.served / "latest.json", manifest.dump());

  const fs::path plugin_root = dir / "plugin", floor_root = dir / "floor";
  fs::create_directories(plugin_root);
  fs::create_directories(floor_root);

  // One of each to warm the page cache and the programs.
  server_round(server);
  floor_round(floor_root, server, release);
  plugin_round(plugin_root, server, release, marker, payload);

  std::vector<double> floors, servers, bare;
  std::vector<PluginRound> plugins;
  for (int i = 0; i < kRounds; ++i) {
    servers.push_back(server_round(server));
    const auto [seconds, bytes] = bare_read_round(server);
    if (bytes <= release.size) die(fmt::format("bare read: {} bytes, the artifact is {}", bytes, release.size));
    bare.push_back(seconds);
    floors.push_back(floor_round(floor_root, server, release));
    plugins.push_back(plugin_round(plugin_root, server, release, marker, payload));
  }

  auto med = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : plugins) v.push_back(field(r));
    return median(v);
  };
  const double floor = median(floors), served = median(servers);
  const double plugin = med([](const PluginRound& r) { return r.total; });
  const double mb = static_cast<double>(release.size) / 1e6;
  fmt::print("self-update: artifact {:.1f} MB ({:.1f} MiB), median of {} rounds\n", mb,
             static_cast<double>(release.size) / (1 << 20), kRounds);
  fmt::print("  server alone (curl -s -o /dev/null): {:.3f} s, {:.0f} MB/s\n", served, mb / served);
  fmt::print("  server alone (bare socket read, 1 MiB reads): {:.3f} s, {:.0f} MB/s\n", median(bare),
             mb / median(bare));
  fmt::print("  floor (curl -s -o FILE + minisign -V): {:.3f} s, {:.0f} MB/s\n", floor, mb / floor);
  fmt::print("  updater (check + download + verify + install): {:.3f} s, {:.0f} MB/s\n", plugin, mb / plugin);
  fmt::print("    phases: check {:.3f} s, download {:.3f} s, verify {:.3f} s, unpack {:.3f} s, swap {:.3f} s, "
             "clean-up {:.3f} s\n",
             med([](const PluginRound& r) { return r.check; }),
             med([](const PluginRound& r) { return r.downloaded - r.check; }),
             med([](const PluginRound& r) { return r.verified - r.downloaded; }),
             med([](const PluginRound& r) { return r.unpacked - r.verified; }),
             med([](const PluginRound& r) { return r.swapped - r.unpacked; }),
             med([](const PluginRound& r) { return r.total - r.swapped; }));
  fmt::print("  rounds (floor / updater):");
  for (int i = 0; i < kRounds; ++i) fmt::print(" {:.3f}/{:.3f}", floors[i], plugins[i].total);
  fmt::print("\n  ratio updater/floor: {:.2f}x (target at most 1.3x)\n", plugin / floor);
  return 0;
}
