// ModeSlot: where a chat turn leaves the execution mode the person approved
// for the chat's next message.
//
// Whoever starts a turn makes a fresh, empty slot, hands one handle to the
// turn's mode tool and keeps another to read after the turn:
//
//   auto slot = std::make_shared<ModeSlot>();
//   ... run the turn with a ModeTool over `slot` ...
//   if (auto mode = slot->get()) apply(*mode);
//
// A later set() in the same turn replaces an earlier one. The lock is held
// only for the single read or write.
#pragma once

#include <optional>

#include "qiv/core/records/session.hpp"
#include "qiv/core/sync.hpp"

namespace qiv::interact {

class ModeSlot {
 public:
  ModeSlot() : mode_("mode slot") {}

  void set(ExecutionMode mode);
  std::optional<ExecutionMode> get() const;

 private:
  mutable Guarded<std::optional<ExecutionMode>> mode_;
};

}  // namespace qiv::interact
