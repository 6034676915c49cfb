#include "core/agent/agent_ws/agent_ws_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/agent/agent_api/agent_api_client.hpp"
#include "core/agent/agent_ws/api_key_file.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "support/tessarine_standin.hpp"

namespace core::agent_ws {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::TessarineStandIn;

using test_support::DeadPort;

std::string kind_of(const WsState& s) {
  Json j = s;
  return j.dump();
}

bool is_connected(const WsState& s) { return std::holds_alternative<WsConnected>(s); }
bool is_backoff(const WsState& s) { return std::holds_alternative<WsBackoff>(s); }

// The stand-in's lines about what the client sent.
bool is_frame(const Json& l) { return l.contains("ws") && l.contains("text"); }
std::function<bool(const Json&)> sent_method(std::string method) {
  return [method](const Json& l) { return is_frame(l) && l["ws"].is_object() && l["ws"].value("method", "") == method; };
}
std::function<bool(const Json&)> has(std::string member) {
  return [member](const Json& l) { return l.contains(member); };
}
std::function<bool(const Json&)> closed_conn(int conn) {
  return [conn](const Json& l) { return l.contains("ws_closed") && l["ws_closed"]["conn"] == conn; };
}
std::function<bool(const Json&)> authed_conn(int conn) {
  return [conn](const Json& l) { return l.contains("ws_auth") && l["ws_auth"]["conn"] == conn && l["ws_auth"]["ok"]; };
}

Json session(std::string key, int chat_id) {
  return {{"chat_id", chat_id},          {"chat_type", "direct"},  {"label", "chat " + key},
          {"last_message_preview", nullptr}, {"last_message_time", "2025-03-01T09:15:02Z"}, {"session_key", key}};
}

class AgentWsClientTest : public ::testing::Test {
 protected:
  AgentWsClientTest() {
    env_.set("HOME", dir_.path().string())
        .set("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set("XDG_CACHE_HOME", (dir_ / "cache").string())
        .set("XDG_STATE_HOME", (dir_ / "state").string())
        .set("XDG_DATA_HOME", (dir_ / "data").string());
  }
  ~AgentWsClientTest() override {
    if (!client_) return;
    client_->set_active(false);
    wait_until([&] { return client_->run_loops() == 0; });
  }

  // Quick timings; the time limits stay generous unless a test shortens them.
  static WsOptions fast() {
    WsOptions o;
    o.first_backoff = 50ms;
    o.max_backoff = 200ms;
    o.reconnect_delay = 50ms;
    o.refresh_interval = 100ms;
    o.switch_poll = 20ms;
    return o;
  }

  TessarineStandIn& agent() {
    if (!agent_) agent_.emplace(LUNARIC_TESSARINE_STANDIN);
    return *agent_;
  }

  // A client for `port`: the web API and the websocket both there.
  AgentWsClient& start(std::uint16_t port, WsOptions options = fast()) {
    auto config = dir_ / "config/lunaric";
    client_ = AgentWsClient::make(agent_api::AgentApiClient::make(port), port, key_file_, log_tx_,
                                  [config] { return agent_api::load_password(config); }, std::move(options));
    events_rx_.emplace(client_->subscribe_events());
    return *client_;
  }
  AgentWsClient& start_with_agent(WsOptions options = fast()) { return start(agent().port(), std::move(options)); }

  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool wait_state(const std::function<bool(const WsState&)>& want, std::chrono::milliseconds within = 10s) {
    return wait_until([&] { return want(client_->current_state()); }, within);
  }
  std::string backoff_reason() {
    auto s = client_->current_state();
    return is_backoff(s) ? std::get<WsBackoff>(s).reason : "(not backoff: " + kind_of(s) + ")";
  }

  // The log lines so far, as "level: message".
  std::vector<std::string> logged() {
    while (auto r = log_rx_.try_recv())
      if (auto* e = std::get_if<models::LoggedEvent>(&*r)) {
        EXPECT_EQ(e->category, models::LogCategory::Agent);
        logged_.push_back(fmt::format("{}: {}", models::name_of(e->level), e->message));
      }
    return logged_;
  }
  std::size_t count_logged(const std::string& line) {
    auto l = logged();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }
  std::size_t count_logged_prefix(const std::string& prefix) {
    auto l = logged();
    return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), [&](auto& s) { return s.starts_with(prefix); }));
  }
  bool wait_logged(const std::string& line) { return wait_until([&] { return count_logged(line) > 0; }); }

  // The events so far, each as compact JSON text.
  std::vector<std::string> events() {
    while (auto r = events_rx_->try_recv())
      if (auto* e = std::get_if<WsEvent>(&*r)) events_.push_back(json::compact(e->raw));
    return events_;
  }
  bool wait_event(const std::string& text) {
    return wait_until([&] {
      auto e = events();
      return std::find(e.begin(), e.end(), text) != e.end();
    });
  }

  void store_key(const std::string& content) {
    fs::create_directories(key_file_.parent_path());
    std::ofstream(key_file_) << content;
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  fs::path key_file_ = dir_ / "config/lunaric/agent_api_key";
  LogSender log_tx_ = rt::Broadcast<models::LoggedEvent>::channel(512);
  rt::Broadcast<models::LoggedEvent>::Receiver log_rx_ = log_tx_.subscribe();
  std::optional<TessarineStandIn> agent_;
  std::shared_ptr<AgentWsClient> client_;
  std::optional<rt::Broadcast<WsEvent>::Receiver> events_rx_;
  std::vector<std::string> logged_;
  std::vector<std::string> events_;
};

