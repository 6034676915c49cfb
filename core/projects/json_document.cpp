/*
 * Parses JSON text into a JsonDocument that holds the value and, for each object by its JSON
 * pointer, the member names that came more than once. parse_document runs nlohmann's SAX parser
 * over the text; its events drive Builder, which keeps a stack of the open containers and writes
 * straight into the document. A failure ends the parse through a false return, and parse_document
 * throws the error that Builder kept. Repeats are just recorded, and a caller turns those it cares
 * about into errors with refuse_repeated.
 */
#include "core/projects/json_document.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace core::projects {

namespace {

// Counts open containers: 128 nested lists are accepted, and the 129th is refused before it is
// stored.
constexpr std::size_t kMaxDepth = 128;

std::string position_text(std::string_view text, std::size_t position) {
  const std::string_view read = text.substr(0, std::min(position, text.size()));
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("at line {} column {}", line, read.size() - line_start);
}

// Builds the value from nlohmann's SAX events and notes each member name
// that arrives a second time in one object.
class Builder {
 public:
  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(std::string_view text, JsonDocument& doc) : text_(text), doc_(doc) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  // A repeated name is accepted and its later value replaces the earlier one: {"a":1,"a":2} keeps
  // 2 and records "a" under the empty pointer of the root. The check must come before the value is
  // placed, since placing it creates the member.
  bool key(string_t& name) {
    Frame& frame = stack_.back();
    if (frame.value->contains(name)) doc_.repeated[frame.pointer].insert(name);
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    const std::string where = position_text(text_, position);
    const std::string_view message = ex.what();
    const auto says = [&](std::string_view words) { return message.find(words) != std::string_view::npos; };
    // Once the root value is complete, whatever goes wrong comes from text behind it, so this is
    // tested before the other cases.
    if (done_) {
      error_ = json::Error("trailing characters " + where);
    } else if (position > text_.size()) {
      // nlohmann counts the end of the input as one more character read.
      const char* what = says("missing closing quote")  ? "a string"
                         : says("while parsing array")  ? "a list"
                         : says("while parsing object") ? "an object"
                                                        : "a value";
      error_ = json::Error(fmt::format("EOF while parsing {} {}", what, where));
    } else {
      std::string_view detail = message;
      // Drops the library's own prefix up to the first ": ", as the position is added again in
      // this file's wording.
      if (auto colon = detail.find(": "); colon != std::string_view::npos) detail.remove_prefix(colon + 2);
      error_ = json::Error(fmt::format("{} {}", detail, where));
    }
    return false;
  }

  std::optional<json::Error>& error() { return error_; }

 private:
  struct Frame {
    // Points into the document. It stays valid because a list grows only while it is the top of
    // the stack, when no frame for one of its elements is left.
    Json* value;
    std::string pointer;
  };

  // Places a finished scalar or a new container; returns where it went and
  // its pointer.
  std::pair<Json*, std::string> place(Json value) {
    if (stack_.empty()) {
      doc_.value = std::move(value);
      return {&doc_.value, std::string()};
    }
    Frame& parent = stack_.back();
    if (parent.value->is_array()) {
      const std::size_t index = parent.value->size();
      parent.value->push_back(std::move(value));
      return {&parent.value->back(), pointer_to_index(parent.pointer, index)};
    }
    // One key_ serves all levels: a value is placed directly after its key, before a nested object
    // can overwrite the name.
    Json& slot = (*parent.value)[key_];
    slot = std::move(value);
    return {&slot, pointer_to_member(parent.pointer, key_)};
  }

  bool put(Json value) {
    place(std::move(value));
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = json::Error("recursion limit exceeded");
      return false;
    }
    // Placed before the push, while the top of the stack is still the parent.
    auto [where, pointer] = place(std::move(container));
    stack_.push_back(Frame{where, std::move(pointer)});
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::string_view text_;
  JsonDocument& doc_;
  std::vector<Frame> stack_;
  string_t key_;
  bool done_ = false;
  std::optional<json::Error> error_;
};

// Escapes a name for use as one pointer step: "a/b~c" becomes "a~1b~0c". Unescaped, its slash
// would read as a further step.
void append_escaped(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string pointer_to_member(std::string_view pointer, std::string_view name) {
  std::string out(pointer);
  out += '/';
  append_escaped(out, name);
  return out;
}

std::string pointer_to_index(std::string_view pointer, std::size_t index) {
  return fmt::format("{}/{}", pointer, index);
}

// Looks at one object and the given names alone; other repeats pass. With several repeated names,
// the first in the order of `names` is reported.
void JsonDocument::refuse_repeated(std::string_view pointer, std::initializer_list<std::string_view> names) const {
  auto it = repeated.find(pointer);
  if (it == repeated.end()) return;
  for (auto name : names)
    if (it->second.contains(std::string(name))) throw json::duplicate_field(name);
}

JsonDocument parse_document(std::string_view text) {
  // nlohmann skips a leading byte order mark, so it has to be refused here.
  if (text.starts_with("\xEF\xBB\xBF")) throw json::Error("expected value at line 1 column 1");
  JsonDocument doc;
  Builder builder(text, doc);
  // The last two arguments demand that the whole text is consumed and that comments are errors.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                 false)) {
    if (builder.error()) throw std::move(*builder.error());
    throw json::Error("invalid JSON");
  }
  return doc;
}

}  // namespace core::projects
