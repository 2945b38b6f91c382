// Hands a request body's bytes, as they come, to Beast's parser.
//
// Beast 1.81 asserts in its chunk-header parser when the last chunk's line
// ("0\r\n") was handed to it and the next call brings one byte more
// ("0\r\n{"): it takes for granted that a last chunk it has seen comes back
// at least five bytes long. A build with assertions on would stop at a
// chunked body trickled byte by byte, from anyone. Whatever a complete
// message still holds after a chunk line the parser has not taken is at
// least "0\r\n\r\n", so a chunked body is fed only in stretches of five bytes
// or more: that never holds back a complete message, and the parser never
// sees the short call it trips on.
//
//   for (;;) {
//     auto ec = body_feed(parser, buffer);
//     if (ec != http::error::need_more) return ec;   // done, or refused
//     ... read more into buffer ...
//   }
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qiv::ui {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Gives the parser, whose head is done, what `buffer` holds of the body and
// drops what it took: no error once the message is whole,
// http::error::need_more while it waits for more bytes, else the parser's
// refusal (a body past its limit, a malformed chunk).
[[nodiscard]] boost::beast::error_code body_feed(RequestParser& parser, boost::beast::flat_buffer& buffer);

}  // namespace qiv::ui
