#include "qiv/core/base64.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qiv {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), bytes_of(c.bytes)) << c.text;
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  // "AA=A": a pad inside the text; "AB==" and "AAB=": pad bits set (a loose
  // reader gives the bytes of "AA==" and "AAA=" for them); "AA==" decoded by
  // a block decoder gives three bytes, ours one. The long texts put the
  // fault in a group before the last, which is read by another path.
  const std::string long_text = base64_encode(std::string(300, 'q'));
  const auto spoiled = [&](std::size_t at, char c) {
    std::string text = long_text;
    text[at] = c;
    return text;
  };
  const struct {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  } cases[] = {
      {"AA==", std::vector<std::uint8_t>{0}},
      {"AAA=", std::vector<std::uint8_t>{0, 0}},
      {"AAAA", std::vector<std::uint8_t>{0, 0, 0}},
      {"////", std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}},
      {"", std::vector<std::uint8_t>{}},
      {long_text, bytes_of(std::string(300, 'q'))},
      {"AA=A", std::nullopt},
      {"AB==", std::nullopt},
      {"AAB=", std::nullopt},
      {"AP==", std::nullopt},
      {"AAD=", std::nullopt},
      {"A===", std::nullopt},
      {"====", std::nullopt},
      {"=AAA", std::nullopt},
      {"A=A=", std::nullopt},
      {"AA", std::nullopt},
      {"AAA", std::nullopt},
      {"AAAAA", std::nullopt},
      {"TWE =", std::nullopt},
      {" TWE=", std::nullopt},
      {"TWE=\n", std::nullopt},
      {"TW-_", std::nullopt},
      {"TWE=TWE=", std::nullopt},
      {"TQ==TQ==", std::nullopt},
      {"AA==AAAA", std::nullopt},
      {std::string("AA\0A", 4), std::nullopt},
      {"AA\x80" "A", std::nullopt},
      {"AA\xFF" "A", std::nullopt},
      {spoiled(0, '='), std::nullopt},
      {spoiled(long_text.size() / 2, '*'), std::nullopt},
      {spoiled(long_text.size() - 5, '\xC3'), std::nullopt},
      {long_text + "=", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.bytes) << ::testing::PrintToString(c.text);
    // Appending adds the bytes after what the buffer held, and a refused
    // text leaves it as it was.
    std::vector<std::uint8_t> buffer{7, 8};
    EXPECT_EQ(base64_decode_append(c.text, buffer), c.bytes.has_value()) << ::testing::PrintToString(c.text);
    std::vector<std::uint8_t> expected{7, 8};
    if (c.bytes) expected.insert(expected.end(), c.bytes->begin(), c.bytes->end());
    EXPECT_EQ(buffer, expected) << ::testing::PrintToString(c.text);
  }
}

TEST(Base64, ReadsUnpaddedBase64urlStrictly) {
  EXPECT_EQ(base64url_decode(""), (std::vector<std::uint8_t>{}));
  EXPECT_EQ(base64url_decode("AA"), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(base64url_decode("TWE"), bytes_of("Ma"));
  EXPECT_EQ(base64url_decode("-__-"), bytes_of("\xfb\xff\xfe"));
  EXPECT_EQ(base64url_encode("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(base64url_encode("Ma"), "TWE");
  // "AB" and "AAB": unused bits set; "AA==" padded; "+//+" the other
  // alphabet; "A" a lone character.
  for (const char* bad : {"AB", "AAB", "AA==", "TWE=", "+//+", "A", "AAAAA", "TW E", "TWE\n"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes_of(bytes)) << i;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes_of(bytes)) << i;
    bytes.push_back(static_cast<char>((i * 37) & 0xFF));
  }
}

// Base64 written bit by bit, six at a time, as the standard describes it.
std::string reference_encode(std::string_view bytes) {
  constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      text += kLetters[(bits >> held) & 0x3F];
    }
  }
  if (held > 0) text += kLetters[(bits << (6 - held)) & 0x3F];
  while (text.size() % 4 != 0) text += '=';
  return text;
}

TEST(Base64, AgreesWithABitByBitReferenceOnRandomBytes) {
  std::mt19937 random(20261231);
  std::uniform_int_distribution<std::size_t> length(0, 4096);
  std::vector<std::uint8_t> buffer;
  for (int round = 0; round < 300; ++round) {
    std::string bytes(length(random), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text, reference_encode(bytes)) << bytes.size();
    EXPECT_EQ(base64_decode(text), bytes_of(bytes)) << bytes.size();
    // One buffer kept from round to round, as the part readers keep it.
    buffer.clear();
    ASSERT_TRUE(base64_decode_append(text, buffer)) << bytes.size();
    EXPECT_EQ(buffer, bytes_of(bytes)) << bytes.size();
  }
}

// The system's own encoder agrees, so a key made with `openssl rand -base64`
// or read by another program is the same bytes.
TEST(Base64, AgreesWithTheBase64Program) {
  using namespace std::literals;
  const std::string bytes = "\x00\x01\xfe\xff" "qiv secrets \x7f"s;
  const std::string path = ::testing::TempDir() + "qiv_base64_input";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  std::FILE* pipe = ::popen(("base64 -w0 " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, base64_encode(bytes));
}

}  // namespace
}  // namespace qiv
