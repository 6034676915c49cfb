// The control socket's wire format: Outbound messages as compact JSON lines
// with "type" first, and agent lines read into Inbound messages.
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/devices/control_plane/control_plane.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/json/write.hpp"

namespace core::control_plane {

namespace {

using nlohmann::ordered_json;

// Lower-case hex without padding, so 26 gives 0x1a and 0 gives 0x0; read_loc accepts this form
// too.
std::string loc_text(std::uint64_t loc) { return fmt::format("0x{:x}", loc); }

// ordered_json keeps keys in insertion order, which is what puts "type" first; plain
// nlohmann::json would sort them and start this message with "busid".
struct ToJson {
  ordered_json operator()(const DeviceAvailable& m) const {
    ordered_json j = {{"type", "device_available"}, {"loc", loc_text(m.loc)}, {"vid", m.vid},
                      {"pid", m.pid},               {"busid", m.busid}};
    // A missing name leaves the key out instead of writing null, while an empty name is still
    // written as "".
    if (m.product_name) j["product_name"] = *m.product_name;
    return j;
  }
  ordered_json operator()(const DeviceGone& m) const { return {{"type", "device_gone"}, {"loc", loc_text(m.loc)}}; }
  ordered_json operator()(const TwiddleResult& m) const {
    ordered_json j = {{"type", "twiddle_result"}, {"request_id", m.request_id}, {"status", m.status}};
    if (m.detail) j["detail"] = *m.detail;
    return j;
  }
};

// Hexadecimal digits as an unsigned 64-bit reader takes them: one optional
// leading "+", then at least one digit, the value within 64 bits.
std::uint64_t parse_hex(std::string_view s) {
  if (s.empty()) throw json::Error("cannot parse integer from empty string");
  // Just one sign is taken: a second "+" or a "-" reaches the loop and is refused as an invalid
  // digit.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) throw json::Error("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      throw json::Error("invalid digit found in string");
    // Tested before the shift, which would push out the top four bits. For 0x10000000000000000 the
    // first sixteen digits give 0x1000000000000000, above the limit of 0x0fffffffffffffff, so the
    // seventeenth throws. Leading zeros keep the value at 0 and may be of any number.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4))
      throw json::Error("number too large to fit in target type");
    value = (value << 4) | digit;
  }
  return value;
}

std::uint64_t read_loc(const nlohmann::json& v) {
  if (v.is_number()) {
    // The parser marks integers from 0 to 2^64 - 1 as unsigned. -1 is signed, and 26.0 or
    // 18446744073709551616 is floating point, so those are refused and not rounded.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    throw json::Error("loc number not u64");
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    // Removes one lower-case prefix if present; "0X1A" keeps its X and then fails as an invalid
    // digit.
    if (s.starts_with("0x")) s.remove_prefix(2);
    try {
      return parse_hex(s);
    } catch (const json::Error& e) {
      throw json::Error(fmt::format("loc parse failed: {}", e.what()));
    }
  }
  throw json::Error(fmt::format("loc must be hex string or number, got {}", json::compact(v)));
}

std::uint64_t required_loc(const json::ObjectReader& r) {
  const auto* v = r.find("loc");
  // Only an absent key is a missing field; a null value goes on to read_loc, which refuses it with
  // its own message.
  if (!v) throw json::missing_field("loc");
  return read_loc(*v);
}

// A list key: absent is empty; null or anything but strings is an error.
std::vector<std::string> list_of(const json::ObjectReader& r, std::string_view name) {
  return r.optional<std::vector<std::string>>(name).value_or(std::vector<std::string>{});
}

// Used for the error text alone. The comparisons in decode do the matching, so a new type has to
// be added in both places.
constexpr std::array<std::string_view, 6> kInboundTypes = {"hello",          "attached",          "detached",
                                                           "attach_error",   "container_visible", "request_twiddle"};

// Picks the message by "type", wherever that key stands in the object, and ignores keys it does
// not know. Failures leave as exceptions, which parse_inbound turns into text.
Inbound decode(const nlohmann::json& value) {
  json::ObjectReader r(value, "internally tagged enum Inbound");
  const auto* type = r.find("type");
  if (!type) throw json::missing_field("type");
  if (!type->is_string()) throw json::invalid_type(*type, "variant identifier");
  const auto& name = type->get_ref<const std::string&>();
  // Asking for a required optional accepts both an absent key and null as nullopt, unlike list_of,
  // which refuses null.
  if (name == "hello")
    return {Hello{r.required<std::optional<std::string>>("kver"),
                  r.required<std::optional<std::string>>("agent_version")}};
  if (name == "attached") {
    Attached m;
    m.loc = required_loc(r);
    // The port has to fit 32 bits: 4294967295 is taken, 4294967296 and -1 are refused.
    m.vhci_port = r.required<std::optional<std::uint32_t>>("vhci_port");
    m.sys_path = r.required<std::optional<std::string>>("sys_path");
    m.dev_paths = list_of(r, "dev_paths");
    return {std::move(m)};
  }
  if (name == "detached") return {Detached{required_loc(r)}};
  if (name == "attach_error") {
    AttachError m;
    m.loc = required_loc(r);
    m.error = r.required<std::string>("error");
    return {std::move(m)};
  }
  if (name == "container_visible") {
    ContainerVisible m;
    m.loc = required_loc(r);
    m.container_id = r.required<std::optional<std::string>>("container_id");
    m.dev_paths = list_of(r, "dev_paths");
    return {std::move(m)};
  }
  if (name == "request_twiddle")
    return {RequestTwiddle{r.required<std::uint64_t>("request_id"), r.required<std::optional<std::string>>("loc_hint")}};
  throw json::unknown_variant(name, kInboundTypes);
}

}  // namespace

// The ids are padded to four digits, so 0x1a2 becomes "01a2". The bus id is the bare "1a" for
// location 26, whose loc gets its prefix later in ToJson.
Outbound Outbound::device_available(const models::DeviceRecord& record) {
  return {DeviceAvailable{record.location_id, fmt::format("{:04x}", record.vid), fmt::format("{:04x}", record.pid),
                          fmt::format("{:x}", record.location_id), record.product_name}};
}

// JSON escapes a line feed inside a string, so the result stays one line and the feed that send
// appends is the only one.
std::string to_wire(const Outbound& message) { return json::compact(std::visit(ToJson{}, message.value)); }

// Neither kind of JSON error escapes, which lets the reader carry on after a bad line: deliver
// publishes a message and discards an error text.
std::variant<Inbound, std::string> parse_inbound(std::string_view line) {
  try {
    // The reader refuses repeated keys, text after the object other than
    // white space, and nesting deeper than 128 levels.
    return decode(json::parse(line));
  } catch (const json::Error& e) {
    return std::string(e.what());
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace core::control_plane
