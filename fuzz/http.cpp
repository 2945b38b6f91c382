// The local server's requests: the bytes of one request as they arrive on a
// connection, read by the same parser with the same 64 KiB head cap, then
// the request record and its lookups (headers, query, cookies, numbers),
// and for POST /rpc the call envelope: the body's JSON, its method and
// params. Nothing here may read past what arrived or take a value that does
// not print back.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "fuzz/driver.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/serve/body_feed.hpp"
#include "qiv/ui/serve/http_request.hpp"

namespace {

namespace http = boost::beast::http;

using qiv::ui::kHeadCap;
constexpr std::uint64_t kBodyCap = 1 << 20;

// Hands the parser the bytes in pieces of `step`, as reads off a socket do,
// the way the server does: the head straight to the parser, the body
// through the server's own feed. True once the head is read.
bool feed(qiv::ui::RequestParser& parser, std::string_view bytes, std::size_t step) {
  boost::beast::flat_buffer buffer;
  const auto arrive = [&] {
    const std::size_t take = std::min(step, bytes.size());
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(take), boost::asio::buffer(bytes.data(), take)));
    bytes.remove_prefix(take);
  };
  while (!parser.is_header_done()) {
    if (bytes.empty()) return false;
    arrive();
    boost::beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    QIV_FUZZ_CHECK(used <= buffer.size(), "the parser used more bytes than it was given");
    buffer.consume(used);
    if (ec && ec != http::error::need_more) return false;
  }
  while (qiv::ui::body_feed(parser, buffer) == http::error::need_more && !bytes.empty()) arrive();
  return true;
}

void envelope(const qiv::ui::HttpRequest& request) {
  const auto body = qiv::parse_json(request.body);
  if (!body) return;
  qiv::fuzz::accepted();
  std::string method;
  qiv::Json params = qiv::Json::object();
  if (body->is_object()) {
    if (auto it = body->find("method"); it != body->end() && it->is_string()) method = it->get<std::string>();
    if (auto it = body->find("params"); it != body->end()) params = *it;
  }
  const std::string printed = qiv::print_json(params);
  auto again = qiv::parse_json(printed);
  QIV_FUZZ_CHECK(again && qiv::json_equal(*again, params), "the call's params do not print back: " + printed);
  const qiv::Json answer{{"ok", false}, {"error", "unknown method " + method}};
  QIV_FUZZ_CHECK(qiv::parse_json(qiv::ui::json_answer("200 OK", answer).body).has_value(), "an answer that is not JSON");
}

}  // namespace

std::vector<std::string_view> qiv::fuzz::tokens() {
  auto out = json_tokens();
  for (std::string_view t :
       {"POST /rpc HTTP/1.1\r\n", "GET /events HTTP/1.1\r\n", "GET /?token=", "HTTP/1.0", "HTTP/1.1", "\r\n",
        "\r\n\r\n", "Host: 127.0.0.1:8080\r\n", "Host: ", "Content-Length: ", "Content-Length: 0\r\n",
        "Content-Length: 18446744073709551616\r\n", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "ffffffffffffffff\r\n",
        "Cookie: ", "qiv_session=", "; ", "Authorization: Bearer ", "Origin: http://127.0.0.1\r\n", "Connection: close\r\n",
        "Expect: 100-continue\r\n", "{\"method\":\"", "\",\"params\":", ":", " ", "\t", "?", "&", "=", "%00", "\x7f"}) {
    out.push_back(t);
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the bytes arrive: all at once, or in pieces.
  const std::size_t step = data[0] < 128 ? size : 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  qiv::ui::RequestParser parser;
  parser.header_limit(kHeadCap);
  parser.body_limit(kBodyCap);
  if (!feed(parser, bytes, step)) return 0;

  qiv::ui::HttpRequest request = qiv::ui::request_of_head(parser.get());
  std::size_t head_bytes = 0;
  for (const auto& [name, value] : request.headers) head_bytes += name.size() + value.size();
  QIV_FUZZ_CHECK(head_bytes <= kHeadCap, "a head past the cap was read");

  for (std::string_view name : {"host", "content-length", "origin", "authorization", "x-qiv-token"}) {
    if (auto value = qiv::ui::header_value(request, name)) (void)qiv::parse_u64_plus(*value);
  }
  for (std::string_view key : {"token", "after", ""}) {
    if (auto value = qiv::ui::query_value(request, key)) (void)qiv::decimal_counter_normalize(*value);
  }
  (void)qiv::ui::cookie_value(request, "qiv_session");
  (void)qiv::ui::cookie_value(request, "");
  if (!parser.is_done()) return 0;
  request.body = parser.get().body();
  QIV_FUZZ_CHECK(request.body.size() <= kBodyCap, "a body past the cap was read");
  if (request.method == "POST" && request.path == "/rpc") envelope(request);
  return 0;
}
