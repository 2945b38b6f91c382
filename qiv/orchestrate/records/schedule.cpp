/*
 * Reads and writes schedule records by their declared form, and condenses the fields that decide
 * what a schedule does into one digest. A list of records reads whole or fails with its first
 * error.
 */
#include "qiv/orchestrate/records/schedule.hpp"

#include "qiv/core/digest.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

std::expected<ScheduleRecord, rec::ReadError> ScheduleRecord::from_value(const Json& value) {
  return rec::read<ScheduleRecord>(value);
}

Json ScheduleRecord::write_json() const { return rec::write_value(*this); }

std::expected<std::vector<ScheduleRecord>, rec::ReadError> schedule_records_from_values(std::span<const Json> values) {
  std::vector<ScheduleRecord> out;
  out.reserve(values.size());
  for (const auto& value : values) {
    auto schedule = ScheduleRecord::from_value(value);
    if (!schedule) return std::unexpected(std::move(schedule).error());
    out.push_back(std::move(*schedule));
  }
  return out;
}

std::string schedule_definition_digest(const ScheduleRecord& schedule) {
  // The array has no keys, so position alone tells one value from another: adding, dropping or
  // moving an entry would change the digest of an unchanged schedule and break comparison with
  // digests kept under "v1:".
  Json definition = Json::array();
  definition.push_back(schedule.agent);
  definition.push_back(rec::write_value(schedule.task));
  definition.push_back(schedule.when.write_json());
  definition.push_back(rec::write_value(schedule.if_missed));
  definition.push_back(schedule.overlap);
  definition.push_back(schedule.retries);
  definition.push_back(schedule.own_agent);
  definition.push_back(schedule.paused);
  return prefixed_digest("v1:", definition);
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::ScheduleRecord);
