#include "core/foundation/json/parse.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"

namespace core::json {
namespace {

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

// Builds the value from nlohmann's SAX events, checking each member name
// against the object it goes into. A name already there ends the parse
// ("duplicate field `x`") or, given somewhere to note it, is noted under the
// JSON pointer of its object and its last value stands.
template <class Json>
class Builder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  // Refuses a repeated name.
  explicit Builder(std::string_view text) : text_(text) {}
  // Notes a repeated name in `repeated`.
  Builder(std::string_view text, Document::RepeatedNames& repeated) : text_(text), repeated_(&repeated) {}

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

  bool key(string_t& name) {
    const Frame& frame = stack_.back();
    if (frame.value->contains(name)) {
      if (!repeated_) {
        error_ = duplicate_field(name);
        return false;
      }
      (*repeated_)[frame.pointer].insert(name);
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    const std::string where = position_text(text_, position);
    const std::string_view message = ex.what();
    const auto says = [&](std::string_view words) { return message.find(words) != std::string_view::npos; };
    if (done_) {
      error_ = Error("trailing characters " + where);
    } else if (position > text_.size()) {
      // nlohmann counts the end of the input as one more character read.
      const char* what = says("missing closing quote")  ? "a string"
                         : says("while parsing array")  ? "a list"
                         : says("while parsing object") ? "an object"
                                                        : "a value";
      error_ = Error(fmt::format("EOF while parsing {} {}", what, where));
    } else {
      // nlohmann's words after its own "parse error at line L, column C: ".
      std::string_view detail = message;
      if (auto colon = detail.find(": "); colon != std::string_view::npos) detail.remove_prefix(colon + 2);
      // They quote the last bytes read, which may stop inside a character.
      error_ = Error(fmt::format("{} {}", text::utf8_lossy(detail), where));
    }
    return false;
  }

  Json take() { return std::move(root_); }
  std::optional<Error>& error() { return error_; }

 private:
  // An open container; its JSON pointer is kept only where repeats are
  // noted.
  struct Frame {
    Json* value;
    std::string pointer;
  };

  // Places a finished scalar or a new container; returns where it went.
  Frame place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return {&root_, std::string()};
    }
    const Frame& parent = stack_.back();
    if (parent.value->is_array()) {
      const std::size_t index = parent.value->size();
      parent.value->push_back(std::move(value));
      return {&parent.value->back(), repeated_ ? pointer_to_index(parent.pointer, index) : std::string()};
    }
    Json& slot = (*parent.value)[key_];
    slot = std::move(value);
    return {&slot, repeated_ ? pointer_to_member(parent.pointer, key_) : std::string()};
  }

  bool put(Json value) {
    place(std::move(value));
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = Error("recursion limit exceeded");
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::string_view text_;
  Document::RepeatedNames* repeated_ = nullptr;
  Json root_;
  std::vector<Frame> stack_;
  string_t key_;
  bool done_ = false;
  std::optional<Error> error_;
};

template <class Json>
Json parse_with(std::string_view text, Builder<Json>& builder) {
  // serde_json reads no byte order mark; nlohmann would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) throw Error("expected value at line 1 column 1");
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false)) {
    if (builder.error()) throw std::move(*builder.error());
    throw Error("invalid JSON");
  }
  return builder.take();
}

template <class Json>
Json parse_as(std::string_view text) {
  Builder<Json> builder(text);
  return parse_with(text, builder);
}

}  // namespace

nlohmann::json parse(std::string_view text) { return parse_as<nlohmann::json>(text); }

nlohmann::ordered_json parse_ordered(std::string_view text) { return parse_as<nlohmann::ordered_json>(text); }

Document parse_document(std::string_view text) {
  Document doc;
  Builder<nlohmann::json> builder(text, doc.repeated);
  doc.value = parse_with(text, builder);
  return doc;
}

}  // namespace core::json
