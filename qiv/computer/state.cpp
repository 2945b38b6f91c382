/*
 * Keeps the shared state consistent between callers, workers and the safety file. Hazard changes
 * go to disk first, then to memory, then to the channel, so memory does not get ahead of the file.
 * Work in progress is cancelled by moving the epoch: steps compare it with the value they started
 * from. computer_safety_load must succeed before recipient MACs can be made, because it is what
 * stores the key.
 */
#include "qiv/computer/state.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "qiv/computer/elements.hpp"
#include "qiv/computer/safety_file.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/record_define.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/wait.hpp"

QIV_RECORD_DEFINE(qiv::computer::ComputerActivity);

namespace qiv::computer {

namespace {

constexpr std::string_view kDraftChanged = "the draft changed or was already submitted; check the app before continuing";

}  // namespace

std::shared_ptr<ComputerState> ComputerState::make(ComputerSettings settings) {
  return std::shared_ptr<ComputerState>(new ComputerState(std::move(settings)));
}

ComputerState::ComputerState(ComputerSettings settings) : settings_(std::move(settings)), on_(settings_.on) {
  // clock() dereferences this pointer without a test, so it must be filled here.
  if (!settings_.clock) settings_.clock = system_clock();
}

ComputerState::~ComputerState() { workers_.shutdown(); }

void ComputerState::publish_hazard(const std::optional<Hazard>& hazard) {
  hazard_channel_.publish(hazard ? std::optional<HazardStatus>(hazard->status()) : std::nullopt);
}

std::expected<void, std::string> ComputerState::computer_safety_load() {
  std::lock_guard safety(safety_lock_);
  // The stored key doubles as the loaded mark. It is set only after the file has been read or
  // created, so a failed load can be tried again by the next call.
  if (safety_key_) {
    auto fields = lock();
    if (fields->safety_failure) return std::unexpected(*fields->safety_failure);
    return {};
  }
  if (!settings_.safety_path) return std::unexpected(std::string("this app did not configure message-draft safety"));
  if (!settings_.key_provider) return std::unexpected(std::string("this app did not configure the Computer safety key"));
  auto key = settings_.key_provider->safety_key();
  if (!key) return std::unexpected(key.error());

  auto read = safety_file_read(*settings_.safety_path);
  if (!read) return std::unexpected(read.error());
  std::optional<Hazard> loaded;
  // With no file yet, one without a hazard is written at once, so a path that cannot be written
  // fails here and not at the first draft.
  if (!*read) {
    if (auto fresh = safety_file_write(*settings_.safety_path, HazardFile{}, settings_.hooks.safety_temporary);
        !fresh) {
      return std::unexpected(fresh.error());
    }
  } else {
    loaded = std::move((*read)->hazard);
  }

  safety_key_ = *key;
  auto fields = lock();
  fields->hazard = loaded;
  fields->safety_failure.reset();
  publish_hazard(loaded);
  return {};
}

bool ComputerState::safety_loaded() {
  std::lock_guard safety(safety_lock_);
  return safety_key_.has_value();
}

std::expected<void, std::string> ComputerState::hazard_record(std::optional<Hazard> hazard) {
  if (!settings_.safety_path) return std::unexpected(std::string("Computer message safety is not configured"));
  auto written = safety_file_write(*settings_.safety_path, HazardFile{kHazardFileVersion, hazard},
                                   settings_.hooks.safety_temporary);
  auto fields = lock();
  if (!written) {
    // This failure sticks: hazard_read and later loads keep returning it, even after a later write
    // succeeds, so work that depends on the hazard stops.
    fields->safety_failure = written.error();
    return std::unexpected(written.error());
  }
  fields->hazard = std::move(hazard);
  // A pending review holds its own copy of the hazard, which no longer matches once the hazard is
  // replaced or cleared.
  fields->pending_review.reset();
  // Still under the lock, so the page sees the changes in the order they happened.
  publish_hazard(fields->hazard);
  return {};
}

std::expected<std::optional<Hazard>, std::string> ComputerState::hazard_read() {
  auto fields = lock();
  if (fields->safety_failure) return std::unexpected(*fields->safety_failure);
  return fields->hazard;
}

std::expected<std::string, std::string> ComputerState::recipient_mac_compute(std::string_view recipient) {
  // The key is copied so the safety lock is not held while hashing, and the copy is wiped before
  // either return below. Trimming makes " Ann " and "Ann" give the same MAC.
  SafetyKey key;
  {
    std::lock_guard safety(safety_lock_);
    if (!safety_key_) return std::unexpected(std::string("Computer safety is not initialized"));
    key = *safety_key_;
  }
  const std::string_view trimmed = trim_unicode_whitespace(recipient);
  std::array<std::uint8_t, 32> tag{};
  unsigned int length = 0;
  const bool made = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                         reinterpret_cast<const unsigned char*>(trimmed.data()), trimmed.size(), tag.data(),
                         &length) != nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  if (!made || length != tag.size()) return std::unexpected(std::string("Computer safety could not compute a MAC"));
  return base64_encode(std::span<const std::uint8_t>(tag));
}

