// The tool server's transport under load, driven by wrk (Debian's `wrk`):
// "tools/call" of vm_status (its value fixed: a stopped VM, so that the
// figure is the server's own cost) through McpServer, against a bare Beast
// server on the same runtime that answers every POST with a fixed body of
// the same size, in the same run; at 1 and 16 kept-alive connections. Also
// "tools/list" of the full table beside it.
//
// Prints calls/s, p50 and p99 of each, and the server's share of the bare
// echo's calls/s and its p99 over the echo's. Each figure is the best of
// `rounds` (first argument, default 3) runs of `seconds` (second argument,
// default 5) s, the two servers measured alternately.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/services/events_ring/events_ring.hpp"
#include "core/tools/mcp/envelope.hpp"
#include "core/tools/mcp/server.hpp"
#include "core/tools/mcp/tool.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// The tool handler and the echo body both build on this one value, which keeps the two answers
// alike.
json stopped_vm() { return json{{"label", "Stopped"}, {"state", {{"kind", "stopped"}}}}; }

// Dependencies and arguments are ignored; only the request's id goes into the answer.
core::rt::Task<json> fixed_vm_status(core::mcp::McpDeps, json, core::mcp::Id id) {
  co_return core::mcp::tool_result(id, stopped_vm());
}

// The bare server: read a request, answer `body`, keep the connection.
core::rt::Task<void> echo_session(tcp::socket socket, std::shared_ptr<const std::string> body) {
  beast::tcp_stream stream(std::move(socket));
  // The buffer outlives each request because a read may take in bytes of the next one; a fresh
  // buffer per request would lose them.
  beast::flat_buffer buffer;
  // When the client closes the connection, async_read throws. That is the usual end of a session,
  // so it is swallowed.
  try {
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = *body;
      // This derives Content-Length from the body, so it has to follow the assignment above.
      // Without a length the client could not tell where the answer ends on a connection that
      // stays open.
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::use_awaitable);
      if (!req.keep_alive()) break;
    }
  } catch (const std::exception&) {
  }
}

core::rt::Task<void> echo_accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const std::string> body) {
  for (;;) {
    // A strand per connection keeps that session's handlers from running at the same time, while
    // separate connections may still run in parallel.
    auto strand = asio::make_strand(core::rt::executor());
    tcp::socket socket = co_await acceptor->async_accept(strand, asio::use_awaitable);
    // The executor is fetched first because the order in which call arguments are evaluated is
    // unspecified: the socket could already have been moved from.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, echo_session(std::move(socket), body), [](std::exception_ptr) {});
  }
}

core::rt::Task<void> serve(core::mcp::McpServer server) {
  const std::string failure = co_await core::mcp::McpServer::serve(std::move(server));
  // main passes in a copy of the server and calls stop() on its own at the end; "stopped" is
  // therefore the expected result and is not reported.
  if (failure != "stopped") std::fprintf(stderr, "server ended: %s\n", failure.c_str());
}

struct Figures {
  double calls_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Brings a wrk latency to microseconds: "1.25ms" gives 1250 and "500ns" gives 0.5. The patterns in
// run_wrk admit just these four units, so the last line is left with ns.
double to_us(double value, const std::string& unit) {
  if (unit == "us") return value;
  if (unit == "ms") return value * 1000;
  if (unit == "s") return value * 1e6;
  return value / 1000;  // ns
}

std::optional<Figures> run_wrk(std::uint16_t port, const fs::path& script, int connections, int seconds) {
  // wrk needs at least one connection per thread: 1 connection gets 1 thread, and 16 get 4 threads
  // with 4 connections each.
  const int threads = std::min(connections, 4);
  // --latency makes wrk print the percentile lines parsed below, and 2>&1 brings its error text
  // into the same pipe for the failure message.
  const std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency -s {} http://127.0.0.1:{}/mcp 2>&1", threads,
                                      connections, seconds, script.string(), port);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end first, so wrk cannot block on a full pipe while pclose waits for
  // it to exit.
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
    return std::nullopt;
  }
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.calls_per_s = std::stod(m[1]);
  // The newline and spaces at the front tie the match to a percentile's own line. From "     50%
  // 1.25ms" it takes 1.25 and ms.
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|ns))")))
    f.p50_us = to_us(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|ns))")))
    f.p99_us = to_us(std::stod(m[1]), m[2]);
  // wrk exits with 0 even when the server answers with errors and only mentions them in its
  // summary. Such a run is dropped, since its rate would count failed calls.
  if (out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk saw failed answers:\n%s\n", out.c_str());
    return std::nullopt;
  }
  return f;
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / (name + ".lua");
  // dump() quotes and escapes the body, turning {"id":1} into "{\"id\":1}", which Lua reads as a
  // string literal. The temporary stream closes at the end of the statement, so the script is
  // complete before wrk opens it.
  std::ofstream(path) << "wrk.method = \"POST\"\n"
                      << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                      << "wrk.body = " << json(body).dump() << "\n";
  return path;
}

