// The persisted state of one lane (LaneRecord), the reason a lane must open a
// fresh vendor session (OpenReason), and where lane records are kept across
// restarts (LaneStore).
//
// A lane keeps one vendor session of a SessionBackend across turns; its record
// says which session that is, what the session has already seen, and counters
// kept across sessions. Records are plain values: copies are deep, nothing is
// shared.
//
// The JSON form has exactly these keys, in this order, all always written
// (absent values as null):
//   model account account_revision vendor base_system base_tools system_digest
//   tools_known tools_active seen context_tokens turns in_flight reopen
//   last_used_ms calls opens rotations sent_tokens saved_tokens
// Reading needs `model`; every other key may be absent and then takes its
// fresh-record value; unknown keys are skipped; a wrong type (or, reading
// text, a key given twice) makes the record unreadable.
//
// Two LaneStores: MemoryLaneStore (a map, gone with the table) and
// StoreLaneStore (one row of kind "vendor_session" per lane in the store's
// `records` table, scope = the key up to its first "/"). No store operation
// reports an error: an unreadable or missing record loads as none, a failed
// save is logged as a warning under `qiv_runtime::ledger`.
//
//   auto lanes = std::make_shared<StoreLaneStore>(store);
//   lanes->save("session/c1", record);
//   std::optional<LaneRecord> back = lanes->load("session/c1");
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/model/client.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::model {

// Why the next call on a lane must open a fresh vendor session. "No reason" is
// a separate state (std::nullopt, JSON null), never a value here.
enum class OpenReason {
  first,          // no vendor session was ever opened
  context_full,   // the next call would overflow the lane's context limit
  turn_limit,     // the vendor session reached the lane's turn limit
  idle,           // the lane was retired for idleness
  after_failure,  // the previous call failed
  cancelled,      // the previous call was abandoned
  recovered,      // the stored record said a call was in flight at the last stop
  nothing_new,    // the request holds nothing the vendor session has not seen
  released,       // the vendor session was ended (retired)
  disabled,       // lane reuse is switched off
};

struct LaneRecord {
  std::string model;    // spec of the back end the record belongs to ("claude:opus")
  std::string account;  // its account key
  std::uint64_t account_revision = 0;
  std::optional<std::string> vendor;  // the open vendor session's id; none while none is open
  std::string base_system;            // what the vendor session was first opened with
  std::vector<ToolDef> base_tools;
  std::uint64_t system_digest = 0;        // FNV-1a of the system text the vendor session knows
  std::vector<std::string> tools_known;   // every tool the vendor session has been given
  std::vector<std::string> tools_active;  // the tools offered on the last call, in order
  std::vector<std::uint64_t> seen;        // fingerprints of the messages it has received
  std::uint32_t context_tokens = 0;       // estimated tokens the vendor session holds
  std::uint32_t turns = 0;                // calls on the current vendor session
  bool in_flight = false;                 // a call was running when the record was saved
  std::optional<OpenReason> reopen;       // why the next call must open afresh
  std::uint64_t last_used_ms = 0;         // milliseconds since the Unix epoch
  // Kept across vendor sessions.
  std::uint64_t calls = 0;
  std::uint64_t opens = 0;
  std::uint64_t rotations = 0;
  std::uint64_t sent_tokens = 0;
  std::uint64_t saved_tokens = 0;
  friend bool operator==(const LaneRecord&, const LaneRecord&) = default;
};

// The record's JSON form; fails only when a value has no JSON form (a tool's
// parameters holding a NaN).
[[nodiscard]] std::expected<Json, rec::WriteError> lane_record_to_json(const LaneRecord& record);
[[nodiscard]] std::expected<LaneRecord, rec::ReadError> lane_record_from_json(const Json& value);

// Where lane records persist, by lane key. Never reports an error.
class LaneStore {
 public:
  virtual ~LaneStore() = default;
  // A copy of the stored record, or none.
  virtual std::optional<LaneRecord> load(std::string_view key) = 0;
  // Stores a copy, replacing any earlier record of the key.
  virtual void save(std::string_view key, const LaneRecord& record) = 0;
  // The key has no record afterwards.
  virtual void remove(std::string_view key) = 0;
};

using SharedLaneStore = std::shared_ptr<LaneStore>;

class MemoryLaneStore final : public LaneStore {
 public:
  std::optional<LaneRecord> load(std::string_view key) override;
  void save(std::string_view key, const LaneRecord& record) override;
  void remove(std::string_view key) override;

 private:
  Guarded<std::map<std::string, LaneRecord, std::less<>>> records_{"memory lane store"};
};

// The store record kind of lane records.
inline constexpr std::string_view kLaneRecordKind = "vendor_session";

class StoreLaneStore final : public LaneStore {
 public:
  explicit StoreLaneStore(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  std::optional<LaneRecord> load(std::string_view key) override;
  void save(std::string_view key, const LaneRecord& record) override;
  void remove(std::string_view key) override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace qiv::model

template <>
struct qiv::rec::EnumForm<qiv::model::OpenReason> {
  static constexpr std::string_view names[] = {"first",         "context_full", "turn_limit", "idle",
                                               "after_failure", "cancelled",    "recovered",  "nothing_new",
                                               "released",      "disabled"};
};

template <>
struct qiv::rec::Form<qiv::model::LaneRecord> {
  using R = qiv::model::LaneRecord;
  static constexpr std::string_view name = "LaneRecord";
  static constexpr auto fields = Table{
      required("model", &R::model),
      defaulted("account", &R::account, always),
      defaulted("account_revision", &R::account_revision, always),
      defaulted("vendor", &R::vendor, always),
      defaulted("base_system", &R::base_system, always),
      defaulted("base_tools", &R::base_tools, always),
      defaulted("system_digest", &R::system_digest, always),
      defaulted("tools_known", &R::tools_known, always),
      defaulted("tools_active", &R::tools_active, always),
      defaulted("seen", &R::seen, always),
      defaulted("context_tokens", &R::context_tokens, always),
      defaulted("turns", &R::turns, always),
      defaulted("in_flight", &R::in_flight, always),
      defaulted("reopen", &R::reopen, always),
      defaulted("last_used_ms", &R::last_used_ms, always),
      defaulted("calls", &R::calls, always),
      defaulted("opens", &R::opens, always),
      defaulted("rotations", &R::rotations, always),
      defaulted("sent_tokens", &R::sent_tokens, always),
      defaulted("saved_tokens", &R::saved_tokens, always),
  };
};
