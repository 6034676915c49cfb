// The vocabulary of terminal sessions: the session id and its text, the
// session state and its wire form, the kinds of session, the command a PTY
// session runs, the page's open request, the terminal workspace's target
// list and the errors of opening a session or building an ssh command.
//
//   auto id = SessionId::create();                 // "0f8fad5b-d9cb-469f-a165-70867728950e"
//   auto same = SessionId::parse("{0F8FAD5B...}"); // throws InvalidSessionId
//   nlohmann::ordered_json j = state.to_dto();     // {"kind":"closed","message":null,"exitCode":2}
//   auto request = json::read<OpenRequest>(value); // throws json::Error
//   auto words = types::split_extra_args("-a 'b c'");
//
// Every JSON form is written in the field order given here, every key always.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/runs/pty/pty_core.hpp"

namespace core::terminal_session {

// "invalid session id {}" with the given text in quoted debug form.
class InvalidSessionId : public core::Error {
 public:
  explicit InvalidSessionId(std::string_view text);
};

// One session's identifier: a random version-4 UUID.
class SessionId {
 public:
  // A fresh random id.
  static SessionId create();
  // Reads the hyphenated, the simple (32 hex digits), the braced and the URN
  // ("urn:uuid:...") forms, hex digits in either case. Throws
  // InvalidSessionId for anything else.
  static SessionId parse(std::string_view text);
  static std::optional<SessionId> try_parse(std::string_view text);

  // The lower-case hyphenated form (36 characters).
  std::string text() const;

  bool operator==(const SessionId&) const = default;
  std::size_t hash() const;