// Best of the rounds: the highest rate, and the lowest latencies.
Figures best(const std::vector<Figures>& runs) {
  // The starting values give way to the first run. Each figure is then picked on its own: runs of
  // 900 calls/s with p99 80 us and 1000 calls/s with p99 95 us give 1000 and 80.
  Figures b{0, 1e18, 1e18};
  for (const auto& r : runs) {
    b.calls_per_s = std::max(b.calls_per_s, r.calls_per_s);
    b.p50_us = std::min(b.p50_us, r.p50_us);
    b.p99_us = std::min(b.p99_us, r.p99_us);
  }
  return b;
}

void print(const char* what, int connections, const Figures& f) {
  std::printf("  %-28s c=%-3d %10.0f calls/s   p50 %8.1f us   p99 %8.1f us\n", what, connections, f.calls_per_s, f.p50_us,
              f.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  // A machine without wrk skips the benchmark with status 0 rather than failing.
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::printf("wrk not found: install Debian's wrk (scripts/install-deps)\n");
    return 0;
  }

  // The full table, with vm_status answering its fixed value.
  auto tools = core::mcp::TOOLS;
  // The override goes by position: entry 0 has to be vm_status, the tool that the call script
  // names.
  tools[0].handler = fixed_vm_status;
  core::mcp::McpDeps deps{
      .vm = nullptr,
      .projects = nullptr,
      .usb = nullptr,
      .cli = nullptr,
      .chat_tx = core::rt::Broadcast<core::models::ChatNotification>::channel(64),
      .nav_tx = core::rt::Broadcast<core::models::NavigationRequest>::channel(64),
      .events = core::events_ring::EventsRing::create(),
      .project_runs = nullptr,
      .workspace_root = "/",
      .serial_monitors = nullptr,
  };
  core::mcp::McpServer server(core::mcp::McpRouter{deps, tools, "bench"}, 0);
  // Binding comes before serve() is spawned and before port() is read for the wrk commands. A
  // failure comes back as text.
  if (auto failure = server.bind()) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    return 1;
  }
  core::rt::spawn(serve(server));

  // The id is 1 here and in the echo body built below; an id of 10 would make the tool's answer a
  // byte longer than the echo's.
  const std::string call = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"vm_status","arguments":{}}})";
  const std::string list = R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})";
  // The bare server answers with as many bytes as the tool call's answer.
  auto echo_body = std::make_shared<const std::string>(core::mcp::compact(core::mcp::tool_result(json(1), stopped_vm())));
  auto acceptor = std::make_shared<tcp::acceptor>(core::rt::executor(),
                                                  tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // Port 0 lets the kernel choose a free port, so the actual number has to be read back.
  const std::uint16_t echo_port = acceptor->local_endpoint().port();
  core::rt::spawn(echo_accept(acceptor, echo_body));

  // The process id keeps benchmarks running at the same time out of each other's scripts.
  const fs::path dir = fs::temp_directory_path() / fmt::format("mcp-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path call_script = write_script(dir, "call", call);
  const fs::path list_script = write_script(dir, "list", list);
  // The echo gets the tool call's request body too, so both servers read the same number of bytes.
  const fs::path echo_script = write_script(dir, "echo", call);

  std::printf("tool server transport: %d round(s) of %d s each, best figures; answer %zu bytes\n", rounds, seconds,
              echo_body->size());
  bool ok = true;
  for (int connections : {1, 16}) {
    std::vector<Figures> calls, echoes, lists;
    for (int r = 0; r < rounds && ok; ++r) {
      // The three runs alternate within a round, so a slow spell of the machine is less likely to
      // fall on one server alone. With the defaults, 2 connection counts, 3 rounds and 3 runs of 5
      // s make 90 s of load.
      auto e = run_wrk(echo_port, echo_script, connections, seconds);
      auto c = run_wrk(server.port(), call_script, connections, seconds);
      auto l = run_wrk(server.port(), list_script, connections, seconds);
      // One failed run ends both loops, and no figures are printed for that connection count; the
      // clean-up below still happens.
      ok = e && c && l;
      if (!ok) break;
      echoes.push_back(*e);
      calls.push_back(*c);
      lists.push_back(*l);
    }
    if (!ok) break;
    const Figures e = best(echoes), c = best(calls), l = best(lists);
    print("bare Beast echo", connections, e);
    print("tools/call vm_status", connections, c);
    print("tools/list (32 tools)", connections, l);
    // With 80,000 calls/s against the echo's 100,000 this prints 0.80, and a p99 of 150 us against
    // 100 us prints 1.50.
    std::printf("  -> tools/call at %.2f of the echo's calls/s (target >= 0.8), p99 %.2f x the echo's (target <= 1.5)\n",
                c.calls_per_s / e.calls_per_s, c.p99_us / e.p99_us);
  }
  fs::remove_all(dir);
  server.stop();
  // The status reflects only whether the wrk runs succeeded; a missed target still returns 0.
  return ok ? 0 : 1;
}
