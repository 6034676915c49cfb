#include "core/agent/agent_api/agent_api_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/tessarine_standin.hpp"
#include "core/foundation/json/error.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::agent_api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::finish;
using test_support::TessarineStandIn;

constexpr const char* kPw = kDefaultPassword;

// The error text of a task that must fail.
template <typename T>
std::string failure(rt::Task<T> task) {
  // Only AgentApiError is caught, so an exception of another type escapes and fails the test.
  // Callers that compare the text therefore check the error's type as well.
  try {
    finish(std::move(task));
  } catch (const AgentApiError& e) {
    return e.what();
  }
  // Differs from the texts the tests expect, so a task that succeeds by mistake fails the
  // comparison and shows why.
  return "(no failure)";
}

// `n` counts copies of `s`, not bytes: repeat("é", 150) is 150 characters but 300 bytes in UTF-8,
// which the tests of the text cuts rely on.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Leaves out `last_message_preview`, the one optional member of a summary, so list_sessions must
// cope with its absence. The label follows from the key: "s1" gives "Chat s1".
Json session(std::int64_t chat_id, std::string key) {
  return {{"chat_id", chat_id},      {"chat_type", "dm"},       {"label", "Chat " + key},
          {"last_message_time", "t"}, {"session_key", key}};
}

// Holds each member the task reader requires and leaves out only `last_run`, which then reads as
// nothing.
Json task(std::int64_t id, std::int64_t chat_id, std::string status) {
  return {{"id", id},
          {"chat_id", chat_id},
          {"prompt", "water the plants"},
          {"schedule_type", "cron"},
          {"schedule_value", "0 9 * * *"},
          {"timezone", "UTC"},
          {"next_run", "2030-01-01T09:00:00Z"},
          {"status", std::move(status)},
          {"created_at", "2029-12-31T00:00:00Z"}};
}

Json fault(std::string method, std::string path, int status, std::string body, int times = 1) {
  return {{"cmd", "fault"}, {"method", std::move(method)}, {"path", std::move(path)},
          {"status", status}, {"body", std::move(body)},     {"times", times}};
}

// "POST /api/auth/login" and the like, for comparing request sequences.
std::vector<std::string> lines_of(const std::vector<Json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

// GoogleTest builds a new fixture for each test, so the login state, the cookies and the recorded
// requests of one test cannot reach the next.
class AgentApi : public ::testing::Test {
 protected:
  TessarineStandIn agent_{LUNARIC_TESSARINE_STANDIN};
  AgentApiClient api_ = AgentApiClient::make(agent_.port());

  // ASSERT_TRUE leaves only this helper, not the test that called it. A refused command is
  // reported as a failure, but the rest of the test body still runs.
  void command(const Json& cmd) { ASSERT_TRUE(agent_.command(cmd)) << cmd.dump(); }
  std::vector<std::string> seen() { return lines_of(agent_.requests()); }
};

TEST_F(AgentApi, TheFirstPostLogsInAndCarriesTheTokenWhileGetsCarryOnlyTheCookie) {
  // The client has no token yet, so this POST is preceded by a login. The later delete finds the
  // token in place and goes out directly, which is why four requests are expected and not five.
  const Json body = {{"label", "lunaric-desktop"}, {"scopes", {"operator.read", "operator.write"}}};
  const Json key = finish(api_.post_authed("/api/auth/api_keys", body, kPw));
  ASSERT_TRUE(key["api_key"].is_string());
  EXPECT_TRUE(key["api_key"].get<std::string>().starts_with("tk_"));

  command({{"cmd", "add_session"}, {"session", session(1, "s1")}});
  EXPECT_EQ(finish(api_.list_sessions(kPw)).size(), 1u);
  finish(api_.post_authed("/api/delete_session", {{"session_key", "s1"}}, kPw));

  const auto token = finish(api_.csrf_token());
  ASSERT_TRUE(token);
  const auto r = agent_.requests();
  ASSERT_EQ(lines_of(r), (std::vector<std::string>{"POST /api/auth/login", "POST /api/auth/api_keys",
                                                    "GET /api/sessions", "POST /api/delete_session"}));
  EXPECT_EQ(r[0]["body"], Json({{"password", kPw}}));
  // The cookie store is empty at the first login. The session cookie comes with its reply and goes
  // along with the requests after it.
  EXPECT_EQ(r[0]["cookie"], false);
  EXPECT_EQ(r[1]["csrf"], *token);
  EXPECT_EQ(r[1]["cookie"], true);
  EXPECT_EQ(r[1]["body"], body);
  // The client already holds a token at this point. The null shows that a GET leaves it out on
  // purpose and not for lack of one.
  EXPECT_EQ(r[2]["csrf"], nullptr);
  EXPECT_EQ(r[2]["cookie"], true);
  EXPECT_EQ(r[3]["csrf"], *token);
}

TEST_F(AgentApi, FirstPostsAtOnceShareOneLogin) {
  // Each would log in for itself: the last login's cookie with another
  // login's token is refused.
  constexpr int kPosts = 6;
  std::vector<std::future<Json>> posts;
  // All six operations are started on the runtime before the first result is awaited, so they can
  // overlap while no token exists. Running them one after another with finish() would log in once
  // in any case and prove nothing.
  for (int i = 0; i < kPosts; ++i)
    posts.push_back(boost::asio::co_spawn(core::rt::executor(),
                                          api_.post_authed("/api/delete_session", {{"session_key", "s"}}, kPw),
                                          boost::asio::use_future));
  // get() rethrows what the operation threw, so a POST refused for a mismatched cookie and token
  // shows up here.
  for (auto& p : posts) EXPECT_NO_THROW(p.get());
  const auto lines = seen();
  // Only the logins are counted, because the order in which the six POSTs arrive is not fixed.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /api/auth/login"), 1) << ::testing::PrintToString(lines);
}

TEST_F(AgentApi, AGetLogsInOnlyAfterA401AndRetriesOnce) {
  command({{"cmd", "add_session"}, {"session", session(3, "s3")}});
  const auto sessions = finish(api_.list_sessions(kPw));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session_key, "s3");
  const auto r = agent_.requests();
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"GET /api/sessions", "POST /api/auth/login", "GET /api/sessions"}));
  EXPECT_EQ(r[0]["cookie"], false);
  EXPECT_EQ(r[2]["cookie"], true);
}

