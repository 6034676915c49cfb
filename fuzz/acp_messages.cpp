// The agent's standard output as the chat client reads it (acp_readers.cpp):
// each line, its line end stripped and made UTF-8, read as one JSON value
// (at most 128 levels deep); a notification goes through
// session_update_event as the client hands it over, while a turn runs and
// while it is being cancelled. The lines are also the standard error the
// failure texts are made of. The line reader itself reads a pipe in a
// coroutine and is not driven here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"
#include "core/chat/tessarine/session_update.hpp"
#include "core/chat/tessarine/stderr_text.hpp"

using namespace core::tessarine;
using nlohmann::json;

namespace {

void check_cut(const std::string& text, std::size_t max_bytes) {
  const std::string cut = cut_agent_text(text, max_bytes);
  // At most max_bytes and "…"; always UTF-8.
  if (cut.size() > max_bytes + 3 || !core::text::is_utf8(cut)) std::abort();
}

void read_message(const json& msg, const LogSender& log) {
  check_cut(stringify(msg), kMaxLoggedAgentBytes);
  if (!msg.is_object()) return;
  const auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return;
  const auto p = msg.find("params");
  const json params = p == msg.end() ? json::object() : *p;
  session_update_event(method->get<std::string>(), params, false, log);
  session_update_event(method->get<std::string>(), params, true, log);
  // The pieces, on any update shape.
  if (params.is_object()) {
    if (const auto u = params.find("update"); u != params.end()) {
      parse_tool_call(*u);
      parse_tool_call_update(*u);
      condensed_args_for_log(*u);
      if (u->is_object()) {
        const auto c = u->find("content");
        extract_content_text(c == u->end() ? nullptr : &*c);
        extract_text(c == u->end() ? nullptr : &*c);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LogSender log = core::rt::Broadcast<core::models::LoggedEvent>::channel(16);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> stderr_lines;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    stderr_lines.emplace_back(raw);
    if (raw.empty()) continue;
    const std::string text = core::text::is_utf8(raw) ? std::string(raw) : core::text::utf8_lossy(raw);
    check_cut(text, kMaxLoggedAgentBytes);
    json msg;
    try {
      msg = core::json::parse_document(text).value;
    } catch (const core::json::Error&) {
      continue;
    }
    read_message(msg, log);
  }
  is_corrupt_npx_cache_failure(stderr_lines);
  npx_corrupt_hash(stderr_lines);
  distill_local_failure(stderr_lines);
  stderr_tail_for_display(stderr_lines, 3);
  return 0;
}
