#include "qiv/ui/serve/body_feed.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <string>
#include <vector>

namespace qiv::ui {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The parser after `head`, then the body fed as it would come: one byte at
// a time, or whole. Beast's own parser, fed one byte at a time, asserts on
// the bodies beginning "0\r\n".
struct Fed {
  beast::error_code ec;
  std::string body;
};

Fed feed(const std::string& head, const std::string& body, bool trickle, std::uint64_t limit = 1 << 20) {
  RequestParser parser;
  parser.body_limit(limit);
  beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
  beast::flat_buffer buffer;
  Fed fed{http::error::need_more, {}};
  const std::size_t step = trickle ? 1 : body.size();
  for (std::size_t at = 0; at < body.size() && fed.ec == http::error::need_more; at += step) {
    const std::string piece = body.substr(at, step);
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(piece.size()), boost::asio::buffer(piece)));
    fed.ec = body_feed(parser, buffer);
  }
  if (!fed.ec) fed.body = parser.get().body();
  return fed;
}

TEST(BodyFeed, ChunkedBodiesTrickledOrWholeAreReadOrRefusedWithoutTrippingTheParser) {
  const std::string chunked = "POST /client/v1/pair HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // What the fuzzer found, its first byte (which made it feed the rest one
  // byte at a time) left off.
  const std::string fuzzed = "T 2 HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string body;
    beast::error_code ec;  // need_more: still waiting
    std::string read;
  };
  const std::vector<Case> cases = {
      {"an empty body", chunked, "0\r\n\r\n", {}, ""},
      {"a last chunk and a stray byte", chunked, "0\r\n{", http::error::need_more, ""},
      {"the fuzzed request", fuzzed, "0\r\n{", http::error::need_more, ""},
      {"a last chunk with a trailer", chunked, "0\r\nX-A: b\r\n\r\n", {}, ""},
      {"two chunks", chunked, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", {}, "abcde"},
      {"a chunk without its end", chunked, "3\r\nabc", http::error::need_more, ""},
      {"a malformed chunk line", chunked, "z\r\n\r\n", http::error::bad_chunk, ""},
      {"a body of a declared length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n", "abcd", {}, "abcd"},
  };
  for (const auto& c : cases) {
    for (const bool trickle : {true, false}) {
      const Fed fed = feed(c.head, c.body, trickle);
      EXPECT_EQ(fed.ec, c.ec) << c.name << (trickle ? ", trickled: " : ", whole: ") << fed.ec.message();
      EXPECT_EQ(fed.body, c.read) << c.name;
    }
  }
}

TEST(BodyFeed, AChunkedBodyPastItsLimitIsRefused) {
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const bool trickle : {true, false}) {
    EXPECT_EQ(feed(head, "4\r\nabcd\r\n0\r\n\r\n", trickle, 3).ec, http::error::body_limit);
    EXPECT_FALSE(feed(head, "3\r\nabc\r\n0\r\n\r\n", trickle, 3).ec);
  }
}

}  // namespace
}  // namespace qiv::ui
