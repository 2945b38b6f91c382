/*
 * Turns a typed address and a one-time code into a kept computer. The address is trimmed, parsed
 * and reduced to scheme, lower-case host and port; the code is then posted to /session below that
 * address, and the session token is picked out of the reply's cookies. The address checks come
 * before the request and add_by_address comes last, so a failure on the way returns its sentence
 * before the list is touched.
 */
#include "qiv/ui/places/computers/pairing.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/ui/places/computers/computers.hpp"

namespace qiv::ui {

namespace {


bool default_port(std::string_view scheme, std::string_view port) {
  return port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
}

// The session token of the first Set-Cookie value that carries one.
std::optional<std::string> session_token(const model::http::Headers& headers) {
  for (std::string_view value : headers.get_all("set-cookie")) {
    // A value with a byte outside printable ASCII and tab is passed over whole, and the search
    // goes on with the next cookie.
    const bool visible = std::all_of(value.begin(), value.end(), [](unsigned char c) {
      return c == '\t' || (c >= 32 && c <= 126);
    });
    if (!visible) continue;
    // Only the part before the first semicolon counts, so a token inside an attribute is not
    // taken. The cookie's name is not looked at: s=qivs_t; Path=/ gives qivs_t.
    const std::string_view pair = value.substr(0, value.find(';'));
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view token = pair.substr(equals + 1);
    if (token.size() >= 5 && token.starts_with("qivs_")) return std::string(token);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, UiError> computer_pair_by_address(Computers& computers, std::string_view target,
                                                              std::string_view code, std::stop_token stop) {
  // Spaces go first and then the trailing slashes, so that adding /session below leaves a single
  // slash.
  std::string address(trim_unicode_whitespace(target));
  while (address.ends_with('/')) address.pop_back();
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return std::unexpected(ui_refusal("Type the whole address, starting with https://"));
  const boost::urls::url_view url = *parsed;
  const std::string scheme = ascii_lowered(url.scheme());
  // The host as the URL reader writes it, in lower case: the loopback test
  // and the computer's name must not hang on how it was typed.
  const std::string host = url.encoded_host_and_port().empty() ? std::string() : ascii_lowered(url.encoded_host());
  // The IPv6 loopback is compared with its brackets, as the URL reader keeps them in the host.
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && loopback)) {
    return std::unexpected(ui_refusal("The address must start with https:// (the code and the session travel over it)"));
  }
  const std::string port(url.port());
  std::string origin = scheme + "://" + host;
  if (!default_port(scheme, port)) origin += ":" + port;

  model::http::Request request;
  request.method = "POST";
  request.url = address + "/session";
  request.headers.add("Origin", origin);
  request.headers.add("Content-Type", "application/json");
  request.body = print_json(Json{{"code", std::string(trim_unicode_whitespace(code))}, {"name", "QIV"}});
  model::http::Options options;
  options.total_timeout = kPairingLimit;
  auto answer = model::http::send(request, options, std::move(stop));
  if (!answer) return std::unexpected(ui_refusal(address + " is not answering. Check the address and that QIV runs there."));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        ui_refusal("That code did not work. Make a new one there: Settings \u203a Devices \u203a Add a device."));
  }
  auto token = session_token(answer->headers);
  if (!token) {
    // The address in the URL reader's standard form.
    std::string standard = scheme + "://" + host;
    if (!default_port(scheme, port)) standard += ":" + port;
    standard += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query()) standard += "?" + std::string(url.encoded_query());
    return std::unexpected(ui_refusal(standard + " did not sign this computer in. Is QIV there?"));
  }
  const std::string name = host.empty() ? address : host;
  if (auto saved = computers.add_by_address(name, address, *token); !saved) return std::unexpected(saved.error());
  return name;
}

}  // namespace qiv::ui
