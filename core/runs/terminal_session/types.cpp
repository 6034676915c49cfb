/*
 * Turns session ids, states, targets and errors into text or JSON, and reads back ids, open
 * requests and extra argument strings. Ids travel as text but are held as sixteen bytes, so
 * different spellings of one UUID compare equal. States pass through a flat DTO before they are
 * written. An open request is read in two steps: its tag picks a type index, then one shared
 * template pulls the fields from either an array or an object. Nothing here keeps state between
 * calls.
 */
#include "core/runs/terminal_session/types.hpp"

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/object_writer.hpp"
#include "core/foundation/uuid/uuid.hpp"

namespace core::terminal_session {

InvalidSessionId::InvalidSessionId(std::string_view text)
    : core::Error(fmt::format("invalid session id {}", json::debug_quoted(text))) {}

namespace {

// The -1 for anything but a hex digit is what try_parse tests for, so callers must check the sign
// before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `s` is folded to lower case, and only for ASCII letters, so `prefix` must be passed in
// lower case or it can't match.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// At most one wrapper is removed, the URN prefix or the braces, and then the length alone picks
// the form. Braces around 32 plain digits therefore pass, while "urn:uuid:{...}" fails because its
// braces are still there when the length is tested.
std::optional<SessionId> SessionId::try_parse(std::string_view text) {
  std::string_view s = text;
  if (starts_with_ignoring_case(s, "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing dash at these four places and a stray dash
      // elsewhere. What remains is exactly 32 characters, not yet known to be hex.
      if (dash_here != (s[i] == '-')) return std::nullopt;
      if (!dash_here) digits += s[i];
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  SessionId id;
  // Both accepted lengths leave 32 characters in `digits`, so the index 2 * i + 1 ends at 31. The
  // pair "a5" gives 10 * 16 + 5 = 165.
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes_[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

// The exception quotes the text as the caller gave it, with its prefix or braces.
SessionId SessionId::parse(std::string_view text) {
  if (auto id = try_parse(text)) return *id;
  throw InvalidSessionId(text);
}

// The result is dereferenced unchecked, so uuid::new_v4 must return a form that try_parse accepts.
SessionId SessionId::create() { return *try_parse(uuid::new_v4()); }

std::string SessionId::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the places
    // try_parse demands, so text() always parses back to the same id.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0xf];
  }
  return out;
}

std::size_t SessionId::hash() const {
  // The bytes are random: any eight of them make a good hash.
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h = (h << 8) | bytes_[i];
  // The second half is folded in with byte 8 lowest and byte 15 highest. The cast has to come
  // before the shift: a promoted int is too narrow for shifts of up to 56 bits.
  for (std::size_t i = 8; i < 16; ++i) h ^= static_cast<std::uint64_t>(bytes_[i]) << ((i - 8) * 8);
  return static_cast<std::size_t>(h);
}

// ordered_json keeps insertion order, so the order of the member calls here and in the writers
// below is the key order on the wire.
void to_json(nlohmann::ordered_json& j, const SessionStateDto& dto) {
  json::ObjectWriter(j).member("kind", dto.kind).member("message", dto.message).member("exitCode", dto.exit_code);
}

// The visitor has one overload for each alternative and no catch-all, so a state added to the
// variant won't compile until it gets a wire name here. Only Failed fills the message and only
// Closed the exit code.
SessionStateDto SessionState::to_dto() const {
  struct Visit {
    SessionStateDto operator()(const Created&) const { return {"created", std::nullopt, std::nullopt}; }
    SessionStateDto operator()(const Connecting&) const { return {"connecting", std::nullopt, std::nullopt}; }
    SessionStateDto operator()(const Connected&) const { return {"connected", std::nullopt, std::nullopt}; }
    SessionStateDto operator()(const Disconnected&) const { return {"disconnected", std::nullopt, std::nullopt}; }
    SessionStateDto operator()(const Failed& f) const { return {"failed", f.message, std::nullopt}; }
    SessionStateDto operator()(const Closing&) const { return {"closing", std::nullopt, std::nullopt}; }
    SessionStateDto operator()(const Closed& c) const { return {"closed", std::nullopt, c.exit_code}; }
  };
  return std::visit(Visit{}, value);
}

void to_json(nlohmann::ordered_json& j, const SessionState& state) { to_json(j, state.to_dto()); }

std::string_view kind_text(SessionKind kind) {
  switch (kind) {
    case SessionKind::Serial:
      return "serial";
    case SessionKind::Ssh:
      return "ssh";
    case SessionKind::Command:
      return "command";
  }
  // Reached only by a value outside the enumerators; it falls back to the command text instead of
  // running off the end.
  return "command";
}

void to_json(nlohmann::ordered_json& j, const SerialTarget& target) {
  json::ObjectWriter(j)
      .member("path", target.path)
      .member("displayName", target.display_name)
      .member("available", target.available);
}

void to_json(nlohmann::ordered_json& j, const SshTarget& target) {
  json::ObjectWriter(j)
      .member("id", target.id)
      .member("kind", target.kind)
      .member("label", target.label)
      .member("host", target.host)
      .member("user", target.user)
      .member("running", target.running)
      .member("hibernating", target.hibernating)
      .member("available", target.available);
}

// The values are matched to SshTarget's fields by position. The three flags are all bool, so
// reordering them here or in the struct would still compile and swap their meaning.
SshTarget vm_ssh_target(bool running, bool hibernating, bool available) {
  return {"vm", "vm", "lunaric-vm", "127.0.0.1", "root", running, hibernating, available};
}

void to_json(nlohmann::ordered_json& j, const TargetList& list) {
  json::ObjectWriter(j).member("serial", list.serial).member("ssh", list.ssh);
}

void to_json(nlohmann::ordered_json& j, const OpenedSession& opened) {
  json::ObjectWriter(j)
      .member("sessionId", opened.session_id)
      .member("kind", opened.kind)
      .member("label", opened.label)
      .member("state", opened.state);
}

void to_json(nlohmann::ordered_json& j, const ReconnectResult& result) {
  json::ObjectWriter(j).member("state", result.state);
}

// SshError's constructor is private, so these factories are where a Kind is tied to its text.
SshError SshError::vm_not_installed() { return SshError(Kind::VmNotInstalled, "VM is not installed"); }

SshError SshError::port_file_missing() {
  return SshError(Kind::PortFileMissing, "VM ssh port file is missing (is the VM running?)");
}

SshError SshError::key_missing() {
  return SshError(Kind::KeyMissing, "VM ssh key is missing (is the VM installed?)");
}

SshError SshError::port_unparseable(std::string_view text) {
  return SshError(Kind::PortUnparseable, fmt::format("VM ssh port is unparseable: {}", json::debug_quoted(text)));
}

SshError SshError::invalid_host(std::string_view text) {
  return SshError(Kind::InvalidHost, fmt::format("invalid ssh host {}", json::debug_quoted(text)));
}

OpenError OpenError::unsupported_ssh_target(std::string_view target) {
  return OpenError(Kind::UnsupportedSshTarget,
                   fmt::format("unsupported ssh target {} (only \"vm\" is supported)", json::debug_quoted(target)));
}

// Only the text is carried over. The SshError's own kind is lost, so a caller that needs it must
// look before converting.
OpenError OpenError::ssh(const SshError& error) { return OpenError(Kind::Ssh, error.what()); }

OpenError OpenError::spawn(std::string_view message) {
  return OpenError(Kind::Spawn, fmt::format("spawn failed: {}", message));
}

OpenError OpenError::other(std::string_view message) { return OpenError(Kind::Other, std::string(message)); }

namespace types {

// Quoted and plain pieces that touch join into one word: a'b c'd gives "ab cd". A '#' starts a
// comment only between words, so a#b stays whole. Nothing is expanded; `$`, `*`, `|` and `;`
// outside quotes are ordinary characters.
std::optional<std::vector<std::string>> shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (an empty quoted one counts)
  const auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // gathered.
    word.clear();
    in_word = false;
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      end_word();
      ++i;
    } else if (c == '#' && !in_word) {
      // A comment runs to the end of the line.
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;  // trailing backslash
      // A backslash before a newline joins lines: both characters vanish and `in_word` is left as
      // it was, so the pair neither ends a word nor begins one.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        in_word = true;
      }
      i += 2;
    } else if (c == '\'') {
      // Backslashes mean nothing inside single quotes, so the next quote mark always closes. For
      // '' the appended length is 0, yet the word still counts.
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= n) return std::nullopt;  // unterminated
        const char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= n) return std::nullopt;
          const char e = text[i + 1];
          // Inside double quotes a backslash disappears only before these four characters or a
          // newline. Before any other it is kept, so "\d" stays two characters.
          if (e == '"' || e == '$' || e == '`' || e == '\\') {
            word += e;
          } else if (e != '\n') {
            word += '\\';
            word += e;
          }
          // Skipping the pair together keeps an escaped quote from being taken for the closing
          // one.
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  end_word();
  return words;
}

std::vector<std::string> split_extra_args(std::string_view text) {
  const std::string_view trimmed = core::text::trim_white_space(text);
  if (trimmed.empty()) return {};
  // A text holding only a comment succeeds with no words and doesn't reach the fallback. In the
  // fallback quote marks stay in the words: -a 'b c without its closing quote gives -a, 'b and c.
  if (auto words = shell_words(trimmed)) return std::move(*words);
  std::vector<std::string> out;
  for (auto w : core::text::split_white_space(trimmed)) out.emplace_back(w);
  return out;
}

}  // namespace types

}  // namespace core::terminal_session

