/*
 * Runs hosted_pairing_from_env against a map that stands in for the environment. Each case starts
 * from four valid values, changes some of them and compares the outcome as text. The helper
 * error_of folds the three possible outcomes into one string, so that accepted and refused inputs
 * can share a table.
 */
#include "app/hosted_pairing.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qiv::app {
namespace {

constexpr std::string_view kRoute = "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e";

using PairingEnv = std::map<std::string, std::string, std::less<>>;

// The valid starting point. The issuer and the JWKS URL belong together, so a case that is to stay
// valid with another issuer must change both.
PairingEnv full_env() {
  return {{"QIV_ACCOUNT_OWNER_SUBJECT", "account|owner-1"},
          {"QIV_ACCOUNT_ROUTE_ID", std::string(kRoute)},
          {"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.example"},
          {"QIV_ACCOUNT_PAIRING_JWKS_URL", "https://accounts.example/v1/runtime-pairing/jwks"}};
}

// A name absent from the map reads as unset, while an empty text reads as set. The map's
// transparent comparison lets find take the string_view without building a string.
std::expected<std::optional<HostedPairing>, EntryError> read(const PairingEnv& env) {
  return hosted_pairing_from_env([&](std::string_view name) -> std::optional<std::string> {
    auto at = env.find(name);
    return at == env.end() ? std::nullopt : std::optional(at->second);
  });
}

// Gives "pairing" for a verified set, "none" when pairing is off, and otherwise the full error
// text, after checking the error kind.
std::string error_of(const PairingEnv& env) {
  auto read_back = read(env);
  if (read_back) return read_back->has_value() ? "pairing" : "none";
  EXPECT_EQ(read_back.error().kind, EntryErrorKind::hosted_pairing);
  return read_back.error().full_text();
}

TEST(HostedPairingFromEnv, AllFourValidGiveTheRouteOwnerAndAVerifier) {
  auto read_back = read(full_env());
  // Two layers are tested: the outer one tells success from error, the inner one tells a pairing
  // from none. The second must hold before the lines below look inside.
  ASSERT_TRUE(read_back && *read_back) << (read_back ? "none" : read_back.error().full_text());
  EXPECT_EQ((*read_back)->route_id, kRoute);
  EXPECT_EQ((*read_back)->owner_subject, "account|owner-1");
  EXPECT_NE((*read_back)->verifier, nullptr);
  EXPECT_EQ(error_of({}), "none");
}

// Every row expects the whole text except the one marked "parsed". Rows that change the issuer
// alone also break the match with the JWKS URL, yet expect the issuer's text, because the issuer
// is checked first.
TEST(HostedPairingFromEnv, EachRuleRefusesWithItsText) {
  const std::string exact_owner = "QIV_ACCOUNT_OWNER_SUBJECT must be a non-empty exact value of at most 500 bytes";
  const std::string exact_issuer = "QIV_ACCOUNT_PAIRING_ISSUER must be a non-empty exact value of at most 2048 bytes";
  const std::string origin = "QIV_ACCOUNT_PAIRING_ISSUER must be an exact HTTPS origin";
  const std::string jwks = "QIV_ACCOUNT_PAIRING_JWKS_URL must be QIV_ACCOUNT_PAIRING_ISSUER/v1/runtime-pairing/jwks";
  const std::string uuid = "QIV_ACCOUNT_ROUTE_ID must be a lowercase UUID";
  struct Case {
    std::string name;
    PairingEnv changes;       // replaced values; "<unset>" removes the variable
    std::string expect;       // error text, or "pairing"
  };
  // U+0085 is the two bytes C2 85 in UTF-8. Its literal is split before "er" because a hex escape
  // would otherwise take the "e" as a further digit. The 500 and 501 byte subjects stand on either
  // side of the limit.
  const std::vector<Case> cases = {
      {"only the subject",
       {{"QIV_ACCOUNT_ROUTE_ID", "<unset>"}, {"QIV_ACCOUNT_PAIRING_ISSUER", "<unset>"},
        {"QIV_ACCOUNT_PAIRING_JWKS_URL", "<unset>"}},
       "hosted account pairing is incomplete; missing QIV_ACCOUNT_ROUTE_ID, QIV_ACCOUNT_PAIRING_ISSUER, "
       "QIV_ACCOUNT_PAIRING_JWKS_URL"},
      {"an empty value counts as set", {{"QIV_ACCOUNT_OWNER_SUBJECT", ""}}, exact_owner},
      {"not UTF-8", {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://\xff.example"}},
       "QIV_ACCOUNT_PAIRING_ISSUER is not valid Unicode"},
      {"subject with a trailing blank", {{"QIV_ACCOUNT_OWNER_SUBJECT", "owner "}}, exact_owner},
      {"subject with a tab", {{"QIV_ACCOUNT_OWNER_SUBJECT", "own\ter"}}, exact_owner},
      {"subject with a line break", {{"QIV_ACCOUNT_OWNER_SUBJECT", "own\ner"}}, exact_owner},
      {"subject with U+0085", {{"QIV_ACCOUNT_OWNER_SUBJECT", "own\xc2\x85" "er"}}, exact_owner},
      {"subject of 500 bytes", {{"QIV_ACCOUNT_OWNER_SUBJECT", std::string(500, 's')}}, "pairing"},
      {"subject of 501 bytes", {{"QIV_ACCOUNT_OWNER_SUBJECT", std::string(501, 's')}}, exact_owner},
      {"upper-case route id", {{"QIV_ACCOUNT_ROUTE_ID", "0B5C7A2E-3F1D-4C8E-9A6B-2D4E6F8A0C1E"}}, uuid},
      {"route id without hyphens", {{"QIV_ACCOUNT_ROUTE_ID", "0b5c7a2e3f1d4c8e9a6b2d4e6f8a0c1e"}}, uuid},
      {"issuer with a leading blank", {{"QIV_ACCOUNT_PAIRING_ISSUER", " https://accounts.example"}}, exact_issuer},
      {"issuer with a trailing /", {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.example/"}}, origin},
      {"issuer with a path", {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.example/id"}}, origin},
      {"issuer with :443", {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.example:443"}}, origin},
      {"issuer with an upper-case host", {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://Accounts.example"}}, origin},
      {"issuer over http", {{"QIV_ACCOUNT_PAIRING_ISSUER", "http://accounts.example"}}, origin},
      {"issuer with a query", {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.example?a=1"}}, origin},
      {"issuer with a user", {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://me@accounts.example"}}, origin},
      {"issuer that is no URL", {{"QIV_ACCOUNT_PAIRING_ISSUER", "accounts example"}}, "parsed"},
      {"JWKS URL with a trailing /",
       {{"QIV_ACCOUNT_PAIRING_JWKS_URL", "https://accounts.example/v1/runtime-pairing/jwks/"}}, jwks},
      {"JWKS URL of another host", {{"QIV_ACCOUNT_PAIRING_JWKS_URL", "https://keys.example/v1/runtime-pairing/jwks"}},
       jwks},
      {"issuer with another port",
       {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.example:8443"},
        {"QIV_ACCOUNT_PAIRING_JWKS_URL", "https://accounts.example:8443/v1/runtime-pairing/jwks"}},
       "pairing"},
      {"another port only on the issuer",
       {{"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.example:8443"}}, jwks},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's changes out of the next.
    PairingEnv env = full_env();
    for (const auto& [name, value] : c.changes) {
      if (value == "<unset>") {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    const std::string got = error_of(env);
    // The reason comes from the URL parser, so only the text before it is fixed here. For
    // "accounts example" the error must start with the origin text, a colon and a blank.
    if (c.expect == "parsed") {
      // The URL parser's reason follows as the cause.
      EXPECT_TRUE(got.starts_with(origin + ": ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expect) << c.name;
    }
  }
}

}  // namespace
}  // namespace qiv::app
