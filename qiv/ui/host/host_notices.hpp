// What the host itself has to tell the person, once: a stored record its
// opening left unread, a stored object whose file is damaged, saved secrets
// it cannot open. Each is a failed
// attention item of this computer, kept for the host's life and listed with
// the rest of what waits (qiv/ui/views/attention.hpp) until the person
// clears it; its id stays the same from one start to the next, so a cleared
// notice stays cleared while its mark is kept.
//
//   call.notices.add(unreadable_record_notice(record, 0, now_ms));   // false: already told
//   auto items = call.notices.items();
//   tell_secrets_unopenable(call, call.notices, error.full_text());  // once, and the pages hear of it
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/interact/interaction/attention.hpp"

namespace qiv::interact {
struct UnreadableRecord;  // qiv/interact/interaction/registry.hpp
}

namespace qiv::ui {

class Host;
struct ChatCall;

class HostNotices {
 public:
  // False when an item of that id is there already (the first is kept).
  bool add(interact::Item item);
  // In the order they were added.
  std::vector<interact::Item> items() const;

 private:
  mutable Guarded<std::vector<interact::Item>> items_{"host notices"};
};

// The notice of a stored record that does not read, the `ordinal`th the
// opening left: id "unreadable/<kind>/<record id>" (the ordinal stands in
// for an id the record does not have), title "A stored record could not be
// read", the line naming the record and why.
interact::Item unreadable_record_notice(const interact::UnreadableRecord& record, std::size_t ordinal,
                                        std::uint64_t at_ms);

// The kind of the notice of a stored object (a blob of the store) whose file
// no longer holds what its address promises: "unreadable/object/<address>".
inline constexpr std::string_view kStoredObjectKind = "object";

// At the opening, checks every stored object once on a task of the host, and
// tells the person of each damaged one as of a record that does not read.
void start_objects_check(const std::shared_ptr<Host>& host);

inline constexpr std::string_view kSecretsNoticeId = "secrets-unopenable";

// Tells the person once that the saved secrets cannot be opened (`why`: the
// secret store's words, which name the file): the notice "The saved secrets
// cannot be opened", then the pages and the paired devices hear that what
// waits changed. A second telling changes nothing.
void tell_secrets_unopenable(const ChatCall& call, HostNotices& notices, std::string why);

// At the opening, when the home folder holds the sealed secrets or their key
// (so that nothing is made by asking), asks `secrets` once on a task of the
// host whether they open, and tells the person when they do not.
void start_secrets_check(const std::shared_ptr<Host>& host, connect::SharedSecrets secrets);

}  // namespace qiv::ui