TEST(AgentWsFrames, AreCompactWithMembersInByteOrder) {
  EXPECT_EQ(connect_request_frame("tk_a\"b"),
            R"({"id":"connect","method":"connect","params":{"auth":{"token":"tk_a\"b"},"maxProtocol":3,"minProtocol":1},"type":"req"})");
  EXPECT_EQ(subscribe_request_frame({"k1", "k2"}),
            R"({"id":"sub","method":"sessions.subscribe","params":{"sessionKeys":["k1","k2"]},"type":"req"})");
}

TEST(AgentWsState, IsTaggedByKind) {
  struct Case {
    WsState state;
    const char* text;
  } cases[] = {
      {WsStopped{}, R"({"kind":"stopped"})"},
      {WsConnecting{}, R"({"kind":"connecting"})"},
      {WsConnected{}, R"({"kind":"connected"})"},
      {WsBackoff{"ws connect: x"}, R"({"kind":"backoff","reason":"ws connect: x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(nlohmann::ordered_json(c.state)), c.text);
    EXPECT_EQ(json::compact(nlohmann::json(c.state)), c.text);
  }
  nlohmann::ordered_json raw = nlohmann::ordered_json::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(json::compact(nlohmann::ordered_json(WsEvent{raw})), R"({"raw":{"z":1,"a":[true]}})");
}

// No key file: one key is provisioned through the web API, stored with a line
// feed and mode 0600, and sent in the connect request, byte for byte; the
// next connection reads it back without asking the web API again.
TEST_F(AgentWsClientTest, ProvisionsTheKeyOnceAndConnectsWithIt) {
  auto& client = start_with_agent();
  EXPECT_EQ(kind_of(client.current_state()), R"({"kind":"stopped"})");
  client.set_active(true);
  ASSERT_TRUE(wait_state(is_connected)) << kind_of(client.current_state());
  ASSERT_TRUE(agent().wait_for(authed_conn(1)));

  auto key_posts = agent().matching([](const Json& l) { return l.contains("req") && l["req"]["path"] == "/api/auth/api_keys"; });
  ASSERT_EQ(key_posts.size(), 1u);
  EXPECT_EQ(key_posts[0]["req"]["method"], "POST");
  EXPECT_EQ(key_posts[0]["req"]["body"], Json::parse(R"({"label":"lunaric-desktop","scopes":["operator.read","operator.write"]})"));

  std::string stored = test_support::TempDir::read(key_file_);
  ASSERT_TRUE(stored.starts_with("tk_") && stored.ends_with("\n")) << stored;
  const std::string key = stored.substr(0, stored.size() - 1);
  struct stat st {};
  ASSERT_EQ(::stat(key_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto connects = agent().matching(sent_method("connect"));
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["text"],
            R"({"id":"connect","method":"connect","params":{"auth":{"token":")" + key +
                R"("},"maxProtocol":3,"minProtocol":1},"type":"req"})");

  // The upgrade: GET / with the host and port, the RFC 6455 headers, no more.
  auto upgrade = agent().wait_for(has("ws_upgrade"));
  ASSERT_TRUE(upgrade);
  const Json& u = (*upgrade)["ws_upgrade"];
  EXPECT_EQ(u["path"], "/");
  EXPECT_EQ(u["host"], fmt::format("127.0.0.1:{}", agent().port()));
  EXPECT_EQ(u["headers"]["upgrade"], "websocket");
  EXPECT_EQ(u["headers"]["sec-websocket-version"], "13");
  EXPECT_EQ(u["headers"]["sec-websocket-key"].get<std::string>().size(), 24u);
  EXPECT_FALSE(u["headers"].contains("sec-websocket-protocol"));
  EXPECT_FALSE(u["headers"].contains("sec-websocket-extensions"));

  // The agent closes: a clean end, then the stored key again.
  agent().command({{"cmd", "ws_close"}});
  ASSERT_TRUE(agent().wait_for(authed_conn(2)));
  EXPECT_EQ(agent().matching(sent_method("connect"))[1]["text"], connects[0]["text"]);
  EXPECT_EQ(agent().matching([](const Json& l) { return l.contains("req") && l["req"]["path"] == "/api/auth/api_keys"; }).size(), 1u);
  EXPECT_EQ(test_support::TempDir::read(key_file_), stored);

  ASSERT_TRUE(wait_until([&] { return count_logged("info: agent ws connected") == 2; }));
  EXPECT_EQ(count_logged("info: agent ws disconnected cleanly"), 1u);
  EXPECT_EQ(count_logged_prefix("info: agent ws challenge: {\"type\":\"event\",\"event\":\"connect.challenge\""), 2u);
  EXPECT_EQ(count_logged_prefix("warn:"), 0u) << fmt::format("{}", fmt::join(logged(), "\n"));
}

