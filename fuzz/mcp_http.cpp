// The tool server's reading of one HTTP request. The server reads from its
// socket in a coroutine (server.cpp: feed, serve_requests), which needs a
// connection; this drives the same Beast parser with the same settings
// and steps over the input bytes: the head first (16 KiB at most, no body
// limit yet, not eager), the checks of refuse_head, then the body (2 MiB at
// most, eager) and its reading as JSON. The first input byte sets how many
// bytes each put() gets, so that heads, chunk lines and bodies are split
// anywhere as they are on a socket.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/tools/mcp/dispatch.hpp"
#include "core/tools/mcp/request_head.hpp"

namespace http = boost::beast::http;
using boost::system::error_code;
using namespace core::mcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
using Parser = http::request_parser<http::string_body>;

// Puts what is left of `in`, `step` bytes at a time as they would arrive,
// keeping what the parser did not take, until `done()` or an error; at the
// end of the input, end of file. False when the request cannot be read.
template <typename Done>
bool feed(Parser& parser, std::string_view& in, std::size_t step, Done done) {
  std::size_t avail = std::min(step, in.size());
  for (;;) {
    if (parser.got_some() && done()) return true;
    error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(in.data(), avail), ec);
    if (used > avail) std::abort();
    in.remove_prefix(used);
    avail -= used;
    if (ec && ec != http::error::need_more) return false;
    if (done()) return true;
    if (used > 0 && avail > 0) continue;
    if (avail == in.size()) {
      if (!parser.got_some()) return false;
      parser.put_eof(ec);
      return !ec && done();
    }
    avail = std::min(in.size(), avail + step);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] == 0 ? size : data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Parser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  if (!feed(parser, in, step, [&] { return parser.is_header_done(); })) return 0;

  const RequestHead head = request_head_of(parser);
  // The checks also run on any head, refused or not.
  host_allowed(head.host);
  origin_allowed(head.origin);
  is_json_content_type(head.content_type);
  if (auto refusal = refuse_head(head)) {
    if (refusal->status < 400 || refusal->status > 499) std::abort();
    return 0;
  }

  parser.body_limit(kMaxBodyBytes);
  parser.eager(true);
  if (!feed(parser, in, step, [&] { return parser.is_done(); })) return 0;
  if (parser.get().body().size() > kMaxBodyBytes) std::abort();
  parser.get().keep_alive();
  auto parsed = parse_body(parser.get().body());
  if (auto* refusal = std::get_if<HttpAnswer>(&parsed); refusal && refusal->status != 400) std::abort();
  return 0;
}
