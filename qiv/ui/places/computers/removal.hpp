// Removing a saved computer, in three halves that always run in this order:
//   1. keys: the model keys this runtime sent there (its "keys_sent" record)
//      are forgotten there with `chat_key` {forget} over the link, which must
//      be answering;
//   2. the program there (a computer set up over ssh only): its access token
//      revoked, its service stopped and deleted, its files and, when asked,
//      its store deleted, then the shared ssh connection closed;
//   3. here: the "computer" record deleted and the token removed from the
//      secrets (the two steps that can fail), then the keys sent, a removal
//      mark, the tunnel, the link and the held chats' records.
// `here_only` skips 1 and 2. A failure anywhere ends the removal with
// nothing here forgotten (a token that cannot be removed has its record put
// back), so the person may try again or remove it here only.
//
//   QIV_TRY(reach_remove_computer(computers, "box", {.delete_store = false}, forget, stop));
//
// The forgetting of the chats the computer held for this runtime (their
// resources there, their mirrors here) runs once the record and the token
// are gone, while the link still stands, so its calls reach the computer;
// with `here_only` it runs last, when no link is left to contact it through.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/reach/failure.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::reach {
class RemoteProgram;
struct SshInvocation;
}  // namespace qiv::reach

namespace qiv::ui {

class Computers;

struct RemovalChoice {
  bool delete_store = false;  // also the program's store there
  bool here_only = false;     // contact neither the computer nor its runtime
};

// The removal script's two shell scripts, run with "sh" "-c" and their
// values as positional parameters.
extern const std::string_view kRevokeScript;
extern const std::string_view kRemoveScript;

// The second half on the computer, without closing the connection: every
// failure carries step 6 (remove).
[[nodiscard]] std::expected<void, reach::SshFailure> reach_remove_remote(const reach::SshInvocation& ssh,
                                                                         const reach::RemoteProgram& program,
                                                                         const std::optional<std::string>& token_name,
                                                                         bool delete_store, std::stop_token stop);

// The whole removal; its failure is the sentence for the person.
[[nodiscard]] std::expected<void, UiError> reach_remove_computer(Computers& computers, const std::string& name,
                                                                     RemovalChoice choice,
                                                                     const std::function<void()>& forget_held_chats,
                                                                     std::stop_token stop);

}  // namespace qiv::ui