// A stored text without the agent's prefix, or only blanks, is replaced by a
// new key from the web API.
TEST_F(AgentWsClientTest, ReplacesAStoredKeyThatIsNotTheAgents) {
  const char* stored[] = {"sk_not_ours\n", "   \n\t\n"};
  auto& client = start_with_agent();
  int conn = 0;
  for (const char* content : stored) {
    store_key(content);
    client.set_active(true);
    ASSERT_TRUE(agent().wait_for(authed_conn(++conn))) << content;
    std::string now = test_support::TempDir::read(key_file_);
    EXPECT_TRUE(now.starts_with("tk_") && now.ends_with("\n")) << content << " -> " << now;
    client.set_active(false);
    ASSERT_TRUE(wait_until([&] { return client.run_loops() == 0; }));
  }
  EXPECT_EQ(agent().matching([](const Json& l) { return l.contains("req") && l["req"]["path"] == "/api/auth/api_keys"; }).size(), 2u);
}

// A key the agent refuses is not noticed as such: its reply is an event, its
// close a clean end, and the stored key is kept and used again.
TEST_F(AgentWsClientTest, KeepsAKeyTheAgentRefuses) {
  store_key("tk_unknown_to_the_agent\n");
  auto& client = start_with_agent();
  client.set_active(true);
  ASSERT_TRUE(agent().wait_count(has("ws_auth"), 2));
  EXPECT_EQ(agent().matching([](const Json& l) { return l.contains("ws_auth") && l["ws_auth"]["ok"]; }).size(), 0u);
  EXPECT_TRUE(wait_event(
      R"({"type":"res","id":"connect","ok":false,"error":{"code":"unauthorized","message":"invalid api key"}})"));
  EXPECT_EQ(agent().matching([](const Json& l) { return l.contains("req") && l["req"]["path"] == "/api/auth/api_keys"; }).size(),
            0u);
  EXPECT_EQ(test_support::TempDir::read(key_file_), "tk_unknown_to_the_agent\n");
  EXPECT_EQ(count_logged_prefix("warn:"), 0u);
}

// Every JSON frame after the challenge becomes an event, in order and
// unchanged (member order included), replies to the client's requests too.
TEST_F(AgentWsClientTest, PublishesEveryJsonFrameInOrder) {
  auto& client = start_with_agent();
  client.set_active(true);
  ASSERT_TRUE(wait_state(is_connected));
  ASSERT_TRUE(wait_event(R"({"type":"res","id":"connect","ok":true,"payload":{"type":"hello-ok","protocol":3}})"));

  const std::string frames[] = {
      R"({"type":"event","event":"chat","payload":{"z":1,"a":2,"m":[3,{"y":null,"b":false}]}})",
      R"([1,"two",3.5])",
      R"("just a string")",
      R"({"type":"event","event":"heartbeat","payload":{"seq":4}})",
  };
  for (const auto& f : frames) agent().command({{"cmd", "ws_push"}, {"frame", f}});
  ASSERT_TRUE(wait_event(frames[3]));
  auto got = events();
  std::vector<std::string> pushed;
  for (auto& e : got)
    if (std::find(std::begin(frames), std::end(frames), e) != std::end(frames)) pushed.push_back(e);
  EXPECT_EQ(pushed, std::vector<std::string>(std::begin(frames), std::end(frames)));
}

