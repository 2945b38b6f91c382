// Booking a turn's model calls on a usage, and the budget limits they pass.
#pragma once

#include <optional>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"
#include "qiv/orchestrate/records/budget.hpp"
#include "qiv/orchestrate/records/usage.hpp"

namespace qiv::orchestrate {

// Adds the call to the usage; counters stop at the top of their range. The
// first call booked decides `measured`; later calls can only clear it.
void usage_book_model_call(Usage& usage, const model::Usage& call);

// The limit the usage exceeds ("model calls: <n> of <max>" before
// "tokens: <n> of <max>"), none within the budget. Reaching a limit is
// allowed; cached tokens do not count.
std::optional<std::string> exceeded_limit(const Usage& usage, const Budget& budget);

// A shortened copy: texts trimmed and cut to 200 characters, lists to their
// first 20 elements, inside lists and objects too.
Json clip_json_value(const Json& input);

}  // namespace qiv::orchestrate
