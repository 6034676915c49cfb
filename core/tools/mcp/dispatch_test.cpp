/*
 * Checks the request handling piece by piece, with no network: JSON messages go straight to
 * dispatch(), and hand-made headers and bodies go to the HTTP checks. Most tests walk a table of
 * cases and print the case's name or input when one fails. Answers are often compared as compact
 * text, which also fixes the order of members and the exact wording of errors. finish() turns a
 * task into its result, so the coroutines can be tested from ordinary functions.
 */
#include "core/tools/mcp/dispatch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tools/mcp/test_support/test_tools.hpp"
#include "support/rt_test.hpp"

namespace core::mcp {
namespace {

using nlohmann::json;
using test_support::finish;

// The workspace path and the version are marker values: the first comes back in the echo tool's
// output, the second in serverInfo, which shows that both travel through the router.
McpRouter test_router() {
  return McpRouter{test_tools::deps(nullptr, "/work/space"), test_tools::kTools, "9.9.9-test"};
}

std::string answer_to(std::string_view body) {
  // dispatch() keeps a reference to the router, and the temporary lives until the end of this full
  // expression. The task therefore has to be finished here and not stored for later.
  return compact(finish(dispatch(test_router(), json::parse(body))));
}

// Covers the fixed methods, the fallback and the ways a tool call can be malformed. Several bodies
// leave out "jsonrpc" on purpose of the table's answers: the member is not required in a request
// but is present in each answer.
TEST(McpDispatch, AnswersEveryMethodByTheTable) {
  // The answers list members alphabetically, because nlohmann::json sorts object keys. That is why
  // arguments sent as {"z":1,"a":"b"} come back with "a" first.
  struct Case {
    const char* name;
    const char* body;
    const char* answer;
  } cases[] = {
      {"ping", R"({"id":1,"jsonrpc":"2.0","method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"ping without id", R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"id":null,"jsonrpc":"2.0","result":null})"},
      {"resources", R"({"id":{"k":[1]},"method":"resources/list"})",
       R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{"resources":[]}})"},
      {"prompts", R"({"id":"p","method":"prompts/list","params":5})",
       R"({"id":"p","jsonrpc":"2.0","result":{"prompts":[]}})"},
      {"method in another case", R"({"id":"x","method":"Tools/List"})",
       R"({"error":{"code":-32601,"message":"method not found: Tools/List"},"id":"x","jsonrpc":"2.0"})"},
      {"other notification", R"({"method":"notifications/cancelled"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/cancelled"},"id":null,"jsonrpc":"2.0"})"},
      {"method not text", R"({"id":2,"method":7})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {"batch", R"([{"id":1,"method":"ping"}])",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})"},
      {"scalar", "5", R"({"error":{"code":-32601,"message":"method not found: "},"id":null,"jsonrpc":"2.0"})"},
      {"call without params", R"({"id":3,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":3,"jsonrpc":"2.0"})"},
      {"call of a name in another case", R"({"id":3,"method":"tools/call","params":{"name":"ECHO"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: ECHO"},"id":3,"jsonrpc":"2.0"})"},
      {"call with a name not text", R"({"id":3,"method":"tools/call","params":{"name":1,"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":3,"jsonrpc":"2.0"})"},
      {"call without arguments", R"({"id":4,"method":"tools/call","params":{"name":"echo"}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"args\":{},\"workspace\":\"/work/space\"}","type":"text"}]}})"},
      {"call with null arguments", R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"args\":null,\"workspace\":\"/work/space\"}","type":"text"}]}})"},
      {"call with an array", R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"args\":[1],\"workspace\":\"/work/space\"}","type":"text"}]}})"},
      {"call with arguments", R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":{"z":1,"a":"b"}}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"args\":{\"a\":\"b\",\"z\":1},\"workspace\":\"/work/space\"}","type":"text"}]}})"},
      {"call of a handler that throws", R"({"id":5,"method":"tools/call","params":{"name":"boom"}})",
       R"({"error":{"code":-32603,"message":"boom: kaput"},"id":5,"jsonrpc":"2.0"})"},
  };
  // The case name is added to the failure message, since the compared texts alone may not show
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(answer_to(c.body), c.answer) << c.name;
}

