// The Computer state: the one shared object behind computer use.
//
// It keeps who holds the Computer, each owner's last look and picture, the
// one staged draft, the on flag, the epoch that tells running work the
// person took the computer back, the safety state (a Hazard kept in the
// safety file before it changes in memory) and three latest-value channels
// the host forwards to the page: the holder, the newest activity and the
// hazard.
//
// Locks, always taken in this order: the status lock (a CancellableMutex
// with no data, held across the back-end steps that check and change a
// draft or a hazard), the safety lock (over the safety key), then the
// state's lock (a short mutex over Fields, never held across a file write,
// a back-end call or a wait).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/computer/back_end.hpp"
#include "qiv/computer/evidence.hpp"
#include "qiv/computer/hazard.hpp"
#include "qiv/computer/limits.hpp"
#include "qiv/computer/records.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/state_watch.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"

namespace qiv::computer {

// A tool error in these words, as a failed result.
std::unexpected<ToolError> tool_failure(std::string text);

enum class ActivityPhase {
  waiting_permission,
  waiting_person,
  acting,
  verifying,
  hazardous,
  stopped,
  refused,
  failed,
  submitted_unconfirmed,
  confirmed,
  idle,
};

// One activity record; app and action are empty for the Computer as a whole.
struct ComputerActivity {
  std::uint64_t sequence = 0;
  std::string app;
  std::string action;
  ActivityPhase phase = ActivityPhase::idle;
  std::optional<Frame> target{};
  friend bool operator==(const ComputerActivity&, const ComputerActivity&) = default;
};

using SafetyKey = std::array<std::uint8_t, 32>;

// Supplies the 32-byte secret of the recipient MACs; it must answer the same
// key for the life of an installation, or a saved hazard's MAC stops matching.
class SafetyKeyProvider {
 public:
  virtual ~SafetyKeyProvider() = default;
  [[nodiscard]] virtual std::expected<SafetyKey, std::string> safety_key() = 0;
};

struct OwnerLook {
  std::string app;  // the read's app as the back end gave it
  std::vector<Element> elements;
  std::vector<ElementHandleRef> handles;
};

struct AppPicture {
  std::uint64_t number = 0;
  std::vector<std::uint8_t> png;
  Frame frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct OwnerPicture {
  std::string app;  // as the call passed it
  std::uint64_t number = 0;
  std::vector<std::uint8_t> png;
  Frame frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PendingReview {
  std::string token;
  Hazard hazard;
  std::uint64_t epoch = 0;
};

struct Holder {
  std::string owner;
  std::chrono::steady_clock::time_point since;  // the holding time, refreshed by use
};

// What the state's lock guards.
struct ComputerFields {
  std::optional<StagedDraft> staged_draft;
  std::optional<Holder> holder;
  std::optional<Hazard> hazard;
  std::optional<PendingReview> pending_review;
  std::optional<std::string> safety_failure;  // a failed safety write, for the life of the state
  std::optional<std::string> remembered_app;
  bool sample_failed = false;
  std::optional<std::chrono::steady_clock::time_point> own_last_input;
  std::map<std::string, OwnerLook> looks_by_owner;
  std::set<std::string> stopped_owners;
  std::map<std::string, OwnerPicture> pictures_by_owner;
  std::map<std::string, AppPicture> pictures_by_app;  // at most kPicturesKept, by app key
  std::uint64_t picture_counter = 0;
};

// Points where tests look in between the steps; all unset in the program.
struct ComputerHooks {
  std::function<void()> before_step;                                     // a guarded call's worker, before its checks
  std::function<void(const std::filesystem::path&)> safety_temporary;   // created, before its bytes are written
  std::function<void()> draft_staged;                                    // the staged draft was just stored
  std::function<void()> send_marked;                                     // the submitted marker was just set
};

struct ComputerSettings {
  std::optional<std::filesystem::path> settings_path;
  std::optional<std::filesystem::path> safety_path;
  std::chrono::milliseconds lease_timeout{0};
  std::chrono::milliseconds idle_threshold{0};
  std::shared_ptr<ComputerBackEnd> back_end;
  std::shared_ptr<MessageEvidenceProvider> evidence_provider;
  std::shared_ptr<SafetyKeyProvider> key_provider;
  bool on = false;
  ComputerHooks hooks;
  // The waits and holding times of computer use; the system clock when unset.
  std::shared_ptr<const Clock> clock;
};

class ComputerState : public std::enable_shared_from_this<ComputerState> {
 public:
  static std::shared_ptr<ComputerState> make(ComputerSettings settings);
  ComputerState(const ComputerState&) = delete;
  ComputerState& operator=(const ComputerState&) = delete;
  ~ComputerState();

  const ComputerSettings& settings() const { return settings_; }
  const std::shared_ptr<ComputerBackEnd>& back_end() const { return settings_.back_end; }
  const ComputerHooks& hooks() const { return settings_.hooks; }
  const Clock& clock() const { return *settings_.clock; }

  const std::shared_ptr<EpochCounter>& epoch_counter() const { return epoch_; }
  std::uint64_t epoch() const { return epoch_->load(); }
  void epoch_move() { epoch_->fetch_add(1); }

  bool on() const { return on_.load(); }
  void set_on(bool on) { on_.store(on); }

  // The next effect number (1, 2, ...) and the next draft number (0, 1, ...).
  std::uint64_t send_number() { return send_counter_.fetch_add(1) + 1; }
  std::uint64_t draft_number() { return draft_counter_.fetch_add(1); }

  const StateWatch<std::optional<std::string>>& holder_channel() const { return holder_channel_; }
  // Tells the holder channel who holds the Computer now (the call gate's lease).
  void holder_announce(std::optional<std::string> owner) { holder_channel_.publish(std::move(owner)); }
  const StateWatch<std::optional<ComputerActivity>>& activity_channel() const { return activity_channel_; }
  const StateWatch<std::optional<HazardStatus>>& hazard_channel() const { return hazard_channel_; }

  [[nodiscard]] Guarded<ComputerFields>::Lock lock() { return fields_.lock(); }
  CancellableMutex& status_lock() { return status_lock_; }
  // The workers of guarded calls, joined when the state goes.
  ThreadSet& workers() { return workers_; }

  // Loads the safety state at first use; later calls only report a failed
  // write. A failure leaves everything as it was.
  [[nodiscard]] std::expected<void, std::string> computer_safety_load();
  // Whether a load has succeeded (the safety key is held).
  bool safety_loaded();
  // Writes the file first, then the state in memory; none clears.
  [[nodiscard]] std::expected<void, std::string> hazard_record(std::optional<Hazard> hazard);
  [[nodiscard]] std::expected<std::optional<Hazard>, std::string> hazard_read();
  // HMAC-SHA-256 of the trimmed recipient under the safety key, in Base64.
  [[nodiscard]] std::expected<std::string, std::string> recipient_mac_compute(std::string_view recipient);
  [[nodiscard]] std::expected<void, std::string> draft_still_valid(const StagedDraft& draft);
  // The same test for a caller that holds the state's lock already.
  [[nodiscard]] std::expected<void, std::string> draft_still_valid(const ComputerFields& fields,
                                                                   const StagedDraft& draft) const;

  bool holder_test(std::string_view owner);
  void holder_refresh(std::string_view owner);
  void own_input_record();
  void activity_record(std::string app, std::string action, ActivityPhase phase, std::optional<Frame> target);
  // The person takes the computer back: answers the owner it was taken from.
  std::optional<std::string> take_back();
  void owner_release(std::string_view owner);

 private:
  explicit ComputerState(ComputerSettings settings);
  void publish_hazard(const std::optional<Hazard>& hazard);

  ComputerSettings settings_;
  std::shared_ptr<EpochCounter> epoch_ = std::make_shared<EpochCounter>(0);
  std::atomic<bool> on_{false};
  std::atomic<std::uint64_t> activity_counter_{0};
  std::atomic<std::uint64_t> send_counter_{0};
  std::atomic<std::uint64_t> draft_counter_{0};
  StateWatch<std::optional<std::string>> holder_channel_{std::nullopt};
  StateWatch<std::optional<ComputerActivity>> activity_channel_{std::nullopt};
  StateWatch<std::optional<HazardStatus>> hazard_channel_{std::nullopt};

  CancellableMutex status_lock_;
  std::mutex safety_lock_;
  std::optional<SafetyKey> safety_key_;  // under safety_lock_
  Guarded<ComputerFields> fields_{"computer state"};
  ThreadSet workers_;
};

// Opens the app, then checks up to 10 times, 150 ms apart, that the first
// front app is the one asked for. Runs only inside a guarded call's step;
// stop ends the wait early with the step's own stop text.
[[nodiscard]] std::expected<void, std::string> bring_to_front(ComputerBackEnd& back_end, std::string_view app,
                                                              std::stop_token stop);

}  // namespace qiv::computer

template <>
struct qiv::rec::EnumForm<qiv::computer::ActivityPhase> {
  static constexpr std::string_view names[] = {
      "waiting_permission", "waiting_person", "acting",    "verifying", "hazardous", "stopped",
      "refused",            "failed",         "submitted_unconfirmed", "confirmed", "idle"};
};

template <>
struct qiv::rec::Form<qiv::computer::ComputerActivity> {
  static constexpr std::string_view name = "ComputerActivity";
  static constexpr auto fields = Table{required("sequence", &qiv::computer::ComputerActivity::sequence),
                                       required("app", &qiv::computer::ComputerActivity::app),
                                       required("action", &qiv::computer::ComputerActivity::action),
                                       required("phase", &qiv::computer::ComputerActivity::phase),
                                       defaulted("target", &qiv::computer::ComputerActivity::target, omit_none)};
};

QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::computer::ComputerActivity);