TEST_F(AgentApi, OnlyA401LeadsToALoginAndASecondReplyGoesToTheCaller) {
  struct Case {
    const char* what;
    int status;
    // How many GETs get the planted reply. With 2, the retry after the login meets a 401 too, and
    // that one goes to the caller instead of starting another login.
    int times;
    std::string expected;
    std::vector<std::string> requests;
  } cases[] = {
      {"401 twice", 401, 2, "/api/sessions → 401 session gone",
       {"GET /api/sessions", "POST /api/auth/login", "GET /api/sessions"}},
      {"403: no login", 403, 1, "/api/sessions → 403 session gone", {"GET /api/sessions"}},
      {"500: no login", 500, 1, "/api/sessions → 500 session gone", {"GET /api/sessions"}},
  };
  for (const auto& c : cases) {
    TessarineStandIn agent(LUNARIC_TESSARINE_STANDIN);
    ASSERT_TRUE(agent.command(fault("GET", "/api/sessions", c.status, "session gone", c.times)));
    const auto api = AgentApiClient::make(agent.port());
    EXPECT_EQ(failure(api.list_sessions(kPw)), c.expected) << c.what;
    EXPECT_EQ(lines_of(agent.requests()), c.requests) << c.what;
  }
}

TEST_F(AgentApi, AnExpiredSessionMakesAPostLogInAgainAndRetryWithTheNewToken) {
  command({{"cmd", "add_task"}, {"task", task(7, 1, "active")}});
  // Logging in beforehand gives the POST an old token to send, so the second login in the list can
  // only come from the 401.
  finish(api_.login(kPw));
  const auto first = finish(api_.csrf_token());
  // Ends the sessions on the agent's side only. The client still holds its cookie and token and
  // cannot tell that they are stale until the next request is refused.
  command({{"cmd", "expire_sessions"}});
  EXPECT_EQ(finish(api_.scheduler_action(7, "pause", kPw)), "paused");
  const auto second = finish(api_.csrf_token());
  const auto r = agent_.requests();
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"POST /api/auth/login", "POST /api/scheduler/tasks/7/pause",
                                                    "POST /api/auth/login", "POST /api/scheduler/tasks/7/pause"}));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(r[1]["csrf"], *first);
  // The retry has to read the token again after the login. Sending the one from the first try
  // would pair the new session's cookie with the old token.
  EXPECT_EQ(r[3]["csrf"], *second);
  // scheduler_action posts an empty object, and the body must still be there for the second try.
  EXPECT_EQ(r[3]["body"], Json::object());
}

TEST_F(AgentApi, LoginFailuresKeepThePreviousLoginAndSayWhy) {
  // A good login comes first so that there is a token to lose. Each failed login below must leave
  // exactly this token in place.
  finish(api_.login(kPw));
  const auto before = finish(api_.csrf_token());
  ASSERT_TRUE(before);
  struct Case {
    const char* what;
    Json fault;  // null: the stand-in's own refusal
    // The body in the text is the parsed reply printed again, with its members sorted by name.
    // That is why {"ok":1,"csrf_token":"t"} is expected as {"csrf_token":"t","ok":1}.
    std::string expected;
  } cases[] = {
      {"wrong password", nullptr, R"(login failed: 401 Unauthorized {"error":"bad password","ok":false})"},
      {"ok false under 200", fault("POST", "/api/auth/login", 200, R"({"ok":false})"),
       R"(login failed: 200 OK {"ok":false})"},
      {"ok not the value true", fault("POST", "/api/auth/login", 200, R"({"ok":1,"csrf_token":"t"})"),
       R"(login failed: 200 OK {"csrf_token":"t","ok":1})"},
      {"ok true under 500", fault("POST", "/api/auth/login", 500, R"({"ok":true,"csrf_token":"t"})"),
       R"(login failed: 500 Internal Server Error {"csrf_token":"t","ok":true})"},
      {"a code without a phrase", fault("POST", "/api/auth/login", 599, R"({"ok":true})"),
       R"(login failed: 599 <unknown status code> {"ok":true})"},
      {"no token", fault("POST", "/api/auth/login", 200, R"({"ok":true})"),
       R"(login response missing 'csrf_token': {"ok":true})"},
      {"a token that is not text", fault("POST", "/api/auth/login", 200, R"({"ok":true,"csrf_token":5})"),
       R"(login response missing 'csrf_token': {"csrf_token":5,"ok":true})"},
  };
  for (const auto& c : cases) {
    if (!c.fault.is_null()) command(c.fault);
    // The wrong password is used only where no fault is planted. The other cases send the right
    // one, so the planted reply alone causes the failure.
    EXPECT_EQ(failure(api_.login(c.fault.is_null() ? "wrong" : kPw)), c.expected) << c.what;
    EXPECT_EQ(finish(api_.csrf_token()), before) << c.what;
  }
  // A page that is not JSON fails to decode, whatever its status.
  command(fault("POST", "/api/auth/login", 502, "<html><body>Bad Gateway</body></html>"));
  // The reply is parsed before its status is judged: a 500 with a JSON body gives "login failed",
  // while this 502 with an HTML page gives a decode error. Only the prefix is compared, as the
  // rest is the parser's wording.
  const std::string html = failure(api_.login(kPw));
  EXPECT_TRUE(html.starts_with("login decode: ")) << html;
  EXPECT_EQ(finish(api_.csrf_token()), before);
}

