/*
 * Builds the JSON object that answers for one CLI run, turning every kept output line to plain
 * text on the way.
 */
#include "core/tools/mcp/snapshot.hpp"

#include "core/foundation/ansi/ansi.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::mcp {

using nlohmann::json;

std::string plain_output_line(std::string_view line) {
  // Escapes go first: "\x1b[2K\r 10%\x1b[2K\r 90%" becomes "\r 10%\r 90%", whose last redraw is "
  // 90%".
  return ansi::collapse_cr_overwrites(ansi::strip_ansi(line));
}

json snapshot_to_json(const cli::RunSnapshot& snapshot) {
  json lines = json::array();
  for (const auto& line : snapshot.output_lines) lines.push_back(plain_output_line(line));

  json out = json::object();
  out["args"] = snapshot.args;
  // A directory name need not be UTF-8, and nlohmann's default dump throws on bytes that are not.
  out["cwd"] = text::utf8_lossy(snapshot.cwd.native());
  out["dropped_from_head"] = snapshot.dropped_from_head;
  out["finished_at"] = snapshot.finished_at ? json(time::to_rfc3339(*snapshot.finished_at)) : json(nullptr);
  out["output_lines"] = std::move(lines);
  out["project_name"] = snapshot.project_name ? json(*snapshot.project_name) : json(nullptr);
  out["run_id"] = snapshot.run_id;
  out["started_at"] = time::to_rfc3339(snapshot.started_at);
  out["status"] = json(snapshot.status);
  return out;
}

}  // namespace core::mcp
