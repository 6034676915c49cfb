// The output of a CLI run (`lunaric … --output json`): the bytes split into
// lines as a captured run's are, each line routed as a live run's is, and
// the failure reason and steps read back from the lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/base/text.hpp"
#include "core/runs/project_runs/event_lines.hpp"
#include "core/runs/project_runs/runs_view.hpp"

using namespace core::project_runs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = split_capture_lines(bytes);
  for (auto& line : lines) {
    const bool is_event = read_event_line(line).has_value();
    // Standard error is never parsed; a text line goes out as it came.
    const auto err = route_line("/p", "r1", true, line);
    const auto* err_out = std::get_if<RunOutputEvent>(&err);
    if (!err_out || err_out->stream != "stderr" || err_out->text != line) std::abort();
    const auto out = route_line("/p", "r1", false, line);
    if (!is_event) {
      const auto* text = std::get_if<RunOutputEvent>(&out);
      if (!text || text->stream != "stdout" || text->text != line || text->task_name) std::abort();
    }
    line_is_error_like(line);
  }
  // The runner hands on lines made UTF-8.
  for (auto& line : lines) line = core::text::utf8_lossy(line);
  if (auto reason = failure_reason_from_output(lines)) {
    if (!core::text::is_utf8(*reason)) std::abort();
  }
  steps_from_output(lines);
  tail_lines(lines, 3);
  return 0;
}
