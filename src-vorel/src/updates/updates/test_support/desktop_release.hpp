// What the updates tests share: an application whose configuration points the
// self-update plugin at a local release host, the release host itself (a
// real HTTP server on the loopback serving the manifest), a key pair of
// minisign's own making, and a GitHub stand-in answering the CLI's latest
// release. Header only, for test programs.
#pragma once


#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "services/about/build_info.hpp"
#include "support/http_server.hpp"
#include "vorel/app/app.hpp"
#include "vorel/app/app_core.hpp"
#include "vorel/plugins/updater/test_support/release_fixture.hpp"
#include "vorel/plugins/updater/updater.hpp"

namespace app::updates::testing {

// The plugin's section of the configuration, as the build writes it.
inline nlohmann::ordered_json updater_section(const std::string& endpoint, const std::string& pubkey) {
  return {{"active", true}, {"endpoints", nlohmann::ordered_json::array({endpoint})}, {"pubkey", pubkey}};
}

// An application at this build's version whose configuration holds
// `updater` as the plugin's section (none: the plugin is not configured).
inline vorel::App app_with_updater(std::optional<nlohmann::ordered_json> updater) {
  auto context = std::make_shared<vorel::Context>();
  context->identity.version = LUNARIC_VERSION;
  context->identity.identifier = "test.lunaric.updates";
  if (updater) context->plugins["updater"] = *updater;
  auto core = std::make_shared<vorel::detail::AppCore>();
  core->ctx = std::move(context);
  return vorel::App(core);
}

// The manifest of `version` with one entry under `key`.
inline std::string manifest(const std::string& version, const std::string& key) {
  nlohmann::json m = {{"version", version},
                      {"pub_date", "2026-01-01T00:00:00Z"},
                      {"platforms", {{key, {{"url", "http://127.0.0.1:9/update.tar.gz"}, {"signature", "c2ln"}}}}}};
  return m.dump();
}

// A version after this build's.
inline constexpr const char* kNewer = "99.0.0";

// GitHub's latest CLI release, answering `tag` until told otherwise.
class GithubHost {
 public:
  void answer_tag(std::string tag) {
    std::lock_guard lock(mu_);
    tag_ = std::move(tag);
  }
  std::string url() const { return server_.url(); }
  int requests() const { return static_cast<int>(server_.requests().size()); }

 private:
  test_support::HttpReply reply() {
    std::lock_guard lock(mu_);
    return {.body = nlohmann::json{{"tag_name", tag_}}.dump()};
  }
  std::mutex mu_;
  std::string tag_ = "v0.41.0";
  test_support::HttpServer server_{[this](const test_support::SeenRequest&) { return reply(); },
                                   test_support::Connections::concurrent};
};

// The desktop release channel: a release host and the key its configuration
// trusts; `app()` is configured for both.
struct DesktopChannel {
  vorel::updater::test_fixture::Keys keys;
  vorel::updater::test_fixture::ReleaseHost host;

  vorel::App app() const { return app_with_updater(updater_section(host.manifest_url(), keys.pubkey())); }
  // Offers `version` under this machine's manifest key.
  void offer(const std::string& version) { host.set_manifest(manifest(version, vorel::updater::current_target())); }
};

}  // namespace app::updates::testing