 private:
  SessionId() = default;
  std::array<std::uint8_t, 16> bytes_{};
};

// The JSON form of a state: kind, message, exitCode.
struct SessionStateDto {
  std::string kind;
  std::optional<std::string> message;
  std::optional<std::int32_t> exit_code;
  bool operator==(const SessionStateDto&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SessionStateDto& dto);

struct SessionState {
  struct Created {
    bool operator==(const Created&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Closing {
    bool operator==(const Closing&) const = default;
  };
  struct Closed {
    std::optional<std::int32_t> exit_code;  // 1 for a child ended by a signal; none when unreadable
    bool operator==(const Closed&) const = default;
  };
  std::variant<Created, Connecting, Connected, Disconnected, Failed, Closing, Closed> value;

  static SessionState created() { return {Created{}}; }
  static SessionState connecting() { return {Connecting{}}; }
  static SessionState connected() { return {Connected{}}; }
  static SessionState disconnected() { return {Disconnected{}}; }
  static SessionState failed(std::string message) { return {Failed{std::move(message)}}; }
  static SessionState closing() { return {Closing{}}; }
  static SessionState closed(std::optional<std::int32_t> exit_code) { return {Closed{exit_code}}; }

  bool is_closed() const { return std::holds_alternative<Closed>(value); }
  // "created", "connecting", "connected", "disconnected", "failed",
  // "closing" or "closed", with the failure's message and the exit code.
  SessionStateDto to_dto() const;
  bool operator==(const SessionState&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SessionState& state);

enum class SessionKind { Serial, Ssh, Command };
// "serial", "ssh", "command".
std::string_view kind_text(SessionKind kind);

// The command line of a PTY session: program, args, cwd, env (over the
// application's environment).
using PtyCommand = pty::PtyCommand;

// One chunk of a session's output: a PTY read (1 to 4,096 bytes) or one
// chunk of a serial monitor.
struct TerminalBytes {
  std::shared_ptr<const std::string> bytes;
};
inline std::string_view chunk_bytes(const TerminalBytes& chunk) {
  return chunk.bytes ? std::string_view(*chunk.bytes) : std::string_view();
}

// The page's request to open a session, tagged by `type`.
struct SerialOpenRequest {
  std::string path;
  std::optional<std::uint32_t> baud;  // none keeps an open monitor's rate
  bool operator==(const SerialOpenRequest&) const = default;
};
struct SshOpenRequest {
  std::string target;               // "vm", or anything else with a host
  std::optional<std::string> host;  // blank counts as absent
  std::optional<std::uint16_t> port;  // none or 0: 22
  std::optional<std::string> user;  // blank counts as absent
  bool operator==(const SshOpenRequest&) const = default;
};
struct OpenRequest {
  std::variant<SerialOpenRequest, SshOpenRequest> value;
  bool operator==(const OpenRequest&) const = default;
};

// One serial device offered to the terminal workspace.
struct SerialTarget {
  std::string path;
  std::string display_name;
  bool available = true;
};
void to_json(nlohmann::ordered_json& j, const SerialTarget& target);

// One ssh destination offered to the terminal workspace.
struct SshTarget {
  std::string id;
  std::string kind;
  std::string label;
  std::string host;
  std::string user;
  bool running = false;
  bool hibernating = false;
  bool available = false;
};
void to_json(nlohmann::ordered_json& j, const SshTarget& target);

// The VM's entry of the target list: "vm", "vm", "lunaric-vm", "127.0.0.1", "root".
SshTarget vm_ssh_target(bool running, bool hibernating, bool available);

struct TargetList {
  std::vector<SerialTarget> serial;
  std::vector<SshTarget> ssh;
};
void to_json(nlohmann::ordered_json& j, const TargetList& list);

// The reply of the commands that open a session.
struct OpenedSession {
  std::string session_id;
  std::string kind;
  std::string label;
  SessionStateDto state;
};
void to_json(nlohmann::ordered_json& j, const OpenedSession& opened);

// The reply of a reconnect.
struct ReconnectResult {
  SessionStateDto state;
};
void to_json(nlohmann::ordered_json& j, const ReconnectResult& result);

// The failure of building an ssh command. Texts:
//   "VM is not installed"
//   "VM ssh port file is missing (is the VM running?)"
//   "VM ssh key is missing (is the VM installed?)"
//   "VM ssh port is unparseable: {}"   the trimmed port file, quoted
//   "invalid ssh host {}"              the refused host or user, quoted
class SshError : public core::Error {
 public:
  enum class Kind { VmNotInstalled, PortFileMissing, KeyMissing, PortUnparseable, InvalidHost };

  static SshError vm_not_installed();
  static SshError port_file_missing();
  static SshError key_missing();
  static SshError port_unparseable(std::string_view text);
  static SshError invalid_host(std::string_view text);

  Kind kind() const { return kind_; }

 private:
  SshError(Kind kind, const std::string& text) : core::Error(text), kind_(kind) {}
  Kind kind_;
};

// The failure of opening or reconnecting a session. Texts:
//   "unsupported ssh target {} (only "vm" is supported)"   the target, quoted
//   the SshError's own text
//   "spawn failed: {}"                                     the PTY's text
//   the message alone
class OpenError : public core::Error {
 public:
  enum class Kind { UnsupportedSshTarget, Ssh, Spawn, Other };

  static OpenError unsupported_ssh_target(std::string_view target);
  static OpenError ssh(const SshError& error);
  static OpenError spawn(std::string_view message);
  static OpenError other(std::string_view message);

  Kind kind() const { return kind_; }

 private:
  OpenError(Kind kind, const std::string& text) : core::Error(text), kind_(kind) {}
  Kind kind_;
};

namespace types {

// The free-form extra arguments of a QEMU session as words: the text is
// trimmed, then split by POSIX shell rules (quotes, backslashes, comments);
// when that fails (an unterminated quote, a trailing backslash) the trimmed
// text is split at white space instead. Blank text gives no words.
std::vector<std::string> split_extra_args(std::string_view text);

// The shell split alone; nothing when the quoting is unfinished.
std::optional<std::vector<std::string>> shell_words(std::string_view text);

}  // namespace types

}  // namespace core::terminal_session

namespace core::json {

// An object with `type` "serial" (`path`, `baud`) or "ssh" (`target`,
// `host`, `port`, `user`), the tag anywhere among the keys; or an array of
// the tag then the fields in that order. null counts as absent for the
// optional fields; other keys are ignored. Fails with "missing field `type`",
// "unknown variant `x`, expected `serial` or `ssh`", "missing field `path`",
// "invalid value: integer `-1`, expected u32" and the like. (A member name
// given twice is refused by json::parse before this reader sees the value.)
template <>
struct Reader<terminal_session::OpenRequest> {
  static terminal_session::OpenRequest read(const nlohmann::json& value);
};

}  // namespace core::json

template <>
struct std::hash<core::terminal_session::SessionId> {
  std::size_t operator()(const core::terminal_session::SessionId& id) const noexcept { return id.hash(); }
};

template <>
struct fmt::formatter<core::terminal_session::SessionId> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const core::terminal_session::SessionId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.text(), ctx);
  }
};