// A receiver that stalls now and then (the pages busy for a moment) but
// catches up in between gets every frame of a flood, in order: the reader
// waits for it rather than pushing frames out of the channel.
TEST_F(AgentWsClientTest, AReceiverThatStallsAndCatchesUpGetsEveryFrameOfAFlood) {
  auto& client = start_with_agent();
  client.set_active(true);
  ASSERT_TRUE(wait_state(is_connected));

  constexpr std::uint64_t kFrames = 6000;
  struct Seen {
    std::mutex mu;
    std::vector<std::uint64_t> seqs;
    std::uint64_t lost = 0;
    // The longest time the receiver went without taking everything the
    // channel held, as the machine let it run.
    std::chrono::steady_clock::duration longest_behind{};
  };
  auto seen = std::make_shared<Seen>();
  auto receive = [](rt::Broadcast<WsEvent>::Receiver rx, std::shared_ptr<Seen> seen) -> rt::Task<void> {
    // When it last took all there was; the first batch ends a wait for the
    // flood, which counts as caught up too.
    std::optional<std::chrono::steady_clock::time_point> caught_up;
    for (std::size_t n = 0;;) {
      const std::size_t most = 64;
      auto batch = co_await rx.recv_many(most);
      const auto back = std::chrono::steady_clock::now();
      if (caught_up) {
        std::lock_guard lock(seen->mu);
        seen->longest_behind = std::max(seen->longest_behind, back - *caught_up);
      }
      auto* taken = std::get_if<std::vector<WsEvent>>(&batch);
      if (!caught_up || (taken && taken->size() < most)) caught_up = back;
      if (auto* events = std::get_if<std::vector<WsEvent>>(&batch)) {
        std::lock_guard lock(seen->mu);
        for (auto& e : *events)
          if (e.raw.is_object() && e.raw.value("event", "") == "flood")
            seen->seqs.push_back(e.raw["payload"]["seq"].get<std::uint64_t>());
      } else if (auto* lagged = std::get_if<rt::Lagged>(&batch)) {
        std::lock_guard lock(seen->mu);
        seen->lost += lagged->missed;
      } else {
        co_return;
      }
      // A stall of 20 ms every thousand or so frames: far more frames than
      // the channel holds arrive meanwhile.
      if ((n += 64) >= 1000) {
        n = 0;
        const rt::Duration stall = 20ms;
        co_await rt::sleep_for(stall);
      }
    }
  };
  rt::spawn(receive(client.subscribe_events(), seen));
  agent().command({{"cmd", "ws_flood"}, {"count", kFrames}, {"size", 128}});
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(seen->mu);
        return seen->seqs.size() + seen->lost >= kFrames;
      },
      30s));
  std::lock_guard lock(seen->mu);
  // A receiver that goes longer than the window in which it counts as
  // keeping up without taking all there is is passed over by design, and a
  // loaded machine can hold it back that long. Then what came must still be
  // in order.
  if (seen->longest_behind < rt::Broadcast<WsEvent>::kKeepUpWindow) {
    EXPECT_EQ(seen->lost, 0u);
    ASSERT_EQ(seen->seqs.size(), kFrames);
  }
  for (std::size_t i = 1; i < seen->seqs.size(); ++i) ASSERT_GT(seen->seqs[i], seen->seqs[i - 1]) << "at " << i;
  if (seen->lost == 0) {
    for (std::uint64_t i = 0; i < seen->seqs.size(); ++i) ASSERT_EQ(seen->seqs[i], i);
  }
}

