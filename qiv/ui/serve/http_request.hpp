// The request record of the local HTTP server and the answers it writes.
//
// Every answer says "Cache-Control: no-store", gives the exact
// Content-Length and carries one of two security header blocks (the page's,
// or the strict one for page files that run untrusted code); it says
// "Connection: keep-alive" when the connection serves the next request, else
// "Connection: close". Lookups never decode percent escapes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::ui {

struct HttpRequest {
  std::string method;  // as sent: "GET", not "get"
  std::string path;    // up to the first "?", not decoded
  std::string query;   // after the first "?"
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order, trimmed, duplicates kept
  std::string body;
};

// The record of a head the server's HTTP parser read (a Beast request
// header, kept out of this header): method as sent, path and query split at
// the first "?", headers in arrival order; no body yet.
template <typename Head>
HttpRequest request_of_head(const Head& head) {
  HttpRequest request;
  request.method = std::string(head.method_string());
  const std::string_view target = head.target();
  const auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

// The first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name);
// The value of the first "key=value" piece of the query with this key.
std::optional<std::string_view> query_value(const HttpRequest& request, std::string_view key);
// The query value as an unsigned decimal of digits alone; none when it is
// missing, empty, signed or not a number.
std::optional<std::uint64_t> query_count(const HttpRequest& request, std::string_view key);
// Refusals of a body that goes straight to where it belongs (an upload's or
// a copy's part): offsets and lengths it needs, and a Content-Length that is
// not the part's length (none when it is).
inline constexpr std::string_view kPartPlaceUnread = "a part needs its offset and length in decimal";
std::optional<std::string> part_length_mismatch(const HttpRequest& request, std::uint64_t length);
// The first cookie of this name over every "cookie" header.
std::optional<std::string_view> cookie_value(const HttpRequest& request, std::string_view name);

// page: the workspace page's own; strict: a worker's, which may run
// WebAssembly and reach nothing; frame: a frame page's, framed by the page
// alone.
enum class SecurityBlock { page, strict, frame };

struct Answer {
  std::string status{};  // "200 OK"
  std::string content_type;
  std::string body;
  SecurityBlock security = SecurityBlock::page;
  std::string extra_headers{};  // whole lines, each ending in CR LF
  bool close_after = false;     // the connection ends after this answer
  // What the answer holds until it is written or its writing failed (a
  // download's permit).
  std::shared_ptr<void> held{};
};

// The Content-Security-Policy's IPC origin of the desktop window's page.
inline constexpr std::string_view kWindowIpcOrigin = "http://ipc.localhost";

std::string page_security_headers();
std::string_view strict_security_headers();
std::string_view frame_security_headers();
// The header lines of the block, each ending in CR LF.
std::string_view security_headers(SecurityBlock block);

// "HTTP/1.1 {status}", type, length, no-store, the block, the extra lines,
// "Connection: close" (or "keep-alive") and the empty line.
std::string answer_head(const Answer& answer, bool keep_alive = false);

Answer plain_answer(std::string status, std::string body);
Answer json_answer(std::string status, const Json& value);
Answer device_error(std::string status, std::string_view code, std::string_view display,
                    std::optional<std::uint64_t> retry_after_seconds = std::nullopt);

}  // namespace qiv::ui
