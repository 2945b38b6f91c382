#include "qiv/connect/signin/finders.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "qiv/connect/limits.hpp"
#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::connect {
namespace {

constexpr std::string_view kCodeLine = "2. Enter this one-time code (expires in 15 minutes)";

constexpr std::array<std::string_view, 8> kQueryKeys = {"client_id",      "code",  "code_challenge",
                                                        "code_challenge_method", "response_type",
                                                        "scope",          "state", "redirect_uri"};

bool ends_address(unsigned char byte) { return byte <= 32 || byte == 127; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_escapes_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// application/x-www-form-urlencoded: "+" is a space, "%XX" the byte; bytes
// that are no UTF-8 come out as U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return utf8::decode_lossy(bytes);
}


struct QueryValues {
  std::map<std::string, std::vector<std::string>, std::less<>> decoded;
  std::vector<std::string> raw_redirects;
};

std::optional<QueryValues> query_read(std::string_view query) {
  QueryValues values;
  std::size_t start = 0;
  while (true) {
    const auto amp = query.find('&', start);
    const auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto raw_key = piece.substr(0, eq);
    const auto raw_value = piece.substr(eq + 1);
    if (!percent_escapes_valid(raw_key) || !percent_escapes_valid(raw_value)) return std::nullopt;
    const std::string key = form_decode(raw_key);
    const std::string value = form_decode(raw_value);
    if (key != raw_key || std::ranges::find(kQueryKeys, std::string_view(key)) == kQueryKeys.end()) return std::nullopt;
    if (value.size() > kSignInQueryValueBytes) return std::nullopt;
    values.decoded[key].push_back(value);
    if (key == "redirect_uri") values.raw_redirects.emplace_back(raw_value);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return values;
}

bool query_acceptable(const QueryValues& values, const SignInSettings& settings) {
  auto one = [&](std::string_view key) -> const std::string* {
    const auto found = values.decoded.find(key);
    if (found == values.decoded.end() || found->second.size() != 1) return nullptr;
    return &found->second.front();
  };
  for (const auto key : kQueryKeys) {
    if (key != "redirect_uri" && one(key) == nullptr) return false;
  }
  const auto redirects = values.decoded.find("redirect_uri");
  if (redirects == values.decoded.end() || redirects->second.empty()) return false;
  const bool raw_values_identical = std::ranges::all_of(
      values.raw_redirects, [&](const std::string& raw) { return raw == values.raw_redirects.front(); });
  const bool redirect_uris_match_callback = std::ranges::all_of(
      redirects->second, [&](const std::string& uri) { return uri == settings.claude_code_callback; });
  if (!raw_values_identical || !redirect_uris_match_callback) return false;
  for (const auto key : {"client_id", "scope", "state", "code_challenge"}) {
    if (one(key)->empty()) return false;
  }
  return *one("code") == "true" && *one("code_challenge_method") == "S256" && *one("response_type") == "code";
}

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
      i = j;  // the letter too, or the end
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool code_line_valid(std::string_view code) {
  if (code.empty() || code.size() > kDeviceCodeChars) return false;
  return std::ranges::all_of(code, [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

std::string url_query_normalised(std::string_view query) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(query.size());
  for (const char c : query) {
    const auto byte = static_cast<unsigned char>(c);
    // The special-query percent-encode set of the URL Standard.
    if (byte < 0x21 || byte > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'') {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> claude_authorize_url_find(std::string_view output, const SignInSettings& settings) {
  const auto at = output.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at;
  while (end < output.size() && !ends_address(static_cast<unsigned char>(output[end]))) ++end;
  const std::string_view candidate = output.substr(at, end - at);
  if (candidate.empty() || candidate.size() > kSignInAddressBytes || !utf8::is_valid(candidate)) return std::nullopt;

  // The query goes to the parser as a URL parser keeps it, so an address
  // whose query holds bytes the URL Standard encodes reads the same here.
  std::string normalised(candidate);
  const auto question = candidate.find('?');
  const auto hash = candidate.find('#');
  if (question != std::string_view::npos && (hash == std::string_view::npos || question < hash)) {
    const auto query_end = hash == std::string_view::npos ? candidate.size() : hash;
    normalised = std::string(candidate.substr(0, question + 1)) +
                 url_query_normalised(candidate.substr(question + 1, query_end - question - 1)) +
                 std::string(candidate.substr(query_end));
  }
  const auto parsed = boost::urls::parse_uri(normalised);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  if (url.scheme() != "https" || !url.encoded_user().empty() || url.has_password() ||
      url.host_type() != boost::urls::host_type::name || ascii_lowered(url.encoded_host()) != settings.claude_sign_in_host ||
      url.has_port() || url.encoded_path() != "/cai/oauth/authorize" || url.has_fragment() || !url.has_query()) {
    return std::nullopt;
  }
  const auto values = query_read(std::string_view(url.encoded_query().data(), url.encoded_query().size()));
  if (!values || !query_acceptable(*values, settings)) return std::nullopt;
  return std::string(candidate);
}

std::optional<std::pair<std::string, std::string>> codex_device_prompt_find(std::string_view output,
                                                                           const SignInSettings& settings) {
  if (!utf8::is_valid(output)) return std::nullopt;
  const std::string text = strip_terminal_escapes(output);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    auto line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    line = trim_unicode_whitespace(line);
    if (!line.empty()) lines.push_back(line);
  }
  const auto page = std::ranges::find(lines, std::string_view(settings.codex_device_page));
  if (page == lines.end()) return std::nullopt;
  const auto heading = std::find(page + 1, lines.end(), kCodeLine);
  if (heading == lines.end() || heading + 1 == lines.end()) return std::nullopt;
  const auto code = *(heading + 1);
  if (!code_line_valid(code)) return std::nullopt;
  return std::pair{std::string(*page), std::string(code)};
}

}  // namespace qiv::connect
