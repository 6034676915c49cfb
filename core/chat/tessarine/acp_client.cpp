// The client object: construction, accessors and the saved session id.
#include "core/chat/tessarine/acp_client.hpp"

#include "core/foundation/rt/child.hpp"
#include "core/chat/tessarine/acp_impl.hpp"
#include "core/chat/tessarine/saved_session.hpp"
#include "core/chat/tessarine/ssh.hpp"

namespace core::tessarine {

std::shared_ptr<TessarineAcp> TessarineAcp::create(std::shared_ptr<const TessarinePaths> paths, LogSender log,
                                                   AcpClientOptions options) {
  // A write to the stdin of an agent that has gone must fail the write, not
  // end this process.
  rt::ignore_sigpipe();
  // The constructor is private, out of reach of std::make_shared, hence the plain new. Handing the
  // object straight to a shared_ptr is what lets shared_from_this work later.
  return std::shared_ptr<TessarineAcp>(new TessarineAcp(std::move(paths), std::move(log), options));
}

TessarineAcp::TessarineAcp(std::shared_ptr<const TessarinePaths> paths, LogSender log, AcpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(paths), std::move(log), options)) {}

TessarineAcp::~TessarineAcp() {
  // Nothing else can hold the inner lock once the last owner is gone.
  if (impl_->inner.child) kill_child_tree(*impl_->inner.child);
}

rt::Duration TessarineAcp::Impl::scaled(std::chrono::milliseconds nominal) const {
  auto ms = static_cast<double>(nominal.count()) * options.time_scale;
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double, std::milli>(ms));
}

void TessarineAcp::set_status(AcpStatus status) { impl_->status.send(std::move(status)); }
AcpStatus TessarineAcp::current_status() const { return impl_->status.borrow(); }
rt::Watch<AcpStatus>::Receiver TessarineAcp::subscribe_status() const { return impl_->status.subscribe(); }
rt::Broadcast<AcpEvent>::Receiver TessarineAcp::subscribe_events() const { return impl_->events.subscribe(); }
void TessarineAcp::emit_cleared() { impl_->events.send(acp_event::Cleared{}); }

void TessarineAcp::set_transport(AcpTransport transport) {
  // config_mu guards both transport and tool_server. Only the stored value changes here; a child
  // already running is left alone.
  std::lock_guard lock(impl_->config_mu);
  impl_->transport = std::move(transport);
}

// Returns a copy taken under the lock, so a later set_transport does not alter what the caller
// holds.
AcpTransport TessarineAcp::current_transport() const {
  std::lock_guard lock(impl_->config_mu);
  return impl_->transport;
}

void TessarineAcp::set_tool_server(ToolServerAddress address) {
  std::lock_guard lock(impl_->config_mu);
  impl_->tool_server = std::move(address);
}

// The id held in memory; load_saved_session_id reads the file instead, so the two can differ.
std::optional<std::string> TessarineAcp::current_session_id() const { return impl_->session_id.borrow(); }
void TessarineAcp::set_cancelling(bool on) { impl_->cancelling.store(on); }
const TessarinePaths& TessarineAcp::paths() const { return *impl_->paths; }

std::optional<std::string> TessarineAcp::load_saved_session_id() const {
  return read_saved_session_id(impl_->paths->session_id_file);
}
void TessarineAcp::save_session_id(const std::string& id) const {
  (void)write_new_session_id(impl_->paths->session_id_file, id);
}
void TessarineAcp::clear_saved_session_id() const { remove_saved_session_id(impl_->paths->session_id_file); }

// Copies under the lock, oldest line first.
std::vector<std::string> TessarineAcp::recent_stderr_lines() const {
  std::lock_guard lock(impl_->stderr_mu);
  return {impl_->recent_stderr.begin(), impl_->recent_stderr.end()};
}

// Returns false, storing nothing, when the line comes from another generation, e.g. a reader of 3
// once the counter is at 4. The check sits under stderr_mu so that, when the counter is raised
// before clear_recent_stderr runs, no late line can slip in after the clearing.
bool TessarineAcp::Impl::push_stderr(const std::string& line, std::uint64_t g) {
  std::lock_guard lock(stderr_mu);
  if (generation.load() != g) return false;
  // Makes room before adding, so the oldest line goes first and the size stays within
  // kRecentStderrLines.
  if (recent_stderr.size() >= kRecentStderrLines) recent_stderr.pop_front();
  recent_stderr.push_back(line);
  return true;
}

void TessarineAcp::Impl::clear_recent_stderr() {
  std::lock_guard lock(stderr_mu);
  recent_stderr.clear();
}

// Takes the batch by value: send_many gets only a span, and the coroutine frame must keep the
// events alive while it is suspended.
rt::Task<void> TessarineAcp::Impl::broadcast(std::vector<AcpEvent> batch) {
  if (batch.empty()) co_return;
  co_await events.send_many(std::span<AcpEvent>(batch));
}

}  // namespace core::tessarine