TEST_F(AgentApi, ALoginThatAnOperationStartedFailsWithTheLoginsOwnText) {
  // Three uses, one login for each of the three operations below. The POST logs in before it is
  // sent, while the GET and the DELETE do so after their planted 401.
  command(fault("POST", "/api/auth/login", 200, R"({"ok":false})", 3));
  EXPECT_EQ(failure(api_.post_authed("/api/auth/api_keys", Json::object(), kPw)),
            R"(login failed: 200 OK {"ok":false})");
  command(fault("GET", "/api/sessions", 401, "no"));
  EXPECT_EQ(failure(api_.list_sessions(kPw)), R"(login failed: 200 OK {"ok":false})");
  command(fault("DELETE", "/api/scheduler/tasks/4", 401, "no"));
  EXPECT_EQ(failure(api_.delete_scheduled_task(4, kPw)), R"(login failed: 200 OK {"ok":false})");
  // None of the three logins succeeded, so no token may have been stored, not even for a moment
  // that a later call could see.
  EXPECT_EQ(finish(api_.csrf_token()), std::nullopt);
}

TEST_F(AgentApi, ReplyErrorsHoldTheFirst200CharactersOfTheBody) {
  const std::string long_body = repeat("é", 150) + repeat("x", 150);  // 300 characters, 450 bytes
  // The cut counts characters, not bytes: 150 two-byte "é" and 50 "x" are 200 characters in 350
  // bytes. A cut at 200 bytes would end after 100 "é".
  const std::string first_200 = repeat("é", 150) + repeat("x", 50);
  command(fault("GET", "/api/sessions", 500, long_body));
  EXPECT_EQ(failure(api_.get_authed("/api/sessions", kPw)), "/api/sessions → 500 " + first_200);

  command(fault("GET", "/api/sessions", 200, long_body));
  const std::string decode = failure(api_.get_authed("/api/sessions", kPw));
  EXPECT_TRUE(decode.starts_with("/api/sessions decode: ")) << decode;
  EXPECT_TRUE(decode.ends_with("; body " + first_200)) << decode;

  // A body shorter than the limit is given whole, with nothing added to mark a cut.
  command(fault("GET", "/api/sessions", 404, "short"));
  EXPECT_EQ(failure(api_.get_authed("/api/sessions", kPw)), "/api/sessions → 404 short");
}

TEST_F(AgentApi, RepliesThatCannotBeReadAsTheirTypeFailWithTheOperationsText) {
  using Call = std::function<rt::Task<void>(const AgentApiClient&)>;
  // The wrappers drop the typed results so that one table can hold three different operations.
  // Each coroutine keeps only a reference to the client, which therefore has to live until the
  // task has ended; `api_` does. The lambdas capture nothing, so the running task does not depend
  // on them.
  const Call sessions = [](const AgentApiClient& api) -> rt::Task<void> {
    auto t = api.list_sessions(kPw);
    co_await std::move(t);
  };
  const Call history = [](const AgentApiClient& api) -> rt::Task<void> {
    auto t = api.load_history("k", kPw);
    co_await std::move(t);
  };
  const Call tasks = [](const AgentApiClient& api) -> rt::Task<void> {
    auto t = api.list_scheduled_tasks(std::nullopt, std::nullopt, kPw);
    co_await std::move(t);
  };
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    Call call;
    // Where the text holds the reply, it is the parsed value printed again with sorted members:
    // {"session_key":"k","messages":[]} appears with `messages` first. The repeated `chat_id` is
    // reported only because the decoding keeps track of repeated names, which a plain JSON value
    // would have lost.
    std::string expected;
  } cases[] = {
      {"no sessions member", "/api/sessions", R"({"items":[]})", sessions,
       R"(list_sessions: unexpected body {"items":[]})"},
      {"sessions not an array", "/api/sessions", R"({"sessions":{"a":1}})", sessions,
       R"(list_sessions: unexpected body {"sessions":{"a":1}})"},
      {"a session without its key", "/api/sessions",
       R"({"sessions":[{"chat_id":1,"chat_type":"dm","label":"a","last_message_time":"t"}]})", sessions,
       "list_sessions decode: missing field `session_key`"},
      {"a session member given twice", "/api/sessions",
       R"({"sessions":[{"chat_id":1,"chat_id":2,"chat_type":"dm","label":"a","last_message_time":"t","session_key":"k"}]})",
       sessions, "list_sessions decode: duplicate field `chat_id`"},
      {"a history without its chat", "/api/history", R"({"session_key":"k","messages":[]})", history,
       R"(load_history decode: missing field `chat_id`; body {"messages":[],"session_key":"k"})"},
      {"a history that is a number", "/api/history", "17", history,
       "load_history decode: invalid type: integer `17`, expected struct ChatSessionHistory; body 17"},
      {"no tasks member", "/api/scheduler/tasks", R"({"sessions":[]})", tasks,
       R"(list_scheduled_tasks: unexpected body {"sessions":[]})"},
      {"a task id that is text", "/api/scheduler/tasks",
       R"({"tasks":[{"id":"7","chat_id":1,"prompt":"p","schedule_type":"once","schedule_value":"v","timezone":"UTC","next_run":"n","status":"active","created_at":"c"}]})",
       tasks, R"(scheduler task decode: invalid type: string "7", expected i64)"},
  };
  finish(api_.login(kPw));
  for (const auto& c : cases) {
    command(fault("GET", c.path, 200, c.body));
    EXPECT_EQ(failure(c.call(api_)), c.expected) << c.what;
  }
}