TEST(McpDispatch, ListsTheRowsOfTheTableInOrder) {
  const json answer = finish(dispatch(test_router(), json::parse(R"({"id":9,"method":"tools/list"})")));
  const json& tools = answer["result"]["tools"];
  // Stops the test on a size mismatch, because the loop uses the answer's size to index the table.
  ASSERT_EQ(tools.size(), test_tools::kTools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Tool& row = test_tools::kTools[i];
    // The expected entry is built from the row itself, so new test tools are covered without a
    // change here. row.schema() is called without a check, so each row of the test table needs a
    // schema function.
    EXPECT_EQ(tools[i], (json{{"description", row.description}, {"inputSchema", row.schema()}, {"name", row.name}}))
        << i;
  }
  // One entry is also compared with literal text. The loop takes both sides from the same schema
  // function and would not notice a change in what that function returns. Index 2 ties this check
  // to the position of "slow" in the table.
  EXPECT_EQ(compact(tools[2]),
            R"({"description":"Sleeps, then answers.","inputSchema":{"properties":{"name":{"type":"string"}},)"
            R"("required":["name"],"type":"object"},"name":"slow"})");
}

// The request names "2025-11-25" and the answer still says "2024-11-05": the server states its own
// version and does not negotiate.
TEST(McpDispatch, InitializeAnnouncesTheProtocolWhateverTheClientAsks) {
  const std::string text = answer_to(
      R"({"id":7,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})");
  const json answer = json::parse(text);
  EXPECT_EQ(answer["id"], 7);
  // Collecting the keys into a vector catches an extra member as well as a missing one. Iteration
  // is in sorted order, so the expected list must be alphabetical.
  std::vector<std::string> keys;
  for (auto& [k, v] : answer["result"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "instructions", "protocolVersion", "serverInfo"}));
  EXPECT_EQ(answer["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(answer["result"]["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(answer["result"]["serverInfo"], (json{{"name", "lunaric-desktop"}, {"version", "9.9.9-test"}}));
  // Checks the raw text too, so that the envelope's layout and the start of the guide are seen as
  // a client receives them.
  EXPECT_TRUE(text.starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"You)"));
}

// The guide's parts come in their order: opening, the map of tools, the
// provision/deploy paragraph, the two servers, shell commands, fleets.
TEST(McpDispatch, InstructionsGuideTheAgentInOrder) {
  const std::string_view text = instructions();
  EXPECT_TRUE(text.starts_with("You are operating inside Lunaric Desktop."));
  // The bounds count bytes, not characters, and signs such as the arrow take three bytes in UTF-8.
  // They leave room for small edits but catch a lost section or a guide that has grown a lot.
  EXPECT_GT(text.size(), 4000u);
  EXPECT_LT(text.size(), 5600u);
  // The order of this list is the test: a new phrase belongs at the place where it stands in the
  // guide, not at the end.
  const char* in_order[] = {
      "prefer the lunaric-desktop tools",  "Quick map of tools → tasks:", "`list_projects`",
      "`focus_project { name }`",          "`navigate { pane }`",         "`read_project_file { project, path }`",
      "`write_project_file",               "`add_package_to_extension",   "`list_targets { name }`",
      "`list_profiles { name, target? }`", "`set_project_selection",      "`run_project_action { name, action, … }`",
      "Provision is the first-time setup", "`connect_sign: true`",        "`project_run_status { name }`",
      "`list_serial_devices`",             "`list_devices`",              "`provision_terminal_send",
      "lunaric-os tool server",            "Generic shell commands",      "`connect deploy`",
      "explicitly and specifically asked", "confirm the cohort and the runtime",
  };
  std::size_t at = 0;
  for (const char* part : in_order) {
    // Each search starts where the previous phrase was found, so a phrase that occurs only earlier
    // in the text counts as missing.
    const auto found = text.find(part, at);
    // Has to stop the test: going on with npos as the start would make all later searches fail too
    // and hide the phrase that is really out of place.
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << part;
    at = found;
  }
}

