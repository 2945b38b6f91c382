// Small readings and wordings that several files of the interaction share:
// a key of an action's JSON input, and the runtime's and the store's errors
// as this layer's.
#pragma once

#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/error.hpp"
#include "qiv/store/error.hpp"

namespace qiv {
struct RuntimeError;
}

namespace qiv::interact {

// The key's value; none when the input is not an object or lacks the key.
const Json* input_member(const Json& input, std::string_view key);
// Whether the key holds the JSON boolean true.
bool input_true(const Json& input, std::string_view key);

// A Runtime error carrying the runtime's message.
InteractError interact_runtime_error(const RuntimeError& e);
// A Store error in the store's words, causes and all.
InteractError interact_store_error(const store::StoreError& e);

}  // namespace qiv::interact
