/*
 * Writes and reads the one optional mode under its lock; reading leaves it in place.
 */
#include "qiv/interact/interaction/mode_slot.hpp"

namespace qiv::interact {

void ModeSlot::set(ExecutionMode mode) { *mode_.lock() = mode; }

std::optional<ExecutionMode> ModeSlot::get() const { return *mode_.lock(); }

}  // namespace qiv::interact
