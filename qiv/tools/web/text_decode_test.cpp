/*
 * Checks the label table and the decoders against recorded answers, and then against cases written
 * out here. The first two tests read the same JSON document, under labels and decodes, and require
 * those keys to be present, so that a document without them cannot pass. The last test goes
 * through decode_web_text and so covers the parsing of the content type and the byte-order marks
 * as well.
 */
#include "qiv/tools/web/text_decode.hpp"

#include <gtest/gtest.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::tools::web {
namespace {

using namespace std::string_view_literals;

// Two digits make one byte, so c3a9 gives C3 A9; an odd last digit is dropped, and stoi throws on
// a pair that holds no number.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(WebTextDecode, LabelsNameTheEncodingsNodeNames) {
  const Json cases = testing::oracle_cases();
  ASSERT_TRUE(cases.contains("labels"));
  for (const auto& c : cases["labels"]) {
    const std::string label = c["label"].get<std::string>();
    const auto named = encoding_for_label(label);
    if (c["encoding"].is_null()) {
      // The message dereferences named, but it is evaluated only when the check fails, and then
      // named holds a value.
      EXPECT_FALSE(named) << label << " named " << *named;
    } else {
      ASSERT_TRUE(named) << label;
      EXPECT_EQ(ascii_lowered(*named), c["encoding"].get<std::string>()) << label;
    }
  }
}

TEST(WebTextDecode, DecodesAsNodeDoes) {
  const Json cases = testing::oracle_cases();
  ASSERT_TRUE(cases.contains("decodes"));
  for (const auto& c : cases["decodes"]) {
    const std::string label = c["label"].get<std::string>();
    const auto named = encoding_for_label(label);
    ASSERT_TRUE(named) << label;
    EXPECT_EQ(decode_with_encoding(from_hex(c["hex"].get<std::string>()), *named), c["text"].get<std::string>())
        << label << " " << c["hex"];
  }
}

// Where Node departs from the Encoding Standard: windows-1252 is not
// Latin-1, and a byte-order mark chooses the encoding.
TEST(WebTextDecode, TheStandardsOwnRules) {
  // In the UTF-16 rows the sv suffix keeps the zero byte, at which a plain literal would end.
  // Splitting the literal before the A keeps that letter out of the hex escape FE.
  const struct {
    std::string_view bytes;
    std::optional<std::string_view> content_type;
    std::string_view text;
  } cases[] = {
      {"caf\xE9 \x80", "text/html; charset=ISO-8859-1", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\x81\x9D", "text/html; charset=\"latin1\"", "\xC2\x81\xC2\x9D"},
      {"\xEF\xBB\xBF\xC3\xA9", "text/html; charset=iso-8859-1", "\xC3\xA9"},
      {"\xFF\xFE" "A\0"sv, "text/html; charset=utf-8", "A"},
      {"\xFE\xFF\0A"sv, std::nullopt, "A"},
      {"caf\xC3\xA9", "text/html", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "text/html; charset=no-such", "caf\xC3\xA9"},
      {"caf\xE9", "text/html; charset=windows-1252\x01", "caf\xEF\xBF\xBD"},  // not visible ASCII
      {"caf\xE9", "html; charset=latin1", "caf\xEF\xBF\xBD"},                 // not a media type
      {"\xC1\xC2", "text/plain;format=flowed; charset=KOI8-R", "\xD0\xB0\xD0\xB1"},
      {"A\xFF", "text/plain; charset=x-user-defined", "A\xEF\x9F\xBF"},
      {"abc", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_web_text(c.bytes, c.content_type), c.text) << c.content_type.value_or("(none)");
  }
}

}  // namespace
}  // namespace qiv::tools::web
