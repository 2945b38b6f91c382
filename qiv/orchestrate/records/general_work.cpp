#include "qiv/orchestrate/records/general_work.hpp"

namespace qiv::orchestrate {

std::expected<GeneralSlot, rec::ReadError> GeneralSlot::from_value(const Json& value) {
  return rec::read<GeneralSlot>(value);
}

Json GeneralSlot::write_json() const { return rec::write_value(*this); }

std::expected<GeneralWorkResult, rec::ReadError> GeneralWorkResult::from_value(const Json& value) {
  return rec::read<GeneralWorkResult>(value);
}

Json GeneralWorkResult::write_json() const { return rec::write_value(*this); }

std::string general_slot_key(std::string_view conversation, std::uint32_t turn) {
  return std::string(conversation) + "/" + std::to_string(turn);
}

std::string general_turn_work_key(std::string_view conversation, std::uint32_t turn) {
  return "session:" + general_slot_key(conversation, turn);
}

}  // namespace qiv::orchestrate
