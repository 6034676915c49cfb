/*
 * Exchanges JSON lines with the guest agent and turns its replies, and the /proc text fetched
 * through it, into plain values. snapshot asks for each part in turn, either by request or by
 * exec_capture, which itself uses request to start a program and then to poll it. request puts a
 * time limit around request_inner, which connects, has sync_delimited prove that the stream is in
 * step, and only then sends the command and reads one line. The readers are free functions without
 * shared state. Failures travel upwards as empty optionals or empty lists, so one missing part
 * does not stop the others.
 */
#include "core/vm/qga_client/qga_client.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/parse.hpp"

namespace core::qga_client {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using unix_socket = asio::local::stream_protocol::socket;

namespace {

// Bounds two things: the bytes buffered for one reply line and the bytes skipped while looking for
// the agent's 0xFF.
constexpr std::size_t kMaxBytes = 1'048'576;
constexpr std::size_t kChunk = 4'096;
constexpr auto kRequestLimit = 2500ms;
// Runs from the reply to "guest-exec" and is checked before each poll; a poll already under way
// has its own kRequestLimit.
constexpr auto kExecBudget = 1s;
constexpr auto kExecPoll = 50ms;
// Seed of the id generator when the wall clock reads before 1970.
constexpr std::uint32_t kFallbackSeed = 0x9E3779B9u;

// Lines as the kernel's files hold them: split at "\n", a "\r" before it
// dropped, no empty last line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A "\r" belongs to the line ending only when "\n" follows, so an unterminated last line keeps
    // its own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// An unsigned decimal integer, one leading "+" allowed, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // from_chars does not accept a leading "+", hence the removal by hand; for an unsigned type it
  // refuses "-" as well.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed: ec reports overflow such as 18446744073709551616, and the end pointer
  // catches leftovers such as "12x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point number, with an optional sign; "inf" and "nan"
// read as such.
std::optional<double> parse_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars would read a minus itself, so without this check "+-1" would pass as -1.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // This can precede the look at ec: for an out-of-range number the pointer still stands after the
  // matched text, and for invalid text it stays at the start, which is not the end here because s
  // is not empty.
  if (end != s.data() + s.size()) return std::nullopt;
  // Out of range still gives a value: infinity, or zero for a tiny one.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched when out of range, so the exponent's sign picks the value:
    // "1e400" gives infinity, "1e-400" gives 0.
    auto e = s.find_first_of("eE");
    v = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-' ? 0.0
                                                                           : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

const json* member(const json& v, const char* key) {
  // Accepting any kind of value lets callers look into replies without checking their shape first.
  // The pointer leads into v and is valid only while v lives unchanged.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// An error reply has no "return" and gives null here; a "return" holding JSON null gives a pointer
// to that null value.
const json* returned(const json& reply) { return member(reply, "return"); }

std::optional<std::string> text_member(const json& v, const char* key) {
  auto m = member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

std::uint64_t byte_count(const json& v, const char* key) {
  auto m = member(v, key);
  // The unsigned case must come first: is_number_integer is true for unsigned values too, and one
  // above the signed range would turn negative in the second test. The parser stores non-negative
  // integers as unsigned.
  if (m && m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m && m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return 0;
}

// Reads up to and including the first line feed, at most 1 MiB; the line
// comes back without it, and whatever followed in the same chunk is dropped.
rt::Task<std::optional<std::string>> read_one_line(unix_socket& sock) {
  std::string buf;
  buf.reserve(kChunk);
  std::array<char, kChunk> chunk;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // A connection that ends before the line feed gives nothing; the partial line is not handed
    // on.
    if (ec || n == 0) co_return std::nullopt;
    buf.append(chunk.data(), n);
    // Checked before the search for the line feed, so a chunk that takes the buffer past the limit
    // is refused even if it completes the line.
    if (buf.size() > kMaxBytes) co_return std::nullopt;
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      buf.resize(nl);
      co_return buf;
    }
  }
}

std::optional<json> parse_line(const std::string& line) {
  try {
    return core::json::parse(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

rt::Task<bool> write_all(unix_socket& sock, const std::string& bytes) {
  // The bytes are held by reference, so the caller's string must live until this write is done.
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == bytes.size();
}

// The synchronisation: 0xFF and "guest-sync-delimited" with an odd id in
// one write; skip everything up to the agent's 0xFF; the next line must
// echo the id.
rt::Task<bool> sync_delimited(unix_socket& sock) {
  // Kept in 64 bits to compare directly with what sync_reply_id gives; setting the lowest bit
  // makes it odd, so 6 becomes 7 and 0 cannot occur.
  std::uint64_t id = rand_u32() | 1u;
  json cmd;
  cmd["execute"] = "guest-sync-delimited";
  cmd["arguments"]["id"] = id;
  // 0xFF never occurs in valid UTF-8 and so cannot be part of a JSON text, which makes it a clear
  // mark for where a message begins.
  std::string out = "\xff" + cmd.dump() + "\n";
  if (!co_await write_all(sock, out)) co_return false;

  bool found = false;
  for (std::size_t i = 0; i < kMaxBytes; ++i) {
    unsigned char byte = 0;
    // One byte at a time, because a larger read could swallow the start of the echo line that
    // read_one_line expects right after the 0xFF.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return false;
    if (byte == 0xFF) {
      found = true;
      break;
    }
  }
  if (!found) co_return false;

  auto line = co_await read_one_line(sock);
  if (!line) co_return false;
  auto reply = parse_line(*line);
  if (!reply) co_return false;
  auto echoed = sync_reply_id(*reply);
  // Comparing the id refuses a well-formed answer that belongs to some other synchronisation.
  co_return echoed && *echoed == id;
}

// Path and command are taken by value so that the coroutine owns them while it is suspended.
rt::Task<std::optional<json>> request_inner(std::filesystem::path socket, json command) {
  try {
    // The socket lives in this scope, so each way out closes the connection.
    unix_socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(socket.string()),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    if (!co_await sync_delimited(sock)) co_return std::nullopt;
    // The command goes out only after the echo was read, so the bytes read_one_line drops behind
    // the echo cannot be its reply. The temporary string lasts until the awaited write ends. dump
    // throws on text that is not UTF-8, which the handler below turns into nothing.
    if (!co_await write_all(sock, command.dump() + "\n")) co_return std::nullopt;
    auto line = co_await read_one_line(sock);
    if (!line) co_return std::nullopt;
    co_return parse_line(*line);
  } catch (const std::exception&) {
    // A cancelled operation (the time limit) or a socket that cannot be made.
    co_return std::nullopt;
  }
}

}  // namespace

double CpuStat::busy_pct_over(const CpuStat& earlier) const {
  auto total = [](const CpuStat& s) {
    return s.user + s.nice + s.system + s.idle + s.iowait + s.irq + s.softirq + s.steal;
  };
  // Waiting for I/O counts as idle here.
  auto idle_of = [](const CpuStat& s) { return s.idle + s.iowait; };
  std::uint64_t t1 = total(*this), t0 = total(earlier);
  // Covers equal samples, which would divide by zero, and a counter reset, where the unsigned
  // difference would wrap.
  if (t1 <= t0) return 0.0;
  std::uint64_t d_total = t1 - t0;
  std::uint64_t i1 = idle_of(*this), i0 = idle_of(earlier);
  std::uint64_t d_idle = i1 > i0 ? i1 - i0 : 0;
  // Idle can grow by more than the total when another counter falls: user down 10 and idle up 20
  // gives a total of 10 and an idle of 20, hence 0 busy.
  std::uint64_t busy = d_total > d_idle ? d_total - d_idle : 0;
  double pct = static_cast<double>(busy) * 100.0 / static_cast<double>(d_total);
  return pct > 100.0 ? 100.0 : pct;
}

std::uint32_t rand_u32() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t x = kFallbackSeed;
  if (since.count() >= 0) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    // The remainder is below one thousand million and fits in 32 bits. The set bit keeps the seed
    // from being 0, which the shifts below would leave at 0; it also gives neighbours such as 6
    // and 7 the same seed.
    x = static_cast<std::uint32_t>(ns) | 1u;
  }
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

std::optional<std::uint64_t> sync_reply_id(const json& reply) {
  auto r = returned(reply);
  if (!r) return std::nullopt;
  // Negative and floating-point numbers match neither branch and end as nothing.
  if (r->is_number_unsigned()) return r->get<std::uint64_t>();
  if (r->is_string()) {
    const auto& s = r->get_ref<const std::string&>();
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // parse_u64 would take one more "+" itself, so without this loop "++1" would pass.
    for (char c : digits)
      if (c < '0' || c > '9') return std::nullopt;
    return parse_u64(digits);
  }
  return std::nullopt;
}


std::optional<MemInfo> parse_meminfo(std::string_view text) {
  std::uint64_t total = 0, available = 0;
  for (auto line : lines_of(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = text::trim_white_space(line.substr(0, colon));
    auto words = text::split_white_space(line.substr(colon + 1));
    std::uint64_t bytes = 0;
    if (!words.empty()) {
      if (auto kb = parse_u64(words.front())) {
        // Compares before multiplying: up to 18014398509481983 kB the product fits in 64 bits, and
        // anything larger becomes the maximum.
        bytes = *kb > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                         : *kb * 1024;
      }
    }
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    // Zero stands for "not known yet", so reading goes on after a zero or unreadable value and a
    // later line with the same key can still supply it.
    if (total != 0 && available != 0) break;
  }
  // Only the total is required; an available amount of 0 may also mean that the line was absent.
  if (total == 0) return std::nullopt;
  return MemInfo{total, available};
}

std::optional<CpuStat> parse_cpu_stat(std::string_view text) {
  auto lines = lines_of(text);
  // The space matters: it tells the aggregate line from "cpu0" and its like.
  if (lines.empty() || !lines.front().starts_with("cpu ")) return std::nullopt;
  auto words = text::split_white_space(lines.front());
  CpuStat s;
  // The order must follow the columns of /proc/stat, since values are assigned by position; word 0
  // is the "cpu" label, so field k comes from word k + 1.
  std::uint64_t* fields[] = {&s.user, &s.nice, &s.system, &s.idle, &s.iowait, &s.irq, &s.softirq, &s.steal};
  for (std::size_t k = 0; k < 8; ++k) {
    std::size_t w = k + 1;
    if (w < words.size()) *fields[k] = parse_u64(words[w]).value_or(0);
  }
  std::uint32_t cpus = 0;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].starts_with("cpu") && !lines[i].starts_with("cpu ")) ++cpus;
  s.cpus = cpus;
  return s;
}

std::optional<LoadAvg> parse_loadavg(std::string_view text) {
  // lines_of gives no lines for empty text, and front on an empty vector is undefined.
  if (text.empty()) return std::nullopt;
  auto first = lines_of(text).front();
  auto words = text::split_white_space(first);
  if (words.size() < 3) return std::nullopt;
  LoadAvg out{};
  for (std::size_t k = 0; k < 3; ++k) {
    auto v = parse_f64(words[k]);
    if (!v) return std::nullopt;
    out[k] = *v;
  }
  return out;
}

std::optional<std::uint64_t> parse_uptime(std::string_view text) {
  auto words = text::split_white_space(text);
  if (words.empty()) return std::nullopt;
  auto v = parse_f64(words.front());
  if (!v) return std::nullopt;
  // Converting NaN or a value outside the target's range to an integer is undefined, so both ends
  // are settled before the cast.
  if (std::isnan(*v) || *v <= 0) return 0;
  // The bound is 2^64, which a double holds exactly; the largest 64-bit integer itself is not
  // representable as a double.
  if (*v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(*v);
}

std::vector<Filesystem> fs_info(const json& reply) {
  std::vector<Filesystem> out;
  auto r = returned(reply);
  if (!r || !r->is_array()) return out;
  for (const auto& e : *r) {
    auto mountpoint = text_member(e, "mountpoint");
    auto type = text_member(e, "type");
    // An entry that is not an object also ends here, as text_member finds nothing in it.
    if (!mountpoint || !type) continue;
    out.push_back(Filesystem{text_member(e, "name").value_or("?"), std::move(*mountpoint), std::move(*type),
                             byte_count(e, "used-bytes"), byte_count(e, "total-bytes")});
  }
  return out;
}

std::optional<OsInfo> os_info(const json& reply) {
  auto r = returned(reply);
  // Only a missing "return" gives nothing; one of an unexpected kind gives a result with all
  // members empty.
  if (!r) return std::nullopt;
  return OsInfo{text_member(*r, "kernel-release"), text_member(*r, "kernel-version"), text_member(*r, "machine"),
                text_member(*r, "name"),           text_member(*r, "pretty-name"),    text_member(*r, "version"),
                text_member(*r, "id")};
}

std::vector<NetworkInterface> network_interfaces(const json& reply) {
  std::vector<NetworkInterface> out;
  auto r = returned(reply);
  if (!r || !r->is_array()) return out;
  for (const auto& e : *r) {
    NetworkInterface nic;
    nic.name = text_member(e, "name").value_or("");
    if (nic.name == "lo") continue;
    nic.hardware_address = text_member(e, "hardware-address");
    if (auto addrs = member(e, "ip-addresses"); addrs && addrs->is_array()) {
      for (const auto& a : *addrs) {
        auto kind = text_member(a, "ip-address-type");
        auto ip = text_member(a, "ip-address").value_or("");
        // An absent kind equals neither text, so such an address is ignored. An absent address
        // becomes "" and still counts when deciding whether to keep the interface.
        if (kind == "ipv4") nic.ipv4.push_back(std::move(ip));
        else if (kind == "ipv6") nic.ipv6.push_back(std::move(ip));
      }
    }
    if (nic.ipv4.empty() && nic.ipv6.empty()) continue;
    out.push_back(std::move(nic));
  }
  return out;
}

rt::Task<std::optional<json>> request(std::filesystem::path socket, json command) {
  try {
    // Path and command are moved into the inner task, so nothing here refers to the caller's
    // arguments while it waits.
    auto reply = co_await rt::with_timeout(kRequestLimit, request_inner(std::move(socket), std::move(command)));
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

rt::Task<std::optional<std::string>> exec_capture(std::filesystem::path socket, std::string program,
                                                  std::vector<std::string> args) {
  json start;
  start["execute"] = "guest-exec";
  start["arguments"]["path"] = program;
  start["arguments"]["arg"] = args;
  // Without this the agent does not collect the output, and the status would carry no "out-data".
  start["arguments"]["capture-output"] = true;
  // The path is copied, not moved, because every poll below opens a connection of its own with it.
  auto started = co_await request(socket, std::move(start));
  if (!started) co_return std::nullopt;
  std::int64_t pid = 0;
  {
    auto r = returned(*started);
    auto p = r ? member(*r, "pid") : nullptr;
    if (!p) co_return std::nullopt;
    if (p->is_number_unsigned()) {
      auto u = p->get<std::uint64_t>();
      // A larger value would turn negative in the cast and name another process.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) co_return std::nullopt;
      pid = static_cast<std::int64_t>(u);
    } else if (p->is_number_integer()) {
      pid = p->get<std::int64_t>();
    } else {
      co_return std::nullopt;
    }
  }
  // The steady clock keeps the budget independent of changes to the wall clock.
  auto deadline = std::chrono::steady_clock::now() + kExecBudget;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) co_return std::nullopt;
    json poll;
    poll["execute"] = "guest-exec-status";
    poll["arguments"]["pid"] = pid;
    auto status = co_await request(socket, std::move(poll));
    // A single failed poll ends the wait; there is no second try.
    if (!status) co_return std::nullopt;
    auto r = returned(*status);
    if (!r) co_return std::nullopt;
    auto exited = member(*r, "exited");
    // The exit code is not looked at: a program that failed still gives whatever it wrote to
    // standard output.
    if (exited && exited->is_boolean() && exited->get<bool>()) {
      // No "out-data" means no output, which gives an empty string rather than nothing.
      auto data = text_member(*r, "out-data").value_or("");
      auto bytes = decode_base64(data);
      if (!bytes) co_return std::nullopt;
      co_return text::utf8_lossy(*bytes);
    }
    co_await rt::sleep_for(kExecPoll);
  }
}

rt::Task<std::optional<GuestSnapshot>> snapshot(std::filesystem::path socket) {
  // (Arguments named outside the co_await: g++ 12 cannot put an
  // initializer list's array into a coroutine frame.)
  auto cat = [&socket](const char* file) {
    std::vector<std::string> args;
    args.emplace_back(file);
    return exec_capture(socket, "/bin/cat", std::move(args));
  };
  auto ask = [&socket](const char* execute) {
    json cmd;
    cmd["execute"] = execute;
    return request(socket, std::move(cmd));
  };
  GuestSnapshot s;
  // The steps run one after another and a failed one leaves its member empty. An agent that
  // accepts connections but never answers costs the full limit in each of the eight steps, 8 times
  // 2.5 s or 20 s.
  if (auto out = co_await cat("/proc/meminfo")) s.memory = parse_meminfo(*out);
  if (auto out = co_await cat("/proc/stat")) s.cpu = parse_cpu_stat(*out);
  if (auto out = co_await cat("/proc/loadavg")) s.load = parse_loadavg(*out);
  if (auto reply = co_await ask("guest-get-fsinfo")) s.filesystems = fs_info(*reply);
  if (auto reply = co_await ask("guest-get-osinfo")) s.os = os_info(*reply);
  if (auto reply = co_await ask("guest-get-host-name")) {
    if (auto r = returned(*reply)) s.host_name = text_member(*r, "host-name");
  }
  if (auto out = co_await cat("/proc/uptime")) s.uptime = parse_uptime(*out);
  if (auto reply = co_await ask("guest-network-get-interfaces")) s.network = network_interfaces(*reply);

  // An empty list counts as missing here, whereas an OsInfo with all members empty counts as
  // present.
  if (!s.memory && !s.cpu && !s.load && !s.uptime && s.filesystems.empty() && !s.os && !s.host_name &&
      s.network.empty())
    co_return std::nullopt;
  co_return s;
}

}  // namespace core::qga_client
