/*
 * Answers the host's and the page's questions about the Computer, and carries out the on switch,
 * Stop and the two-step clearing of a message hazard. Shared values are read and written under the
 * field lock; the review calls and Stop take the status lock first, and the field lock only inside
 * it. A review stores a token with the hazard and the epoch it was made for, and an
 * acknowledgement must match all three, so an epoch move in between voids it.
 */
#include "qiv/computer/host_calls.hpp"

#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <filesystem>

#include "qiv/computer/gate.hpp"
#include "qiv/computer/observe.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"

namespace qiv::computer {

namespace {

std::unexpected<std::string> call_failure(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kNoDraftToReview = "there is no message draft to review";

// Review and acknowledgement refuse a Computer that is off and never loaded
// its safety state; one that loaded it may still be cleared while off.
std::expected<void, std::string> review_ready(ComputerState& state) {
  if (!state.on() && !state.safety_loaded()) return call_failure(kTurnedOff);
  if (auto loaded = state.computer_safety_load(); !loaded) return std::unexpected(std::move(loaded.error()));
  return {};
}

// A failed read and an absent hazard both become errors, so a caller goes on only with a hazard in
// hand. Both callers hold the status lock across this read and what they do with it.
std::expected<Hazard, std::string> current_hazard(ComputerState& state) {
  auto hazard = state.hazard_read();
  if (!hazard) return std::unexpected(std::move(hazard.error()));
  if (!*hazard) return call_failure(kNoDraftToReview);
  return std::move(**hazard);
}

}  // namespace

Json review_to_json(const MessageRecoveryReview& review) {
  Json out = Json::object();
  out["app"] = review.app;
  out["kind"] = rec::write_value(review.kind);
  out["token"] = review.token;
  return out;
}

Json context_to_json(const ComputerContext& context) {
  Json out = Json::object();
  out["on"] = context.on;
  if (context.app) out["app"] = *context.app;
  out["permission"] = context.allowed ? "allowed" : "not_yet";
  if (context.permission_help) out["permission_help"] = *context.permission_help;
  out["sample_failed"] = context.sample_failed;
  return out;
}

std::optional<HazardStatus> hazard_status(ComputerState& state) {
  auto fields = state.lock();
  if (!fields->hazard) return std::nullopt;
  return fields->hazard->status();
}

// The apps are listed without the field lock, so the Computer may be stopped or switched off
// meanwhile. The result is then dropped and the old sample cleared, without reporting a failure.
std::expected<std::optional<std::string>, std::string> remember_front_app(ComputerState& state) {
  if (!state.on()) return std::optional<std::string>();
  // Taken before the listing and compared after it under the lock: if it was 3 here and a Stop
  // made it 4, the listing belongs to a use that has ended.
  const std::uint64_t epoch = state.epoch();
  auto apps = state.back_end()->list_apps();
  const auto own = static_cast<std::int64_t>(::getpid());
  auto fields = state.lock();
  if (!state.on() || state.epoch() != epoch) {
    fields->remembered_app.reset();
    fields->sample_failed = false;
    return std::optional<std::string>();
  }
  if (!apps) {
    fields->remembered_app.reset();
    fields->sample_failed = true;
    return std::unexpected(std::move(apps.error()));
  }
  // Cleared before the search, so when this process is the only front app no name from an earlier
  // sample stays behind.
  fields->remembered_app.reset();
  for (const App& app : *apps) {
    if (app.front && app.pid != own) {
      fields->remembered_app = app.name;
      break;
    }
  }
  fields->sample_failed = false;
  return fields->remembered_app;
}

// Each call overwrites the pending review, so only the newest token can be acknowledged.
std::expected<MessageRecoveryReview, std::string> message_review_prepare(ComputerState& state) {
  if (auto ready = review_ready(state); !ready) return std::unexpected(std::move(ready.error()));
  auto status = state.status_lock().acquire(std::stop_token());
  auto hazard = current_hazard(state);
  if (!hazard) return std::unexpected(std::move(hazard.error()));
  // 32 random bytes become a token of 44 base64 characters.
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return call_failure("could not prepare a message review");
  MessageRecoveryReview review{hazard->app, hazard->kind, base64_encode(std::span<const std::uint8_t>(bytes))};
  auto fields = state.lock();
  // The review copied the app and kind above, so the hazard itself can be moved into the record
  // here.
  fields->pending_review = PendingReview{review.token, std::move(*hazard), state.epoch()};
  return review;
}

std::expected<HazardStatus, std::string> message_review_acknowledge(ComputerState& state, std::string_view token) {
  if (auto ready = review_ready(state); !ready) return std::unexpected(std::move(ready.error()));
  auto status = state.status_lock().acquire(std::stop_token());
  auto hazard = current_hazard(state);
  if (!hazard) return std::unexpected(std::move(hazard.error()));
  {
    // The field lock ends with this block, because the take-back below needs it and the draft
    // reset takes it again.
    auto fields = state.lock();
    const auto& pending = fields->pending_review;
    // A newer review changes the token, a changed message block changes the hazard, and a Stop
    // changes the epoch; one difference is enough to refuse.
    if (!pending || pending->token != token || pending->hazard != *hazard || pending->epoch != state.epoch()) {
      return call_failure("the message block changed; review it again");
    }
  }
  // Moved before the record is cleared, so this review is used up even if the clearing fails: the
  // person then has to prepare a new one.
  state.epoch_move();
  // A failure returns before the take-back, so the holder and the staged draft are not touched
  // here.
  if (auto cleared = state.hazard_record(std::nullopt); !cleared) return std::unexpected(std::move(cleared.error()));
  (void)state.take_back();
  state.lock()->staged_draft.reset();
  state.activity_record("", "", ActivityPhase::idle, std::nullopt);
  return hazard->status();
}

// Everything that can fail comes before set_on, so an error leaves the flag as it was. Turning on
// also loads the safety state first when there is an evidence provider, so an unreadable one keeps
// the Computer off.
std::expected<void, std::string> computer_set_on(ComputerState& state, bool on) {
  if (on && state.settings().evidence_provider) {
    if (auto loaded = state.computer_safety_load(); !loaded) return std::unexpected(std::move(loaded.error()));
  }
  if (const auto& path = state.settings().settings_path) {
    // A bare file name has no parent directory to make.
    if (path->has_parent_path()) {
      std::error_code error;
      std::filesystem::create_directories(path->parent_path(), error);
      if (error) return std::unexpected(error.message());
    }
    auto lock = FileLock::acquire(lock_path_for(*path));
    if (!lock) return std::unexpected(lock.error().full_text());
    if (auto written = write_file_whole(*path, on ? R"({"on":true})" : R"({"on":false})"); !written) {
      return std::unexpected(written.error().full_text());
    }
  }
  state.set_on(on);
  if (!on) {
    {
      // Locked in a scope of its own, since the Stop that follows needs the same lock.
      auto fields = state.lock();
      fields->remembered_app.reset();
      fields->sample_failed = false;
    }
    (void)stop_computer_use(state);
  }
  return {};
}

ComputerContext computer_context_read(ComputerState& state) {
  // Asked before the lock: a slow accessibility bus must not hold up Stop,
  // whose take-back needs the same lock.
  auto problem = state.back_end()->access_problem();
  auto fields = state.lock();
  ComputerContext context;
  context.on = state.on();
  // The app and the failed sample are reported only while the Computer is on; the permission is
  // reported either way.
  if (context.on) context.app = fields->remembered_app;
  context.allowed = !problem;
  context.permission_help = std::move(problem);
  context.sample_failed = context.on && fields->sample_failed;
  return context;
}

// The bytes are copied out under the lock, so the caller's picture stays whole when a newer one
// replaces it. The name goes through picture_app_key, so " notes " finds the picture taken for
// "Notes".
std::optional<NewestPicture> app_picture_read(ComputerState& state, std::string_view app) {
  auto fields = state.lock();
  auto found = fields->pictures_by_app.find(picture_app_key(app));
  if (found == fields->pictures_by_app.end()) return std::nullopt;
  const AppPicture& picture = found->second;
  return NewestPicture{picture.png, picture.frame, picture.width, picture.height};
}

std::optional<std::string> stop_computer_use(ComputerState& state) {
  // Comes before the wait for the status lock, so steps not yet started are voided at once, even
  // while someone else holds that lock.
  state.epoch_move();
  auto status = state.status_lock().acquire(std::stop_token());
  return state.take_back();
}

Json page_hazard_value(ComputerState& state) {
  // The safety file is loaded only while on and with a path set; otherwise the answer comes from
  // whatever hazard is already in memory.
  if (state.on() && state.settings().safety_path) {
    if (auto loaded = state.computer_safety_load(); !loaded) {
      Json failed = Json::object();
      failed["error"] = loaded.error();
      return failed;
    }
  }
  auto status = hazard_status(state);
  if (!status) return Json();
  return status->write_json();
}

}  // namespace qiv::computer
