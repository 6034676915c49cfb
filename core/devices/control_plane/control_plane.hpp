// The desktop's client of the passthrough agent inside the VM: one Unix
// stream socket (`control.sock` in the VM state directory) carrying
// newline-delimited JSON objects tagged by "type". The desktop offers host
// USB devices, withdraws them and answers re-plug requests (Outbound); the
// agent says hello, reports attachments and errors and asks for re-plugs
// (Inbound), published on a broadcast channel of 256.
//
//   auto control = ControlPlane::create(paths.control_socket());
//   auto rx = control->subscribe();
//   auto err = co_await control->connect();          // nullopt on success
//   co_await control->send(Outbound::device_gone(26)); // {"type":"device_gone","loc":"0x1a"}\n
//
// It connects only when told (the control lifecycle decides when) and never
// creates or removes the socket. `send` never reports a failure: a message
// sent while disconnected is dropped; a write that fails or does not finish
// within kWriteLimit marks the connection lost. Lines from the agent longer
// than kMaxLine are dropped like invalid ones. A reader that ends clears the
// connection state only when it is still the current connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/models/device_record.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::control_plane {

// Desktop to agent.
struct DeviceAvailable {
  std::uint64_t loc = 0;
  std::string vid;  // four lower-case hex digits
  std::string pid;  // four lower-case hex digits
  std::string busid;  // the location id in lower-case hex, no prefix
  std::optional<std::string> product_name;
  bool operator==(const DeviceAvailable&) const = default;
};
struct DeviceGone {
  std::uint64_t loc = 0;
  bool operator==(const DeviceGone&) const = default;
};
struct TwiddleResult {
  std::uint64_t request_id = 0;
  std::string status;
  std::optional<std::string> detail;
  bool operator==(const TwiddleResult&) const = default;
};

struct Outbound {
  std::variant<DeviceAvailable, DeviceGone, TwiddleResult> value;

  static Outbound device_available(const models::DeviceRecord& record);
  static Outbound device_gone(std::uint64_t loc) { return {DeviceGone{loc}}; }
  static Outbound twiddle_result(std::uint64_t request_id, std::string status, std::optional<std::string> detail) {
    return {TwiddleResult{request_id, std::move(status), std::move(detail)}};
  }
  bool operator==(const Outbound&) const = default;
};

// The compact JSON line of a message, without its line feed.
std::string to_wire(const Outbound& message);

// Agent to desktop.
struct Hello {
  std::optional<std::string> kver;
  std::optional<std::string> agent_version;
  bool operator==(const Hello&) const = default;
};
struct Attached {
  std::uint64_t loc = 0;
  std::optional<std::uint32_t> vhci_port;
  std::optional<std::string> sys_path;
  std::vector<std::string> dev_paths;
  bool operator==(const Attached&) const = default;
};
struct Detached {
  std::uint64_t loc = 0;
  bool operator==(const Detached&) const = default;
};
struct AttachError {
  std::uint64_t loc = 0;
  std::string error;
  bool operator==(const AttachError&) const = default;
};
struct ContainerVisible {
  std::uint64_t loc = 0;
  std::optional<std::string> container_id;
  std::vector<std::string> dev_paths;
  bool operator==(const ContainerVisible&) const = default;
};
struct RequestTwiddle {
  std::uint64_t request_id = 0;
  std::optional<std::string> loc_hint;
  bool operator==(const RequestTwiddle&) const = default;
};

struct Inbound {
  std::variant<Hello, Attached, Detached, AttachError, ContainerVisible, RequestTwiddle> value;
  bool operator==(const Inbound&) const = default;
};

// One line of the agent (its line feed and one carriage return before it
// already removed) as a message; an error text when it is not one.
std::variant<Inbound, std::string> parse_inbound(std::string_view line);

class ControlPlane : public std::enable_shared_from_this<ControlPlane> {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::chrono::seconds kWriteLimit{5};
  static constexpr std::size_t kMaxLine = 1 << 20;

  static std::shared_ptr<ControlPlane> create(std::filesystem::path socket_path);

  // One attempt; nullopt on success or when already connected, else the
  // attempt's error text (it becomes a status reason), e.g. "No such file
  // or directory (os error 2)".
  rt::Task<std::optional<std::string>> connect();
  // Drops the sending half (the agent reads end of stream); the reader of
  // that connection lives on until the agent closes its side.
  rt::Task<void> disconnect();
  // Writes the message as one line; never fails (see the file comment).
  rt::Task<void> send(Outbound message);
  rt::Task<bool> is_connected();
  // Messages published after this call.
  rt::Broadcast<Inbound>::Receiver subscribe();

  const std::filesystem::path& socket_path() const;

  // The implementation's state; public only so the .cpp can define it.
  struct State;
  explicit ControlPlane(std::filesystem::path socket_path);
  ~ControlPlane();

 private:
  std::unique_ptr<State> st_;
};

}  // namespace core::control_plane