// A text frame that is not JSON is logged once with the parse error and its
// first 120 characters, and the connection stays up.
TEST_F(AgentWsClientTest, LogsANonJsonFrameAndKeepsTheConnection) {
  auto& client = start_with_agent();
  client.set_active(true);
  ASSERT_TRUE(agent().wait_for(authed_conn(1)));

  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "\u00e9";  // two bytes each
  agent().command({{"cmd", "ws_push"}, {"frame", long_text}});
  agent().command({{"cmd", "ws_push"}, {"frame", "{\"after\":1}"}});
  ASSERT_TRUE(wait_event(R"({"after":1})"));

  std::string first_120;
  for (int i = 0; i < 120; ++i) first_120 += "\u00e9";
  std::string parse_error;
  try {
    core::json::parse_ordered(long_text);
  } catch (const std::exception& e) {
    parse_error = e.what();
  }
  auto warns = logged();
  warns.erase(std::remove_if(warns.begin(), warns.end(), [](auto& l) { return !l.starts_with("warn:"); }), warns.end());
  EXPECT_EQ(warns, std::vector<std::string>{fmt::format("warn: ws non-json frame ({}): {}", parse_error, first_120)});
  EXPECT_NE(parse_error.find("at line 1 column"), std::string::npos) << parse_error;
  EXPECT_FALSE(agent().wait_for(has("ws_closed"), 0, test_support::kQuiet));
  EXPECT_TRUE(is_connected(client.current_state()));
}

TEST_F(AgentWsClientTest, AnswersAPingWithItsPayload) {
  auto& client = start_with_agent();
  client.set_active(true);
  ASSERT_TRUE(agent().wait_for(authed_conn(1)));
  agent().command({{"cmd", "ws_ping"}, {"payload", "are you there?"}});
  auto pong = agent().wait_for(has("ws_pong"));
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["ws_pong"]["payload"], "are you there?");
}

// What comes (or does not) before the challenge decides the attempt.
TEST_F(AgentWsClientTest, TheFirstFrameMustBeText) {
  store_key("tk_stored\n");
  WsOptions o = fast();
  o.first_backoff = o.max_backoff = 1h;  // one attempt per case
  struct Case {
    const char* fault;
    const char* reason;  // nothing: the attempt connects
  } cases[] = {
      {"binary", "unexpected first frame: binary message of 3 bytes"},
      {"close", "ws closed before challenge"},
      {"refuse", "ws connect: The WebSocket handshake was declined by the remote peer"},
      {"text-not-json", nullptr},
  };
  auto& client = start_with_agent(o);
  for (const auto& c : cases) {
    agent().command({{"cmd", "ws_fault"}, {"first", c.fault}});
    client.set_active(true);
    if (c.reason) {
      ASSERT_TRUE(wait_state(is_backoff)) << c.fault << ": " << kind_of(client.current_state());
      EXPECT_EQ(backoff_reason(), c.reason) << c.fault;
      EXPECT_EQ(count_logged(fmt::format("warn: agent ws error: {}", c.reason)), 1u) << c.fault;
    } else {
      ASSERT_TRUE(wait_state(is_connected)) << c.fault << ": " << kind_of(client.current_state());
      EXPECT_EQ(count_logged("info: agent ws challenge: hello, this is not json"), 1u);
    }
    client.set_active(false);
    ASSERT_TRUE(wait_until([&] { return client.run_loops() == 0; })) << c.fault;
  }
}

// Two sessions at connect time: one request with both; a third later: a
// request with it alone; a new connection: all three again.
TEST_F(AgentWsClientTest, SubscribesToEverySessionAndKeepsItCurrent) {
  agent().command({{"cmd", "add_session"}, {"session", session("k1", 1)}});
  agent().command({{"cmd", "add_session"}, {"session", session("k2", 2)}});
  auto& client = start_with_agent();
  client.set_active(true);
  auto subs = sent_method("sessions.subscribe");
  ASSERT_TRUE(agent().wait_count(subs, 1));
  // A few refreshes pass with nothing new to send.
  ASSERT_TRUE(agent().wait_count([](const Json& l) { return l.contains("req") && l["req"]["path"] == "/api/sessions"; }, 4));
  agent().command({{"cmd", "add_session"}, {"session", session("k3", 3)}});
  ASSERT_TRUE(agent().wait_count(subs, 2));
  agent().command({{"cmd", "ws_close"}});
  ASSERT_TRUE(agent().wait_count(subs, 3));
  ASSERT_FALSE(agent().wait_count(subs, 4, 300ms));

  auto sent = agent().matching(subs);
  EXPECT_EQ(sent[0]["text"], R"({"id":"sub","method":"sessions.subscribe","params":{"sessionKeys":["k1","k2"]},"type":"req"})");
  EXPECT_EQ(sent[1]["text"], R"({"id":"sub","method":"sessions.subscribe","params":{"sessionKeys":["k3"]},"type":"req"})");
  EXPECT_EQ(sent[2]["text"], R"({"id":"sub","method":"sessions.subscribe","params":{"sessionKeys":["k1","k2","k3"]},"type":"req"})");
  EXPECT_EQ(sent[0]["conn"], 1);
  EXPECT_EQ(sent[1]["conn"], 1);
  EXPECT_EQ(sent[2]["conn"], 2);
}

