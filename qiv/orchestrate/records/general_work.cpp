#include "qiv/orchestrate/records/general_work.hpp"

#include "qiv/store/session_txns.hpp"

namespace qiv::orchestrate {

std::expected<GeneralSlot, rec::ReadError> GeneralSlot::from_value(const Json& value) {
  return rec::read<GeneralSlot>(value);
}

Json GeneralSlot::write_json() const { return rec::write_value(*this); }

std::expected<GeneralWorkResult, rec::ReadError> GeneralWorkResult::from_value(const Json& value) {
  return rec::read<GeneralWorkResult>(value);
}

Json GeneralWorkResult::write_json() const { return rec::write_value(*this); }

// A turn's slot and its work are named as the store names the turn's
// results, so the three always agree.
std::string general_slot_key(std::string_view conversation, std::uint32_t turn) {
  return store::session_result_id(conversation, turn);
}

std::string general_turn_work_key(std::string_view conversation, std::uint32_t turn) {
  return store::session_work_tag(conversation, turn);
}

}  // namespace qiv::orchestrate
