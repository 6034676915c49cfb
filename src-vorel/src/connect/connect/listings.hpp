// What the signed-in account reaches in the cloud service, for the pickers
// of the fleet actions: organisations, the projects of an organisation, and
// the cohorts and platform runtimes of a project. Each command runs one CLI
// listing through run_connect_cli_json (cli.hpp), takes one member of the
// reply, reads it as a list of items and answers them in the CLI's order.
//
//   command                          arguments       CLI                                          member
//   connect_list_orgs                -               connect orgs list --output json              organizations
//   connect_list_projects            org             connect projects list --org O --output json  projects
//   connect_list_cohorts             org, project    connect cohorts list --org O --project P ... cohorts
//   connect_list_platform_runtimes   org, project    connect runtimes list --org O --project P .. runtimes
//
// The reply's member is taken when the reply is an object that has it; any
// other reply (a bare array included) reads as an empty list. The member must
// be an array; every element is an item, either an object (keys matched
// exactly, others ignored; an optional field may be missing or null) or an
// array of the field values by position (an optional field at the end may be
// left out). Items are answered as objects with every field, an absent
// optional one as null:
//
//   ConnectOrg              id, name, role?
//   ConnectProject          id, name
//   ConnectCohort           id, name
//   ConnectPlatformRuntime  id, version, display_version?, status
//
// The first item that cannot be read fails the whole listing with "decode
// organizations: {}" (projects, cohorts, runtimes) and the reader's text:
// "missing field `id`", "invalid type: integer `5`, expected a string",
// "invalid type: null, expected a sequence", "invalid length 1, expected
// struct ConnectProject with 2 elements", "invalid length 3, expected fewer
// elements in array", "invalid type: string \"x\", expected struct ConnectOrg".
// A CLI failure is run_connect_cli_json's text unchanged. An `org` or
// `project` value that begins with "-" is refused before anything runs.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::connect {

enum class Listing { Orgs, Projects, Cohorts, Runtimes };

// The answer for a CLI reply, or CommandError with the decode text.
nlohmann::ordered_json decode_listing(Listing listing, const nlohmann::json& reply);

core::rt::Task<nlohmann::ordered_json> connect_list_orgs(commands::Call call);
core::rt::Task<nlohmann::ordered_json> connect_list_projects(commands::Call call);
core::rt::Task<nlohmann::ordered_json> connect_list_cohorts(commands::Call call);
core::rt::Task<nlohmann::ordered_json> connect_list_platform_runtimes(commands::Call call);

commands::CommandList listing_commands();

}  // namespace app::connect
