// The description of qiv/testing's stand-in program (reach_stand_in.sh) as
// the reach tests hand it to the probe and the set-up.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/reach/program.hpp"

namespace qiv::reach::testing {

class StandIn : public RemoteProgram {
 public:
  std::string program_name = "qiv-stand-in";
  std::vector<std::pair<std::string, std::string>> variables;

  std::string name() const override { return program_name; }
  std::vector<std::string> serve_arguments(std::string_view socket) const override {
    return {"serve", std::string(socket)};
  }
  std::vector<std::string> issue_token_arguments(std::string_view token) const override {
    return {"token", "issue", std::string(token)};
  }
  std::vector<std::string> revoke_arguments(std::string_view token) const override {
    return {"token", "revoke", std::string(token)};
  }
  std::vector<std::string> version_arguments() const override { return {"version"}; }
  std::vector<std::pair<std::string, std::string>> environment() const override { return variables; }
  std::optional<std::string> store_folder() const override { return std::nullopt; }
  // "stand-in 1.0" gives "1.0".
  std::optional<std::string> read_version(std::string_view output) const override {
    const auto text = trim_unicode_whitespace(output);
    if (!text.starts_with("stand-in ")) return std::nullopt;
    return std::string(text.substr(9));
  }
  // "token <name> <token>" gives the token.
  std::optional<std::string> read_token(std::string_view output) const override {
    const auto words = split_unicode_whitespace(output);
    // Exactly three words are wanted, so a token name with a space in it, which makes four, gives
    // nullopt.
    if (words.size() != 3 || words[0] != "token") return std::nullopt;
    return std::string(words[2]);
  }
};

}  // namespace qiv::reach::testing
