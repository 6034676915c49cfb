/*
 * Replaces ill-formed bytes first, then, for texts passed as C strings, NUL bytes too.
 */
#include "vorel/bridge/page_text.hpp"

#include "core/foundation/base/text.hpp"

namespace vorel {

std::string page_c_text(std::string_view bytes) {
  std::string text = page_script_text(bytes);
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  // A replaced NUL grows from one byte to three, so the spare 8 bytes cover four of them.
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

std::string page_script_text(std::string_view bytes) {
  if (core::text::is_utf8(bytes)) return std::string(bytes);
  return core::text::utf8_lossy(bytes);
}

void make_page_script_text(std::string& script) {
  if (!core::text::is_utf8(script)) script = core::text::utf8_lossy(script);
}

}  // namespace vorel
