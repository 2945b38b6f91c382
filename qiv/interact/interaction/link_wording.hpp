// How a failed call to another computer's runtime over a link reaches the
// person. The client that made the call knows what went wrong and gives the
// error its kind: the computer is not answering (it cannot be reached, timed
// out, answered a bad HTTP status or closed the event stream), it signed this
// computer out (it refused the access token), it runs an older version (it
// does not know the method), or another failure, shown as its full text with
// the link's access token hidden and its address replaced by the computer's
// name. The wording reads the kind, never the words.
//
//   RuntimeClientError e(LinkFailureKind::not_answering, "the QIV runtime at https://pc:8 answered HTTP 502");
//   link_error_text(e, {"Studio", "https://pc:8", token}) == "Studio is not answering"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qiv/core/error.hpp"

namespace qiv::interact {

// Values are the link statuses the watcher sets for each kind.
enum class LinkFailureKind : std::uint8_t { other = 1, not_answering = 2, signed_out = 3, older_version = 4 };

// The error of a failed call to another runtime: its kind, its own (top)
// message and the messages of its causes, outermost first.
using RuntimeClientError = qiv::Error<LinkFailureKind>;

// What of the link the wording reads.
struct LinkNames {
  std::string_view name;   // the computer's name as the person knows it
  std::string_view url;    // the other runtime's address
  std::string_view token;  // the access token, never shown
};

// "{name} is not answering", "{name} signed this computer out: pair again",
// "{name} runs an older version that cannot do this", or the cleaned full
// text. An empty token or address is not searched for.
std::string link_error_text(const RuntimeClientError& error, const LinkNames& link);

// "{place} is not set up here": no link of that name, or no links at all.
std::string not_set_up_here(std::string_view place);

// "{place} is not answering": the link is there but the computer cannot be
// reached.
std::string not_answering(std::string_view place);

// "{name} signed this computer out: pair again": a call over the link was
// refused its access token, or the link's status says so.
std::string signed_out_pair_again(std::string_view name);

// Why a held chat's place refuses a call before it is sent: "{place} signed
// this computer out: set it up again" and "{place} runs an older version that
// cannot hold chats". A held chat is set up from its place, so the signed-out
// text says to do that again rather than to pair.
std::string held_place_signed_out(std::string_view place);
std::string cannot_hold_chats(std::string_view place);

}  // namespace qiv::interact