TEST_F(AgentApi, BuildsTheQueriesOfTasksAndHistory) {
  struct Case {
    std::optional<std::vector<std::string>> statuses;
    std::optional<std::int64_t> chat_id;
    std::string path;
  } cases[] = {
      {std::vector<std::string>{"active", "paused"}, 12, "/api/scheduler/tasks?status=active%2Cpaused&chat_id=12"},
      {std::vector<std::string>{}, -5, "/api/scheduler/tasks?chat_id=-5"},
      {std::vector<std::string>{"active"}, 42, "/api/scheduler/tasks?status=active&chat_id=42"},
      {std::vector<std::string>{"a b"}, std::nullopt, "/api/scheduler/tasks?status=a%20b"},
      {std::nullopt, std::nullopt, "/api/scheduler/tasks"},
  };
  finish(api_.login(kPw));
  for (const auto& c : cases) {
    // The statuses are joined with commas first and then escaped as one value, so "active,paused"
    // becomes "active%2Cpaused" while the "&" between parameters stays as it is. An empty list
    // drops the parameter just as an absent one does.
    finish(api_.list_scheduled_tasks(c.statuses, c.chat_id, kPw));
    EXPECT_EQ(agent_.requests().back()["path"], c.path);
  }
  // The messages are an object, a string and a number, to show that the history does not demand a
  // shape of them. The key has a blank and a slash, which must be escaped in the query and come
  // back unchanged in the result.
  command({{"cmd", "add_session"}, {"session", session(9, "a b/c")}, {"messages", {{{"role", "user"}}, "hi", 3}}});
  const auto history = finish(api_.load_history("a b/c", kPw));
  EXPECT_EQ(agent_.requests().back()["path"], "/api/history?session_key=a%20b%2Fc");
  EXPECT_EQ(history, (ChatSessionHistory{9, "a b/c", {{{"role", "user"}}, "hi", 3}}));
}

TEST_F(AgentApi, ListsTheTasksTheFiltersSelectInTheAgentsOrder) {
  for (const Json& t : {task(1, 12, "active"), task(2, 12, "paused"), task(3, 13, "active"), task(4, 12, "done")})
    command({{"cmd", "add_task"}, {"task", t}});
  // Two filters apply together: task 3 is dropped for its chat 13 and task 4 for its status
  // "done", which leaves 1 and 2.
  std::vector<std::int64_t> ids;
  for (const auto& t : finish(api_.list_scheduled_tasks(std::vector<std::string>{"active", "paused"}, 12, kPw)))
    ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
  // Without filters the finished task and the one of the other chat are listed too, so all four
  // come back.
  const auto all = finish(api_.list_scheduled_tasks(std::nullopt, std::nullopt, kPw));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].status, "done");
  EXPECT_EQ(all[3].last_run, std::nullopt);
}

TEST_F(AgentApi, SchedulerActionsAndDeletesReadOnlyTheFieldsTheyExpect) {
  // Two tasks are needed because 7 goes through the actions and 8 is deleted for good.
  command({{"cmd", "add_task"}, {"task", task(7, 1, "active")}});
  command({{"cmd", "add_task"}, {"task", task(8, 1, "active")}});
  EXPECT_EQ(finish(api_.scheduler_action(7, "pause", kPw)), "paused");
  EXPECT_EQ(finish(api_.scheduler_action(7, "resume", kPw)), "active");
  EXPECT_EQ(finish(api_.cancel_scheduled_task(7, kPw)), "cancelled");
  EXPECT_EQ(agent_.requests().back()["path"], "/api/scheduler/tasks/7/cancel");
  command(fault("POST", "/api/scheduler/tasks/7/pause", 200, "{}"));
  // A reply without a `status`, or with one that is not text, is no error: the action was
  // accepted, so the caller gets an empty string.
  EXPECT_EQ(finish(api_.scheduler_action(7, "pause", kPw)), "");
  command(fault("POST", "/api/scheduler/tasks/7/pause", 200, R"({"status":3})"));
  EXPECT_EQ(finish(api_.scheduler_action(7, "pause", kPw)), "");

  EXPECT_TRUE(finish(api_.delete_scheduled_task(8, kPw)));
  // Deleting a task that does not exist is answered with a normal reply, so the result is false
  // and nothing is thrown.
  EXPECT_FALSE(finish(api_.delete_scheduled_task(8, kPw)));  // already gone
  command(fault("DELETE", "/api/scheduler/tasks/7", 200, R"({"deleted":"yes"})"));
  EXPECT_FALSE(finish(api_.delete_scheduled_task(7, kPw)));
  command(fault("DELETE", "/api/scheduler/tasks/7", 200, R"({"ok":true})"));
  EXPECT_FALSE(finish(api_.delete_scheduled_task(7, kPw)));
  // The two planted replies stood in for real deletions, so task 7 still exists and this call is
  // the first to remove it.
  EXPECT_TRUE(finish(api_.delete_scheduled_task(7, kPw)));
}

TEST_F(AgentApi, ADeleteBeforeAnyLoginGoesWithoutTokenAndLogsInOnlyOnA401) {
  command({{"cmd", "add_task"}, {"task", task(5, 1, "active")}});
  // A POST would log in first here. The DELETE is tried without a token, gets a 401 and succeeds
  // on the second try, so the caller notices nothing.
  EXPECT_TRUE(finish(api_.delete_scheduled_task(5, kPw)));
  const auto token = finish(api_.csrf_token());
  auto r = agent_.requests();
  ASSERT_EQ(lines_of(r), (std::vector<std::string>{"DELETE /api/scheduler/tasks/5", "POST /api/auth/login",
                                                    "DELETE /api/scheduler/tasks/5"}));
  EXPECT_EQ(r[0]["csrf"], nullptr);
  ASSERT_TRUE(token);
  EXPECT_EQ(r[2]["csrf"], *token);

  // A 403 goes to the caller under the fixed label; nobody logs in.
  TessarineStandIn other(LUNARIC_TESSARINE_STANDIN);
  const auto fresh = AgentApiClient::make(other.port());
  ASSERT_TRUE(other.command(fault("DELETE", "/api/scheduler/tasks/6", 403, "forbidden")));
  // The label holds the literal "{id}", so the number 6 does not appear in the text. A DELETE that
  // gets no reply at all names its full URL instead.
  EXPECT_EQ(failure(fresh.delete_scheduled_task(6, kPw)), "/api/scheduler/tasks/{id} → 403 forbidden");
  EXPECT_EQ(lines_of(other.requests()), (std::vector<std::string>{"DELETE /api/scheduler/tasks/6"}));
}

