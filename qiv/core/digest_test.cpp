/*
 * Checks the BLAKE3 and SHA-256 helpers against answers obtained outside the code under test.
 * BLAKE3 results are compared with the b3sum program, run on a temporary file holding the same
 * bytes, while SHA-256 and the JSON ids are compared with fixed hex texts. Streaming tests then
 * use the one-shot functions as their reference, feeding input in pieces and finishing midway to
 * show that the stream can continue.
 */
#include "qiv/core/digest.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv {
namespace {

// The period 251 shares no factor with 64 or 1024, so blocks and chunks do not start alike: byte
// 1024 is 1024 % 251 = 20, not 0. Swapped or repeated chunks would therefore change the input.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The digest that the b3sum program computes over the same bytes. A missing
// program fails the test: install-deps puts it on every machine that builds.
std::string b3sum_of(const std::string& bytes) {
  std::string path = ::testing::TempDir() + "qiv_digest_test_XXXXXX";
  // mkstemp creates the file and overwrites the X's in place, so path holds the real name from
  // here on.
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  close(fd);
  {
    // The inner scope flushes and closes the stream before b3sum opens the file; otherwise it
    // could read a short file.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Without names the output is just the digest and a newline. Merging stderr puts b3sum's own
  // error text into the failure message.
  const std::string command = "b3sum --no-names " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buf[256];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "b3sum failed: " << output;
  } else {
    ADD_FAILURE() << "could not run b3sum";
  }
  std::remove(path.c_str());
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

TEST(DigestBlake3, AgreesWithB3sum) {
  // Sizes around the 64-byte block and the 1024-byte chunk, where the tree
  // hashing changes shape, plus a large input that uses the SIMD paths.
  const std::vector<std::string> inputs = {"",
                                           "abc",
                                           patterned(64),
                                           patterned(65),
                                           patterned(1024),
                                           patterned(1025),
                                           patterned(1 << 20)};
  for (const auto& input : inputs) {
    const std::string expected = b3sum_of(input);
    // Failures inside b3sum_of do not stop this test, so this check ends it when the output cannot
    // be a digest, such as an empty text or an error message.
    ASSERT_EQ(expected.size(), 64u) << expected;
    EXPECT_EQ(blake3_hex(input), expected) << "size " << input.size();
  }
}

TEST(DigestBlake3, StreamingMatchesOneShotAndFinishKeepsStreamOpen) {
  const std::string data = patterned(5000);
  const std::string whole = blake3_hex(data);
  // Split 0 makes the first update empty, 1024 and 1025 end at and just past a chunk, and 4999
  // leaves one byte for the second update.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025}, std::size_t{4999}}) {
    Blake3 h;
    h.update(std::string_view(data).substr(0, split));
    const std::string partial = h.finish_hex();
    EXPECT_EQ(partial, blake3_hex(std::string_view(data).substr(0, split)));
    h.update(std::string_view(data).substr(split));
    EXPECT_EQ(h.finish_hex(), whole) << "split at " << split;
    EXPECT_EQ(to_hex(h.finish_bytes()), whole);
  }
}

TEST(DigestSha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(to_hex(sha256_bytes(c.input)), c.hex);
  }
}

TEST(DigestSha256, StreamingMatchesOneShotAndFinishKeepsStreamOpen) {
  Sha256 h;
  h.update("ab");
  EXPECT_EQ(h.finish_hex(), sha256_hex("ab"));
  h.update("c");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The move hands over the context with "abc" already absorbed, so adding "d" must give the
  // digest of "abcd". h no longer owns a context and must not be updated or finished.
  Sha256 moved = std::move(h);
  moved.update("d");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abcd"));
}

TEST(DigestHex, LowerCaseTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(DigestPrefixed, GoldenIdOfCompactArrayText) {
  // b3sum over the bytes ["proj","é",3,true,null,{"b":1,"a":[]}]: the id
  // depends on key order being kept and on no white space being written.
  Json object = Json::object();
  // "b" goes in before "a" so that sorting the keys would change the digest.
  object["b"] = 1;
  object["a"] = Json::array();
  const Json array = Json::array({"proj", "\xc3\xa9", 3, true, nullptr, object});
  const std::string hex = "8ca81589701fcec1b10ec48617755edff34b7b00264b728d6018b984287f7a9b";
  EXPECT_EQ(digest_of_json(array), hex);
  EXPECT_EQ(prefixed_digest("ar-", array), "ar-" + hex);
  EXPECT_EQ(prefixed_digest("v1:", array), "v1:" + hex);
}

}  // namespace
}  // namespace qiv
