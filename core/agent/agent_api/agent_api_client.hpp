// The client of the agent program's web API (tessarine, inside the VM on port
// 10961, reached through the agent tunnel at "http://127.0.0.1:{port}").
//
//   auto api = agent_api::AgentApiClient::make(10961);
//   const std::string pw = agent_api::load_password(config_dir);   // blocking: on the pool
//   std::vector<ChatSessionSummary> s = co_await api.list_sessions(pw);   // AgentApiError
//   nlohmann::json r = co_await api.post_authed("/api/delete_session", body, pw);
//
// Copies share one HTTP client (its connections and an in-memory cookie store
// that keeps the web API's session cookie for the life of the process) and
// the login state (the CSRF token of the last successful login, replaced by
// each later one, never cleared). GETs carry the session cookie only; POST
// and DELETE add "X-CSRF-Token". An automatic login (before a first POST,
// after a 401) uses the password the caller gives; only a 401 leads to a
// login, with one retry. Logins go one at a time, and a request whose
// login another one has done meanwhile uses that one's cookie and token
// (two at once would pair one's cookie with the other's token, which the
// agent refuses). Requests go straight to 127.0.0.1, never through a
// proxy. Every exchange is bounded by a total time limit (10 s) and every
// reply body by a cap (16 MiB): a body over the cap counts as unreadable.
// Each operation keeps its own copy of the shared state, so the client it
// was called on may go before the task ends. Nothing is logged; the password
// never appears in an error or a result.
//
// Every failure is an AgentApiError whose what() is the text:
//   "login request: {http}"                     login not sent or no reply in time
//   "login decode: {parser}"                     login reply unreadable or not JSON
//   "login failed: {status} {reason} {body}"     refused (not 2xx, or `ok` not true)
//   "login response missing 'csrf_token': {body}"
//   "GET {path}: {http}"  "POST {path}: {http}"  "DELETE {url}: {http}"
//   "{label} → {status} {first 200 chars}"       reply status outside 200..299
//   "{label} decode: {parser}; body {first 200 chars}"
//   "list_sessions: unexpected body {reply}"     "list_sessions decode: {reader}"
//   "load_history decode: {reader}; body {reply}"
//   "list_scheduled_tasks: unexpected body {reply}"  "scheduler task decode: {reader}"
//   "health request: {http}"
// ({http} is libcurl's text, {parser}/{reader} the JSON reader's serde-worded
// text, {body}/{reply} compact JSON.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/http/http_client.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::agent_api {

inline constexpr std::uint16_t kAgentApiPort = 10961;
inline constexpr const char* kDefaultPassword = "quvexmalor";
inline constexpr const char* kPasswordFile = "agent_api_password";
inline constexpr rt::Duration kExchangeLimit = std::chrono::seconds(10);
inline constexpr std::size_t kReplyBodyMax = std::size_t{16} << 20;

class AgentApiError : public core::Error {
 public:
  using core::Error::Error;
};

// One chat session as the web API lists it.
struct ChatSessionSummary {
  std::int64_t chat_id = 0;
  std::string chat_type, label;
  std::optional<std::string> last_message_preview;
  std::string last_message_time, session_key;
  bool operator==(const ChatSessionSummary&) const = default;
};

// The transcript of one session; the messages are kept as they came.
struct ChatSessionHistory {
  std::int64_t chat_id = 0;
  std::string session_key;
  std::vector<nlohmann::json> messages;
  bool operator==(const ChatSessionHistory&) const = default;
};

// One task of the agent's scheduler.
struct ScheduledTask {
  std::int64_t id = 0;
  std::int64_t chat_id = 0;
  std::string prompt, schedule_type, schedule_value, timezone, next_run;
  std::optional<std::string> last_run;
  std::string status, created_at;
  bool operator==(const ScheduledTask&) const = default;
};

// The result of one health request.
struct HealthProbe {
  bool ok = false;                // status in 200..299
  std::uint16_t status_code = 0;
  std::uint64_t latency_ms = 0;   // from just before sending to the end of the body
  std::string body_snippet;       // the body's first 160 characters
  bool operator==(const HealthProbe&) const = default;
};

// Written for the pages: members in declaration order, an absent optional as null.
void to_json(nlohmann::ordered_json& j, const ChatSessionSummary& v);
void to_json(nlohmann::ordered_json& j, const ChatSessionHistory& v);
void to_json(nlohmann::ordered_json& j, const ScheduledTask& v);
void to_json(nlohmann::ordered_json& j, const HealthProbe& v);

