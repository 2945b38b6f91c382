/*
 * Turns failed model requests into typed errors and decides whether and when to try again. A
 * request goes out through open_model_request; its reply is read as JSON or, when the caller
 * treats it as failed, decoded to text, searched for the provider's message and made into a
 * ModelError. should_retry weighs that error against the retries made and the offline window, and
 * retry_delay sets the wait. Models answered with status 410 are kept in a process-wide list
 * behind a mutex. Charset decoding, URL helpers and the sentences for unreachable services support
 * this path.
 */
#include "qiv/model/backends/retry.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unicode/ucnv.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/text_replace.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/backends/wire_tools.hpp"
#include "qiv/model/limits.hpp"

namespace qiv::model {
namespace {

using std::chrono::nanoseconds;

// ---- Encodings ----

enum class Decoder { utf8, utf16le, utf16be, replacement, user_defined, icu };

// The views point at string literals, so an entry owns no text. icu_name is read only when decoder
// is icu.
struct Encoding {
  std::string_view name;  // the standard's name
  Decoder decoder;
  std::string_view icu_name;  // the ICU converter that decodes it
  std::vector<std::string_view> labels;
};

// The labels of the WHATWG Encoding Standard, lower case.
const std::vector<Encoding>& encodings() {
  // Built once, on first use, and never changed afterwards, so threads can read it without a lock
  // and encoding_for_label can hand out pointers to its entries.
  static const std::vector<Encoding> table = {
      {"UTF-8",
       Decoder::utf8,
       "",
       {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", Decoder::icu, "ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2",
       Decoder::icu,
       "ISO-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"ISO-8859-3",
       Decoder::icu,
       "ISO-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"ISO-8859-4",
       Decoder::icu,
       "ISO-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"ISO-8859-5",
       Decoder::icu,
       "ISO-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"ISO-8859-6",
       Decoder::icu,
       "ISO-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7",
       Decoder::icu,
       "ISO-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8",
       Decoder::icu,
       "ISO-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", Decoder::icu, "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10",
       Decoder::icu,
       "ISO-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", Decoder::icu, "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", Decoder::icu, "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15",
       Decoder::icu,
       "ISO-8859-15",
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      // ICU carries no ISO-8859-16 converter: such text is read as UTF-8.
      {"ISO-8859-16", Decoder::icu, "ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", Decoder::icu, "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", Decoder::icu, "KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", Decoder::icu, "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874",
       Decoder::icu,
       "windows-874",
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", Decoder::icu, "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", Decoder::icu, "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       Decoder::icu,
       "windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
        "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
      {"windows-1253", Decoder::icu, "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       Decoder::icu,
       "windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
        "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", Decoder::icu, "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", Decoder::icu, "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", Decoder::icu, "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", Decoder::icu, "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", Decoder::icu, "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK",
       Decoder::icu,
       "GB18030",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", Decoder::icu, "GB18030", {"gb18030"}},
      {"Big5", Decoder::icu, "Big5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", Decoder::icu, "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", Decoder::icu, "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS",
       Decoder::icu,
       "windows-31j",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"EUC-KR",
       Decoder::icu,
       "windows-949",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
        "ksc_5601", "windows-949"}},
      {"replacement",
       Decoder::replacement,
       "",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"UTF-16BE", Decoder::utf16be, "", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE",
       Decoder::utf16le,
       "",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", Decoder::user_defined, "", {"x-user-defined"}},
  };
  return table;
}


// Returns a view into s, so s must outlive it; text made up wholly of characters from set gives an
// empty view. Header values pass " \t" as the set, while labels use the wider default.
std::string_view trim_ascii_space(std::string_view s, std::string_view set = " \t\n\f\r") {
  auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

// Matches without regard to case. The result may bear another name than the label: "latin1" and
// "ascii" both lead to windows-1252. An unknown label gives null, and decode_response_text then
// reads the bytes as UTF-8.
const Encoding* encoding_for_label(std::string_view label) {
  label = trim_ascii_space(label);
  for (const auto& e : encodings()) {
    for (auto l : e.labels) {
      if (ascii_iequals(l, label)) return &e;
    }
  }
  return nullptr;
}

// The characters HTTP allows in a token. Separators such as "/", ";", "=", the double quote and
// blanks are not among them, which is what makes token_end stop there.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns the starting position itself when no token begins there; callers compare the two to
// detect an empty name or value.
std::size_t token_end(std::string_view s, std::size_t at) {
  while (at < s.size() && is_token_char(s[at])) ++at;
  return at;
}

// The charset parameter of a Content-Type value that is made of visible
// ASCII and tabs and parses as a media type; none otherwise.
std::optional<std::string> charset_of(std::string_view content_type) {
  for (char c : content_type) {
    // char may be signed, so a byte above 127 could be negative and slip past the upper bound; the
    // cast prevents that.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  std::string_view s = trim_ascii_space(content_type, " \t");
  std::size_t at = token_end(s, 0);
  if (at == 0 || at >= s.size() || s[at] != '/') return std::nullopt;
  std::size_t sub = token_end(s, at + 1);
  // A type with nothing after the slash, such as "text/", is not a media type.
  if (sub == at + 1) return std::nullopt;
  at = sub;
  // Held back until the whole value has parsed, so a broken later parameter discards it:
  // "text/html; charset=utf-8; x" gives none, because "x" has no "=".
  std::optional<std::string> charset;
  for (;;) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    if (at == s.size()) return charset;
    if (s[at] != ';') return std::nullopt;
    ++at;
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
    if (at == s.size()) return charset;  // a trailing ";"
    std::size_t name_end = token_end(s, at);
    // No blank is accepted around "=": with "charset =utf-8" the name ends at the blank, the next
    // character is not "=", and the result is none.
    if (name_end == at || name_end >= s.size() || s[name_end] != '=') return std::nullopt;
    std::string_view name = s.substr(at, name_end - at);
    at = name_end + 1;
    std::string value;
    if (at < s.size() && s[at] == '"') {
      ++at;
      bool closed = false;
      while (at < s.size()) {
        char c = s[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A backslash as the very last character leaves nothing to take and makes the
        // header invalid.
        if (c == '\\') {
          if (at == s.size()) return std::nullopt;
          c = s[at++];
        }
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      std::size_t value_end = token_end(s, at);
      // An unquoted value must have at least one character; a quoted one may be empty.
      if (value_end == at) return std::nullopt;
      value.assign(s.substr(at, value_end - at));
      at = value_end;
    }
    // The first charset wins. Later ones are ignored, though they must still parse.
    if (ascii_iequals(name, "charset") && !charset) charset = std::move(value);
  }
}

// Walks the bytes in pairs and holds a high surrogate back until the next unit shows whether it
// completes a pair. Broken input never fails; it yields U+FFFD in place of what cannot be decoded.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  std::optional<char16_t> high;
  std::size_t i = 0;
  // Written as i + 1 < size so that neither empty input nor an odd last byte leads to a read past
  // the end.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto unit = static_cast<char16_t>(little_endian ? (b1 << 8) | b0 : (b0 << 8) | b1);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Two high surrogates in a row: the first has lost its partner and is replaced, the second
      // takes its place as the one waiting.
      if (high) utf8::append(out, 0xFFFD);
      high = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high) {
        // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        utf8::append(out, 0x10000 + ((char32_t{*high} - 0xD800) << 10) + (unit - 0xDC00));
        high.reset();
      } else {
        utf8::append(out, 0xFFFD);
      }
      continue;
    }
    // An ordinary unit after a waiting high surrogate: the surrogate is replaced first, then the
    // unit itself is written, so no valid character is lost.
    if (high) {
      utf8::append(out, 0xFFFD);
      high.reset();
    }
    utf8::append(out, unit);
  }
  // Input that ends on a waiting surrogate, on an odd byte or on both gets a single U+FFFD.
  if (high || i < bytes.size()) utf8::append(out, 0xFFFD);
  return out;
}

std::optional<std::string> decode_with_icu(std::string_view icu_name, std::string_view bytes) {
  if (bytes.empty()) return std::string();
  const std::string from(icu_name);
  // A first guess of three UTF-8 bytes for each input byte, plus some slack. If it is too small,
  // ICU reports the length it needs and the second attempt uses that.
  std::string out(bytes.size() * 3 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_convert("UTF-8", from.c_str(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // The extra byte leaves room for the terminating zero that ICU writes when it fits.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // Also reached when ICU has no converter of that name, which is how decode_as comes to fall
    // back to UTF-8.
    if (U_FAILURE(status)) return std::nullopt;
    // n does not count the terminator, so this cuts the unused zeros off the end.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::string decode_as(const Encoding& e, std::string_view bytes) {
  switch (e.decoder) {
    case Decoder::utf8:
      return utf8::decode_lossy(bytes);
    case Decoder::utf16le:
      return decode_utf16(bytes, true);
    case Decoder::utf16be:
      return decode_utf16(bytes, false);
    case Decoder::replacement:
      // These encodings are never decoded: a body of any length other than zero becomes one
      // U+FFFD.
      return bytes.empty() ? std::string() : std::string("\uFFFD");
    case Decoder::user_defined: {
      std::string out;
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // ASCII stays as it is, and bytes 0x80 to 0xFF map to U+F780 to U+F7FF in the private use
        // area, so 0xFF becomes 0xF780 + 0x7F = 0xF7FF.
        utf8::append(out, b < 0x80 ? char32_t{b} : char32_t{0xF780} + (b - 0x80));
      }
      return out;
    }
    case Decoder::icu:
      // If ICU fails, control drops to the next line, which reads the original bytes as UTF-8, so
      // the caller gets some text either way.
      if (auto text = decode_with_icu(e.icu_name, bytes)) return utf8::decode_lossy(*text);
      return utf8::decode_lossy(bytes);
  }
  return utf8::decode_lossy(bytes);
}

// ---- The message of a failed reply ----

const std::string* rule_message(const Json& body, ErrorMessageRule rule) {
  switch (rule) {
    case ErrorMessageRule::anthropic:
      return json_string(json_at(body, {"error", "message"}));
    case ErrorMessageRule::ollama:
      return json_string(json_at(body, {"error"}));
    case ErrorMessageRule::openai:
      // Looks for the nested message first and then for one at the top level; a message in the
      // wrong JSON type counts as absent.
      if (const auto* m = json_string(json_at(body, {"error", "message"}))) return m;
      return json_string(json_at(body, {"message"}));
  }
  return nullptr;
}

std::string error_message(std::string_view text, ErrorMessageRule rule) {
  if (auto parsed = parse_json(text)) {
    // The string is copied while parsed is still in scope, because the pointer leads into that
    // JSON value.
    if (const std::string* m = rule_message(*parsed, rule)) return *m;
  }
  // Reached when the text is not JSON or the rule finds no message. Here the raw text is trimmed
  // and cut to the limit; a message found by the rule above is returned at full length.
  std::string message(first_chars(trim_unicode_whitespace(text), kFailedReplyMessageChars));
  return message.empty() ? std::string("request failed") : message;
}

// ---- Retired models ----

struct RetiredList {
  std::mutex mutex;
  std::vector<RetiredModel> entries;
};

// A function-local static, so it exists at the first call no matter when that happens, and the
// whole process shares it. Take the mutex before touching entries.
RetiredList& retired_list() {
  static RetiredList list;
  return list;
}

// Makes "qwen3" and "qwen3:latest" compare equal, as Ollama treats them. Another tag, such as
// ":1b", is kept. The result is a view into the argument.
std::string_view without_latest(std::string_view model) {
  constexpr std::string_view kLatest = ":latest";
  if (model.ends_with(kLatest)) model.remove_suffix(kLatest.size());
  return model;
}

// ---- Offline ----

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  std::string bare(host);
  // url_host returns an IPv6 host in brackets, which inet_pton does not accept: "[::1]" must
  // become "::1".
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  // The address is stored in network byte order, so it is converted before the shift brings down
  // the first octet. The whole 127 block counts, not just 127.0.0.1.
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The host of a URL; empty when there is none or the URL does not parse.

bool is_transport_retryable(const http::HttpError& e) {
  using K = http::HttpErrorKind;
  return http::is_timeout(e) || http::is_connect_failure(e) || e.kind == K::Send || e.kind == K::Receive;
}

// Answers by the kind of error alone; the number of retries and the offline window are weighed in
// should_retry. With no default case, a compiler can warn when a new kind is not placed here.
bool retried_by_table(const ModelError& error) {
  switch (error.kind) {
    case ModelErrorKind::Http:
      return error.http && is_transport_retryable(*error.http);
    case ModelErrorKind::Returned:
      // For example, 429 and 503 are tried again, while 400 and 404 are not, since repeating the
      // same request would meet the same refusal.
      return error.status == 408 || error.status == 425 || error.status == 429 ||
             (error.status >= 500 && error.status <= 599);
    case ModelErrorKind::Overloaded:
    case ModelErrorKind::Malformed:
    case ModelErrorKind::Refused:
      return true;
    case ModelErrorKind::Provider:
    case ModelErrorKind::Plain:
    case ModelErrorKind::Retired:
    case ModelErrorKind::MissingCredential:
    case ModelErrorKind::Decode:
      return false;
  }
  return false;
}

}  // namespace

// Lets libcurl split the URL. No flags are set, so a URL without a scheme is rejected instead of
// guessed at, and the result is empty, as for other parse failures.
std::string url_host(std::string_view url) {
  if (url.empty()) return {};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return {};
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  // libcurl allocated this text, so it is released with curl_free, after the copy has been made.
  curl_free(host);
  return out;
}

// Rebuilds the address from scheme, host, port and path, so user name, password, query and
// fragment are not part of what is shown. Text that does not parse comes back unchanged.
std::string address_shown(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::string(url);
  }
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::string();
    std::string out(text);
    curl_free(text);
    return out;
  };
  // Without a flag asking for defaults, libcurl reports a port only if the URL spells one out;
  // otherwise this is empty and no colon is added.
  const std::string port = part(CURLUPART_PORT);
  std::string path = part(CURLUPART_PATH);
  // libcurl reports "/" for a URL without a path, so this keeps a bare host from being shown with
  // a trailing slash.
  if (path == "/") path.clear();
  return part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST) + (port.empty() ? "" : ":" + port) + path;
}

// A URL whose host cannot be read counts as another computer, because an empty host is not a
// loopback one.
bool names_this_computer(std::string_view url) { return is_loopback_host(url_host(url)); }

// The start hint depends on where the service lives: for this computer it tells how to start the
// server, for another it is the same network advice as check.
ServiceAddress service_at(std::string name, std::string_view base_url) {
  const bool here = names_this_computer(base_url);
  return ServiceAddress{.name = std::move(name),
                        .where = "at " + address_shown(base_url),
                        .start = std::string(here ? kStartLocalServer : kCheckNetwork),
                        .check = std::string(kCheckNetwork)};
}

std::string service_not_running(const ServiceAddress& service) {
  return service.name + " is " + std::string(kServiceNotRunning) + " " + service.where + "; " + service.start;
}

std::optional<std::string> unanswered_sentence(const http::HttpError& error, const ServiceAddress& service) {
  using K = http::HttpErrorKind;
  const auto said = [&](std::string_view what, std::string_view after = {}) {
    return service.name + " " + std::string(what) + " " + service.where + std::string(after) + "; " + service.check;
  };
  switch (error.kind) {
    // A refused connection means the machine answered but nothing listens on the port, so this
    // sentence carries the start hint. The other cases carry the check hint.
    case K::ConnectRefused:
      return service_not_running(service);
    case K::Resolve:
    case K::ConnectTimeout:
    case K::Connect:
      return said("cannot be reached");
    case K::Send:
    case K::Receive:
      return said("closed the connection", " before its answer ended");
    case K::Timeout:
    case K::IdleTimeout:
      return said("did not answer", " in time");
    case K::InvalidUrl:
    case K::InvalidMethod:
    case K::InvalidHeader:
    case K::Tls:
    case K::BodyTooLarge:
    case K::LineTooLong:
    case K::Cancelled:
    case K::Other:
      // These kinds do not mean that the service failed to answer, so no sentence is given and the
      // caller has to word the error itself.
      return std::nullopt;
  }
  return std::nullopt;
}

HttpTimeouts HttpTimeouts::from(const ModelHttpSettings& settings) {
  // The settings hold at most what nanoseconds can, so milliseconds fit.
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // duration_cast drops what lies below a millisecond, so 1.9 ms becomes 1 ms.
  return HttpTimeouts{.connect = duration_cast<milliseconds>(settings.connect_timeout),
                      .idle = duration_cast<milliseconds>(settings.idle_timeout),
                      .request = duration_cast<milliseconds>(settings.request_timeout)};
}

http::Options model_http_options(const HttpTimeouts& timeouts, bool streamed) {
  http::Options options;
  options.connect_timeout = timeouts.connect;
  options.idle_timeout = timeouts.idle;
  // A streamed answer may rightly run for a long time, so it gets no limit on its total length;
  // the idle timeout still ends one that falls silent.
  if (!streamed) options.total_timeout = timeouts.request;
  options.max_body_bytes = kMaxReplyBytes;
  return options;
}

// Takes ownership of URL, headers and body and moves them into the request. A failed open becomes
// an HTTP error; the status of a reply is not looked at here, so the caller must check it.
std::expected<http::StreamedResponse, ModelError> open_model_request(std::string url, http::Headers headers,
                                                                     std::string body, const HttpTimeouts& timeouts,
                                                                     bool streamed, std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.add("content-type", "application/json");
  request.body = std::move(body);
  auto response = http::open(request, model_http_options(timeouts, streamed), std::move(stop));
  if (!response) return std::unexpected(http_error(std::move(response).error()));
  return std::move(*response);
}

std::expected<Json, ModelError> read_json_body(http::StreamedResponse& response) {
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(http_error(std::move(chunk).error()));
    // next_chunk has three outcomes: an error, a chunk, or success without a chunk, which marks
    // the end of the body.
    if (!*chunk) break;
    // Tested before appending, so body never grows past the limit. A reply of exactly
    // kMaxReplyBytes is still accepted.
    if (body.size() + (*chunk)->size() > kMaxReplyBytes) {
      return std::unexpected(http_error(
          http::HttpError(http::HttpErrorKind::BodyTooLarge,
                          "the reply is larger than the limit of " + std::to_string(kMaxReplyBytes) + " bytes")));
    }
    body += **chunk;
  }
  auto parsed = parse_json(body);
  if (!parsed) {
    return std::unexpected(http_error(
        http::HttpError(http::HttpErrorKind::Other, "the reply is not valid JSON").because(parsed.error().message)));
  }
  return std::move(*parsed);
}

// Same loop as read_json_body, but with the caller's limit and a bare reason in place of a
// ModelError. On failure the part already read is dropped.
std::expected<std::string, BodyReadFailure> read_body_capped(http::StreamedResponse& response, std::size_t max_bytes) {
  std::string body;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(BodyReadFailure::unreadable);
    if (!*chunk) return body;
    if (body.size() + (*chunk)->size() > max_bytes) return std::unexpected(BodyReadFailure::too_large);
    body += **chunk;
  }
}

// A byte order mark is the strongest sign of the encoding and beats the header; then comes a
// charset the table knows, then UTF-8. The mark itself is removed before decoding.
std::string decode_response_text(const http::Headers& headers, std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::decode_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  if (auto type = headers.get("content-type")) {
    if (auto charset = charset_of(*type)) {
      if (const Encoding* e = encoding_for_label(*charset)) return decode_as(*e, bytes);
    }
  }
  return utf8::decode_lossy(bytes);
}

ModelError status_error_from(std::string_view provider, const http::ResponseHead& head,
                             const std::optional<http::CappedBody>& body, ErrorMessageRule rule,
                             std::string_view hide) {
  const auto retry_after = retry_after_from_headers(head.headers);
  std::string text = body ? decode_response_text(head.headers, body->bytes) : std::string();
  // Done on the whole text before error_message shortens it: a cut through the middle of the
  // hidden value would leave a piece that no longer matches.
  if (!hide.empty()) text = replace_all(text, hide, "[redacted]");
  std::string message = error_message(text, rule);
  // JSON cut off in the middle normally does not parse, so the message is then the raw start of
  // the reply, and this note explains why it breaks off.
  if (body && body->truncated) {
    message += " (only the first " + std::to_string(body->bytes.size()) + " bytes of the error reply were read)";
  }
  return returned_error(std::string(provider), head.status, std::move(message), retry_after);
}

ModelError classify_status_error(ModelError status_error, std::string_view model) {
  if (status_error.status == 402) return plain_error(std::move(status_error.provider), std::move(status_error.detail));
  if (status_error.status == 410) {
    // Must come before the next line, which moves the provider name out of status_error.
    mark_retired(status_error.provider, model);
    return retired_error(std::move(status_error.provider), std::string(model));
  }
  return status_error;
}

ModelError read_status_error(std::string_view provider, http::StreamedResponse& response, ErrorMessageRule rule,
                             std::string_view hide) {
  auto body = response.read_error_body();
  std::optional<http::CappedBody> read;
  // If the error reply cannot be read, read stays empty and the status is still reported, with
  // "request failed" as its message.
  if (body) read = std::move(*body);
  return status_error_from(provider, response.head(), read, rule, hide);
}

ModelError response_error(std::string_view provider, std::string_view model, http::StreamedResponse& response,
                          ErrorMessageRule rule) {
  return classify_status_error(read_status_error(provider, response, rule), model);
}

std::optional<nanoseconds> duration_from_secs_f64(double seconds) {
  // NaN and infinity have to be caught here: they would get through the comparison or the rounding
  // below without a usable result.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  const long double ns = std::roundl(static_cast<long double>(seconds) * 1e9L);
  // Converting a value too large for the integer type is undefined, so it is refused first. The
  // limit lies near 292 years; 1.5 seconds gives 1500000000.
  if (ns > static_cast<long double>(std::numeric_limits<nanoseconds::rep>::max())) return std::nullopt;
  return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

std::optional<nanoseconds> retry_after_from_headers(const http::Headers& headers) {
  auto number = [&](std::string_view name) -> std::optional<double> {
    auto value = headers.get(name);
    if (!value) return std::nullopt;
    for (char c : *value) {
      const auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
    }
    std::string_view text = trim_ascii_space(*value, " \t");
    // from_chars accepts no leading plus, so it is removed by hand. The check after it refuses
    // "+-5", which would otherwise be read as -5.
    if (text.starts_with('+')) {
      text.remove_prefix(1);
      if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
    // The whole text must be a number. "1e3" is read as 1000, while the date form of Retry-After
    // gives none.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return out;
  };
  if (auto ms = number("retry-after-ms")) {
    // The millisecond header comes first: "1500" gives 1.5 seconds. If its value is unusable, for
    // instance negative, the header in seconds is still tried.
    if (auto d = duration_from_secs_f64(*ms / 1000.0)) return d;
  }
  if (auto s = number("retry-after")) {
    if (auto d = duration_from_secs_f64(*s)) return d;
  }
  return std::nullopt;
}

// The provider must match exactly, the model apart from ":latest". It takes no lock, because
// mark_retired calls it while holding the list's mutex.
bool retired_matches(const std::vector<RetiredModel>& retired, std::string_view provider, std::string_view model) {
  const std::string_view bare = without_latest(model);
  return std::ranges::any_of(
      retired, [&](const RetiredModel& r) { return r.provider == provider && without_latest(r.model) == bare; });
}

// Lookup and insertion share one lock, so two threads reporting the same model add it once. The
// spelling that arrives first is the one kept.
void mark_retired(std::string_view provider, std::string_view model) {
  auto& list = retired_list();
  std::lock_guard lock(list.mutex);
  if (retired_matches(list.entries, provider, model)) return;
  list.entries.push_back(RetiredModel{std::string(provider), std::string(model)});
}

// Returns a copy made under the lock, so callers can walk it freely; models marked later do not
// appear in it.
std::vector<RetiredModel> retired_models() {
  auto& list = retired_list();
  std::lock_guard lock(list.mutex);
  return list.entries;
}

bool is_offline(const ModelError& error, std::string_view request_url) {
  if (error.kind != ModelErrorKind::Http || !error.http) return false;
  const http::HttpError& e = *error.http;
  if (!http::is_timeout(e) && !http::is_connect_failure(e)) return false;
  // A refusal comes from a machine that was reached, so the network is working.
  if (e.kind == http::HttpErrorKind::ConnectRefused) return false;
  const std::string host = request_url.empty() ? error.host : url_host(request_url);
  // An unknown host is taken to be remote. A loopback host never counts, since reaching it needs
  // no network.
  return host.empty() || !is_loopback_host(host);
}

bool should_retry(const RetryPolicy& policy, const ModelError& error, std::uint32_t retries_made,
                  std::chrono::nanoseconds since_start, std::string_view request_url) {
  if (is_cancelled(error)) return false;
  // With max_retries 2 and two retries made, a 503 stops here, while an unreachable remote host
  // can still pass the next line.
  if (retries_made < policy.max_retries && retried_by_table(error)) return true;
  // The offline window ignores the retry count, so a lost network is waited out until since_start
  // reaches the window's length.
  return is_offline(error, request_url) && since_start < policy.offline_window;
}

std::chrono::nanoseconds retry_delay(const RetryPolicy& policy, std::uint32_t retries_made, const ModelError& error,
                                     double unit) {
  const nanoseconds max = policy.max_delay;
  // Doubles with each retry: a base of 500 ms after three retries gives 500 * 8 = 4000 ms. The
  // exponent stops at 16, and the maximum is applied next.
  const long double grown =
      static_cast<long double>(nanoseconds(policy.base_delay).count()) * std::ldexp(1.0L, std::min(retries_made, 16U));
  const long double capped = std::min(grown, static_cast<long double>(max.count()));
  // Keeps unit below 1, so the factor on the next line runs from 0.5 up to just under 1. With 4
  // seconds and unit 0.5 the wait is 4 * 0.75 = 3 seconds.
  unit = std::clamp(unit, 0.0, std::nextafter(1.0, 0.0));
  auto delay = nanoseconds(static_cast<nanoseconds::rep>(capped * (0.5L + static_cast<long double>(unit) / 2)));
  if (error.kind == ModelErrorKind::Returned && error.retry_after) {
    // The server's wish can lengthen the wait but not shorten it, and it is held to the maximum
    // too: 60 seconds asked for with a maximum of 30 gives 30.
    delay = std::max(delay, std::min(*error.retry_after, max));
  }
  return delay;
}

}  // namespace qiv::model
