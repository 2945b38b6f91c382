// A copy of a record as one change left it, on its way to the store.
#pragma once

#include <cstdint>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

// Versions rise with every change, also across entries that replace one
// another under the same key; the store never gets an older version of a
// record after a newer one.
template <typename Record>
struct Versioned {
  Record record;
  std::uint64_t version = 0;
};
using TaskCopy = Versioned<TaskRecord>;
using AgentCopy = Versioned<AgentRecord>;

}  // namespace qiv::orchestrate