TEST_F(AgentApi, CopiesShareTheLoginAndTheCookie) {
  const AgentApiClient copy = api_;
  // A copy of a copy, made before the login. It must see the token all the same, which a copy of
  // the state taken at this point would not.
  const AgentApiClient earlier_copy = copy;
  finish(copy.login(kPw));
  const auto token = finish(api_.csrf_token());
  ASSERT_TRUE(token);
  EXPECT_EQ(finish(earlier_copy.csrf_token()), token);
  // The session cookie the copy received serves the original too: no 401.
  finish(api_.list_sessions(kPw));
  const auto r = agent_.requests();
  EXPECT_EQ(lines_of(r), (std::vector<std::string>{"POST /api/auth/login", "GET /api/sessions"}));
  EXPECT_EQ(r[1]["cookie"], true);
  EXPECT_EQ(api_.base_url(), fmt::format("http://127.0.0.1:{}", agent_.port()));
}

TEST_F(AgentApi, GoesStraightToTheTunnelWhateverProxyTheEnvironmentNames) {
  test_support::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, "http://127.0.0.1:9");
  env.unset("no_proxy").unset("NO_PROXY");
  EXPECT_TRUE(finish(api_.health()).ok);
  EXPECT_EQ(seen(), std::vector<std::string>{"GET /api/health"});
}

TEST_F(AgentApi, AnOperationOutlivesTheClientItWasCalledOn) {
  // The client is destroyed when the lambda returns, before the task has been run by finish(). The
  // operation then still has a GET, a login and a second GET to do, all on the state it kept for
  // itself.
  rt::Task<std::vector<ChatSessionSummary>> pending = [&] {
    const AgentApiClient temporary = api_;
    return temporary.list_sessions(kPw);
  }();
  EXPECT_TRUE(finish(std::move(pending)).empty());
}

TEST_F(AgentApi, ConnectionsAreReusedAcrossRequestsAndCopies) {
  finish(api_.login(kPw));
  const AgentApiClient copy = api_;
  for (int i = 0; i < 3; ++i) {
    finish(api_.list_sessions(kPw));
    finish(copy.list_scheduled_tasks(std::nullopt, std::nullopt, kPw));
  }
  // One login and six lists, seven requests in all, share a single connection. This holds because
  // finish() waits for each one before the next; requests in flight together may need more.
  EXPECT_EQ(agent_.connections(), 1);
}

// Copies used at once from many tasks share one cookie store and one set of
// connections. (Logged in beforehand: two logins at once each get a session
// of their own, and a request may carry the token of the other.)
TEST_F(AgentApi, ConcurrentOperationsOnCopiesAllSucceed) {
  command({{"cmd", "add_task"}, {"task", task(1, 1, "active")}});
  command({{"cmd", "add_session"}, {"session", session(1, "s1")}});
  finish(api_.login(kPw));
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 12; ++i) {
    const AgentApiClient copy = api_;
    // Both branches must have the same type, so the list operation is wrapped to return text like
    // the action does. The wrapper takes the client by value: `copy` is gone at the end of this
    // pass through the loop, while the coroutine may still be running.
    auto op = i % 2 == 0 ? copy.scheduler_action(1, "resume", kPw) : [](AgentApiClient c) -> rt::Task<std::string> {
      auto t = c.list_sessions(kPw);
      const auto sessions = co_await std::move(t);
      // at(0) throws on an empty list, and the exception reaches the test through the future
      // instead of being undefined behaviour.
      co_return sessions.at(0).session_key;
    }(copy);
    // The futures are stored in the order of starting, so an even index belongs to an action and
    // an odd one to a list, whatever order they finish in.
    results.push_back(boost::asio::co_spawn(rt::executor(), std::move(op), boost::asio::use_future));
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The time limit turns a deadlock among the operations into a failed test instead of one that
    // never ends.
    ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), i % 2 == 0 ? "active" : "s1") << i;
  }
  // Nobody had to log in again.
  const auto requests = seen();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /api/auth/login"), 1);
}

TEST_F(AgentApi, TheHealthProbeNeitherLogsInNorParsesAndCutsItsSnippet) {
  // The client has not logged in, and the probe succeeds all the same. The snippet is the body as
  // it came, compared as text and not as JSON.
  const HealthProbe good = finish(api_.health());
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.status_code, 200);
  EXPECT_EQ(good.body_snippet, R"({"status":"ok"})");

  const std::string long_body = repeat("ü", 1000);
  command(fault("GET", "/api/health", 503, long_body));
  const HealthProbe bad = finish(api_.health());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.status_code, 503);
  // The cut is at 160 characters, which are 320 bytes here. A cut in the middle of a "ü" would
  // leave text that is not valid UTF-8.
  EXPECT_EQ(bad.body_snippet, repeat("ü", 160));

  command(fault("GET", "/api/health", 401, "who"));
  // A 401 is a result like others for the probe. It must not lead to a login, which the list of
  // requests at the end confirms.
  EXPECT_EQ(finish(api_.health()).status_code, 401);
  command({{"cmd", "fault"}, {"method", "GET"}, {"path", "/api/health"}, {"status", 200}, {"body", "slow"},
           {"delay_ms", 150}});
  const HealthProbe slow = finish(api_.health());
  // Only a lower bound is checked: the planted delay of 150 ms must be included, while an upper
  // bound would depend on how busy the machine is.
  EXPECT_GE(slow.latency_ms, 150u);

  EXPECT_EQ(lines_of(agent_.requests()), std::vector<std::string>(4, "GET /api/health"));
  // ordered_json keeps the order in which to_json adds the members, so this also fixes the order
  // the pages receive.
  EXPECT_EQ(nlohmann::ordered_json(HealthProbe{true, 204, 12, "x"}).dump(),
            R"({"ok":true,"status_code":204,"latency_ms":12,"body_snippet":"x"})");
}

