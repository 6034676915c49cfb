/*
 * Turns one JSON notification from the agent into at most one typed event, writing log lines on
 * the way. session_update_event drives it: it takes the update out of the params, reads its kind
 * and passes the payload to the text extractors or the tool-call parsers, which reach members
 * through lookups that tolerate absent and wrongly shaped values. Text for the log is summarised
 * or stringified first and cut to a byte limit last, while the event keeps the uncut data. No
 * state survives a call, so chunks are not joined here.
 */
#include "core/chat/tessarine/session_update.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/write.hpp"

namespace core::tessarine {

namespace {

using nlohmann::json;

// Absent members and values that are no object both give nullptr, so lookups can be chained
// without checks between them. A member holding JSON null is present and gives a real pointer. The
// pointer leads into the caller's document and is valid no longer than that.
const json* member(const json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// A tool call's key lookup: the first of the (object, key) pairs whose
// member exists, whatever its value.
const json* first_present(std::initializer_list<std::pair<const json*, const char*>> places) {
  for (const auto& [object, key] : places) {
    if (const json* found = member(object, key)) return found;
  }
  return nullptr;
}

// The key in the update first, then in its "toolCall".
const json* tool_field(const json& update, const char* key) {
  return first_present({{&update, key}, {member(&update, "toolCall"), key}});
}

// There is no conversion: the number 7 gives nothing, not "7".
std::optional<std::string> string_of(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> tool_call_id(const json& update) {
  const json* inner = member(&update, "toolCall");
  // Both "toolCallId" places come before either "id", an order tool_field cannot express because
  // it tries a single key. {"id":"outer","toolCall":{"toolCallId":"inner"}} therefore gives
  // "inner".
  return string_of(first_present({{&update, "toolCallId"}, {inner, "toolCallId"}, {&update, "id"}, {inner, "id"}}));
}

bool is_bulky_text_key(const std::string& key) {
  static constexpr std::array<std::string_view, 5> kKeys = {"body", "text", "content", "new_string", "old_string"};
  for (auto k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// The string as valid UTF-8, cut to its first `max_chars` code points; `cut`
// tells whether anything was left out.
std::string first_chars(const std::string& s, std::size_t max_chars, bool& cut) {
  std::string out;
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < s.size() && chars < max_chars) {
    const std::size_t start = i;
    const char32_t c = text::next_code_point(s, i);
    // A decoded U+FFFD whose source bytes are not its own encoding stands for ill-formed input, so
    // the replacement is written instead of the raw bytes. A genuine U+FFFD in the input is copied
    // by the other branch.
    if (c == U'\uFFFD' && s.compare(start, i - start, "\xEF\xBF\xBD") != 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, start, i - start);
    }
    ++chars;
  }
  // A string of exactly max_chars characters has been consumed to its end here, so it does not
  // count as cut.
  cut = i < s.size();
  return out;
}

std::string scalar_text(const json& value) {
  if (value.is_number_float()) return core::json::float_text(value.get<double>());
  return stringify(value);
}

}  // namespace

std::string stringify(const nlohmann::json& value) {
  // Log lines and extract_text are built from this result, so a writer failure ends here as an
  // empty string instead of reaching the notification handler.
  try {
    return core::json::compact(value);
  } catch (...) {
    return {};
  }
}

std::string cut_agent_text(const std::string& text, std::size_t max_bytes) {
  // Text within the limit is still repaired: "ab\xff" becomes "ab" and U+FFFD. The limit counts
  // input bytes, so replacements and the ellipsis can make the result longer than max_bytes.
  if (text.size() <= max_bytes) return text::utf8_lossy(text);
  // Continuation bytes have the bit pattern 10xxxxxx. Reading text[max_bytes] is in range because
  // the text is known to be longer than that.
  const auto continues = [&text](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // Step back to the start of the character the cut would split; a
  // character has at most three continuation bytes.
  std::size_t end = max_bytes;
  // With "abcdé" plus a limit of 6, byte 6 is the second half of "é", so end steps back to 5 and
  // the whole character is left out.
  for (int k = 0; k < 3 && end > 0 && continues(end); ++k) --end;
  if (end > 0 && continues(end)) end = max_bytes;  // no character there to keep whole
  return text::utf8_lossy(std::string_view(text).substr(0, end)) + "\u2026";
}

std::optional<std::string> extract_content_text(const nlohmann::json* value) {
  // An object without a string "text" stands for its "content", to any depth.
  while (value != nullptr && value->is_object()) {
    // An empty "text" in an object is returned as a found "", whereas a bare empty string further
    // down counts as no text.
    if (const json* t = member(value, "text"); t != nullptr && t->is_string()) return t->get<std::string>();
    value = member(value, "content");
  }
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    if (value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
  }
  if (!value->is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const json& element : *value) {
    if (!element.is_object()) continue;
    std::optional<std::string> piece;
    if (const json* t = member(&element, "text"); t != nullptr && t->is_string()) {
      piece = t->get<std::string>();
    } else if (const json* inner = member(&element, "content")) {
      // Nested objects are followed by the loop above; recursion is what handles an array inside
      // an element's "content".
      piece = extract_content_text(inner);
    }
    if (!piece) continue;
    // The flag tracks pieces, not the length of joined: [{"text":""},{"text":"b"}] must give
    // "\nb", which a test for an empty joined would lose.
    if (!first) joined += '\n';
    joined += *piece;
    first = false;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::string extract_text(const nlohmann::json* value) {
  if (value == nullptr) return {};
  // Unlike extract_content_text, this does not descend into "content", and a plain JSON string
  // comes back with its quotes.
  if (const json* t = member(value, "text"); t != nullptr && t->is_string()) return t->get<std::string>();
  return stringify(*value);
}

std::string condensed_args_for_log(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  std::string out;
  auto add = [&out](const std::string& piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  // nlohmann::json keeps members sorted by key, byte by byte.
  for (const auto& [key, v] : value.items()) {
    switch (v.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
        break;
      case json::value_t::boolean:
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        add(fmt::format("{}={}", key, scalar_text(v)));
        break;
      case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // The key matters just for strings; an array under "content" is still shown by its element
        // count.
        if (is_bulky_text_key(key)) {
          add(fmt::format("{}={}B", key, s.size()));
        } else {
          bool cut = false;
          std::string head = first_chars(s, 80, cut);
          add(cut ? fmt::format("{}={}\u2026", key, head) : fmt::format("{}={}", key, head));
        }
        break;
      }
      case json::value_t::array:
        add(fmt::format("{}=[{}]", key, v.size()));
        break;
      case json::value_t::object:
        // Doubled braces are fmt escapes for literal ones, so {"a":1} under "opts" prints as
        // opts={…1}.
        add(fmt::format("{}={{\u2026{}}}", key, v.size()));
        break;
      case json::value_t::binary:
        add(fmt::format("{}={}", key, stringify(v)));
        break;
    }
  }
  return out;
}

acp_event::ToolCall parse_tool_call(const nlohmann::json& update) {
  acp_event::ToolCall call;
  call.id = tool_call_id(update);
  call.name = string_of(tool_field(update, "name")).value_or("(unnamed)");
  call.title = string_of(tool_field(update, "title"));
  call.status = string_of(tool_field(update, "status"));
  const json* inner = member(&update, "toolCall");
  const json* input = first_present({{&update, "rawInput"},
                                     {inner, "rawInput"},
                                     {&update, "input"},
                                     {inner, "input"},
                                     {&update, "arguments"},
                                     {inner, "arguments"}});
  // Presence decides, so an explicit null input is copied as null and hides later keys. The
  // default is an empty object.
  call.raw_input = input != nullptr ? *input : json::object();
  return call;
}

acp_event::ToolCallUpdate parse_tool_call_update(const nlohmann::json& update) {
  acp_event::ToolCallUpdate event;
  event.id = tool_call_id(update);
  event.status = string_of(tool_field(update, "status"));
  // A present "content" without text, such as 5, still hides the one in "toolCall" and leaves this
  // empty.
  event.content = extract_content_text(tool_field(update, "content"));
  return event;
}

std::optional<AcpEvent> session_update_event(const std::string& method, const nlohmann::json& params, bool cancelling,
                                             const LogSender& log) {
  const auto quote = [](const std::string& agent_text) { return cut_agent_text(agent_text, kMaxLoggedAgentBytes); };

  if (method != "session/update") {
    emit_log(log, models::LogLevel::Info,
             fmt::format("acp notification {}: {}", quote(method), quote(stringify(params))));
    return std::nullopt;
  }
  const json* update = member(&params, "update");
  if (update == nullptr) return std::nullopt;
  const json* kind_value = member(update, "sessionUpdate");
  // A missing or non-string kind becomes "", matches no branch and ends at the catch-all log line.
  const std::string kind = kind_value != nullptr && kind_value->is_string() ? kind_value->get<std::string>() : "";

  // Checked before any text is extracted, so a dropped chunk cannot raise the size warning either.
  if (cancelling && (kind == "agent_message_chunk" || kind == "agent_thought_chunk" || kind == "user_message_chunk")) {
    return std::nullopt;
  }

  if (kind == "agent_message_chunk") {
    std::string text = extract_text(member(update, "content"));
    // The size is read before the text is moved into the event below.
    if (text.size() > kLargeChunkBytes) {
      emit_log(log, models::LogLevel::Warn, fmt::format("acp agent_message_chunk large: {} bytes", text.size()));
    }
    return acp_event::AgentChunk{std::move(text)};
  }
  if (kind == "agent_thought_chunk") return acp_event::AgentThought{extract_text(member(update, "content"))};
  if (kind == "user_message_chunk") return acp_event::UserEcho{extract_text(member(update, "content"))};

  if (kind == "tool_call") {
    acp_event::ToolCall call = parse_tool_call(*update);
    const std::string title = call.title ? fmt::format(" ({})", quote(*call.title)) : "";
    // The args size is that of the full compact JSON, 2 for {}, while the summary after it is cut.
    // Name, title and summary are cut separately, so a long name cannot push out the others.
    emit_log_ephemeral(
        log, fmt::format("acp tool_call {}{} args={}B {}", quote(call.name), title, stringify(call.raw_input).size(),
                         quote(condensed_args_for_log(call.raw_input))));
    return call;
  }
  if (kind == "tool_call_update") {
    acp_event::ToolCallUpdate event = parse_tool_call_update(*update);
    emit_log_ephemeral(
        log, fmt::format("acp tool_call_update status={} content={}B", event.status ? quote(*event.status) : "?",
                         event.content ? event.content->size() : 0));
    return event;
  }
  if (kind == "available_commands_update") {
    acp_event::AvailableCommands event;
    // A list that is missing or no array still produces an event, with no commands in it.
    if (const json* list = member(update, "availableCommands"); list != nullptr && list->is_array()) {
      for (const json& element : *list) {
        auto name = string_of(member(&element, "name"));
        // Entries without a string name are skipped and the rest keep the agent's order.
        if (!name) continue;
        event.commands.push_back({std::move(*name), string_of(member(&element, "description")).value_or("")});
      }
    }
    emit_log_ephemeral(log, fmt::format("acp available_commands_update count={}", event.commands.size()));
    return event;
  }

  emit_log_ephemeral(log, fmt::format("acp session/update kind={} {}", quote(kind), quote(stringify(*update))));
  return std::nullopt;
}

}  // namespace core::tessarine