namespace core::json {

namespace {

using terminal_session::OpenRequest;
using terminal_session::SerialOpenRequest;
using terminal_session::SshOpenRequest;

// The position in this array is the type index: read_fields and the field limit in read both take
// 0 to mean serial, so the order must not change alone.
constexpr std::array<std::string_view, 2> kRequestTypes = {"serial", "ssh"};

std::size_t request_type(const nlohmann::json& tag) {
  if (!tag.is_string()) throw invalid_type(tag, "variant identifier");
  const auto& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kRequestTypes.size(); ++i)
    if (name == kRequestTypes[i]) return i;
  throw unknown_variant(name, kRequestTypes);
}

// The fields of a request given as an array after the tag.
class Positional {
 public:
  Positional(const nlohmann::json& array, std::size_t fields) : array_(array) {
    // The tag takes one element, hence the + 1: a serial request has 2 fields and may hold 3
    // elements. Shorter arrays pass here and are judged field by field in required().
    if (array.size() > fields + 1)
      throw Error(fmt::format("invalid length {}, expected a tag and at most {} fields", array.size(), fields));
  }
  template <class T>
  T required(std::size_t i, std::string_view name) const {
    if (i + 1 < array_.size()) return Reader<T>::read(array_[i + 1]);
    // An optional field may be left off the end of the array; any other type throws. The branch
    // must be `if constexpr`, since nullopt doesn't convert to a plain string.
    if constexpr (detail::is_optional<T>) {
      return std::nullopt;
    } else {
      throw missing_field(name);
    }
  }