TEST_F(AgentApi, EachExchangeIsBoundedByTheTimeLimit) {
  // The limit is cut to 300 ms so that a reply delayed by 1500 ms exceeds it by far while the test
  // stays short. The body cap keeps its default.
  const auto api = AgentApiClient::make(agent_.port(), {.exchange = 300ms});
  command({{"cmd", "fault"}, {"method", "GET"}, {"path", "/api/sessions"}, {"status", 200},
           {"body", R"({"sessions":[]})"}, {"delay_ms", 1500}});
  const std::string get = failure(api.list_sessions(kPw));
  EXPECT_TRUE(get.starts_with("GET /api/sessions: ") && get.find("timed out") != std::string::npos) << get;

  command({{"cmd", "fault"}, {"method", "POST"}, {"path", "/api/auth/login"}, {"status", 200},
           {"body", R"({"ok":true,"csrf_token":"t"})"}, {"delay_ms", 1500}});
  // There is no token, so the POST needs a login first and that is what runs out of time. The
  // error therefore names the login and not the path asked for.
  const std::string login = failure(api.post_authed("/api/auth/api_keys", Json::object(), kPw));
  EXPECT_TRUE(login.starts_with("login request: ") && login.find("timed out") != std::string::npos) << login;
}

TEST_F(AgentApi, AReplyBodyUpTo16MiBIsReadAndOneOverItIsNot) {
  // 15 MiB of white space after the value: still a reply to read whole.
  command({{"cmd", "fault"}, {"method", "GET"}, {"path", "/api/sessions"}, {"status", 200},
           {"prefix", R"({"sessions":[]})"}, {"body", repeat(" ", 1024)}, {"repeat", 15 * 1024}});
  // 1024 blanks times 15 * 1024 are 15,728,640 bytes. With the 15 bytes of the value in front they
  // stay under the cap of 16,777,216.
  EXPECT_TRUE(finish(api_.list_sessions(kPw)).empty());

  // 17 MiB of "x": read whole, it would show in the error's body excerpt.
  command({{"cmd", "fault"}, {"method", "GET"}, {"path", "/api/sessions"}, {"status", 200},
           {"body", repeat("x", 1024)}, {"repeat", 17 * 1024}});
  const std::string e = failure(api_.get_authed("/api/sessions", kPw));
  // Nothing may follow "; body ", since a body over the cap counts as empty text. The message
  // shown on failure is cut to 300 bytes because the text could be huge if the cap did not work.
  EXPECT_TRUE(e.starts_with("/api/sessions decode: ") && e.ends_with("; body ")) << e.substr(0, 300);

  command({{"cmd", "fault"}, {"method", "GET"}, {"path", "/api/health"}, {"status", 200},
           {"body", repeat("x", 1024)}, {"repeat", 17 * 1024}});
  // The probe does not turn an oversized body into an error; it only leaves the snippet empty.
  EXPECT_EQ(finish(api_.health()).body_snippet, "");

  command({{"cmd", "fault"}, {"method", "POST"}, {"path", "/api/auth/login"}, {"status", 200},
           {"body", repeat("x", 1024)}, {"repeat", 17 * 1024}});
  // Unlike the other operations, the login does not parse an oversized body as empty text but
  // names the limit, printed in bytes as 16777216.
  EXPECT_EQ(failure(api_.login(kPw)), fmt::format("login decode: response body is larger than the limit of {} bytes",
                                                  kReplyBodyMax));
}

