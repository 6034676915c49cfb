/*
 * Checks both directions of the wire format without a socket. Outgoing messages go through to_wire
 * and are compared byte for byte with the expected line; incoming lines go through parse_inbound
 * and are compared as whole messages or as refusals. The tests are tables walked by a loop, and
 * each assertion prints the case's name or input, since a failure inside a loop would not show
 * which row it came from.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/devices/control_plane/control_plane.hpp"
#include "core/devices/control_plane/test_support/print_inbound.hpp"

namespace core::control_plane {
namespace {

// 0xffffffffffffffff, or 18446744073709551615: the largest value a location or request id can
// hold, used to show that neither is narrowed or passed through a floating-point number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets the four fields that Outbound::device_available reads; the rest of the record keeps its
// defaults and has no influence on the message.
models::DeviceRecord record(std::uint64_t loc, std::uint16_t vid, std::uint16_t pid,
                            std::optional<std::string> name) {
  models::DeviceRecord r;
  r.location_id = loc;
  r.vid = vid;
  r.pid = pid;
  r.product_name = std::move(name);
  return r;
}

// The accepted message, or the error text.
std::string describe(const std::variant<Inbound, std::string>& parsed) {
  // The prefix keeps the two outcomes apart: a line that was accepted by mistake compares as
  // "accepted" against the expected refusal, so the failure message says what happened.
  if (auto* error = std::get_if<std::string>(&parsed)) return "refused: " + *error;
  return "accepted";
}

// The expected lines are exact, so they also fix key order, the absence of spaces, and padding.
// The vendor id 0x1a2 must come out as "01a2" while the bus id of location 0x1a stays "1a". A
// missing name or detail must drop its key, whereas an empty name must keep it, and a line feed in
// a name must appear as an escape.
TEST(ControlWire, DesktopMessagesAreCompactLinesWithTheTypeFirst) {
  struct Case {
    const char* name;
    Outbound message;
    const char* line;
  } cases[] = {
      {"gone", Outbound::device_gone(26), R"({"type":"device_gone","loc":"0x1a"})"},
      {"gone 0", Outbound::device_gone(0), R"({"type":"device_gone","loc":"0x0"})"},
      {"gone max", Outbound::device_gone(kMax), R"({"type":"device_gone","loc":"0xffffffffffffffff"})"},
      {"available without a name", Outbound::device_available(record(0x1a, 0x1a2, 0xb, std::nullopt)),
       R"({"type":"device_available","loc":"0x1a","vid":"01a2","pid":"000b","busid":"1a"})"},
      {"available with a name", Outbound::device_available(record(0x3000102, 0x0955, 0x7523, "Jetson \"Orin\"\n")),
       R"({"type":"device_available","loc":"0x3000102","vid":"0955","pid":"7523","busid":"3000102",)"
       R"("product_name":"Jetson \"Orin\"\n"})"},
      {"available with an empty name", Outbound::device_available(record(0, 0xffff, 0, "")),
       R"({"type":"device_available","loc":"0x0","vid":"ffff","pid":"0000","busid":"0","product_name":""})"},
      {"twiddle without detail", Outbound::twiddle_result(7, "ok", std::nullopt),
       R"({"type":"twiddle_result","request_id":7,"status":"ok"})"},
      {"twiddle with detail", Outbound::twiddle_result(kMax, "failed", "superseded"),
       R"({"type":"twiddle_result","request_id":18446744073709551615,"status":"failed","detail":"superseded"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_wire(c.message), c.line) << c.name;
}

// The accepted rows give the same location in several spellings: "0x1a", "1A", "+1a" and the
// number 26 all mean 26. Leading zeros may exceed sixteen digits because they add nothing to the
// value. The refused rows sit just past those limits, such as a second prefix, a leading space, a
// sign without digits, or one more than the largest 64-bit number.
TEST(ControlWire, LocationsAreReadFromNumbersOrHexTextAndAnythingElseDropsTheLine) {
  struct Case {
    const char* loc;   // JSON text of the value
    std::uint64_t id;  // when accepted
    const char* error;  // when refused
  } cases[] = {
      {R"("0x1a")", 26, nullptr},
      {R"("1A")", 26, nullptr},
      {R"("+1a")", 26, nullptr},
      {R"("0x001A")", 26, nullptr},
      {R"("0x0")", 0, nullptr},
      {R"("0xffffffffffffffff")", kMax, nullptr},
      {R"("000000000000000000000001")", 1, nullptr},
      {"26", 26, nullptr},
      {"0", 0, nullptr},
      {"18446744073709551615", kMax, nullptr},
      {R"("0X1A")", 0, "loc parse failed: invalid digit found in string"},
      {R"("0x")", 0, "loc parse failed: cannot parse integer from empty string"},
      {R"("")", 0, "loc parse failed: cannot parse integer from empty string"},
      {R"("-1a")", 0, "loc parse failed: invalid digit found in string"},
      {R"("+")", 0, "loc parse failed: invalid digit found in string"},
      {R"("0x0x1a")", 0, "loc parse failed: invalid digit found in string"},
      {R"(" 1a")", 0, "loc parse failed: invalid digit found in string"},
      {R"("1g")", 0, "loc parse failed: invalid digit found in string"},
      {R"("0x10000000000000000")", 0, "loc parse failed: number too large to fit in target type"},
      {"-1", 0, "loc number not u64"},
      {"26.0", 0, "loc number not u64"},
      {"2.6e1", 0, "loc number not u64"},
      {"18446744073709551616", 0, "loc number not u64"},
      {"true", 0, "loc must be hex string or number, got true"},
      {"null", 0, "loc must be hex string or number, got null"},
      {"[26]", 0, "loc must be hex string or number, got [26]"},
      {R"({"id": 26})", 0, R"(loc must be hex string or number, got {"id":26})"},
  };
  for (const auto& c : cases) {
    // The value is pasted in as raw JSON, so a row carries its own quotes when it means a string:
    // 26 without them tests the number branch of read_loc, "1A" with them the text branch.
    auto parsed = parse_inbound(std::string(R"({"type":"detached","loc":)") + c.loc + "}");
    // A null error marks a row that must be accepted; only then does the id column count. Refusals
    // compare the full text, so rewording a message in read_loc or parse_hex fails here.
    if (c.error) {
      EXPECT_EQ(describe(parsed), std::string("refused: ") + c.error) << c.loc;
    } else {
      EXPECT_EQ(parsed, (std::variant<Inbound, std::string>(Inbound{Detached{c.id}}))) << c.loc;
    }
  }
  // Leaving the key out takes another path than a null value: required_loc reports it before
  // read_loc is called.
  EXPECT_EQ(describe(parse_inbound(R"({"type":"detached"})")), "refused: missing field `loc`");
}

// Covers each inbound type with its optional keys present, absent and, for some, null. A null is
// accepted for optional single values but refused for dev_paths and error. Type names match
// exactly, so "Hello" is refused, and so is the outgoing device_gone. Repeated keys are refused
// even inside a key that decode ignores.
TEST(ControlWire, AgentLinesDecodeByTypeAndBadOnesAreRefused) {
  // The enclosing object counts as one level, so this line nests 201 deep, past the limit of 128,
  // and the next one 121 deep, within it. Both put the arrays under an unknown key, so nothing but
  // the depth decides the result.
  const std::string deep = std::string(R"({"type":"hello","x":)") + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string nested = std::string(R"({"type":"hello","x":)") + std::string(120, '[') + std::string(120, ']') + "}";
  struct Case {
    std::string line;
    std::optional<Inbound> want;  // nullopt: refused
  } cases[] = {
      {R"({"type":"hello"})", Inbound{Hello{}}},
      {R"({"type":"hello","kver":null,"agent_version":"0.9"})", Inbound{Hello{std::nullopt, "0.9"}}},
      {R"({"kver":"6.1","type":"hello","unknown":[1,{"x":2}]})", Inbound{Hello{"6.1", std::nullopt}}},
      {"{\"type\":\"hello\"} \t\r", Inbound{Hello{}}},
      {nested, Inbound{Hello{}}},
      {R"({"type":"attached","loc":"0x1a","vhci_port":4294967295,"sys_path":"/sys/bus/usb/1-1","dev_paths":["/dev/ttyACM0","/dev/ttyACM1"]})",
       Inbound{Attached{26, 4294967295u, "/sys/bus/usb/1-1", {"/dev/ttyACM0", "/dev/ttyACM1"}}}},
      {R"({"type":"attached","loc":26,"vhci_port":null,"sys_path":null})", Inbound{Attached{26, {}, {}, {}}}},
      {R"({"type":"attached","loc":"0x1a","dev_paths":null})", std::nullopt},
      {R"({"type":"attached","loc":"0x1a","dev_paths":["/dev/a",1]})", std::nullopt},
      {R"({"type":"attached","loc":"0x1a","dev_paths":"/dev/a"})", std::nullopt},
      {R"({"type":"attached","loc":"0x1a","vhci_port":4294967296})", std::nullopt},
      {R"({"type":"attached","loc":"0x1a","vhci_port":-1})", std::nullopt},
      {R"({"type":"attached","loc":"0x1a","sys_path":5})", std::nullopt},
      {R"({"type":"detached","loc":"0x1a"})", Inbound{Detached{26}}},
      {R"({"type":"attach_error","loc":"1a","error":"usbip: device busy"})",
       Inbound{AttachError{26, "usbip: device busy"}}},
      {R"({"type":"attach_error","loc":"1a"})", std::nullopt},
      {R"({"type":"attach_error","loc":"1a","error":null})", std::nullopt},
      {R"({"type":"container_visible","loc":"0x1a","container_id":"c0ffee","dev_paths":["/dev/ttyACM0"]})",
       Inbound{ContainerVisible{26, "c0ffee", {"/dev/ttyACM0"}}}},
      {R"({"type":"container_visible","loc":"0x1a"})", Inbound{ContainerVisible{26, std::nullopt, {}}}},
      {R"({"type":"container_visible","loc":"0x1a","dev_paths":null})", std::nullopt},
      {R"({"type":"request_twiddle","request_id":18446744073709551615,"loc_hint":"1-2"})",
       Inbound{RequestTwiddle{kMax, "1-2"}}},
      {R"({"type":"request_twiddle","request_id":0})", Inbound{RequestTwiddle{0, std::nullopt}}},
      {R"({"type":"request_twiddle"})", std::nullopt},
      {R"({"type":"request_twiddle","request_id":-1})", std::nullopt},
      {R"({"type":"request_twiddle","request_id":1.5})", std::nullopt},
      {R"({"type":"request_twiddle","request_id":"7"})", std::nullopt},
      {R"({"type":"Hello"})", std::nullopt},
      {R"({"type":"device_gone","loc":"0x1a"})", std::nullopt},
      {R"({"loc":"0x1a"})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"({"type":"detached","loc":"0x1a","loc":"0x1b"})", std::nullopt},
      {R"({"type":"hello","type":"hello"})", std::nullopt},
      {R"({"type":"hello","x":{"a":1,"a":2}})", std::nullopt},
      {R"({"type":"hello"}{"type":"hello"})", std::nullopt},
      {R"({"type":"hello"} x)", std::nullopt},
      {R"({"type":"hello")", std::nullopt},
      {R"([{"type":"hello"}])", std::nullopt},
      {R"("hello")", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {deep, std::nullopt},
  };
  for (const auto& c : cases) {
    // Called directly, without deliver in front, so the carriage return at the end of one row
    // reaches the parser and passes there as white space.
    auto parsed = parse_inbound(c.line);
    if (c.want) {
      EXPECT_EQ(parsed, (std::variant<Inbound, std::string>(*c.want))) << c.line << " " << describe(parsed);
    } else {
      // Any error text will do here; the exact wording is checked for locations in the test above.
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << c.line;
    }
  }
}

}  // namespace
}  // namespace core::control_plane