// Many rows break more than one rule, and the expected status shows which check wins. "foreign
// host first" is wrong in host, path, method, content type and length, and still gets only the 403
// for its host.
TEST(McpHttp, RefusesBeforeTheBodyInOrder) {
  using Head = RequestHead;
  const std::string forbidden_host = "Forbidden: Host not allowed";
  const std::string forbidden_origin = "Forbidden: Origin not allowed";
  const std::string unsupported = "Expected request with `Content-Type: application/json`";
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  // The heads are filled by position: method, target, host, origin, content type, length, repeated
  // flag. An empty {} stands for an absent header, and a flag left out is false. A new field in
  // the middle of RequestHead would shift these values.
  struct Case {
    const char* name;
    Head head;
    unsigned status;  // 0: the body is read
    std::string body;
  } cases[] = {
      {"plain call", {"POST", "/mcp", "127.0.0.1:11551", {}, "application/json", 10}, 0, ""},
      {"the VM's address", {"POST", "/mcp", "10.0.2.2:11551", {}, "application/json", 10}, 0, ""},
      {"query ignored", {"POST", "/mcp?x=1", "localhost", {}, "application/json", {}}, 0, ""},
      {"foreign host first", {"GET", "/other", "evil.example", {}, "text/plain", 9999999}, 403, forbidden_host},
      {"no host", {"POST", "/mcp", {}, {}, "application/json", 10}, 403, forbidden_host},
      {"two hosts", {"POST", "/mcp", "localhost", {}, "application/json", 10, true}, 403, forbidden_host},
      {"foreign origin", {"POST", "/mcp", "localhost", "http://evil.example", "application/json", 10}, 403,
       forbidden_origin},
      {"path before method", {"GET", "/", "localhost", {}, "application/json", {}}, 404, ""},
      {"path is exact", {"POST", "/mcp/", "localhost", {}, "application/json", {}}, 404, ""},
      {"method", {"GET", "/mcp", "localhost", {}, {}, {}}, 405, ""},
      {"method in another case", {"post", "/mcp", "localhost", {}, "application/json", {}}, 405, ""},
      {"content type before length", {"POST", "/mcp", "localhost", {}, "text/plain", 99999999}, 415, unsupported},
      {"no content type", {"POST", "/mcp", "localhost", {}, {}, 2}, 415, unsupported},
      {"length over 2 MiB", {"POST", "/mcp", "localhost", {}, "application/json", 2'097'153}, 413, too_long},
      {"length of 2 MiB", {"POST", "/mcp", "localhost", {}, "application/json", 2'097'152}, 0, ""},
  };
  for (const auto& c : cases) {
    const auto refusal = refuse_head(c.head);
    // Status 0 is this table's own mark for "no refusal". The loop moves on here because there is
    // no answer to look into.
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << c.name;
      continue;
    }
    // Guards the dereferences below; an empty optional must not be read.
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->status, c.status) << c.name;
    // The 404 and 405 rows expect an empty body, so this also checks that those refusals carry no
    // text.
    EXPECT_EQ(refusal->body, c.body) << c.name;
    if (c.status == 405) {
      EXPECT_EQ(refusal->allow, "POST") << c.name;
    }
  }
}

