/*
 * Runs the CLI's login and logout and opens web addresses for the sign-in. A login is a child
 * process kept in the shared ConnectAppState: connect_login stores it under the state's lock and
 * returns at once, while three background tasks relay its standard output, relay its error output
 * and wait for its end. All they learn is sent as "connect-event" events. connect_cancel_login
 * merely kills the stored child, and report_exit is what empties the slot, so a new login is
 * possible once the old child has been waited for. Logout is separate and waits for its child
 * within a time limit.
 */
#include "connect/connect/login.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "connect/connect/cli.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "foundation/pal/url_opener.hpp"

namespace app::connect {

namespace fs = std::filesystem;
namespace rt = core::rt;
using nlohmann::ordered_json;

namespace {

// The CLI's lines are short and read in blocks of kLineBuffer; a line
// longer than kMaxLine is relayed in parts of that size, each cut where a
// character ends.
constexpr std::size_t kLineBuffer = 8 * 1024;
// 1,048,576 bytes. TextLines also compares against this value to recognise a split line, so the
// reader has to be built with the same limit.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;
// The one event name for everything about a login; listeners tell the messages apart by their
// content.
constexpr const char* kEvent = "connect-event";

// A line that parses as JSON is sent on as the event itself, with its members in their order.
// Anything else is wrapped as a "raw" event, which includes the parts of an overlong JSON line
// that do not parse alone.
void relay_stdout_line(const bridges::Emit& emit, const std::string& line) {
  const std::string_view trimmed = core::text::trim_white_space(line);
  // Blank lines of standard output produce no event, whereas relay_stderr passes them on.
  if (trimmed.empty()) return;
  std::optional<ordered_json> value;
  try {
    value = ordered_json(core::json::parse_document(trimmed).value);
  } catch (const core::json::Error&) {
    value.reset();
  }
  if (value) {
    bridges::emit_quietly(emit, kEvent, *value);
  } else {
    // Carries the line as read, with the surrounding white space that was trimmed for parsing.
    bridges::emit_quietly(emit, kEvent, ordered_json{{"event", "raw"}, {"line", line}});
  }
}

// A stream whose relay has ended is still read to its end, unshown, so the
// CLI is never stopped by a broken pipe or a full one.
rt::Task<void> drain(rt::LineReader& reader) {
  for (;;) {
    std::optional<std::string> line = co_await reader.next_line();
    if (!line) co_return;
  }
}

// The lines of a stream as UTF-8 text. A line the reader splits at
// kMaxLine may be split inside a character: the character's first bytes
// wait for the next part. Nothing once the stream ends or a line is not
// UTF-8.
class TextLines {
 public:
  explicit TextLines(rt::LineReader& reader) : reader_(reader) {}

  // An empty result means either the end of the stream or text that is not UTF-8. The relays treat
  // both alike: they stop showing lines and go on to drain().
  rt::Task<std::optional<std::string>> next() {
    std::optional<std::string> line = co_await reader_.next_line();
    if (!line) co_return std::nullopt;
    // A whole line of exactly this length passes the test too; if its last character is complete,
    // nothing is held back.
    const bool split = line->size() == kMaxLine;
    // Bytes held back from the previous part go in front, so a part can come out up to three bytes
    // longer than kMaxLine.
    std::string text = std::move(carry_) + *line;
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // call can prepend it.
    carry_.clear();
    if (split) carry_ = take_unfinished_character(text);
    if (!core::text::is_utf8(text)) co_return std::nullopt;
    co_return text;
  }

