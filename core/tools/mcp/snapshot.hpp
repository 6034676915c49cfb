// A product CLI run as the agent reads it: the JSON object answered by
// lunaric_cli_status and await_lunaric_cli.
//
//   nlohmann::json run = mcp::snapshot_to_json(*runner->status(id));
//   // {"args":["vm","status"],"cwd":"/home/me","dropped_from_head":0,"finished_at":null,
//   //  "output_lines":["50%"],"project_name":null,"run_id":"…","started_at":"2025-03-01T09:15:02.12Z",
//   //  "status":{"kind":"running"}}
//
// Output lines come as plain text: each kept line has its terminal escape
// sequences removed (ansi::strip_ansi) and then keeps only what its last
// carriage-return redraw left (ansi::collapse_cr_overwrites); one text per
// kept line, in order, none dropped or merged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/services/cli/cli_runner.hpp"

namespace core::mcp {

// One kept output line as the agent reads it.
std::string plain_output_line(std::string_view line);

// The run object: args, cwd (display text), dropped_from_head, finished_at
// (RFC 3339 UTC or null), output_lines, project_name (or null), run_id,
// started_at and status (cli::Status's JSON form).
nlohmann::json snapshot_to_json(const cli::RunSnapshot& snapshot);

}  // namespace core::mcp