TEST_F(AgentApi, WithNothingListeningEachOperationSaysWhichRequestFailed) {
  finish(api_.login(kPw));
  const auto port = agent_.port();
  agent_.stop();
  const auto fresh = AgentApiClient::make(port);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  struct Case {
    const char* what;
    std::string error;
    std::string prefix;
  } cases[] = {
      {"get", failure(fresh.list_sessions(kPw)), "GET /api/sessions: "},
      {"tasks with a query", failure(fresh.list_scheduled_tasks(std::vector<std::string>{"active"}, 42, kPw)),
       "GET /api/scheduler/tasks?status=active&chat_id=42: "},
      {"post without a token", failure(fresh.scheduler_action(3, "pause", kPw)), "login request: "},
      {"post with a token", failure(api_.scheduler_action(3, "pause", kPw)), "POST /api/scheduler/tasks/3/pause: "},
      {"delete", failure(fresh.delete_scheduled_task(3, kPw)), "DELETE " + base + "/api/scheduler/tasks/3: "},
      {"health", failure(fresh.health()), "health request: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.error.starts_with(c.prefix)) << c.what << ": " << c.error;
    // The missing first letter lets the search match both "Connection" and "connect", as the
    // wording comes from libcurl.
    EXPECT_NE(c.error.find("onnect"), std::string::npos) << c.what << ": " << c.error;
  }
}

TEST(AgentApiPassword, AutomaticLoginsUseThePasswordTheCallerGives) {
  TessarineStandIn agent(LUNARIC_TESSARINE_STANDIN, {{"TESSARINE_PASSWORD", "s3cret-pass"}});
  const auto api = AgentApiClient::make(agent.port());
  const std::string refused = failure(api.post_authed("/api/auth/api_keys", Json::object(), kPw));
  EXPECT_EQ(refused, R"(login failed: 401 Unauthorized {"error":"bad password","ok":false})");
  // The error text may be shown or stored by the caller, so the password that was tried must not
  // be part of it.
  EXPECT_EQ(refused.find(kPw), std::string::npos);
  EXPECT_TRUE(finish(api.post_authed("/api/auth/api_keys", Json::object(), "s3cret-pass"))["api_key"].is_string());
  // Index 0 is the refused login, whose POST was never sent. Index 1 is the second login, with the
  // password of the second call, and its POST follows.
  EXPECT_EQ(agent.requests()[1]["body"], Json({{"password", "s3cret-pass"}}));
}

TEST(AgentApiPassword, IsTheFirstLineOfItsSettingFileOrTheDefault) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;  // of the file's path
    // The cap applies to the whole file, not to the first line: 3 bytes of "pw\n" and 4096 of "z"
    // give 4099 and lead to the default, while 3 and 4093 give exactly 4096 and "pw" is read. An
    // empty first line also gives the default, without a look at the second.
    std::string expected;
  } cases[] = {
      {"missing", [](const auto&) {}, kDefaultPassword},
      {"one line", [](const auto& p) { std::ofstream(p) << "hunter2\n"; }, "hunter2"},
      {"no line end", [](const auto& p) { std::ofstream(p) << "hunter2"; }, "hunter2"},
      {"CRLF and more lines", [](const auto& p) { std::ofstream(p) << "hunter2\r\nsecond\n"; }, "hunter2"},
      {"inner blanks kept", [](const auto& p) { std::ofstream(p) << " a b \n"; }, " a b "},
      {"empty", [](const auto& p) { std::ofstream(p) << ""; }, kDefaultPassword},
      {"empty first line", [](const auto& p) { std::ofstream(p) << "\nhunter2\n"; }, kDefaultPassword},
      {"not UTF-8", [](const auto& p) { std::ofstream(p) << "\xff\xfe\n"; }, kDefaultPassword},
      {"over 4 KiB", [](const auto& p) { std::ofstream(p) << "pw\n" << repeat("z", 4096); }, kDefaultPassword},
      {"exactly 4 KiB", [](const auto& p) { std::ofstream(p) << "pw\n" << repeat("z", 4093); }, "pw"},
      {"a directory", [](const auto& p) { std::filesystem::create_directory(p); }, kDefaultPassword},
      {"a FIFO", [](const auto& p) { ::mkfifo(p.c_str(), 0600); }, kDefaultPassword},
  };
  for (const auto& c : cases) {
    // A new directory for each case, since the entry has the same name each time and may be a
    // file, a directory or a FIFO.
    test_support::TempDir dir;
    c.make(dir / kPasswordFile);
    // In the FIFO case an ordinary open for reading would wait for a writer that never comes, so a
    // loader that does not guard against it would hang here instead of failing.
    EXPECT_EQ(load_password(dir.path()), c.expected) << c.what;
  }
}

TEST(AgentApiUrlencode, KeepsUnreservedCharactersAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"active,paused", "active%2Cpaused"},
      {"é", "%C3%A9"},
      {"日", "%E6%97%A5"},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  // Escaping works byte by byte, so "日" becomes three escapes for its three UTF-8 bytes. "%" is
  // escaped as well, which means that text escaped already would be escaped again. The NUL case
  // gives its length explicitly, because a plain literal would end at the first byte.
  for (const auto& c : cases) EXPECT_EQ(urlencode(c.in), c.out) << c.in;
}

