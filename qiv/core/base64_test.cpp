#include "qiv/core/base64.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
  // a block decoder gives three bytes, ours one.
  EXPECT_EQ(base64_decode("AA=="), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(base64_decode("AAA="), (std::vector<std::uint8_t>{0, 0}));
  for (const char* bad : {"AA=A", "AB==", "AAB=", "A===", "====", "AA", "AAA", "TWE =", " TWE=", "TWE=\n", "TW-_",
                          "TWE=TWE=", "TQ==TQ=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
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
