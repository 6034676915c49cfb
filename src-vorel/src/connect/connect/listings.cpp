/*
 * Asks the CLI for one listing and turns its JSON reply into a uniform array of objects. The
 * command coroutines check their arguments and build the argument vector, then hand both to
 * list(), which awaits the CLI and passes the reply to decode_listing(). That picks the row of a
 * static table for the requested Listing, and read_item() applies the row's field rules to each
 * element. The coroutines share no mutable state, so listings can overlap freely. Supporting
 * another listing means adding an enum value, a table row in the same position and a command.
 */
#include "connect/connect/listings.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connect/connect/cli.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/reader.hpp"

namespace app::connect {

namespace rt = core::rt;
namespace json = core::json;
using nlohmann::ordered_json;

namespace {

struct Field {
  std::string_view key;
  // When set, a missing or null value ends up as null in the answer. When not set, a null goes to
  // the string reader like any other value.
  bool optional;
};

// The order of the entries matters twice: it is the position of each value in an item given as an
// array, and the order of the keys in the answer.
constexpr Field kOrgFields[] = {{"id", false}, {"name", false}, {"role", true}};
constexpr Field kNamedFields[] = {{"id", false}, {"name", false}};
// Here the optional field sits before a required one, so an array item cannot drop it and has to
// spell it as null: ["r","1",null,"ready"] is read, while ["r","1","v1"] has no value at position
// 3 and fails on status.
constexpr Field kRuntimeFields[] = {{"id", false}, {"version", false}, {"display_version", true}, {"status", false}};

struct Shape {
  std::string_view type;    // the item type's name in the reader's texts
  std::string_view member;  // of the CLI's reply
  std::string_view what;    // in "decode {what}: ..."
  std::span<const Field> fields;
};

// The enum value is the index into the table, so the rows must stay in the order of Listing's
// enumerators. The table is static, which keeps the returned reference valid.
const Shape& shape_of(Listing listing) {
  static const Shape kShapes[] = {
      {"ConnectOrg", "organizations", "organizations", kOrgFields},
      {"ConnectProject", "projects", "projects", kNamedFields},
      {"ConnectCohort", "cohorts", "cohorts", kNamedFields},
      {"ConnectPlatformRuntime", "runtimes", "runtimes", kRuntimeFields},
  };
  return kShapes[static_cast<int>(listing)];
}

// One item, as an object or as an array of the values by position.
ordered_json read_item(const nlohmann::json& item, const Shape& shape) {
  const auto& fields = shape.fields;
  std::vector<std::optional<std::string>> values(fields.size());
  auto take = [&](std::size_t i, const nlohmann::json& value) {
    // The slot stays empty, which is the same state as a missing member, so both come out as null
    // below.
    if (fields[i].optional && value.is_null()) return;
    values[i] = json::read<std::string>(value);
  };
  if (item.is_object()) {
    // Members in the object's (byte) order, as a reader of the whole object
    // meets them; the missing ones are named afterwards in field order.
    for (const auto& [key, value] : item.items())
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) take(i, value);
    // Runs after the values were read, so a member of the wrong type is reported ahead of a
    // missing one. With {"title":"P"} both project fields are missing and `id`, the first in the
    // table, is named.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!fields[i].optional && !values[i]) throw json::missing_field(fields[i].key);
  } else if (item.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < item.size()) {
        take(i, item[i]);
      } else if (!fields[i].optional) {
        // The length given is the position of the required field that has no value: for the
        // project ["p"], i is 1 when name is looked for.
        throw json::Error(
            fmt::format("invalid length {}, expected struct {} with {} elements", i, shape.type, fields.size()));
      }
    }
    // Surplus values are noticed after the known positions are read, so [5,"P","x"] as a project
    // complains about the integer 5 and not about the length.
    if (item.size() > fields.size())
      throw json::Error(fmt::format("invalid length {}, expected fewer elements in array", item.size()));
  } else {
    throw json::invalid_type(item, fmt::format("struct {}", shape.type));
  }
  // ordered_json keeps insertion order, so the keys follow the field table even when the item had
  // them as name, role, id.
  ordered_json out = ordered_json::object();
  for (std::size_t i = 0; i < fields.size(); ++i)
    out[std::string(fields[i].key)] = values[i] ? ordered_json(*values[i]) : ordered_json(nullptr);
  return out;
}