// The outcome of a reader: the value as the pages get it, or "error: ...".
template <typename T>
std::string read_outcome(T (*reader)(const core::json::Document&, std::string_view), std::string_view text) {
  // Turns the results of three different types into text, so that one table can compare them all.
  // Writing through ordered_json makes the order of the members part of the comparison.
  try {
    return nlohmann::ordered_json(reader(core::json::parse_document(text), "")).dump();
  } catch (const core::json::Error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(AgentApiTypes, ReadStrictlyAndWriteInTableOrder) {
  // Default arguments are not part of a function pointer's type, so read_outcome has to pass the
  // pointer "" itself.
  constexpr auto summary = &read_chat_session_summary;
  constexpr auto history = &read_chat_session_history;
  constexpr auto task = &read_scheduled_task;
  struct Case {
    const char* what;
    std::function<std::string(std::string_view)> read;
    std::string text;
    // Absent and null are not the same for each member. A summary's preview may be either, while a
    // history's `messages` may be absent, giving an empty list, but not null. The same holds by
    // position: [4,"k"] is a full history, but [4] is too short. The id 9223372036854775808 is one
    // past the largest signed 64-bit number, so it is refused for its value and not for its type.
    std::string expected;
  } cases[] = {
      {"summary", [&](auto t) { return read_outcome(summary, t); },
       R"({"session_key":"k","last_message_time":"t","label":"L","chat_type":"dm","chat_id":1,"last_message_preview":"p"})",
       R"({"chat_id":1,"chat_type":"dm","label":"L","last_message_preview":"p","last_message_time":"t","session_key":"k"})"},
      {"summary without preview", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":1,"chat_type":"dm","label":"L","last_message_time":"t","session_key":"k","extra":{"x":1}})",
       R"({"chat_id":1,"chat_type":"dm","label":"L","last_message_preview":null,"last_message_time":"t","session_key":"k"})"},
      {"summary with a null preview", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":-1,"chat_type":"dm","label":"L","last_message_preview":null,"last_message_time":"t","session_key":"k"})",
       R"({"chat_id":-1,"chat_type":"dm","label":"L","last_message_preview":null,"last_message_time":"t","session_key":"k"})"},
      {"summary without its key", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":1,"chat_type":"dm","label":"L","last_message_time":"t"})", "error: missing field `session_key`"},
      {"a key in another case is not the key", [&](auto t) { return read_outcome(summary, t); },
       R"({"Chat_id":1,"chat_type":"dm","label":"L","last_message_time":"t","session_key":"k"})",
       "error: missing field `chat_id`"},
      {"a key given twice", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":1,"chat_type":"dm","label":"L","label":"M","last_message_time":"t","session_key":"k"})",
       "error: duplicate field `label`"},
      {"an unknown key given twice", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":1,"x":1,"x":2,"chat_type":"dm","label":"L","last_message_time":"t","session_key":"k"})",
       R"({"chat_id":1,"chat_type":"dm","label":"L","last_message_preview":null,"last_message_time":"t","session_key":"k"})"},
      {"an id that is text", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":"1","chat_type":"dm","label":"L","last_message_time":"t","session_key":"k"})",
       R"(error: invalid type: string "1", expected i64)"},
      {"an id that is a fraction", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":1.5,"chat_type":"dm","label":"L","last_message_time":"t","session_key":"k"})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {"an id past 64 bits", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":9223372036854775808,"chat_type":"dm","label":"L","last_message_time":"t","session_key":"k"})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"a preview that is a number", [&](auto t) { return read_outcome(summary, t); },
       R"({"chat_id":1,"chat_type":"dm","label":"L","last_message_preview":5,"last_message_time":"t","session_key":"k"})",
       "error: invalid type: integer `5`, expected a string"},
      {"a number in place of the object", [&](auto t) { return read_outcome(summary, t); }, "5",
       "error: invalid type: integer `5`, expected struct ChatSessionSummary"},
      {"a string in place of the object", [&](auto t) { return read_outcome(summary, t); }, R"("x")",
       R"(error: invalid type: string "x", expected struct ChatSessionSummary)"},
      {"summary by position", [&](auto t) { return read_outcome(summary, t); }, R"([1,"dm","L",null,"t","k"])",
       R"({"chat_id":1,"chat_type":"dm","label":"L","last_message_preview":null,"last_message_time":"t","session_key":"k"})"},
      {"summary by position, too short", [&](auto t) { return read_outcome(summary, t); }, R"([1,"dm"])",
       "error: invalid length 2, expected struct ChatSessionSummary with 6 elements"},
      {"summary by position, too long", [&](auto t) { return read_outcome(summary, t); },
       R"([1,"dm","L",null,"t","k",0])", "error: invalid length 7, expected fewer elements in array"},
      {"summary by position, a wrong kind", [&](auto t) { return read_outcome(summary, t); },
       R"([1,2,"L",null,"t","k"])", "error: invalid type: integer `2`, expected a string"},
      {"history", [&](auto t) { return read_outcome(history, t); },
       R"({"messages":[{"b":1,"a":2},"text",null,[1]],"session_key":"k","chat_id":4,"x":0})",
       R"({"chat_id":4,"session_key":"k","messages":[{"a":2,"b":1},"text",null,[1]]})"},
      {"history without messages", [&](auto t) { return read_outcome(history, t); },
       R"({"chat_id":4,"session_key":"k"})", R"({"chat_id":4,"session_key":"k","messages":[]})"},
      {"history with null messages", [&](auto t) { return read_outcome(history, t); },
       R"({"chat_id":4,"session_key":"k","messages":null})", "error: invalid type: null, expected a sequence"},
      {"history by position without messages", [&](auto t) { return read_outcome(history, t); }, R"([4,"k"])",
       R"({"chat_id":4,"session_key":"k","messages":[]})"},
      {"history by position, too short", [&](auto t) { return read_outcome(history, t); }, R"([4])",
       "error: invalid length 1, expected struct ChatSessionHistory with 3 elements"},
      {"task", [&](auto t) { return read_outcome(task, t); },
       R"({"created_at":"c","status":"active","last_run":"l","next_run":"n","timezone":"UTC","schedule_value":"v","schedule_type":"once","prompt":"p","chat_id":2,"id":1})",
       R"({"id":1,"chat_id":2,"prompt":"p","schedule_type":"once","schedule_value":"v","timezone":"UTC","next_run":"n","last_run":"l","status":"active","created_at":"c"})"},
      {"task without its last run", [&](auto t) { return read_outcome(task, t); },
       R"({"id":1,"chat_id":2,"prompt":"p","schedule_type":"once","schedule_value":"v","timezone":"UTC","next_run":"n","status":"active","created_at":"c"})",
       R"({"id":1,"chat_id":2,"prompt":"p","schedule_type":"once","schedule_value":"v","timezone":"UTC","next_run":"n","last_run":null,"status":"active","created_at":"c"})"},
      {"task without its creation time", [&](auto t) { return read_outcome(task, t); },
       R"({"id":1,"chat_id":2,"prompt":"p","schedule_type":"once","schedule_value":"v","timezone":"UTC","next_run":"n","status":"active"})",
       "error: missing field `created_at`"},
      {"task by position, too short", [&](auto t) { return read_outcome(task, t); }, R"([1,2])",
       "error: invalid length 2, expected struct ScheduledTask with 10 elements"},
      {"task list element", [&](auto t) { return read_outcome(task, t); }, "true",
       "error: invalid type: boolean `true`, expected struct ScheduledTask"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.what;
}

TEST(AgentApiTypes, ReadersRefuseARepeatedNameOnlyInTheObjectTheyRead) {
  // Parsing accepts the repeated `id` in the first task; the refusal comes only when a reader is
  // pointed at that object.
  const auto doc = core::json::parse_document(
      R"({"tasks":[{"id":1,"id":2,"chat_id":2,"prompt":"p","schedule_type":"once","schedule_value":"v","timezone":"UTC","next_run":"n","status":"active","created_at":"c"},)"
      R"({"id":3,"chat_id":2,"prompt":"p","schedule_type":"once","schedule_value":"v","timezone":"UTC","next_run":"n","status":"active","created_at":"c"}]})");
  EXPECT_THROW(read_scheduled_task(doc, "/tasks/0"), core::json::Error);
  // The second task of the same document is still readable, so one bad entry does not spoil the
  // others for a caller that reads them one by one.
  EXPECT_EQ(read_scheduled_task(doc, "/tasks/1").id, 3);
}

}  // namespace
}  // namespace core::agent_api
