/*
 * Settles which address the window opens on by greeting the other runtime before the window is
 * started. A greeting that succeeds leads to the runtime's own page with the token in the query; a
 * failed one leads to a data: address that carries the whole error page, so nobody has to serve
 * it. Either result must parse as a URI before it reaches the start function.
 */
#include "qiv/ui/places/remote/visit_page.hpp"

#include <boost/url/parse.hpp>

#include <ostream>

#include "qiv/client/runtime_client.hpp"
#include "qiv/core/text.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=utf-8><title>QIV</title><body style=\""
    "font:15px system-ui;max-width:34em;margin:4em auto;padding:0 1em;color:#1d2433\""
    "><h2>QIV on the other computer isn't answering</h2><p>Check that the other computer is on and QIV is open "
    "there, then open QIV again.</p><details style=\"color:#6b7280\"><summary>Details</summary><p>";

// A data: address takes "~" encoded too, unlike a path segment: the only
// "~" in a segment's encoding is one that stood in the text.
std::string data_encode(std::string_view text) {
  // Only a bare "~" is left to replace after this: `a~b` comes out of the encoding unchanged and
  // leaves the loop as `a%7Eb`.
  std::string segment = path_segment_encode(text);
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    if (c == '~') {
      out += "%7E";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string html_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input never sees its own output, so an entity is not escaped twice:
  // `<&` becomes `&lt;&amp;`.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string remote_visit_address(std::string_view base, std::string_view token) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/?token=" + std::string(token);
}

std::string remote_error_page_address(std::string_view address, std::string_view error) {
  const std::string page = std::string(kPageHead) + html_escape_text(address) + "</p><p>" + html_escape_text(error) +
                           "</p></details>";
  return "data:text/html;charset=utf-8," + data_encode(page);
}

std::expected<int, UiError> remote_visit_page(std::string_view address, std::string token,
                                              const RemoteWindowStart& start, std::ostream& err,
                                              std::stop_token stop) {
  // The token is not moved from here, because the visit address below needs it again.
  const client::RuntimeClient runtime(address, token);
  auto hello = runtime.hello(std::move(stop));
  const std::string window = hello ? remote_visit_address(runtime.base(), token)
                                   : remote_error_page_address(address, hello.error().full_text());
  // The token stands unencoded in the visit address, so one such as `a b` is turned down here even
  // though the greeting with it succeeded.
  if (!boost::urls::parse_uri(window)) {
    err << "error: `" << address << "` is not an address\n";
    err.flush();
    return 1;
  }
  return start(window);
}

}  // namespace qiv::ui
