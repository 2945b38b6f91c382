// How a failed call to another computer's runtime over a link reaches the
// person: sorted by its top message into what to do (the computer is not
// answering, it signed this computer out, it runs an older version), or,
// for any other failure, the full text with the link's access token hidden
// and its address replaced by the computer's name.
//
//   RuntimeClientError e{"the QIV runtime at https://pc:8 answered HTTP 502", {}};
//   link_failure_kind(e) == LinkFailureKind::not_answering
//   link_error_text(e, {"Studio", "https://pc:8", token}) == "Studio is not answering"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::interact {

// The error of a failed call to another runtime: its own (top) message and
// the messages of its causes, outermost first.
struct RuntimeClientError {
  std::string message;
  std::vector<std::string> causes;

  // The message followed by each cause after ": ".
  std::string full_text() const;
  friend bool operator==(const RuntimeClientError&, const RuntimeClientError&) = default;
};

// Values are the link statuses the watcher sets for each kind.
enum class LinkFailureKind : std::uint8_t { other = 1, not_answering = 2, signed_out = 3, older_version = 4 };

// What of the link the wording reads.
struct LinkNames {
  std::string_view name;   // the computer's name as the person knows it
  std::string_view url;    // the other runtime's address
  std::string_view token;  // the access token, never shown
};

LinkFailureKind link_failure_kind(const RuntimeClientError& error);

// "{name} is not answering", "{name} signed this computer out: pair again",
// "{name} runs an older version that cannot do this", or the cleaned full
// text. An empty token or address is not searched for.
std::string link_error_text(const RuntimeClientError& error, const LinkNames& link);

}  // namespace qiv::interact