TEST(McpHttp, KnowsTheLoopbackNamesOnly) {
  struct Case {
    const char* value;  // nullptr: absent
    bool host;
    bool origin;
  } cases[] = {
      {nullptr, false, true},
      {"127.0.0.1", true, false},
      {"127.0.0.1:11551", true, false},
      {"LOCALHOST:80", true, false},
      {"[::1]:8080", true, false},
      {"[::1]", true, false},
      {"10.0.2.2:11551", true, false},
      {"http://127.0.0.1:11551", false, true},
      {"HTTPS://localhost", false, true},
      {"http://[::1]:3000", false, true},
      {"http://10.0.2.2:11551", false, false},
      {"http://localhost.evil.example", false, false},
      {"http://127.0.0.1.nip.io", false, false},
      {"http://localhost:80/path", false, false},
      {"http://localhost:", false, false},
      {"ftp://localhost", false, false},
      {"null", false, false},
      {"127.0.0.1.nip.io", false, false},
      {"localhost:abc", false, false},
      {"localhost:", false, false},
      {"localhost:1:2", false, false},
      {"[::1", false, false},
      {"[::2]:80", false, false},
      {"10.0.2.22", false, false},
      {"evil.example", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be turned into a string_view, so it is mapped to nullopt first. The
    // empty string stays a present header: an Origin of "" is refused while an absent one is
    // accepted.
    auto v = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
    EXPECT_EQ(host_allowed(v), c.host) << "host " << (c.value ? c.value : "(absent)");
    EXPECT_EQ(origin_allowed(v), c.origin) << "origin " << (c.value ? c.value : "(absent)");
  }
}

// The near misses mark the edges of the rule: "jsonp" only begins like json, "+json" has nothing
// before the suffix, and "text/json" has the wrong type.
TEST(McpHttp, TakesJsonContentTypesOnly) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/ld+JSON;profile=x", true},
      {" application/json ", true},
      {"text/json", false},
      {"application/jsonp", false},
      {"application/+json", false},
      {"application", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
  // Tested apart from the table, because its const char* values are converted directly and a null
  // pointer there would not mean an absent header.
  EXPECT_FALSE(is_json_content_type(std::nullopt));
}

// A body may be any single JSON value, including an array or a string. Refused are unfinished
// text, empty text, a second value after the first, and 129 nested arrays.
TEST(McpHttp, ReadsTheBodyAsOneJsonText) {
  struct Case {
    std::string body;
    // An empty string can serve as the mark for refusal, because the compact form of a JSON value
    // is never empty.
    std::string parsed;  // compact; empty: refused
    std::string error_start;
  } cases[] = {
      {R"({"method":"ping"})", R"({"method":"ping"})", ""},
      {"[1,2]", "[1,2]", ""},
      {"\"text\"", "\"text\"", ""},
      {R"({"a":1,"a":2})", R"({"a":2})", ""},
      {"{", "", "Failed to parse the request body as JSON: "},
      {"", "", "Failed to parse the request body as JSON: "},
      {"{} {}", "", "Failed to parse the request body as JSON: trailing characters"},
      {std::string(129, '[') + std::string(129, ']'), "",
       "Failed to parse the request body as JSON: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto result = parse_body(c.body);
    if (!c.parsed.empty()) {
      // std::get throws when the variant holds the other type, so the alternative is checked first
      // and the failing body is printed.
      ASSERT_TRUE(std::holds_alternative<json>(result)) << c.body;
      EXPECT_EQ(compact(std::get<json>(result)), c.parsed) << c.body;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HttpAnswer>(result)) << c.body;
    const auto& answer = std::get<HttpAnswer>(result);
    EXPECT_EQ(answer.status, 400u) << c.body;
    // Only the start is compared, since the rest is the parser's own wording. Rows that care about
    // the reason include the first words of it.
    EXPECT_TRUE(answer.body.starts_with(c.error_start)) << c.body << ": " << answer.body;
  }
}

// Uses an unknown method on purpose: even a JSON-RPC error leaves the HTTP status at 200, so a
// client has to look into the body to see that the call failed.
TEST(McpHttp, AnswersEveryCallWithStatus200AndJson) {
  const HttpAnswer answer =
      finish(handle_mcp_post(test_router(), json::parse(R"({"id":1,"method":"nope"})")));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"error":{"code":-32601,"message":"method not found: nope"},"id":1,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace core::mcp
