/*
 * Converts lane records to and from JSON and keeps them by lane key, either in a locked map or as
 * rows of a store. The row-backed load and save go through the same two converters, so the field
 * table of LaneRecord decides which rows are readable.
 */
#include "qiv/model/lanes/lane_record.hpp"

#include "qiv/core/log.hpp"
#include "qiv/store/records.hpp"

namespace qiv::model {

std::expected<Json, rec::WriteError> lane_record_to_json(const LaneRecord& record) {
  return rec::try_write_value(record);
}

std::expected<LaneRecord, rec::ReadError> lane_record_from_json(const Json& value) {
  return rec::read<LaneRecord>(value);
}

std::optional<LaneRecord> MemoryLaneStore::load(std::string_view key) {
  auto records = records_.lock();
  auto it = records->find(key);
  // A miss is an ordinary result; on a hit the copy is made before the guard is released, so later
  // saves cannot alter it.
  if (it == records->end()) return std::nullopt;
  return it->second;
}

void MemoryLaneStore::save(std::string_view key, const LaneRecord& record) {
  auto records = records_.lock();
  records->insert_or_assign(std::string(key), record);
}

void MemoryLaneStore::remove(std::string_view key) {
  auto records = records_.lock();
  if (auto it = records->find(key); it != records->end()) records->erase(it);
}

namespace {

constexpr std::string_view kLedgerTarget = "qiv_runtime::ledger";

// "session" for "session/<id>", "agent" for "agent/...": the records of one
// kind of owner list together.
std::string_view scope_of(std::string_view key) { return key.substr(0, key.find('/')); }

}  // namespace

std::optional<LaneRecord> StoreLaneStore::load(std::string_view key) {
  auto row = store::store_record_get(*store_, kLaneRecordKind, key);
  // The outer result is empty when the read failed, the inner one when the key has no row; both
  // load as none.
  if (!row || !*row) return std::nullopt;
  auto record = lane_record_from_json(**row);
  if (!record) return std::nullopt;
  return std::move(*record);
}

void StoreLaneStore::save(std::string_view key, const LaneRecord& record) {
  auto value = lane_record_to_json(record);
  if (!value) return;
  // The scope of "agent/team/a1" is "agent"; a key without "/" such as "plain" is its own scope,
  // because substr then takes the whole text.
  auto put = store::store_record_put(*store_, kLaneRecordKind, key, scope_of(key), *value);
  if (!put) {
    log::warn(kLedgerTarget, "could not save vendor session state: " + put.error().message,
              {{"lane", std::string(key)}});
  }
}

void StoreLaneStore::remove(std::string_view key) {
  (void)store::store_record_delete(*store_, kLaneRecordKind, key);
}

}  // namespace qiv::model
