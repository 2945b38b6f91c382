#include "qiv/core/canonical_json.hpp"

#include <gtest/gtest.h>

namespace qiv {
namespace {

Json canonical_json_value(const char* text) { return *parse_json(text); }

// The canonical text as a call's digest carries it.
std::string canonical_text(const char* text) {
  std::string out;
  append_canonical_json(out, canonical_json_value(text));
  return out;
}

TEST(CanonicalJson, SortsKeysAndQuotesThem) {
  EXPECT_EQ(canonical_text(R"({"b":[1,{"d":true,"c":null}],"a":2})"), R"({"a":2,"b":[1,{"c":null,"d":true}]})");
  EXPECT_EQ(canonical_text(R"("te\"xt")"), R"("te\"xt")");
  EXPECT_EQ(canonical_text("[]"), "[]");
  EXPECT_EQ(canonical_text("{}"), "{}");
  EXPECT_EQ(canonical_text("1.5"), "1.5");
}

TEST(CanonicalJson, KeysSortByBytes) {
  // "Z" (0x5A) before "a" (0x61) before "é" (0xC3 0xA9).
  EXPECT_EQ(canonical_text(R"({"é":1,"a":2,"Z":3})"), "{\"Z\":3,\"a\":2,\"\xC3\xA9\":1}");
}

TEST(CallDigest, SameCallInAnyKeyOrder) {
  EXPECT_EQ(call_digest("files.read", canonical_json_value(R"({"a":1,"b":2})")), call_digest("files.read", canonical_json_value(R"({"b":2,"a":1})")));
  EXPECT_EQ(call_digest("files.read", canonical_json_value(R"({"a":1})")), R"(files.read|{"a":1})");
}

// Inputs that bare keys would have written alike: each pair must differ.
TEST(CallDigest, DifferentInputsNeverCollide) {
  const std::pair<const char*, const char*> pairs[] = {
      {R"({"a:1,b":2})", R"({"a":1,"b":2})"},
      {R"({"a":"x","b":1})", R"({"a\":\"x\",\"b":1})"},
      {R"({"1":2})", R"({"\"1\"":2})"},
      {R"({"a,b":{}})", R"({"a":{},"b":{}})"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(call_digest("x", canonical_json_value(a)), call_digest("x", canonical_json_value(b))) << a << " vs " << b;
  }
}

}  // namespace
}  // namespace qiv
