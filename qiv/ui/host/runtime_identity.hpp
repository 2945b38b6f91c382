// This runtime's lasting identity: a random version-4 UUID (36-character
// lower-case hyphenated form) kept as the store record `runtime`/`self`
// {"id": ...}, made on first use.
//
// The host reads or makes it once, when it opens, and keeps the answer for
// its whole life: a failed write is logged and the id made stays in use, so
// references made during this run stay valid.
#pragma once

#include <string>

#include "qiv/store/store.hpp"

namespace qiv::ui {

// The stored id when the record holds a text `id`; otherwise (no record, a
// failed read, no text `id`) a new id, written to the store. Never fails.
std::string host_runtime_self_id(store::Store& store);

}  // namespace qiv::ui
