/*
 * Packs the key names and token specs into one JSON document, hands it to a Python script on
 * standard input and unpacks the JSON the script prints.
 */
#include "qiv/testing/pairing_tokens.hpp"

#include <gtest/gtest.h>

#include "qiv/core/base64.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::testing {

PairingTokens make_pairing_tokens(const std::vector<std::string>& keys, const std::vector<PairingTokenSpec>& tokens) {
  Json spec{{"keys", keys}, {"tokens", Json::array()}};
  for (const auto& t : tokens) spec["tokens"].push_back(Json{{"key", t.key}, {"header", t.header}, {"claims", t.claims}});
  RunOptions options;
  options.stdin_text = print_json(spec);
  options.timeout = std::chrono::seconds(60);
  const auto run = run_program("/usr/bin/python3", {QIV_PAIRING_TOKENS_SCRIPT}, options);
  // The exit code is checked before the output is parsed, so a failed run is reported with the
  // script's own error text.
  if (run.exit_code != 0) {
    ADD_FAILURE() << "pairing_tokens.py failed (is python3-jwt installed?): " << run.err;
    return {};
  }
  auto parsed = parse_json(run.out);
  if (!parsed) {
    ADD_FAILURE() << "pairing_tokens.py wrote no JSON: " << run.out;
    return {};
  }
  PairingTokens out;
  // The script's "jwks" value is wrapped under "keys" to form the key set.
  out.jwks = Json{{"keys", (*parsed)["jwks"]}};
  for (const auto& [name, pem] : (*parsed)["pems"].items()) out.pems[name] = pem.get<std::string>();
  for (const auto& token : (*parsed)["tokens"]) out.tokens.push_back(token.get<std::string>());
  return out;
}

}  // namespace qiv::testing
