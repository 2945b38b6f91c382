/*
 * Starts and fails invocation records, and hands their JSON work to the rec templates, which
 * follow the field table in the header. A record begins in make, may be ended by fail, and can be
 * written at either point or read back from text.
 */
#include "qiv/core/records/invocation.hpp"

#include <cstddef>

#include "qiv/core/records/uuid.hpp"

namespace qiv {

std::string_view invocation_status_name(InvocationStatus status) {
  // The enumerator's value is the index, so names must keep the enum's order: denied, the fifth
  // status, reads names[4].
  return rec::EnumForm<InvocationStatus>::names[static_cast<std::size_t>(status)];
}

Json ExternalEffect::to_json_value() const { return rec::write_value(*this); }

Invocation Invocation::make(std::string action, RiskTier risk, Json input) {
  Invocation inv;
  inv.id = new_uuid_v4();
  inv.action = std::move(action);
  inv.risk = risk;
  inv.input = std::move(input);
  inv.status = risk == RiskTier::mutate ? InvocationStatus::pending_approval : InvocationStatus::running;
  inv.created_at = Timestamp::now();
  return inv;
}

void Invocation::fail(std::string error_text) {
  error = std::move(error_text);
  status = InvocationStatus::failed;
  finished_at = Timestamp::now();
}

std::expected<void, rec::WriteError> Invocation::write_json(std::string& sink) const {
  return rec::try_append_text(sink, *this);
}

std::expected<Json, rec::WriteError> Invocation::to_json_value() const { return rec::try_write_value(*this); }

std::expected<Invocation, rec::ReadError> Invocation::read_json(std::string_view text) {
  return rec::read_text<Invocation>(text);
}

}  // namespace qiv
