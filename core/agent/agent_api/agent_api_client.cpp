#include "core/agent/agent_api/agent_api_client.hpp"

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/json/reader.hpp"

namespace core::agent_api {

namespace {

constexpr std::size_t kPasswordFileMax = 4096;
constexpr std::size_t kStatusBodyChars = 200;
constexpr std::size_t kHealthSnippetChars = 160;

// Compact JSON; text that is not UTF-8 is written with replacement characters
// instead of failing.
std::string compact(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The first `n` characters (code points) of the text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) text::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

// The reply's body as text; a body that could not be read whole counts as
// empty.
std::string body_text(const http::Response& reply) {
  return reply.body_error ? std::string() : text::utf8_lossy(reply.body);
}

bool success(int status) { return status >= 200 && status <= 299; }

// "401 Unauthorized", "599 <unknown status code>".
std::string status_text(int status) {
  const std::string_view reason = http::standard_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// --- the strict readers ---

// The members of one type, read by name from an object (a member the type
// reads given twice is refused) or by position from an array (a short array
// may leave out only the members whose absence the type allows).
class StructSource {
 public:
  StructSource(const json::Document& doc, std::string_view pointer, std::string_view type_name,
               std::initializer_list<std::string_view> names)
      : value_(at(doc, pointer)), type_name_(type_name), count_(names.size()) {
    if (value_.is_object()) {
      doc.refuse_repeated(pointer, names);
    } else if (!value_.is_array()) {
      throw json::invalid_type(value_, fmt::format("struct {}", type_name_));
    }
  }

  // The member `name` at `index`: nullptr when absent (or past the array's end).
  const nlohmann::json* find(std::size_t index, std::string_view name) const {
    if (value_.is_object()) {
      const auto it = value_.find(name);
      return it == value_.end() ? nullptr : &*it;
    }
    return index < value_.size() ? &value_[index] : nullptr;
  }

  template <class T>
  T required(std::size_t index, std::string_view name) const {
    if (const auto* v = find(index, name)) return json::read<T>(*v);
    if (value_.is_object()) throw json::missing_field(name);
    throw short_array(index);
  }

  template <class T>
  T or_default(std::size_t index, std::string_view name) const {
    if (const auto* v = find(index, name)) return json::read<T>(*v);
    return T{};
  }

  // Every member read: an array must hold no more.
  void finish() const {
    if (value_.is_array() && value_.size() > count_)
      throw json::Error(fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
  }

 private:
  static const nlohmann::json& at(const json::Document& doc, std::string_view pointer) {
    return doc.value.at(nlohmann::json::json_pointer(std::string(pointer)));
  }
  json::Error short_array(std::size_t index) const {
    return json::Error(
        fmt::format("invalid length {}, expected struct {} with {} elements", index, type_name_, count_));
  }

  const nlohmann::json& value_;
  std::string_view type_name_;
  std::size_t count_;
};

}  // namespace

ChatSessionSummary read_chat_session_summary(const json::Document& doc, std::string_view pointer) {
  const StructSource src(doc, pointer, "ChatSessionSummary",
                         {"chat_id", "chat_type", "label", "last_message_preview", "last_message_time", "session_key"});
  ChatSessionSummary out;
  out.chat_id = src.required<std::int64_t>(0, "chat_id");
  out.chat_type = src.required<std::string>(1, "chat_type");
  out.label = src.required<std::string>(2, "label");
  out.last_message_preview = src.or_default<std::optional<std::string>>(3, "last_message_preview");
  out.last_message_time = src.required<std::string>(4, "last_message_time");
  out.session_key = src.required<std::string>(5, "session_key");
  src.finish();
  return out;
}

ChatSessionHistory read_chat_session_history(const json::Document& doc, std::string_view pointer) {
  const StructSource src(doc, pointer, "ChatSessionHistory", {"chat_id", "session_key", "messages"});
  ChatSessionHistory out;
  out.chat_id = src.required<std::int64_t>(0, "chat_id");
  out.session_key = src.required<std::string>(1, "session_key");
  out.messages = src.or_default<std::vector<nlohmann::json>>(2, "messages");
  src.finish();
  return out;
}

ScheduledTask read_scheduled_task(const json::Document& doc, std::string_view pointer) {
  const StructSource src(doc, pointer, "ScheduledTask",
                         {"id", "chat_id", "prompt", "schedule_type", "schedule_value", "timezone", "next_run",
                          "last_run", "status", "created_at"});
  ScheduledTask out;
  out.id = src.required<std::int64_t>(0, "id");
  out.chat_id = src.required<std::int64_t>(1, "chat_id");
  out.prompt = src.required<std::string>(2, "prompt");
  out.schedule_type = src.required<std::string>(3, "schedule_type");
  out.schedule_value = src.required<std::string>(4, "schedule_value");
  out.timezone = src.required<std::string>(5, "timezone");
  out.next_run = src.required<std::string>(6, "next_run");
  out.last_run = src.or_default<std::optional<std::string>>(7, "last_run");
  out.status = src.required<std::string>(8, "status");
  out.created_at = src.required<std::string>(9, "created_at");
  src.finish();
  return out;
}

void to_json(nlohmann::ordered_json& j, const ChatSessionSummary& v) {
  j = nlohmann::ordered_json::object();
  j["chat_id"] = v.chat_id;
  j["chat_type"] = v.chat_type;
  j["label"] = v.label;
  j["last_message_preview"] = v.last_message_preview ? nlohmann::ordered_json(*v.last_message_preview) : nullptr;
  j["last_message_time"] = v.last_message_time;
  j["session_key"] = v.session_key;
}

void to_json(nlohmann::ordered_json& j, const ChatSessionHistory& v) {
  j = nlohmann::ordered_json::object();
  j["chat_id"] = v.chat_id;
  j["session_key"] = v.session_key;
  auto& messages = j["messages"] = nlohmann::ordered_json::array();
  for (const auto& m : v.messages) messages.push_back(nlohmann::ordered_json::parse(compact(m)));
}

void to_json(nlohmann::ordered_json& j, const ScheduledTask& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["chat_id"] = v.chat_id;
  j["prompt"] = v.prompt;
  j["schedule_type"] = v.schedule_type;
  j["schedule_value"] = v.schedule_value;
  j["timezone"] = v.timezone;
  j["next_run"] = v.next_run;
  j["last_run"] = v.last_run ? nlohmann::ordered_json(*v.last_run) : nullptr;
  j["status"] = v.status;
  j["created_at"] = v.created_at;
}

void to_json(nlohmann::ordered_json& j, const HealthProbe& v) {
  j = nlohmann::ordered_json::object();
  j["ok"] = v.ok;
  j["status_code"] = v.status_code;
  j["latency_ms"] = v.latency_ms;
  j["body_snippet"] = v.body_snippet;
}

json::Document decode_document_or_error(const http::Response& reply, std::string_view label) {
  const std::string text = body_text(reply);
  if (!success(reply.status))
    throw AgentApiError(fmt::format("{} → {} {}", label, reply.status, first_chars(text, kStatusBodyChars)));
  try {
    return json::parse_document(text);
  } catch (const json::Error& e) {
    throw AgentApiError(fmt::format("{} decode: {}; body {}", label, e.what(), first_chars(text, kStatusBodyChars)));
  }
}

nlohmann::json decode_or_error(const http::Response& reply, std::string_view label) {
  return decode_document_or_error(reply, label).value;
}

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string load_password(const std::filesystem::path& config_dir) {
  const auto bytes = file::read_file(config_dir / kPasswordFile, kPasswordFileMax);
  if (!bytes) return kDefaultPassword;
  std::string_view line(*bytes);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Sent inside JSON, so it must be text.
  if (line.empty() || !text::is_utf8(line)) return kDefaultPassword;
  return std::string(line);
}

// --- the client ---

struct AgentApiClient::Shared {
  std::shared_ptr<http::Session> http;
  Limits limits;
  // The CSRF token of the last successful login; held only to copy or
  // replace it, never across a request.
  mutable std::mutex auth_mu;
  std::optional<std::string> token;
  // Automatic logins go one at a time: two at once would leave the cookie
  // of one with the token of the other.
  rt::AsyncMutex login_lock;

  std::optional<std::string> current_token() const {
    std::lock_guard lock(auth_mu);
    return token;
  }
  void store_token(std::string t) {
    std::lock_guard lock(auth_mu);
    token = std::move(t);
  }
};

namespace {

using Shared = AgentApiClient::Shared;

http::Request make_request(const Shared& shared, std::string method, std::string url,
                           const std::optional<nlohmann::json>& body, const std::optional<std::string>& token) {
  http::Request r{.url = std::move(url),
                  .method = std::move(method),
                  .time_limit = shared.limits.exchange,
                  .body_max = shared.limits.body_max,
                  .session = shared.http,
                  .direct = true};
  r.headers.emplace_back("Accept", "application/json");
  if (body) {
    r.body = compact(*body);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  if (token) r.headers.emplace_back("X-CSRF-Token", *token);
  return r;
}

// One exchange; a request that gets no reply fails with "{what}: {http}".
rt::Task<http::Response> exchange(http::Request request, std::string what) {
  std::string failure;
  try {
    auto sending = http::send(std::move(request));
    co_return co_await std::move(sending);
  } catch (const http::HttpError& e) {
    failure = e.what();
  }
  throw AgentApiError(fmt::format("{}: {}", what, failure));
}

rt::Task<void> do_login(std::shared_ptr<Shared> shared, std::string base_url, std::string password) {
  nlohmann::json body = nlohmann::json::object();
  body["password"] = std::move(password);
  auto sending = exchange(make_request(*shared, "POST", base_url + "/api/auth/login", body, std::nullopt),
                          "login request");
  const http::Response reply = co_await std::move(sending);
  if (reply.body_error) throw AgentApiError(fmt::format("login decode: {}", *reply.body_error));
  nlohmann::json value;
  try {
    value = json::parse_document(text::utf8_lossy(reply.body)).value;
  } catch (const json::Error& e) {
    throw AgentApiError(fmt::format("login decode: {}", e.what()));
  }
  const auto ok = value.is_object() ? value.find("ok") : value.end();
  if (!success(reply.status) || ok == value.end() || !ok->is_boolean() || !ok->get<bool>())
    throw AgentApiError(fmt::format("login failed: {} {}", status_text(reply.status), compact(value)));
  const auto token = value.find("csrf_token");
  if (token == value.end() || !token->is_string())
    throw AgentApiError(fmt::format("login response missing 'csrf_token': {}", compact(value)));
  shared->store_token(token->get<std::string>());
}

// An automatic login, unless another request has logged in since this one
// saw `seen` as the token: then its cookie and token are the ones to use.
rt::Task<void> login_unless_done(std::shared_ptr<Shared> shared, std::string base_url, std::string password,
                                 std::optional<std::string> seen) {
  auto guard = co_await shared->login_lock.lock();
  if (shared->current_token() != seen) co_return;
  auto logging_in = do_login(shared, std::move(base_url), std::move(password));
  co_await std::move(logging_in);
}

// A login asked for by the caller: always sent, after any automatic one.
rt::Task<void> login_now(std::shared_ptr<Shared> shared, std::string base_url, std::string password) {
  auto guard = co_await shared->login_lock.lock();
  auto logging_in = do_login(shared, std::move(base_url), std::move(password));
  co_await std::move(logging_in);
}

// GET path; on a 401 one login and one more GET.
rt::Task<json::Document> get_document(std::shared_ptr<Shared> shared, std::string base_url, std::string path,
                                      std::string password) {
  const std::string what = fmt::format("GET {}", path);
  const std::optional<std::string> seen = shared->current_token();
  auto first = exchange(make_request(*shared, "GET", base_url + path, std::nullopt, std::nullopt), what);
  http::Response reply = co_await std::move(first);
  if (reply.status == 401) {
    auto logging_in = login_unless_done(shared, base_url, password, seen);
    co_await std::move(logging_in);
    auto again = exchange(make_request(*shared, "GET", base_url + path, std::nullopt, std::nullopt), what);
    reply = co_await std::move(again);
  }
  co_return decode_document_or_error(reply, path);
}

rt::Task<nlohmann::json> do_get(std::shared_ptr<Shared> shared, std::string base_url, std::string path,
                                std::string password) {
  auto getting = get_document(std::move(shared), std::move(base_url), std::move(path), std::move(password));
  json::Document doc = co_await std::move(getting);
  co_return std::move(doc.value);
}

// POST path with the token (a login first when there is none); on a 401 one
// login and one more POST.
rt::Task<nlohmann::json> do_post(std::shared_ptr<Shared> shared, std::string base_url, std::string path,
                                 nlohmann::json body, std::string password) {
  const std::string what = fmt::format("POST {}", path);
  std::optional<std::string> token = shared->current_token();
  if (!token) {
    auto logging_in = login_unless_done(shared, base_url, password, token);
    co_await std::move(logging_in);
    token = shared->current_token();
  }
  auto first = exchange(make_request(*shared, "POST", base_url + path, body, token), what);
  http::Response reply = co_await std::move(first);
  if (reply.status == 401) {
    auto logging_in = login_unless_done(shared, base_url, password, token);
    co_await std::move(logging_in);
    token = shared->current_token();
    auto again = exchange(make_request(*shared, "POST", base_url + path, body, token), what);
    reply = co_await std::move(again);
  }
  co_return decode_or_error(reply, path);
}

rt::Task<std::vector<ChatSessionSummary>> do_list_sessions(std::shared_ptr<Shared> shared, std::string base_url,
                                                           std::string password) {
  auto getting = get_document(std::move(shared), std::move(base_url), "/api/sessions", std::move(password));
  const json::Document doc = co_await std::move(getting);
  const auto& v = doc.value;
  const auto sessions = v.is_object() ? v.find("sessions") : v.end();
  if (sessions == v.end() || !sessions->is_array())
    throw AgentApiError(fmt::format("list_sessions: unexpected body {}", compact(v)));
  std::vector<ChatSessionSummary> out;
  out.reserve(sessions->size());
  try {
    for (std::size_t i = 0; i < sessions->size(); ++i)
      out.push_back(read_chat_session_summary(doc, json::pointer_to_index("/sessions", i)));
  } catch (const json::Error& e) {
    throw AgentApiError(fmt::format("list_sessions decode: {}", e.what()));
  }
  co_return out;
}

rt::Task<ChatSessionHistory> do_load_history(std::shared_ptr<Shared> shared, std::string base_url,
                                             std::string session_key, std::string password) {
  auto getting = get_document(std::move(shared), std::move(base_url), "/api/history?session_key=" + urlencode(session_key),
                              std::move(password));
  const json::Document doc = co_await std::move(getting);
  try {
    co_return read_chat_session_history(doc);
  } catch (const json::Error& e) {
    throw AgentApiError(fmt::format("load_history decode: {}; body {}", e.what(), compact(doc.value)));
  }
}

rt::Task<std::vector<ScheduledTask>> do_list_tasks(std::shared_ptr<Shared> shared, std::string base_url,
                                                   std::string path, std::string password) {
  auto getting = get_document(std::move(shared), std::move(base_url), std::move(path), std::move(password));
  const json::Document doc = co_await std::move(getting);
  const auto& v = doc.value;
  const auto tasks = v.is_object() ? v.find("tasks") : v.end();
  if (tasks == v.end() || !tasks->is_array())
    throw AgentApiError(fmt::format("list_scheduled_tasks: unexpected body {}", compact(v)));
  std::vector<ScheduledTask> out;
  out.reserve(tasks->size());
  try {
    for (std::size_t i = 0; i < tasks->size(); ++i)
      out.push_back(read_scheduled_task(doc, json::pointer_to_index("/tasks", i)));
  } catch (const json::Error& e) {
    throw AgentApiError(fmt::format("scheduler task decode: {}", e.what()));
  }
  co_return out;
}

rt::Task<std::string> do_scheduler_action(std::shared_ptr<Shared> shared, std::string base_url, std::string path,
                                          std::string password) {
  auto posting = do_post(std::move(shared), std::move(base_url), std::move(path), nlohmann::json::object(),
                         std::move(password));
  const nlohmann::json reply = co_await std::move(posting);
  const auto status = reply.is_object() ? reply.find("status") : reply.end();
  co_return status != reply.end() && status->is_string() ? status->get<std::string>() : std::string();
}

// DELETE with the token when there is one (no login beforehand); on a 401
// one login and one more DELETE.
rt::Task<bool> do_delete_task(std::shared_ptr<Shared> shared, std::string base_url, std::int64_t id,
                              std::string password) {
  const std::string url = fmt::format("{}/api/scheduler/tasks/{}", base_url, id);
  const std::string what = fmt::format("DELETE {}", url);
  std::optional<std::string> token = shared->current_token();
  auto first = exchange(make_request(*shared, "DELETE", url, std::nullopt, token), what);
  http::Response reply = co_await std::move(first);
  if (reply.status == 401) {
    auto logging_in = login_unless_done(shared, base_url, password, token);
    co_await std::move(logging_in);
    token = shared->current_token();
    auto again = exchange(make_request(*shared, "DELETE", url, std::nullopt, token), what);
    reply = co_await std::move(again);
  }
  const nlohmann::json v = decode_or_error(reply, "/api/scheduler/tasks/{id}");
  const auto deleted = v.is_object() ? v.find("deleted") : v.end();
  co_return deleted != v.end() && deleted->is_boolean() && deleted->get<bool>();
}

rt::Task<HealthProbe> do_health(std::shared_ptr<Shared> shared, std::string base_url) {
  const auto start = std::chrono::steady_clock::now();
  auto sending =
      exchange(make_request(*shared, "GET", base_url + "/api/health", std::nullopt, std::nullopt), "health request");
  const http::Response reply = co_await std::move(sending);
  const std::string text = body_text(reply);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  co_return HealthProbe{
      .ok = success(reply.status),
      .status_code = static_cast<std::uint16_t>(reply.status),
      .latency_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
      .body_snippet = first_chars(text, kHealthSnippetChars)};
}

rt::Task<std::optional<std::string>> do_csrf_token(std::shared_ptr<Shared> shared) {
  co_return shared->current_token();
}

}  // namespace

// Each operation hands its own copies of the shared state to a coroutine, so
// the client it was called on may go before the task ends.

AgentApiClient AgentApiClient::make(std::uint16_t port) { return make(port, Limits{}); }

AgentApiClient AgentApiClient::make(std::uint16_t port, Limits limits) {
  auto shared = std::make_shared<Shared>();
  shared->http = http::Session::make();
  shared->limits = limits;
  return AgentApiClient(std::move(shared), fmt::format("http://127.0.0.1:{}", port));
}

rt::Task<void> AgentApiClient::login(std::string password) const {
  return login_now(shared_, base_url_, std::move(password));
}

rt::Task<std::optional<std::string>> AgentApiClient::csrf_token() const { return do_csrf_token(shared_); }

rt::Task<nlohmann::json> AgentApiClient::get_authed(std::string path, std::string password) const {
  return do_get(shared_, base_url_, std::move(path), std::move(password));
}

rt::Task<nlohmann::json> AgentApiClient::post_authed(std::string path, nlohmann::json body,
                                                     std::string password) const {
  return do_post(shared_, base_url_, std::move(path), std::move(body), std::move(password));
}

rt::Task<std::vector<ChatSessionSummary>> AgentApiClient::list_sessions(std::string password) const {
  return do_list_sessions(shared_, base_url_, std::move(password));
}

rt::Task<ChatSessionHistory> AgentApiClient::load_history(std::string session_key, std::string password) const {
  return do_load_history(shared_, base_url_, std::move(session_key), std::move(password));
}

rt::Task<std::vector<ScheduledTask>> AgentApiClient::list_scheduled_tasks(
    std::optional<std::vector<std::string>> statuses, std::optional<std::int64_t> chat_id,
    std::string password) const {
  std::string query;
  auto add = [&query](std::string_view key, std::string_view value) {
    query += fmt::format("{}{}={}", query.empty() ? '?' : '&', key, urlencode(value));
  };
  if (statuses && !statuses->empty()) add("status", fmt::format("{}", fmt::join(*statuses, ",")));
  if (chat_id) add("chat_id", std::to_string(*chat_id));
  return do_list_tasks(shared_, base_url_, "/api/scheduler/tasks" + query, std::move(password));
}

rt::Task<std::string> AgentApiClient::scheduler_action(std::int64_t id, std::string action,
                                                       std::string password) const {
  return do_scheduler_action(shared_, base_url_, fmt::format("/api/scheduler/tasks/{}/{}", id, action),
                             std::move(password));
}

rt::Task<std::string> AgentApiClient::cancel_scheduled_task(std::int64_t id, std::string password) const {
  return scheduler_action(id, "cancel", std::move(password));
}

rt::Task<bool> AgentApiClient::delete_scheduled_task(std::int64_t id, std::string password) const {
  return do_delete_task(shared_, base_url_, id, std::move(password));
}

rt::Task<HealthProbe> AgentApiClient::health() const { return do_health(shared_, base_url_); }

}  // namespace core::agent_api
