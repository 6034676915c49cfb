// Text handed to JavaScriptCore and WebKit. They take UTF-8 as C strings, so
// a text with ill-formed bytes may be refused or read as something else (an
// error message that is not UTF-8 settles the page's promise as a success)
// and a NUL byte cuts it short. Every text from the shell or the application
// passes through here on its way to a page.
//
//   webkit_script_message_reply_return_error_message(reply, page_c_text(message).c_str());
#pragma once

#include <string>
#include <string_view>

namespace vorel {

// The text as valid UTF-8 without NUL bytes: each maximal ill-formed
// subsequence becomes one U+FFFD (as core::text::utf8_lossy does), and so
// does each NUL byte. Valid text without NUL comes back unchanged.
std::string page_c_text(std::string_view bytes);

// A script as valid UTF-8 (ill-formed bytes become U+FFFD); NUL bytes stay,
// for the calls that take a script with its length.
std::string page_script_text(std::string_view bytes);
// The same, in place: valid text is left as it is, without a copy.
void make_page_script_text(std::string& script);

}  // namespace vorel
