#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/tools/mcp/dispatch.hpp"

namespace core::mcp {

// The head of the request `parser` has read (its header must be done), as the
// checks before the body see it. The views point into the parser's message:
// the head is valid while the parser lives and is not reused.
RequestHead request_head_of(const boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

}  // namespace core::mcp