std::expected<void, std::string> ComputerState::draft_still_valid(const StagedDraft& draft) {
  auto fields = lock();
  return draft_still_valid(*fields, draft);
}

std::expected<void, std::string> ComputerState::draft_still_valid(const ComputerFields& fields,
                                                                  const StagedDraft& draft) const {
  // The sequence separates two drafts with identical text, and the empty effect id rules out one
  // already submitted: after draft 3 is submitted, its hazard carries an id and this answers
  // kDraftChanged.
  const bool valid = on() && epoch() == draft.epoch && fields.holder && fields.holder->owner == draft.owner &&
                     fields.staged_draft && fields.staged_draft->sequence == draft.sequence && fields.hazard &&
                     fields.hazard->kind == HazardKind::draft_present && !fields.hazard->effect_id;
  if (!valid) return std::unexpected(std::string(kDraftChanged));
  return {};
}

bool ComputerState::holder_test(std::string_view owner) {
  auto fields = lock();
  return fields->holder && fields->holder->owner == owner;
}

void ComputerState::holder_refresh(std::string_view owner) {
  auto fields = lock();
  if (fields->holder && fields->holder->owner == owner) fields->holder->since = clock().now();
}

void ComputerState::own_input_record() {
  const auto now = clock().now();
  auto fields = lock();
  fields->own_last_input = now;
}

void ComputerState::activity_record(std::string app, std::string action, ActivityPhase phase,
                                    std::optional<Frame> target) {
  // fetch_add answers the old value, so the first activity gets sequence 1.
  const std::uint64_t sequence = activity_counter_.fetch_add(1) + 1;
  activity_channel_.publish(ComputerActivity{sequence, std::move(app), std::move(action), phase, target});
}

std::optional<std::string> ComputerState::take_back() {
  std::optional<std::string> removed;
  {
    auto fields = lock();
    // Does not wait for the status lock, so a take-back is not delayed by a running submission,
    // which finds the change at its next epoch or holder test. The epoch moves even when nobody
    // holds the Computer.
    epoch_move();
    if (fields->holder) {
      removed = std::move(fields->holder->owner);
      fields->holder.reset();
      fields->looks_by_owner.erase(*removed);
      fields->pictures_by_owner.erase(*removed);
      // Remembered until owner_release removes the name.
      fields->stopped_owners.insert(*removed);
    }
  }
  holder_channel_.publish(std::nullopt);
  activity_record("", "", ActivityPhase::stopped, std::nullopt);
  return removed;
}

void ComputerState::owner_release(std::string_view owner) {
  if (owner.empty()) return;
  // Before the wait for the status lock, so the owner's running steps stop.
  if (holder_test(owner)) epoch_move();
  // Releasing an owner must not be given up half-way: the wait has no stop.
  auto status = status_lock_.acquire(std::stop_token());
  const std::string name(owner);
  bool was_holder = false;
  {
    auto fields = lock();
    fields->looks_by_owner.erase(name);
    fields->pictures_by_owner.erase(name);
    fields->stopped_owners.erase(name);
    if (fields->holder && fields->holder->owner == name) {
      was_holder = true;
      // The second move catches steps begun while this call waited for the status lock. From epoch
      // 5 the first move gives 6, and work started at 6 becomes stale when this gives 7.
      epoch_move();
      fields->holder.reset();
    }
  }
  if (was_holder) {
    holder_channel_.publish(std::nullopt);
    activity_record("", "", ActivityPhase::idle, std::nullopt);
  }
}

std::expected<void, std::string> bring_to_front(ComputerBackEnd& back_end, std::string_view app, std::stop_token stop) {
  if (auto opened = back_end.open_app(app); !opened) return std::unexpected(opened.error());
  // A successful open_app does not prove the app is in front, so the list is read again each
  // round. The sleep comes first: an app already in front still costs 150 ms, and giving up takes
  // at least 1.5 s. A failed listing ends the wait at once.
  for (int check = 0; check < 10; ++check) {
    if (!sleep_for(std::chrono::milliseconds(150), stop)) {
      return std::unexpected(fmt::format("{} did not come to the front, so nothing was typed", app));
    }
    auto apps = back_end.list_apps();
    if (!apps) return std::unexpected(apps.error());
    auto front = std::ranges::find_if(*apps, [](const App& a) { return a.front; });
    if (front != apps->end() && name_matches(front->name, app)) return {};
  }
  return std::unexpected(fmt::format("{} did not come to the front, so nothing was typed", app));
}

std::unexpected<ToolError> tool_failure(std::string text) { return std::unexpected(ToolError::tool(std::move(text))); }

}  // namespace qiv::computer
