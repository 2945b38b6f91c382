/*
 * Pins down what the record kit accepts and refuses for the pairing records, and the sentence of
 * each PairingError. The tests feed JSON text to rec::read_text and compare either the values read
 * or a piece of the error message. Because they match message wording, a change of wording in the
 * kit fails here too.
 */
#include "qiv/account/pairing_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace qiv::account {
namespace {

using ::testing::HasSubstr;

// Gives the error message, or the word "read" when the text was accepted, so a wrongly accepted
// text fails the HasSubstr check and shows why.
template <typename T>
std::string fault(std::string_view text) {
  auto read = rec::read_text<T>(text);
  if (read) return "read";
  return read.error().message;
}

TEST(PairingRecords, HeaderReadsStrictly) {
  auto plain = rec::read_text<Header>(R"({"alg":"ES256","kid":"k1"})");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, (Header{.alg = "ES256", .kid = "k1", .typ = std::nullopt}));
  // An explicit null for an optional member reads the same as leaving it out, and the keys may
  // come in another order.
  auto null_typ = rec::read_text<Header>(R"({"typ":null,"kid":"k1","alg":"ES256"})");
  ASSERT_TRUE(null_typ);
  EXPECT_FALSE(null_typ->typ);
  // Members the header does not name are skipped with their whole value.
  auto extra = rec::read_text<Header>(R"({"alg":"ES256","cty":{"a":[1]},"kid":"k1","jku":"https://x.example/k"})");
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(extra->kid, "k1");
  auto positional = rec::read_text<Header>(R"(["ES256","k1","qiv-runtime-pair+jwt"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->typ, "qiv-runtime-pair+jwt");

  // The array form counts optional members too: two elements are refused for Header, although the
  // object form may leave out typ.
  const struct {
    std::string_view text;
    std::string_view says;
  } refused[] = {
      {R"({"alg":"ES256","kid":"k1","typ":1})", "invalid type"},
      {R"({"alg":"ES256"})", "missing field `kid`"},
      {R"({"alg":"ES256","alg":"ES256","kid":"k1"})", "duplicate field `alg`"},
      {R"(["ES256","k1"])", "struct Header with 3 elements"},
      {R"("ES256")", "struct Header"},
  };
  for (const auto& c : refused) EXPECT_THAT(fault<Header>(c.text), HasSubstr(c.says)) << c.text;
}

TEST(PairingRecords, KeysAndKeySets) {
  // The extra "n" and "e" are skipped, while alg and use may be absent.
  auto key = rec::read_text<Jwk>(R"({"kty":"EC","crv":"P-256","kid":"a","x":"X","y":"Y","n":"modulus","e":"AQAB"})");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_FALSE(key->alg);
  EXPECT_FALSE(key->use);
  EXPECT_THAT(fault<Jwk>(R"({"kty":"EC","crv":"P-256","kid":"a","x":"X"})"), HasSubstr("missing field `y`"));
  EXPECT_THAT(fault<Jwk>(R"(["EC","P-256","a","X","Y"])"), HasSubstr("struct Jwk with 7 elements"));
  // A key inside a set is read as strictly as a lone one, so one missing member fails the read of
  // the whole set.
  EXPECT_THAT(fault<Jwks>(R"({"keys":[{"kty":"EC","crv":"P-256","kid":"a","x":"X"}]})"),
              HasSubstr("missing field `y`"));
  // No keys at all is still a readable set; the "keys" member itself is required.
  auto empty = rec::read_text<Jwks>(R"({"keys":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
  EXPECT_THAT(fault<Jwks>(R"({"keys":{}})"), HasSubstr("invalid type"));
  EXPECT_THAT(fault<Jwks>(R"([])"), HasSubstr("struct Jwks with 1 element"));
  EXPECT_THAT(fault<Jwks>(R"(7)"), HasSubstr("struct Jwks"));
}

TEST(PairingRecords, ClaimsNeedAllNineKeys) {
  // Holds the nine claims plus "nbf", which is skipped. The iat of 0 shows that zero counts as
  // present.
  const std::string full =
      R"({"iss":"i","aud":"a","sub":"s","azp":"p","scope":"c","route_id":"r","jti":"j","iat":0,"exp":60,"nbf":5})";
  auto claims = rec::read_text<Claims>(full);
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ(claims->iat, 0u);
  EXPECT_EQ(claims->exp, 60u);

  // Drops one claim at a time from the full text; the message must name exactly the claim that is
  // gone.
  for (const char* key : {"iss", "aud", "sub", "azp", "scope", "route_id", "jti", "iat", "exp"}) {
    auto value = *parse_json(full);
    value.erase(key);
    EXPECT_THAT(fault<Claims>(print_json(value)), HasSubstr(std::string("missing field `") + key + "`")) << key;
  }
  const struct {
    std::string_view change;
    std::string_view says;
  } refused[] = {
      {R"({"exp":1.5})", "u64"},
      {R"({"exp":-1})", "u64"},
      {R"({"aud":["a","b"]})", "invalid type"},
  };
  // update overwrites one claim of the full text, so that claim alone can cause the refusal. An
  // aud given as a list is refused even though RFC 7519 allows one.
  for (const auto& c : refused) {
    auto value = *parse_json(full);
    value.update(*parse_json(c.change));
    EXPECT_THAT(fault<Claims>(print_json(value)), HasSubstr(c.says)) << c.change;
  }
  EXPECT_THAT(fault<Claims>(R"(["i","a","s"])"), HasSubstr("struct Claims with 9 elements"));
  EXPECT_THAT(fault<Claims>(R"("claims")"), HasSubstr("struct Claims"));
}

TEST(PairingRecords, EveryErrorShowsItsOwnText) {
  // The sentences are spelled out again here, so an edit to one in pairing_error_text has to be
  // made on purpose in both places.
  const struct {
    PairingError error;
    std::string_view text;
  } cases[] = {
      {PairingError::NotConfigured, "the runtime pairing verifier is not configured"},
      {PairingError::Malformed, "the runtime pairing assertion is malformed"},
      {PairingError::InvalidClaims, "the runtime pairing assertion has invalid claims"},
      {PairingError::InvalidSignature, "the runtime pairing assertion signature is invalid"},
      {PairingError::KeysUnavailable, "the runtime pairing keys are unavailable"},
      {PairingError::UnknownKey, "the runtime pairing key is unknown"},
      {PairingError::AlreadyUsed, "the runtime pairing assertion was already used"},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_error_text(c.error), c.text) << pairing_error_name(c.error);
}

}  // namespace
}  // namespace qiv::account