 private:
  // The last bytes of `text` when they begin a character that they do not
  // finish (at most three), taken off it.
  static std::string take_unfinished_character(std::string& text) {
    // Walks back from the end to the nearest byte that starts a character. For a text ending in E2
    // 82, the 82 is a continuation byte and E2 announces three bytes with two present, so both are
    // taken off. Had AC followed, the length 3 would be matched at back = 3 and nothing would be
    // taken.
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto b = static_cast<unsigned char>(text[n - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      // The lead byte tells how many bytes the character has. Malformed lead bytes are not sorted
      // out here, as is_utf8() judges the text afterwards.
      const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (length <= back) break;
      std::string tail = text.substr(n - back);
      text.resize(n - back);
      return tail;
    }
    // Also reached when the last three bytes are all continuation bytes, as at the end of a
    // complete four-byte character.
    return {};
  }

  // Borrowed: the reader has to outlive this object, and the relays go on using it for drain().
  rt::LineReader& reader_;
  std::string carry_;
};

// Takes the descriptor and the emitter by value because the task runs on after connect_login has
// returned.
rt::Task<void> relay_stdout(rt::UniqueFd fd, bridges::Emit emit) {
  rt::LineReader reader(co_await boost::asio::this_coro::executor, std::move(fd), kLineBuffer, kMaxLine);
  TextLines lines(reader);
  while (std::optional<std::string> line = co_await lines.next()) relay_stdout_line(emit, *line);
  co_await drain(reader);
}

// Error output is never parsed: each line becomes a "stderr" event even if it looks like JSON.
rt::Task<void> relay_stderr(rt::UniqueFd fd, bridges::Emit emit) {
  rt::LineReader reader(co_await boost::asio::this_coro::executor, std::move(fd), kLineBuffer, kMaxLine);
  TextLines lines(reader);
  while (std::optional<std::string> line = co_await lines.next())
    bridges::emit_quietly(emit, kEvent, ordered_json{{"event", "stderr"}, {"line", *line}});
  co_await drain(reader);
}

// Waits for the login's child, empties the slot and then announces the end. That order matters: a
// listener that starts a new login on the "exit" event must not be told that one is still in
// progress.
rt::Task<void> report_exit(std::shared_ptr<ConnectAppState> state, std::shared_ptr<LoginProcess> process) {
  // Stays -1 when the status has no exit code or when waiting throws, so an "exit" event is still
  // sent with a number in it.
  int code = -1;
  try {
    const rt::ExitStatus status = co_await process->child().wait();
    if (status.code) code = *status.code;
  } catch (const std::exception&) {
    code = -1;
  }
  // Pauses between the child's end and the emptying of the slot, which lets a test cancel or start
  // a login in exactly that gap.
  if (state->exit_hold_for_testing) {
    auto hold = state->exit_hold_for_testing(process->pid());
    co_await std::move(hold);
  }
  {
    auto guard = co_await state->lock.lock();
    // The comparison makes sure that a task clears the slot for its own process and no other.
    if (state->login == process) state->login.reset();
  }
  bridges::emit_quietly(state->emit, kEvent, ordered_json{{"event", "exit"}, {"code", code}});
}

// Changes A to Z alone and ignores the locale, which suits schemes and host names; other bytes are
// kept.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True for an empty string, so callers that need at least one digit check for that themselves.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower_ascii(host);
  if (h == "localhost" || h == "localhost." || h == "[::1]") return true;
  // 127.a.b.c in dotted decimal.
  std::string_view rest = h;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = rest.find('.');
    const std::string_view octet = rest.substr(0, dot);
    if (part == 0 && octet != "127") return false;
    // The order of the tests protects std::stoi: it sees one to three digits, so it can neither
    // throw nor overflow.
    if (octet.empty() || octet.size() > 3 || !all_digits(octet) || std::stoi(std::string(octet)) > 255) return false;
    if (part < 3 && dot == std::string_view::npos) return false;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (part == 3 && dot != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// A pidfd refers to the process itself and not to its number, so a later signal cannot hit another
// process that was given the same pid. It is opened right after the spawn, before anything has
// waited for the child.
LoginProcess::LoginProcess(rt::Child child) : child_(std::move(child)) {
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0)));
}

// May be called after the child has ended, since the slot is emptied a little later than the wait
// returns. The signal then fails and the result is ignored.
void LoginProcess::kill() const {
  if (pidfd_) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    return;
  }
  // No pidfd (an old kernel): the child's own guard against a reaped pid.
  child_.signal(SIGKILL);
}