// The strict readers: the value at `pointer` (a JSON pointer, "" for the
// whole document) as an object (names exact, unknown names ignored, a name
// the type reads given twice refused) or as an array read positionally.
// Throw json::Error: "missing field `x`", "duplicate field `x`",
// "invalid type: integer `5`, expected struct ChatSessionSummary",
// "invalid type: string \"1\", expected i64",
// "invalid length 2, expected struct ScheduledTask with 10 elements",
// "invalid length 7, expected fewer elements in array".
ChatSessionSummary read_chat_session_summary(const json::Document& doc, std::string_view pointer = "");
ChatSessionHistory read_chat_session_history(const json::Document& doc, std::string_view pointer = "");
ScheduledTask read_scheduled_task(const json::Document& doc, std::string_view pointer = "");

// A reply's body as JSON (a body that could not be read whole is empty text).
// "{label} → {status} {first 200 chars}" outside 200..299;
// "{label} decode: {parser}; body {first 200 chars}" when not JSON.
nlohmann::json decode_or_error(const http::Response& reply, std::string_view label);
// The same, keeping which member names were repeated.
json::Document decode_document_or_error(const http::Response& reply, std::string_view label);

// `text` escaped for a query value: letters, digits and "-._~" as they are,
// every other byte as "%XX" (uppercase hex): "a b/c" -> "a%20b%2Fc".
std::string urlencode(std::string_view text);

// The web API's password: the first line (without its line end) of the
// regular file `agent_api_password` in `config_dir`, at most 4 KiB; the
// default "quvexmalor" when the file is missing, empty, not a regular file,
// too large or unreadable. Blocking.
std::string load_password(const std::filesystem::path& config_dir);

class AgentApiClient {
 public:
  struct Limits {
    rt::Duration exchange = kExchangeLimit;   // total time of one exchange
    std::size_t body_max = kReplyBodyMax;     // the largest reply body read
  };

  // A client for "http://127.0.0.1:{port}" with no login yet; throws
  // http::HttpError when libcurl cannot be set up.
  static AgentApiClient make(std::uint16_t port);
  static AgentApiClient make(std::uint16_t port, Limits limits);

  // Copies share the HTTP client and the login state; each has its own base URL.
  AgentApiClient(const AgentApiClient&) = default;
  AgentApiClient& operator=(const AgentApiClient&) = default;

  const std::string& base_url() const { return base_url_; }

  // POST "/api/auth/login" {password}; stores the returned CSRF token.
  rt::Task<void> login(std::string password) const;
  // The token of the last successful login, or nothing.
  rt::Task<std::optional<std::string>> csrf_token() const;

  // GET path; on a 401: login, then the GET once more.
  rt::Task<nlohmann::json> get_authed(std::string path, std::string password) const;
  // POST path with a JSON body and "X-CSRF-Token" (logging in first when
  // there is no token); on a 401: login, then the POST once more.
  rt::Task<nlohmann::json> post_authed(std::string path, nlohmann::json body, std::string password) const;

  // GET "/api/sessions": its `sessions`, in order.
  rt::Task<std::vector<ChatSessionSummary>> list_sessions(std::string password) const;
  // GET "/api/history?session_key={key}".
  rt::Task<ChatSessionHistory> load_history(std::string session_key, std::string password) const;
  // GET "/api/scheduler/tasks[?status=a%2Cb][&chat_id=N]": its `tasks`.
  rt::Task<std::vector<ScheduledTask>> list_scheduled_tasks(std::optional<std::vector<std::string>> statuses,
                                                            std::optional<std::int64_t> chat_id,
                                                            std::string password) const;
  // POST "/api/scheduler/tasks/{id}/{action}" {}: the reply's `status` text
  // (empty when it is not a string).
  rt::Task<std::string> scheduler_action(std::int64_t id, std::string action, std::string password) const;
  rt::Task<std::string> cancel_scheduled_task(std::int64_t id, std::string password) const;
  // DELETE "/api/scheduler/tasks/{id}" (no login beforehand; the token when
  // there is one): the reply's `deleted`, false unless a boolean.
  rt::Task<bool> delete_scheduled_task(std::int64_t id, std::string password) const;
  // GET "/api/health": no login, no token, no retry.
  rt::Task<HealthProbe> health() const;

  struct Shared;  // the HTTP client, the limits and the login state

 private:
  AgentApiClient(std::shared_ptr<Shared> shared, std::string base_url)
      : shared_(std::move(shared)), base_url_(std::move(base_url)) {}

  std::shared_ptr<Shared> shared_;
  std::string base_url_;
};

}  // namespace core::agent_api