// A sleeper whose sleeps the test counts and lets go one at a time.
struct Sleeps {
  std::mutex mu;
  std::vector<rt::Duration> asked;
  std::atomic<std::size_t> released{0};

  std::vector<long> seconds() {
    std::lock_guard lock(mu);
    std::vector<long> out;
    for (auto d : asked) out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

rt::Task<void> counted_sleep(std::shared_ptr<Sleeps> sleeps, rt::Duration d) {
  std::size_t index = 0;
  {
    std::lock_guard lock(sleeps->mu);
    index = sleeps->asked.size();
    sleeps->asked.push_back(d);
  }
  while (sleeps->released.load() <= index) co_await rt::sleep_for(2ms);
}

// The real durations, each wait one counted sleep.
WsOptions counted_options(const std::shared_ptr<Sleeps>& sleeps) {
  WsOptions o;
  o.switch_poll = 24h;
  o.sleep = [sleeps](rt::Duration d) { return counted_sleep(sleeps, d); };
  return o;
}

// While provisioning fails, the waits double from 3 to 60 s, and an error is
// logged once however often it repeats; another error is logged again
// (without resetting the backoff).
TEST_F(AgentWsClientTest, BacksOffDoublingAndLogsARepeatedErrorOnce) {
  for (auto [status, times, body] : {std::tuple{500, 5, "down"}, std::tuple{503, 100, "busy"}})
    agent().command({{"cmd", "fault"}, {"method", "POST"}, {"path", "/api/auth/api_keys"}, {"times", times},
                     {"status", status}, {"body", body}});
  auto sleeps = std::make_shared<Sleeps>();
  auto& client = start_with_agent(counted_options(sleeps));
  client.set_active(true);
  // Each wait is let go once it is asked for, but the eighth: the client
  // stays in it (backing off) while it is looked at.
  for (std::size_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(wait_until([&] { return sleeps->count() == n; })) << n;
    if (n == 5) {
      EXPECT_EQ(backoff_reason(), "ensure_api_key: /api/auth/api_keys \u2192 500 down");
    }
    if (n < 8) sleeps->released = n;
  }
  EXPECT_EQ(sleeps->seconds(), (std::vector<long>{3, 6, 12, 24, 48, 60, 60, 60}));
  EXPECT_EQ(backoff_reason(), "ensure_api_key: /api/auth/api_keys \u2192 503 busy");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "warn: agent ws error: ensure_api_key: /api/auth/api_keys \u2192 500 down",
                          "warn: agent ws error: ensure_api_key: /api/auth/api_keys \u2192 503 busy",
                      }));
  EXPECT_FALSE(fs::exists(key_file_));
  sleeps->released = 1000;
}

// With nothing listening (the tunnel down), every attempt fails at connect
// with a text whose timing changes from one attempt to the next: still one
// failure, logged once.
std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Each attempt runs on a thread of its own, which ends with it: many
// failed attempts (each awaiting the web API on the blocking pool) leave no
// thread behind.
TEST_F(AgentWsClientTest, EveryAttemptsThreadEnds) {
  agent().command({{"cmd", "fault"}, {"method", "POST"}, {"path", "/api/auth/api_keys"}, {"times", 1000},
                   {"status", 503}, {"body", "busy"}});
  auto sleeps = std::make_shared<Sleeps>();
  auto& client = start_with_agent(counted_options(sleeps));
  client.set_active(true);
  ASSERT_TRUE(wait_until([&] { return sleeps->count() == 1; }));
  const std::size_t before = threads_of_this_process();  // the runtime's threads are up by now
  constexpr std::size_t kAttempts = 24;
  for (std::size_t n = 1; n <= kAttempts; ++n) {
    sleeps->released = n;
    ASSERT_TRUE(wait_until([&] { return sleeps->count() == n + 1; })) << n;
  }
  client.set_active(false);
  sleeps->released = 1000;
  ASSERT_TRUE(wait_until([&] { return client.run_loops() == 0; }));
  EXPECT_TRUE(wait_until([&] { return threads_of_this_process() <= before; }))
      << threads_of_this_process() << " threads, " << before << " before " << kAttempts << " attempts";
}

