#include "qiv/ui/serve/body_feed.hpp"

#include <boost/beast/http/error.hpp>

namespace qiv::ui {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The shortest rest of a chunked message from a chunk line on: "0\r\n\r\n".
constexpr std::size_t kChunkedRestMin = 5;

}  // namespace

beast::error_code body_feed(RequestParser& parser, beast::flat_buffer& buffer) {
  parser.eager(true);
  while (!parser.is_done()) {
    if (buffer.size() == 0 || (parser.chunked() && buffer.size() < kChunkedRestMin)) return http::error::need_more;
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return http::error::need_more;
  }
  return {};
}

}  // namespace qiv::ui
