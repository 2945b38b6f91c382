// The few facts of an http or https URL that pairing settings are checked
// against, read with Boost.URL, and the URL's origin in its ASCII form.
//
//   auto url = qiv::account::parse_web_url("https://Accounts.example:8443/x");
//   url->host == "accounts.example"; url->port == 8443;
//   url_origin(*url) == "https://accounts.example:8443"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qiv::account {

struct WebUrl {
  std::string scheme;       // lower case
  std::string host;         // lower case; empty when the URL has none
  std::uint16_t port = 0;   // as written, else the scheme's default (0 for a scheme without one)
  bool default_port = true; // no port written, or the scheme's default written out
  bool credentials = false; // a user name or a password
  bool path = false;        // a path other than empty
  bool query = false;
  bool fragment = false;
  bool loopback = false;    // "localhost", 127.x.x.x or ::1
};

// The URL's facts, or the parser's reason when the text is no absolute URL.
[[nodiscard]] std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// "scheme://host" and ":port" only when it is not the scheme's default.
std::string url_origin(const WebUrl& url);

}  // namespace qiv::account