// Answers null as soon as the child runs, which says nothing about whether the sign-in succeeds;
// that is told by the events.
rt::Task<ordered_json> connect_login(commands::Call call) {
  auto state = call.state<ConnectAppState>("state");
  auto find = [] { return resolve_lunaric_binary(); };
  // The search for the binary runs on a blocking thread and before the lock is taken, so a slow
  // disk holds up neither the event loop nor a cancel.
  fs::path program = co_await rt::spawn_blocking(find);

  auto guard = co_await state->lock.lock();
  // The lock is held from this check until the slot is filled, otherwise two simultaneous calls
  // could both find it empty and start two children.
  if (state->login) throw commands::CommandError("A login is already in progress");
  rt::ChildSpec command{
      .program = std::move(program),
      .args = {"connect", "auth", "login", "--output", "json"},
      .in = rt::Stdio::Null,
      .out = rt::Stdio::Pipe,
      .err = rt::Stdio::Pipe,
      .own_process_group = false,
  };
  std::shared_ptr<LoginProcess> process;
  try {
    process = std::make_shared<LoginProcess>(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    throw commands::CommandError(
        fmt::format("spawn `lunaric connect auth login`: {}", core::os_error_text(e.code().value())));
  }
  rt::UniqueFd out = process->child().take_stdout();
  rt::UniqueFd err = process->child().take_stderr();
  if (!out || !err) {
    // The slot has not been filled yet, so a cancel could not reach this child and it is killed
    // here.
    process->kill();
    throw commands::CommandError(!out ? "missing stdout" : "missing stderr");
  }
  state->login = process;
  // What follows no longer touches the slot, and report_exit needs the lock itself to empty it.
  guard.unlock();

  rt::spawn(relay_stdout(std::move(out), state->emit));
  rt::spawn(relay_stderr(std::move(err), state->emit));
  // Holds its own references to the state and the process, so both stay alive until the child has
  // been waited for.
  rt::spawn(report_exit(state, process));
  co_return nullptr;
}

// Leaves the slot filled after the kill: report_exit empties it and sends the "exit" event as for
// any other end. Without a login this does nothing and still answers null.
rt::Task<ordered_json> connect_cancel_login(commands::Call call) {
  auto state = call.state<ConnectAppState>("state");
  auto guard = co_await state->lock.lock();
  if (state->login) state->login->kill();
  co_return nullptr;
}

rt::Task<void> logout(rt::Duration limit) {
  auto find = [] { return resolve_lunaric_binary(); };
  fs::path program = co_await rt::spawn_blocking(find);
  // No output is kept, so the exit status alone decides the result. The child gets its own process
  // group so that a timeout can also end processes it started.
  rt::ChildSpec command{
      .program = std::move(program),
      .args = {"connect", "auth", "logout", "--output", "json"},
      .in = rt::Stdio::Null,
      .out = rt::Stdio::Null,
      .err = rt::Stdio::Null,
      .own_process_group = true,
  };
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    throw commands::CommandError(
        fmt::format("spawn `lunaric connect auth logout`: {}", core::os_error_text(e.code().value())));
  }
  std::optional<rt::ExitStatus> status;
  int wait_error = 0;
  try {
    // The status stays empty both on a timeout and on a failed wait; wait_error tells the two
    // apart afterwards.
    status = co_await rt::with_timeout(limit, child->wait());
  } catch (const std::system_error& e) {
    wait_error = e.code().value();
  } catch (const boost::system::system_error& e) {
    wait_error = e.code().value();
  }
  if (!status) {
    child->signal_group(SIGKILL);
    try {
      // Waits again after the kill so that the child is reaped and does not remain as a zombie.
      co_await child->wait();
    } catch (const std::exception&) {
      // The first failure is the one reported.
    }
  }
  // Has to come before the test for an empty status, because a failed wait leaves that empty too
  // and would be reported as a timeout.
  if (wait_error != 0)
    throw commands::CommandError(fmt::format("wait for `lunaric connect auth logout`: {}", core::os_error_text(wait_error)));
  // Counted in floating-point seconds, so a limit of 1500 ms is reported as 1.5 and not cut to 1.
  if (!status)
    throw commands::CommandError(fmt::format("lunaric connect auth logout timed out after {} s",
                                             std::chrono::duration<double>(limit).count()));
  if (!status->success())
    throw commands::CommandError(fmt::format("lunaric connect auth logout exited {}", exit_code_text(*status)));
}

rt::Task<ordered_json> connect_logout(commands::Call) {
  co_await logout(kLogoutLimit);
  co_return nullptr;
}

bool is_openable_url(std::string_view url) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    // Refused before any splitting: some URL parsers read a backslash as a slash or drop control
    // characters, and would then see a different host from the one judged here.
    if (b <= 0x20 || b == 0x7f || c == '\\') return false;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower_ascii(url.substr(0, sep));
  const std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address contains colons itself, so its port is looked for after the closing bracket.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (host.empty() || host == "[]") return false;
  // The port still has its colon here. A bare ":" is accepted, and text straight after a bracket,
  // as in "[::1]x", is refused.
  if (!port.empty() && (port.front() != ':' || !all_digits(port.substr(1)))) return false;
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(host);
}

rt::Task<ordered_json> connect_open_url(commands::Call call) {
  const std::string url = call.args.required<std::string>("url");
  if (!is_openable_url(url))
    throw commands::CommandError(fmt::format("open url `{}`: only https addresses are opened", url));
  // Copies the address because the job runs on another thread. An IoError comes back as text,
  // which keeps it apart from the exceptions caught around spawn_blocking and gives it its own
  // message.
  auto job = [url]() -> std::optional<std::string> {
    try {
      pal::UrlOpener().open_url(url);
      return std::nullopt;
    } catch (const pal::IoError& e) {
      return std::string(e.what());
    }
  };
  std::optional<std::string> failure;
  try {
    failure = co_await rt::spawn_blocking(job);
  } catch (const std::exception& e) {
    throw commands::CommandError(fmt::format("open url thread panic: {}", e.what()));
  }
  if (failure) throw commands::CommandError(fmt::format("open url `{}`: {}", url, *failure));
  co_return nullptr;
}

namespace {
constexpr commands::Command kLoginCommands[] = {
    {.name = "connect_login", .task = connect_login},
    {.name = "connect_cancel_login", .task = connect_cancel_login},
    {.name = "connect_logout", .task = connect_logout},
    {.name = "connect_open_url", .task = connect_open_url},
};
}  // namespace

commands::CommandList login_commands() { return kLoginCommands; }

}  // namespace app::connect
