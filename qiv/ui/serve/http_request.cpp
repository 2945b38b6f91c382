/*
 * Finds headers, query values and cookies in a parsed request, and builds answers and the header
 * text sent before their bodies. The lookups hand back views into the request's own strings, so
 * the request must outlive what they return. An answer starts as a record with a status, a type
 * and a body; its head is formatted later, when the security lines are picked by the record's
 * block. Nothing here touches a socket.
 */
#include "qiv/ui/serve/http_request.hpp"

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"

namespace qiv::ui {
namespace {


// The early return matters: with only blanks there is no first character, and substr at npos would
// throw.
std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string_view> header_value(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    // A header that is present but empty comes back as an empty view, which callers can tell from
    // nullopt for a missing one.
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> query_value(const HttpRequest& request, std::string_view key) {
  std::string_view rest = request.query;
  while (true) {
    const auto amp = rest.find('&');
    // On the last piece amp is npos and substr takes the whole rest. A piece without "=" never
    // matches, so "flag" is not found while "flag=" gives an empty value. Only the first "="
    // splits: "k=a=b" gives "a=b".
    const std::string_view piece = rest.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::uint64_t> query_count(const HttpRequest& request, std::string_view key) {
  const auto value = query_value(request, key);
  // parse_u64_plus takes a leading plus sign, which a count in a query may not have, so it is
  // turned away first.
  if (!value || value->empty() || value->front() == '+') return std::nullopt;
  return parse_u64_plus(*value);
}

std::optional<std::string> part_length_mismatch(const HttpRequest& request, std::uint64_t length) {
  const auto declared = header_value(request, "content-length");
  // An unreadable length parses to an empty optional, which equals no number, so it is a mismatch
  // like a wrong one. A part of 5 bytes sent with "7" gives "a part of 5 bytes came with a
  // Content-Length of 7".
  if (declared && parse_u64_plus(*declared) == length) return std::nullopt;
  return "a part of " + std::to_string(length) + " bytes came with " +
         (declared ? "a Content-Length of " + std::string(*declared) : std::string("no Content-Length"));
}

std::optional<std::string_view> cookie_value(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (!ascii_iequals(key, "cookie")) continue;
    std::string_view rest = value;
    while (true) {
      const auto semi = rest.find(';');
      // Browsers send "a=1; b=2", so each piece after the first starts with a blank that would
      // otherwise become part of the name. Cookie names are compared with case, unlike the
      // header's name.
      const std::string_view piece = trim_blanks(rest.substr(0, semi));
      if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name) {
        return piece.substr(eq + 1);
      }
      // Leaves only this header's pieces; the outer loop goes on to a later cookie header.
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::string page_security_headers() {
  // The one placeholder is the window's IPC origin in connect-src. As this is a format string, a
  // literal brace added to the policy must be doubled.
  return fmt::format(
      "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: https:; media-src 'self' data: blob:; font-src 'self' data:; "
      "connect-src 'self' ipc: {}; frame-src 'self' blob: data: https: http:; worker-src 'self' blob:; "
      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n",
      kWindowIpcOrigin);
}

std::string_view strict_security_headers() {
  return "Content-Security-Policy: default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'none'; "
         "worker-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "X-Content-Type-Options: nosniff\r\n";
}

// The frame page's own policy, which its meta element repeats: the header
// adds only who may frame it, the page and nothing else.
std::string_view frame_security_headers() {
  // Browsers ignore frame-ancestors in a meta element, so that rule works only when sent as a
  // header.
  return "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "worker-src 'self'; connect-src 'none'; img-src data: blob:; font-src 'self'; object-src 'none'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'self'\r\n"
         "Referrer-Policy: no-referrer\r\n"
         "X-Content-Type-Options: nosniff\r\n";
}

std::string_view security_headers(SecurityBlock block) {
  // Built on the first call and kept until the program ends, so the returned view stays valid like
  // those of the literal blocks.
  static const std::string page_block = page_security_headers();
  switch (block) {
    case SecurityBlock::page: return page_block;
    case SecurityBlock::strict: return strict_security_headers();
    case SecurityBlock::frame: return frame_security_headers();
  }
  return page_block;
}

std::string answer_head(const Answer& answer, bool keep_alive) {
  // The extra lines stand directly before "Connection:", so one without its CR LF would merge with
  // it. Content-Length counts the body's bytes, but the body itself is not part of the result.
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}{}"
                     "Connection: {}\r\n\r\n",
                     answer.status, answer.content_type, answer.body.size(),
                     security_headers(answer.security),
                     answer.extra_headers, keep_alive ? "keep-alive" : "close");
}

Answer plain_answer(std::string status, std::string body) {
  return Answer{.status = std::move(status), .content_type = "text/plain", .body = std::move(body)};
}

Answer json_answer(std::string status, const Json& value) {
  return Answer{.status = std::move(status), .content_type = "application/json", .body = print_json(value)};
}

Answer device_error(std::string status, std::string_view code, std::string_view display,
                    std::optional<std::uint64_t> retry_after_seconds) {
  Json record = {{"code", code}, {"display", display}};
  // The key is left out when no delay is given; a delay of 0 is still written.
  if (retry_after_seconds) record["retryAfterSeconds"] = *retry_after_seconds;
  return json_answer(std::move(status), record);
}

}  // namespace qiv::ui
