/*
 * Checks that turning a file's bytes into UTF-8 text and back loses nothing that decoding kept,
 * and that changing a file keeps its byte order mark, code page and CRLF line ends. A table of
 * literal bytes fixes the decoded text and the detected encoding, and the iconv program serves as
 * an independent reference for UTF-16 and Windows-1252. The last tests go one level up, to whole
 * rewrites and edits that must carry the old file's encoding over to new text.
 */
#include "qiv/files/text_encoding.hpp"

#include <gtest/gtest.h>

#include "qiv/files/edits.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::files {
namespace {

using namespace std::string_literals;

// A nonzero exit records a test failure with iconv's error output, yet whatever was printed is
// still returned, so the calling test goes on.
std::string iconv(const std::string& from, const std::string& to, const std::string& bytes) {
  qiv::testing::RunOptions options;
  options.stdin_text = bytes;
  auto r = qiv::testing::run_program("/usr/bin/iconv", {"-f", from, "-t", to}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(TextDecodeTest, Table) {
  struct Case {
    std::string bytes;
    std::string text;  // or "!" + error
    TextEncoding encoding;
  };
  const TextEncoding le{false, EncodingFamily::utf16_le, EightBit::utf8};
  const TextEncoding be{false, EncodingFamily::utf16_be, EightBit::utf8};
  // The s suffix keeps zero bytes that a plain literal would end at, and a literal is split where
  // the next letter would be read as one more hex digit. In the third case D8 00 is a surrogate
  // without its partner and becomes U+FFFD.
  const std::vector<Case> cases = {
      {"\xFF\xFE"s, "", le},
      {"\xFF\xFE" "A\0B"s, "A", le},
      {"\xFE\xFF\xD8\0\0A"s, "\xEF\xBF\xBD" "A", be},
      {"\0"s, "!not text", {}},
      {"text with a zero \0 inside"s, "!not text", {}},
      {"a\r\nb\r", "a\nb\r", {true, EncodingFamily::eight_bit, EightBit::utf8}},
      {"a\nb", "a\nb", {}},
      {"", "", {}},
      {"\xEF\xBB\xBF" "a", "a", {false, EncodingFamily::eight_bit, EightBit::utf8_bom}},
      {"caf\xE9", "café", {false, EncodingFamily::eight_bit, EightBit::windows_1252}},
      {"\x80\x9F", "\u20AC\u0178", {false, EncodingFamily::eight_bit, EightBit::windows_1252}},
      {"\xE9\x81", "\xEF\xBF\xBD", {false, EncodingFamily::eight_bit, EightBit::utf8}},
      {"\xFF\xFE" "a\0\r\0\n\0"s, "a\n", {true, EncodingFamily::utf16_le, EightBit::utf8}},
  };
  for (const auto& c : cases) {
    auto r = text_decode(c.bytes);
    // A leading "!" marks an expected error, so no expected text in the table may begin with one.
    if (c.text.starts_with('!')) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ("!" + r.error().text(), c.text);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->encoding, c.encoding) << c.text;
    // What decoded without loss encodes back to the same bytes.
    const bool odd_utf16 = c.encoding.family != EncodingFamily::eight_bit && c.bytes.size() % 2 == 1;
    // A replacement character no longer tells which bytes it stood for, and the odd last byte of a
    // UTF-16 file, the B in the second case, is dropped by decoding, so neither can be rebuilt.
    if (c.text.find("\xEF\xBF\xBD") == std::string::npos && !odd_utf16) {
      EXPECT_EQ(text_encode(r->encoding, r->text), c.bytes);
    }
  }
}

TEST(TextEncodingTest, AgreesWithIconv) {
  // The clef lies above U+FFFF, so it takes a surrogate pair in UTF-16.
  const std::string text = "Grüße, café € œ\r\nzweite Zeile 𝄞\r\n";
  // With the byte order named, iconv writes no mark, so it is put in front here.
  const std::string le = "\xFF\xFE"s + iconv("UTF-8", "UTF-16LE", text);
  const std::string be = "\xFE\xFF"s + iconv("UTF-8", "UTF-16BE", text);
  for (const std::string& bytes : {le, be}) {
    auto decoded = text_decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->text, "Grüße, café € œ\nzweite Zeile 𝄞\n");
    EXPECT_TRUE(decoded->encoding.crlf);
    EXPECT_EQ(text_encode(decoded->encoding, decoded->text), bytes);  // back byte for byte
  }
  const std::string latin = "café € œ Š ‰ ÿ";
  const std::string cp1252 = iconv("UTF-8", "WINDOWS-1252", latin);
  EXPECT_EQ(eight_bit_encode(latin, EightBit::windows_1252), cp1252);
  EXPECT_EQ(eight_bit_decode(cp1252), std::make_pair(latin, EightBit::windows_1252));
}

TEST(TextEncodingTest, WindowsTextThatCannotStayWindowsBecomesUtf8WithAMark) {
  EXPECT_EQ(eight_bit_encode("é€", EightBit::windows_1252), "\xE9\x80");
  EXPECT_EQ(eight_bit_encode("Ω", EightBit::windows_1252), "\xEF\xBB\xBFΩ");
  // Byte 82 already means another character in Windows-1252, so U+0082 cannot be stored as that
  // byte; 81 is unassigned there and stands for U+0081 in the next check.
  EXPECT_EQ(eight_bit_encode("\u0082", EightBit::windows_1252), "\xEF\xBB\xBF\u0082");
  EXPECT_EQ(eight_bit_encode("\u0081", EightBit::windows_1252), "\x81");
}

TEST(TextEncodingTest, RewritesAndEditsKeepTheFilesEncoding) {
  // Mixed line ends come back as CRLF throughout.
  auto edited = text_edit("a\r\nb\nc", {edit::FindReplace{"c", "d"}});
  ASSERT_TRUE(edited.has_value());
  // One CRLF in the old text is enough to make the single "\n" after b a CRLF too.
  EXPECT_EQ(*edited, "a\r\nb\r\nd");
  EXPECT_EQ(text_rewrite("\xFF\xFEx\0"s, "y"), "\xFF\xFEy\0"s);
  // Old bytes that are not text have no encoding to keep, so the new text is stored as given.
  EXPECT_EQ(text_rewrite("bin\0ary"s, "new"), "new");
  EXPECT_EQ(bytes_keep_encoding("caf\xE9", "a,é\n"), "a,\xE9\n");
  EXPECT_EQ(bytes_keep_encoding("\xEF\xBB\xBFx", "a"), "\xEF\xBB\xBF" "a");
  // New bytes that are not valid UTF-8 pass through unchanged.
  EXPECT_EQ(bytes_keep_encoding("caf\xE9", "\xFF"), "\xFF");
  EXPECT_FALSE(has_crlf("a\n\rb"));
  auto refused = text_edit("abc", {edit::FindReplace{"x", "y"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the file does not contain \"x\"");
}

}  // namespace
}  // namespace qiv::files
