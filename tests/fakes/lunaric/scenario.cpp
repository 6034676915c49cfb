#include "scenario.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "io.hpp"

namespace fake_lunaric {

namespace {

// Thrown by `exit` to end the section with a code.
struct ExitNow {
  int code;
};

void sleep_ms(long long ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A trapped signal exits with its code at once; _exit is safe in a handler.
volatile sig_atomic_t g_trap_code[NSIG];

void on_trapped_signal(int sig) { ::_exit(g_trap_code[sig]); }

int signal_number(std::string_view name) {
  static const std::map<std::string_view, int> names = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT}, {"KILL", SIGKILL},
      {"SEGV", SIGSEGV}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},
  };
  if (name.substr(0, 3) == "SIG") name.remove_prefix(3);
  if (auto it = names.find(name); it != names.end()) return it->second;
  long long n = parse_number(name, "signal");
  if (n <= 0 || n >= NSIG) throw UsageError("no such signal: " + std::string(name));
  return static_cast<int>(n);
}

// "trap N", "ignore" or "default" for `sig`.
std::function<void()> signal_disposition(int sig, std::string_view arg) {
  if (arg == "ignore") return [sig] { ::signal(sig, SIG_IGN); };
  if (arg == "default") return [sig] { ::signal(sig, SIG_DFL); };
  if (arg.substr(0, 5) == "trap ") {
    int code = static_cast<int>(parse_number(arg.substr(5), "exit code"));
    return [sig, code] {
      g_trap_code[sig] = code;
      struct sigaction sa {};
      sa.sa_handler = on_trapped_signal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    };
  }
  throw UsageError("expected 'trap N', 'ignore' or 'default', got '" + std::string(arg) + "'");
}

// N lines of LEN payload bytes each ("line <i> " padded with dots), written
// in large blocks so a million lines take a fraction of a second.
void repeat_lines(int fd, long long count, long long len) {
  std::string buf;
  const std::size_t block = 1 << 20;
  buf.reserve(block + static_cast<std::size_t>(len) + 1);
  std::string line(static_cast<std::size_t>(len), '.');
  for (long long i = 0; i < count; ++i) {
    char head[32] = "line ";
    auto [end, ec] = std::to_chars(head + 5, head + sizeof head - 1, i);
    *end++ = ' ';
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - head), line.size());
    buf.append(head, n);
    buf.append(line, n, std::string::npos);
    buf += '\n';
    if (buf.size() >= block) {
      write_all(fd, buf);
      buf.clear();
    }
  }
  write_all(fd, buf);
}

void copy_stdin_to_stdout() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    write_all(1, std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// A grandchild in our process group that sleeps (for at most five minutes,
// so a forgotten one does not linger), to show signals reaching the group.
// The grandchild is ready (its signals back to their defaults, its pid
// file written) before the parent goes on, so a signal sent to the group
// after the next instruction finds it as the scenario describes it.
void spawn_sleeping_child(const std::string& pid_file) {
  int ready[2];
  if (::pipe(ready) != 0) throw UsageError(std::string("pipe failed: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) throw UsageError(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(ready[0]);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (!pid_file.empty()) write_file_whole(pid_file, std::to_string(::getpid()) + "\n");
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    ::close(ready[1]);
    sleep_ms(300'000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::function<void()> compile(std::string_view op, const std::string& arg) {
  auto need_arg = [&] {
    if (arg.empty()) throw UsageError("'" + std::string(op) + "' needs an argument");
  };
  if (op == "out" || op == "err" || op == "out-raw" || op == "err-raw") {
    int fd = op.substr(0, 3) == "out" ? 1 : 2;
    std::string text = decode_escapes(arg);
    if (op.size() == 3) text += '\n';
    return [fd, text] { write_all(fd, text); };
  }
  if (op == "bytes" || op == "err-bytes") {
    int fd = op == "bytes" ? 1 : 2;
    std::string bytes = decode_hex(arg);
    return [fd, bytes] { write_all(fd, bytes); };
  }
  if (op == "sleep") {
    long long ms = parse_number(arg, "sleep");
    return [ms] { sleep_ms(ms); };
  }
  if (op == "exit") {
    int code = static_cast<int>(parse_number(arg, "exit code"));
    return [code] { throw ExitNow{code}; };
  }
  if (op == "raise") {
    int sig = signal_number(arg);
    return [sig] { ::kill(::getpid(), sig); };
  }
  if (op == "repeat" || op == "err-repeat") {
    int fd = op == "repeat" ? 1 : 2;
    std::istringstream in(arg);
    std::string n, len, extra;
    in >> n >> len >> extra;
    if (!extra.empty()) throw UsageError("repeat takes N and LEN");
    long long count = parse_number(n, "repeat count"), width = parse_number(len, "line length");
    return [fd, count, width] { repeat_lines(fd, count, width); };
  }
  if (op == "sigint" || op == "sigterm") return signal_disposition(op == "sigint" ? SIGINT : SIGTERM, arg);
  if (op == "pid") {
    need_arg();
    return [arg] { write_file_whole(arg, std::to_string(::getpid()) + "\n"); };
  }
  if (op == "touch") {
    need_arg();
    return [arg] { write_file_whole(arg, ""); };
  }
  if (op == "wait-file") {
    need_arg();
    // A test that ends without creating the file takes its directory with
    // it: then the wait ends too (exit 1), so no stand-in outlives its test.
    std::string dir = arg.substr(0, arg.find_last_of('/') == std::string::npos ? 0 : arg.find_last_of('/'));
    if (dir.empty()) dir = ".";
    return [arg, dir] {
      while (!file_exists(arg)) {
        if (!file_exists(dir)) ::_exit(1);
        sleep_ms(5);
      }
    };
  }
  if (op == "spawn-child") return [arg] { spawn_sleeping_child(arg); };
  if (op == "cat") return [] { copy_stdin_to_stdout(); };
  throw UsageError("unknown instruction '" + std::string(op) + "'");
}

}  // namespace

Scenario Scenario::load(const std::string& path, const std::vector<Setting>& known) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read scenario " + path);
  Scenario s;
  s.sections_.push_back(Section{});  // the default section, possibly empty
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    std::string_view line(raw);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto space = line.find(' ');
    std::string_view op = line.substr(0, space);
    std::string arg(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
    try {
      if (op == "set") {
        if (s.sections_.size() > 1) throw UsageError("settings go before the first 'when'");
        s.settings_.apply(arg, known);
      } else if (op == "when") {
        std::vector<std::string> words;
        std::istringstream ws(arg);
        for (std::string w; ws >> w;) words.push_back(w);
        s.sections_.push_back(Section{std::move(words), {}});
      } else {
        s.sections_.back().steps.push_back(compile(op, arg));
      }
    } catch (const UsageError& e) {
      throw UsageError(path + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  return s;
}

std::optional<int> Scenario::run_for(const Args& args) const {
  if (sections_.empty()) return std::nullopt;
  const Section* chosen = nullptr;
  for (std::size_t i = 1; i < sections_.size() && !chosen; ++i)
    if (starts_with_words(args, *sections_[i].when)) chosen = &sections_[i];
  if (!chosen && !sections_[0].steps.empty()) chosen = &sections_[0];
  if (!chosen) return std::nullopt;
  try {
    for (const auto& step : chosen->steps) step();
  } catch (const ExitNow& e) {
    return e.code;
  }
  return 0;
}

}  // namespace fake_lunaric
