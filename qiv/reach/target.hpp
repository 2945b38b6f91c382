// The computers reached over ssh: the target a person types (a host, or a
// user and a host), how words become one remote command line, and the
// saved computer in its stored form.
//
//   auto target = SshTarget::parse("  me@box ");     // {host "box", user "me"}, or the person's message
//   target->display();                               // "me@box": what ssh gets after "--"
//   shell_join({"sudo", "it's"});                    // 'sudo' 'it'\''s'
//   auto saved = reach_load_computers(store);        // oldest save first; unreadable rows left out
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::reach {

struct SshTarget {
  std::string host;                 // never empty
  std::optional<std::string> user;  // never empty when present

  // Only ASCII letters, digits, ".", "_", "-" and one "@"; the blanks (U+0020
  // only) around the text are dropped. The message says what is wrong, in the
  // order characters, at signs, empty parts, a leading hyphen, user first.
  [[nodiscard]] static std::expected<SshTarget, std::string> parse(std::string_view text);
  // "user@host", or "host" without a user.
  std::string display() const;
  friend bool operator==(const SshTarget&, const SshTarget&) = default;
};

// Every word is quoted, also one that needs no quoting, the empty one as ''.
using qiv::shell_quote;
// The quoted words joined by single blanks.
std::string shell_join(const std::vector<std::string>& words);

// One saved computer (store kind "computer", id = name, empty scope). The
// access token itself lives in the secret store, never here.
struct ComputerRecord {
  std::string name{};
  std::string target{};  // the written SshTarget, or the address of a paired runtime
  std::string socket{};  // the runtime's socket on that computer; empty for an address
  bool linger = false;
  std::string token{};  // the name of the access token made there for this runtime
  std::optional<std::string> url{};

  // An object (keys in any order, unknown ones skipped, a repeated one
  // refused) or the array of up to six values in the order above.
  [[nodiscard]] static std::expected<ComputerRecord, std::string> from_value(const Json& value);
  Json to_json() const;  // all six keys, url null when absent
  friend bool operator==(const ComputerRecord&, const ComputerRecord&) = default;
};

// Every saved computer, oldest save first; a record that does not read is
// left out, and a store that fails gives none: the person then sees no
// saved computers rather than an error.
std::vector<ComputerRecord> reach_load_computers(store::Store& store);

}  // namespace qiv::reach

template <>
struct qiv::rec::Form<qiv::reach::ComputerRecord> {
  using R = qiv::reach::ComputerRecord;
  static constexpr std::string_view name = "ComputerRecord";
  static constexpr auto fields =
      Table{defaulted("name", &R::name, always),     defaulted("target", &R::target, always),
            defaulted("socket", &R::socket, always), defaulted("linger", &R::linger, always),
            defaulted("token", &R::token, always),   defaulted("url", &R::url, always)};
};
