/*
 * Looks up keys in JSON input that may not be an object, and wraps errors of lower layers as
 * InteractError.
 */
#include "qiv/interact/interaction/shared_pieces.hpp"

#include "qiv/core/records/runtime_error.hpp"

namespace qiv::interact {

// The pointer leads into `input` and is good only while that value lives unchanged.
const Json* input_member(const Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  return found == input.end() ? nullptr : &*found;
}

bool input_true(const Json& input, std::string_view key) {
  if (!input.is_object()) return false;
  auto found = input.find(key);
  // The type is checked before the value is read, so `"yes"` or 1 gives false.
  return found != input.end() && found->is_boolean() && found->get<bool>();
}

InteractError interact_runtime_error(const RuntimeError& e) { return InteractError(InteractErrorKind::Runtime, e.message()); }

InteractError interact_store_error(const store::StoreError& e) {
  return InteractError(InteractErrorKind::Store, e.full_text());
}

}  // namespace qiv::interact