 private:
  const nlohmann::json& array_;
};

// `Fields` is either Positional, which uses the index, or Named, which uses the name, so each call
// passes both. The indexes are the array order that callers rely on.
template <class Fields>
OpenRequest read_fields(std::size_t type, const Fields& f) {
  if (type == 0) {
    SerialOpenRequest r;
    r.path = f.template required<std::string>(0, "path");
    r.baud = f.template required<std::optional<std::uint32_t>>(1, "baud");
    return {r};
  }
  SshOpenRequest r;
  r.target = f.template required<std::string>(0, "target");
  r.host = f.template required<std::optional<std::string>>(1, "host");
  r.port = f.template required<std::optional<std::uint16_t>>(2, "port");
  r.user = f.template required<std::optional<std::string>>(3, "user");
  return {r};
}

// The fields of a request given as an object, by name.
class Named {
 public:
  explicit Named(const nlohmann::json& object) : reader_(object) {}
  template <class T>
  T required(std::size_t, std::string_view name) const {
    return reader_.required<T>(name);
  }

 private:
  ObjectReader reader_;
};

}  // namespace

OpenRequest Reader<OpenRequest>::read(const nlohmann::json& value) {
  if (value.is_array()) {
    // This must come before value[0], because indexing past the end of a const array is undefined.
    if (value.empty()) throw Error("invalid length 0, expected a tag and the fields of a request");
    const std::size_t type = request_type(value[0]);
    // These limits must equal the number of fields read_fields asks for in each type. For ["ssh",
    // "vm"] the type is 1, the limit 4, the target "vm", and host, port and user stay empty.
    const Positional fields(value, type == 0 ? 2 : 4);
    return read_fields(type, fields);
  }
  if (!value.is_object()) throw invalid_type(value, "internally tagged enum OpenRequest");
  const auto tag = value.find("type");
  if (tag == value.end()) throw missing_field("type");
  const std::size_t type = request_type(*tag);
  const Named fields(value);
  return read_fields(type, fields);
}

}  // namespace core::json
