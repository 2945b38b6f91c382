/*
 * Turns bytes fetched from the web into UTF-8 text. The charset parameter is parsed out of the
 * content type and mapped through a table of labels to an encoding's name, and that name selects
 * either a decoder written here or an ICU converter. A byte-order mark overrides whatever the
 * caller named. Decoding reports no error: an unknown label, an unparsable header or a converter
 * that fails ends in lossy UTF-8 decoding. The table is constant, so the functions share no
 * changing state.
 */
#include "qiv/tools/web/text_decode.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/tools/web/url.hpp"

namespace qiv::tools::web {

namespace {

// One row of the table. Rows are found by label or by exact name, so names must stay unique;
// labels must be in lower case, because encoding_for_label lowers the text it searches for and not
// the table.
struct Encoding {
  std::string_view name;
  std::string_view icu;  // the ICU converter; empty where the decoder is ours
  std::initializer_list<std::string_view> labels;
};

// The WHATWG Encoding Standard's encodings and their labels.
const Encoding kEncodings[] = {
    {"UTF-8", "", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", "ibm-866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", "iso-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3", "iso-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4", "iso-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5", "iso-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6", "iso-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7", "iso-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8", "iso-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", "iso-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", "iso-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", "iso-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", "iso-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", "iso-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", "iso-8859-16", {"iso-8859-16"}},
    {"KOI8-R", "koi8-r", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", "koi8-u", {"koi8-ru", "koi8-u"}},
    {"macintosh", "macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", "windows-874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", "windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", "windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", "",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", "windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", "windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", "windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", "windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", "windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", "windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", "x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK", "gb18030",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", "gb18030", {"gb18030"}},
    {"Big5", "big5-hkscs", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", "euc-jp", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", "iso-2022-jp", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", "windows-31j",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR", "windows-949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {"replacement", "",
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {"UTF-16BE", "UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", "UTF-16LE",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", "", {"x-user-defined"}},
};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s, bool (*space)(char)) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Unlike ascii_space this leaves out form feed, so labels and content types are trimmed by
// different sets.
bool http_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The bytes 80 to 9F of windows-1252; the rest of it is Latin-1.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes 80 to 9F go through the table and the others are their own code point: 80 gives 20AC,
    // the euro sign, and E9 stays E9. Without the cast to unsigned, E9 would be negative where
    // char is signed.
    utf8::append(out, b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

std::string decode_user_defined(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes from 80 up move to the private use range F780 to F7FF: FF becomes F780 + FF - 80 =
    // F7FF.
    utf8::append(out, b < 0x80 ? char32_t{b} : char32_t{0xF780} + b - 0x80);
  }
  return out;
}

// Goes through UTF-16, the form ICU converts to, and from there to UTF-8. Whichever step fails,
// the original bytes are decoded as lossy UTF-8 instead, so the caller still gets text.
std::string decode_icu(std::string_view bytes, std::string_view converter) {
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open takes a NUL-terminated name, which a string_view does not promise, hence the
  // temporary string.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(std::string(converter).c_str(), &status),
                                                          &ucnv_close);
  if (U_FAILURE(status) || !cnv) return utf8::decode_lossy(bytes);
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // A first guess at the size, for example 36 units for 10 bytes; the retry below covers a guess
  // that was too small.
  std::vector<UChar> wide(bytes.size() * 2 + 16);
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(cnv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  // On overflow n is the length the whole text needs, so the second call gets that much room; the
  // extra unit leaves space for the terminating NUL.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    wide.resize(static_cast<std::size_t>(n) + 1);
    // ICU functions return at once when handed a failed status, so it must be cleared before the
    // retry.
    status = U_ZERO_ERROR;
    n = ucnv_toUChars(cnv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return utf8::decode_lossy(bytes);
  // One UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its
  // two units, so this is enough room. The string is cut to the written length at the end.
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t written = 0;
  int32_t subs = 0;
  status = U_ZERO_ERROR;
  // A surrogate without its partner becomes U+FFFD here, where plain u_strToUTF8 would fail the
  // whole text.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), n, 0xFFFD, &subs, &status);
  if (U_FAILURE(status)) return utf8::decode_lossy(bytes);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Compares exactly, letter case included: "utf-8" finds nothing. Names are expected as
// encoding_for_label returns them.
const Encoding* find_encoding(std::string_view name) {
  for (const auto& e : kEncodings) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const std::string wanted = ascii_lowered(trim(label, ascii_space));
  for (const auto& e : kEncodings) {
    if (std::ranges::find(e.labels, wanted) != e.labels.end()) return e.name;
  }
  return std::nullopt;
}

// Walks the parameters from left to right and returns the first charset with a non-empty value,
// its letter case kept. For text/html; charset="latin1" the result is latin1, without the quotes.
std::optional<std::string> content_type_charset(std::string_view content_type) {
  // Control bytes other than tab, and bytes outside ASCII, void the header as a whole, so a stray
  // 01 after a known charset yields none.
  if (!std::ranges::all_of(content_type, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); })) {
    return std::nullopt;
  }
  std::string_view s = trim(content_type, http_space);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  if (!std::ranges::all_of(s.substr(0, slash), token_char)) return std::nullopt;
  const auto semi = s.find(';', slash);
  const auto subtype = trim(s.substr(slash + 1, semi == std::string_view::npos ? std::string_view::npos : semi - slash - 1),
                            http_space);
  if (subtype.empty() || !std::ranges::all_of(subtype, token_char)) return std::nullopt;
  std::size_t p = semi;
  // At the top of each round p stands on a semicolon, or is npos when no further parameter
  // follows.
  while (p != std::string_view::npos && p < s.size()) {
    ++p;  // past ";"
    while (p < s.size() && http_space(s[p])) ++p;
    const std::size_t name_start = p;
    while (p < s.size() && s[p] != ';' && s[p] != '=') ++p;
    // Space before the equals sign stays in the name, so "charset =utf-8" is not taken for
    // charset.
    const std::string name = ascii_lowered(s.substr(name_start, p - name_start));
    if (p >= s.size()) break;
    if (s[p] == ';') continue;
    ++p;  // past "="
    std::string value;
    if (p < s.size() && s[p] == '"') {
      ++p;
      while (p < s.size() && s[p] != '"') {
        // The backslash is dropped and the character after it is taken literally, so an escaped
        // quote does not end the value.
        if (s[p] == '\\' && p + 1 < s.size()) ++p;
        value += s[p++];
      }
      p = s.find(';', p);
    } else {
      const auto end = s.find(';', p);
      value = std::string(trim(s.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p), http_space));
      p = end;
    }
    if (name == "charset" && !value.empty()) return value;
  }
  return std::nullopt;
}

std::string decode_with_encoding(std::string_view bytes, std::string_view encoding) {
  // The marks are tested before the name is looked at, so EF BB BF C3 A9 decodes as UTF-8 even
  // when windows-1252 was named.
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8::decode_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_icu(bytes.substr(2), "UTF-16BE");
  if (bytes.starts_with("\xFF\xFE")) return decode_icu(bytes.substr(2), "UTF-16LE");
  const Encoding* e = find_encoding(encoding);
  // An unknown name is treated as UTF-8 rather than refused. UTF-8 and the three names below have
  // no converter in the table, so they must be caught before the call to decode_icu.
  if (e == nullptr || e->name == "UTF-8") return utf8::decode_lossy(bytes);
  if (e->name == "windows-1252") return decode_windows_1252(bytes);
  if (e->name == "x-user-defined") return decode_user_defined(bytes);
  // A non-empty body collapses to a single U+FFFD whatever its length, so none of its text gets
  // through.
  if (e->name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  return decode_icu(bytes, e->icu);
}

std::string decode_web_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto charset = content_type_charset(*content_type)) {
      // named views the constant table, so encoding stays valid after charset is destroyed at the
      // end of this block.
      if (auto named = encoding_for_label(*charset)) encoding = *named;
    }
  }
  return decode_with_encoding(bytes, encoding);
}

}  // namespace qiv::tools::web