TEST_F(AgentWsClientTest, AnUnreachableAgentIsLoggedOnceWhateverTheTimingsInTheText) {
  EXPECT_EQ(failure_kind("login request: Failed to connect to 127.0.0.1 port 9 after 12 ms: Couldn't connect"),
            "login request: Failed to connect to 127.0.0.1 port 9: Couldn't connect");
  EXPECT_EQ(failure_kind("ws read: timed out after 10 s"), "ws read: timed out after 10 s");
  DeadPort nobody;
  auto& client = start(nobody.port());
  client.set_active(true);
  ASSERT_TRUE(wait_until([&] { return count_logged_prefix("warn: agent ws error: ") >= 1; }));
  // Several attempts at the fast backoff.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_logged_prefix("warn: agent ws error: ensure_api_key: login request: "), 1u) << fmt::format("{}", fmt::join(logged(), "\n"));
}

// After a connection that ended cleanly the next attempt waits 3 s, and a
// failure after it starts the backoff at 3 s again.
TEST_F(AgentWsClientTest, ACleanEndResetsTheBackoff) {
  store_key("tk_stored\n");
  auto sleeps = std::make_shared<Sleeps>();
  auto options = counted_options(sleeps);
  options.refresh_interval = 50ms;
  auto& client = start_with_agent(options);
  agent().command({{"cmd", "ws_fault"}, {"first", "refuse"}});
  client.set_active(true);
  ASSERT_TRUE(wait_until([&] { return sleeps->count() == 1; }));
  agent().command({{"cmd", "ws_fault"}, {"first", "refuse"}});
  sleeps->released = 1;
  ASSERT_TRUE(wait_until([&] { return sleeps->count() == 2; }));
  sleeps->released = 2;
  ASSERT_TRUE(wait_state(is_connected));
  agent().command({{"cmd", "ws_fault"}, {"first", "refuse"}});
  agent().command({{"cmd", "ws_close"}});
  ASSERT_TRUE(wait_until([&] { return sleeps->count() == 3; }));
  sleeps->released = 3;
  ASSERT_TRUE(wait_until([&] { return sleeps->count() == 4; }));
  EXPECT_EQ(sleeps->seconds(), (std::vector<long>{3, 6, 3, 3}));
  // The same refusal after a clean end is a new run of errors: logged again.
  EXPECT_EQ(count_logged("warn: agent ws error: ws connect: The WebSocket handshake was declined by the remote peer"), 2u);
  sleeps->released = 1000;
}

// Switched off in a 60-second backoff (the web API unreachable): Stopped at once, and the run loop
// ends within half a second.
TEST_F(AgentWsClientTest, NoticesTheSwitchOffWithinHalfASecond) {
  WsOptions o;
  o.first_backoff = 60s;
  DeadPort dead;
  auto& client = start(dead.port(), o);  // the web API is unreachable
  client.set_active(true);
  ASSERT_TRUE(wait_state(is_backoff));
  EXPECT_TRUE(backoff_reason().starts_with("ensure_api_key: login request: ")) << backoff_reason();
  ASSERT_EQ(client.run_loops(), 1u);
  client.set_active(false);
  EXPECT_EQ(kind_of(client.current_state()), R"({"kind":"stopped"})");
  EXPECT_TRUE(wait_until([&] { return client.run_loops() == 0; }, 5s)) << "still waiting out the backoff";
  EXPECT_EQ(kind_of(client.current_state()), R"({"kind":"stopped"})");
}

// The upgrade and the challenge are waited for at most the time limit.
TEST_F(AgentWsClientTest, TheHandshakeHasATimeLimit) {
  store_key("tk_stored\n");
  WsOptions o = fast();
  o.first_backoff = o.max_backoff = 1h;
  o.handshake_limit = 300ms;
  struct Case {
    const char* fault;
    const char* reason;
  } cases[] = {
      {"hang-upgrade", "ws connect: timed out after 300 ms"},
      {"silence", "ws read: timed out after 300 ms"},
  };
  auto& client = start_with_agent(o);
  for (const auto& c : cases) {
    agent().command({{"cmd", "ws_fault"}, {"first", c.fault}});
    client.set_active(true);
    ASSERT_TRUE(wait_state(is_backoff)) << c.fault;
    EXPECT_EQ(backoff_reason(), c.reason) << c.fault;
    client.set_active(false);
    ASSERT_TRUE(wait_until([&] { return client.run_loops() == 0; })) << c.fault;
  }
}

