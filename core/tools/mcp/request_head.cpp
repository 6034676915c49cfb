/*
 * Fills a RequestHead from a parsed header without copying text, so checks can run before the body
 * is read.
 */
#include "core/tools/mcp/request_head.hpp"

namespace core::mcp {

namespace http = boost::beast::http;

RequestHead request_head_of(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  // An absent header gives nullopt and an empty one an empty view, so the two stay
  // distinguishable.
  auto header = [&req](http::field f) -> std::optional<std::string_view> {
    const auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  const auto length = parser.content_length();
  // The lookup yields one value even when a header was sent twice, so repeats are counted
  // separately: two Host lines set the flag.
  return RequestHead{
      .method = std::string_view(req.method_string().data(), req.method_string().size()),
      .target = std::string_view(req.target().data(), req.target().size()),
      .host = header(http::field::host),
      .origin = header(http::field::origin),
      .content_type = header(http::field::content_type),
      .content_length = length ? std::optional<std::uint64_t>(*length) : std::nullopt,
      .repeated_host_or_origin = req.count(http::field::host) > 1 || req.count(http::field::origin) > 1,
  };
}

}  // namespace core::mcp