// Both parameters are taken by value because they live in the coroutine frame across the await. An
// exception from the CLI run passes through here without the "decode" prefix.
rt::Task<ordered_json> list(Listing listing, std::vector<std::string> args) {
  nlohmann::json reply = co_await run_connect_cli_json(std::move(args));
  co_return decode_listing(listing, reply);
}

}  // namespace

ordered_json decode_listing(Listing listing, const nlohmann::json& reply) {
  const Shape& shape = shape_of(listing);
  ordered_json out = ordered_json::array();
  if (!reply.is_object()) return out;
  const auto member = reply.find(shape.member);
  if (member == reply.end()) return out;
  try {
    // A member that is present but null gets this far and is an error, unlike an absent member,
    // which has already returned the empty list.
    if (!member->is_array()) throw json::invalid_type(*member, "a sequence");
    for (const auto& item : *member) out.push_back(read_item(item, shape));
  } catch (const json::Error& e) {
    // The items collected so far are dropped with the exception, so a caller never gets a partial
    // list.
    throw commands::CommandError(fmt::format("decode {}: {}", shape.what, e.what()));
  }
  return out;
}

rt::Task<ordered_json> connect_list_orgs(commands::Call) {
  std::vector<std::string> args = {"connect", "orgs", "list", "--output", "json"};
  co_return co_await list(Listing::Orgs, std::move(args));
}

rt::Task<ordered_json> connect_list_projects(commands::Call call) {
  const std::string org = call.args.required<std::string>("org");
  // The value travels as its own argument after --org, where a leading "-" would make the CLI take
  // it for another option. An empty string passes this check.
  refuse_option_like("connect projects list", "--org", org);
  std::vector<std::string> args = {"connect", "projects", "list", "--org", org, "--output", "json"};
  co_return co_await list(Listing::Projects, std::move(args));
}

rt::Task<ordered_json> connect_list_cohorts(commands::Call call) {
  const std::string org = call.args.required<std::string>("org");
  const std::string project = call.args.required<std::string>("project");
  // Both arguments are fetched before either is checked, so a missing project is reported even
  // when org would be refused.
  refuse_option_like("connect cohorts list", "--org", org);
  refuse_option_like("connect cohorts list", "--project", project);
  std::vector<std::string> args = {"connect", "cohorts", "list", "--org", org, "--project", project, "--output", "json"};
  co_return co_await list(Listing::Cohorts, std::move(args));
}

rt::Task<ordered_json> connect_list_platform_runtimes(commands::Call call) {
  const std::string org = call.args.required<std::string>("org");
  const std::string project = call.args.required<std::string>("project");
  refuse_option_like("connect runtimes list", "--org", org);
  refuse_option_like("connect runtimes list", "--project", project);
  std::vector<std::string> args = {"connect", "runtimes", "list", "--org",  org,
                                   "--project", project, "--output", "json"};
  co_return co_await list(Listing::Runtimes, std::move(args));
}

namespace {
constexpr commands::Command kListingCommands[] = {
    {.name = "connect_list_orgs", .task = connect_list_orgs},
    {.name = "connect_list_projects", .task = connect_list_projects},
    {.name = "connect_list_cohorts", .task = connect_list_cohorts},
    {.name = "connect_list_platform_runtimes", .task = connect_list_platform_runtimes},
};
}  // namespace

commands::CommandList listing_commands() { return kListingCommands; }

}  // namespace app::connect
