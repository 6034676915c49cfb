#include "core/devices/control_plane/control_plane.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/async_mutex.hpp"

namespace core::control_plane {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using rt::Task;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kSendReserve = 128;

// The sending half of one connection, tagged with the connection's number.
struct Writer {
  Socket socket;
  std::uint64_t generation;
};

// Shuts the sending direction (the agent reads end of stream) and closes
// this half; the reader's half of the connection stays open.
void drop(std::optional<Writer>& writer) {
  if (!writer) return;
  boost::system::error_code ignored;
  writer->socket.shutdown(Socket::shutdown_send, ignored);
  writer->socket.close(ignored);
  writer.reset();
}

// A connected, non-blocking socket, or the attempt's errno. Connecting a
// Unix socket never waits: a listener whose queue is full refuses at once.
int connect_fd(const std::filesystem::path& path, int& fd_out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, p.data(), p.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  fd_out = fd;
  return 0;
}

// Writes every byte; false at the first failure.
Task<bool> write_all(Socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !ec && n == bytes.size();
}

}  // namespace

struct ControlPlane::State {
  explicit State(std::filesystem::path p) : path(std::move(p)) {}

  std::filesystem::path path;
  rt::Broadcast<Inbound>::Sender messages = rt::Broadcast<Inbound>::channel(kCapacity);

  // The connected flag, and the number of the connection it speaks for.
  rt::AsyncMutex flag_mu;
  bool connected = false;
  std::uint64_t generation = 0;

  // The writer slot. Taken after flag_mu when both are held.
  rt::AsyncMutex slot_mu;
  std::optional<Writer> writer;

  // Marks connection `generation` lost, unless a newer one has replaced it.
  Task<void> lost(std::uint64_t gen) {
    {
      auto guard = co_await flag_mu.lock();
      if (generation == gen) connected = false;
    }
    auto guard = co_await slot_mu.lock();
    if (writer && writer->generation == gen) drop(writer);
  }

  // Decodes one line (its line feed removed) and publishes it; false when
  // the line is not UTF-8, which ends the connection's reader.
  bool deliver(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_utf8(line)) return false;
    auto decoded = parse_inbound(line);
    if (auto* message = std::get_if<Inbound>(&decoded)) messages.send(std::move(*message));
    return true;
  }

  // One connection's reader: lines to messages until the stream ends, a read
  // fails or a line is not UTF-8; then the connection counts as lost. A line
  // longer than kMaxLine is skipped up to its line feed without being kept,
  // and one that the stream's end cuts off is never delivered.
  static Task<void> read_loop(std::shared_ptr<ControlPlane> self, Socket socket, std::uint64_t gen) {
    State& st = *self->st_;
    std::array<char, kReadBuffer> buf;
    std::string line;
    bool skipping = false;  // inside a line longer than kMaxLine
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // A line cut off by the end of the stream is dropped: only a line
      // feed says that a message is whole.
      if (ec || n == 0) break;
      std::string_view chunk(buf.data(), n);
      bool ended = false;
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        auto part = chunk.substr(0, nl);
        if (!skipping) {
          if (line.size() + part.size() > kMaxLine) {
            skipping = true;
            line.clear();
            line.shrink_to_fit();
          } else {
            line.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (skipping) {
          skipping = false;
          continue;
        }
        if (!st.deliver(line)) {
          ended = true;
          break;
        }
        line.clear();
      }
      if (ended) break;
    }
    co_await st.lost(gen);
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

ControlPlane::ControlPlane(std::filesystem::path socket_path) : st_(std::make_unique<State>(std::move(socket_path))) {}

ControlPlane::~ControlPlane() { drop(st_->writer); }

std::shared_ptr<ControlPlane> ControlPlane::create(std::filesystem::path socket_path) {
  return std::make_shared<ControlPlane>(std::move(socket_path));
}

const std::filesystem::path& ControlPlane::socket_path() const { return st_->path; }

Task<std::optional<std::string>> ControlPlane::connect() {
  auto self = shared_from_this();
  State& st = *st_;
  auto flag = co_await st.flag_mu.lock();
  if (st.connected) co_return std::nullopt;

  int fd = -1;
  if (int err = connect_fd(st.path, fd)) co_return os_error_text(err);
  int fd2 = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd2 < 0) {
    int err = errno;
    ::close(fd);
    co_return os_error_text(err);
  }
  auto ex = rt::executor();
  Socket receiving(ex, asio::local::stream_protocol(), fd);
  Writer sending{Socket(ex, asio::local::stream_protocol(), fd2), ++st.generation};
  const std::uint64_t gen = sending.generation;
  {
    auto slot = co_await st.slot_mu.lock();
    drop(st.writer);
    st.writer.emplace(std::move(sending));
  }
  st.connected = true;
  rt::spawn(State::read_loop(std::move(self), std::move(receiving), gen));
  co_return std::nullopt;
}

Task<void> ControlPlane::disconnect() {
  auto self = shared_from_this();
  State& st = *st_;
  auto flag = co_await st.flag_mu.lock();
  if (!st.connected) co_return;
  {
    auto slot = co_await st.slot_mu.lock();
    drop(st.writer);
  }
  st.connected = false;
}

Task<void> ControlPlane::send(Outbound message) {
  auto self = shared_from_this();
  State& st = *st_;
  std::string bytes;
  bytes.reserve(kSendReserve);
  bytes += to_wire(message);
  bytes += '\n';

  std::uint64_t gen = 0;
  {
    auto slot = co_await st.slot_mu.lock();
    if (!st.writer) co_return;
    gen = st.writer->generation;
    // An agent that stops reading must not hold every sender forever: a
    // write that does not finish in time counts as a failed one.
    auto writing = write_all(st.writer->socket, bytes);
    auto written = co_await rt::with_timeout(kWriteLimit, std::move(writing));
    if (written.value_or(false)) co_return;
    drop(st.writer);
  }
  auto flag = co_await st.flag_mu.lock();
  if (st.generation == gen) st.connected = false;
}

Task<bool> ControlPlane::is_connected() {
  auto self = shared_from_this();
  auto flag = co_await st_->flag_mu.lock();
  co_return st_->connected;
}

rt::Broadcast<Inbound>::Receiver ControlPlane::subscribe() { return st_->messages.subscribe(); }

}  // namespace core::control_plane
