// Account pairing assertions and their key set made by PyJWT (python3-jwt),
// so that the verifier is checked against tokens it did not write itself.
//
//   auto made = make_pairing_tokens({"k1"}, {{.key = "k1", .header = {{"kid", "k1"}}, .claims = claims}});
//   made.jwks;       // {"keys": [...]} with the public key of every name
//   made.tokens[0];  // the compact JWS
//
// A failure of the script fails the calling test and gives empty results.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/json.hpp"

namespace qiv::testing {

struct PairingTokenSpec {
  std::string key;  // one of the names given
  Json header = Json::object();
  Json claims = Json::object();
};

struct PairingTokens {
  Json jwks;                                // {"keys": [...]}
  std::map<std::string, std::string> pems;  // private keys, for `openssl dgst -sign`
  std::vector<std::string> tokens;
};

PairingTokens make_pairing_tokens(const std::vector<std::string>& keys, const std::vector<PairingTokenSpec>& tokens);

// Unpadded base64url of the bytes, as a token's segments are written.
using qiv::base64url_encode;

}  // namespace qiv::testing