// A message over the size limit ends the connection and is not published;
// the client connects again. (The refusal's close code 1009 reaches an agent
// that has finished sending; one still sending may see the connection drop.)
TEST_F(AgentWsClientTest, AMessageOverTheSizeLimitEndsTheConnection) {
  struct Case {
    std::size_t limit;
    std::size_t under, over;
    bool close_code_seen;
  } cases[] = {
      {std::size_t{64} << 10, std::size_t{60} << 10, std::size_t{80} << 10, true},
      {WsOptions{}.max_message, std::size_t{15} << 20, std::size_t{17} << 20, false},
  };
  int conn = 0;
  for (const auto& c : cases) {
    WsOptions o = fast();
    o.max_message = c.limit;
    auto& client = start_with_agent(o);
    client.set_active(true);
    ASSERT_TRUE(agent().wait_for(authed_conn(++conn)));
    agent().command({{"cmd", "ws_flood"}, {"count", 1}, {"size", c.under}});
    ASSERT_TRUE(wait_until([&] { return !events().empty() && events().back().size() > c.under - 100; }, 20s)) << c.limit;
    agent().command({{"cmd", "ws_flood"}, {"count", 1}, {"size", c.over}});
    auto closed = agent().wait_for(closed_conn(conn), 0, 20s);
    ASSERT_TRUE(closed) << c.limit;
    if (c.close_code_seen) {
      EXPECT_EQ((*closed)["ws_closed"]["code"], 1009) << c.limit;
    }
    for (auto& e : events()) EXPECT_LT(e.size(), c.limit) << c.limit;
    ASSERT_TRUE(agent().wait_for(authed_conn(++conn))) << "no new connection after " << c.limit;
    client.set_active(false);
    ASSERT_TRUE(wait_until([&] { return client.run_loops() == 0; }));
    events_.clear();
  }
}

// An agent that stops answering (its pings unanswered) is given up on after
// the idle limit, and the client connects again.
TEST_F(AgentWsClientTest, ASilentConnectionIsEnded) {
  WsOptions o = fast();
  o.idle_limit = 400ms;
  o.handshake_limit = 300ms;
  auto& client = start_with_agent(o);
  client.set_active(true);
  ASSERT_TRUE(agent().wait_for(authed_conn(1)));
  agent().command({{"cmd", "ws_stall"}});
  EXPECT_TRUE(agent().wait_for(authed_conn(2))) << "the stalled connection was kept";
  EXPECT_EQ(count_logged("info: agent ws disconnected cleanly"), 1u);
}

// Off and on again at once while the run loop is busy (its subscription
// refresh waits for the web API): that loop gives up its connection when it
// next looks, and every frame is published once.
TEST_F(AgentWsClientTest, AQuickOffAndOnLeavesOneRunLoop) {
  agent().command({{"cmd", "add_session"}, {"session", session("k1", 1)}});
  auto& client = start_with_agent();
  client.set_active(true);
  ASSERT_TRUE(agent().wait_for(sent_method("sessions.subscribe")));
  const std::size_t mark = agent().size();
  agent().command({{"cmd", "fault"}, {"method", "GET"}, {"path", "/api/sessions"}, {"times", 1}, {"status", 200},
                   {"body", R"({"sessions":[]})"}, {"delay_ms", 700}});
  ASSERT_TRUE(agent().wait_for([](const Json& l) { return l.contains("req") && l["req"]["path"] == "/api/sessions"; },
                               mark + 1));
  client.set_active(false);
  client.set_active(true);
  ASSERT_TRUE(agent().wait_for(authed_conn(2)));

  agent().command({{"cmd", "ws_push"}, {"frame", R"({"n":1})"}});
  ASSERT_TRUE(wait_event(R"({"n":1})"));
  EXPECT_TRUE(agent().wait_for(closed_conn(1))) << "the first connection was kept";
  EXPECT_TRUE(wait_until([&] { return client.run_loops() == 1; })) << client.run_loops() << " run loops";
  agent().command({{"cmd", "ws_push"}, {"frame", R"({"n":2})"}});
  ASSERT_TRUE(wait_event(R"({"n":2})"));
  std::this_thread::sleep_for(200ms);
  auto got = events();
  EXPECT_EQ(std::count(got.begin(), got.end(), R"({"n":1})"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), R"({"n":2})"), 1);
  EXPECT_TRUE(is_connected(client.current_state()));
  EXPECT_EQ(count_logged("info: agent ws connected"), 2u);
}

}  // namespace
}  // namespace core::agent_ws
