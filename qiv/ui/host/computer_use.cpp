/*
 * Puts the runtime's Computer state into the host's terms: reads become JSON values, and errors
 * the state reports become refusals that keep its words. All methods work on one shared state and
 * keep nothing of their own, so two objects over the same state see the same holder. Switching the
 * Computer goes through the free function at the end, which also answers for a runtime without
 * one.
 */
#include "qiv/ui/host/computer_use.hpp"

#include <fmt/format.h>

#include "qiv/computer/check.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

namespace {

UiError not_switchable(std::string_view id) {
  return ui_refusal(fmt::format("`{}` is not one this app turns on and off", id));
}

}  // namespace

// A null state gives no object at all, so the methods of an object made here dereference the state
// without checking it.
std::shared_ptr<ComputerUse> ComputerUse::of(std::shared_ptr<computer::ComputerState> state) {
  if (!state) return nullptr;
  return std::make_shared<ComputerUse>(std::move(state));
}

// "session:42" gives who "QIV" and session "42"; "a/b/mira" gives who "mira", the part after the
// last slash, and a null session; an owner without a slash is shown whole.
Json computer_user_json(const std::optional<std::string>& owner) {
  if (!owner) return Json();
  Json out = Json::object();
  out["owner"] = *owner;
  constexpr std::string_view kSession = "session:";
  if (owner->starts_with(kSession)) {
    out["who"] = "QIV";
    out["session"] = owner->substr(kSession.size());
  } else {
    const auto slash = owner->rfind('/');
    out["who"] = slash == std::string::npos ? *owner : owner->substr(slash + 1);
    out["session"] = nullptr;
  }
  return out;
}

Json ComputerUse::hazard_value() const { return computer::page_hazard_value(*state_); }

Json ComputerUse::view() const { return computer_user_json(state_->holder_channel().current()); }

Json ComputerUse::context() const { return computer::context_to_json(computer::computer_context_read(*state_)); }

std::expected<Json, UiError> ComputerUse::review() {
  auto review = computer::message_review_prepare(*state_);
  if (!review) return std::unexpected(ui_refusal(std::move(review).error()));
  return computer::review_to_json(*review);
}

std::expected<Json, UiError> ComputerUse::acknowledge(const Json& params) {
  const Params p(params);
  const Json* accepted = p.find("accepted_unverified");
  // Only a JSON true passes: a missing field, the text "true" or the number 1 is refused before
  // the state is touched. The type is tested before the value is read as a boolean.
  if (accepted == nullptr || !accepted->is_boolean() || !accepted->get<bool>()) {
    return std::unexpected(ui_refusal("review the message app before allowing new drafts"));
  }
  auto done = computer::message_review_acknowledge(*state_, p.text("token"));
  if (!done) return std::unexpected(ui_refusal(std::move(done).error()));
  Json out = Json::object();
  out["status"] = "acknowledged";
  // Fixed values, whatever the state answered: the person accepted an unverified outcome, which
  // proves nothing about it.
  out["verified"] = false;
  out["retry_allowed"] = false;
  out["app"] = done->app;
  out["kind"] = done->write_json()["kind"];
  return out;
}

Json ComputerUse::stop() {
  auto stopped = computer::stop_computer_use(*state_);
  return Json{{"stopped", stopped ? Json(*stopped) : Json()}};
}

std::expected<Json, UiError> ComputerUse::check(std::stop_token stop) {
  auto checked = computer::check_again(*state_, std::move(stop));
  if (!checked) return std::unexpected(ui_refusal(std::move(checked).error()));
  return checked->write_json();
}

std::optional<computer::NewestPicture> ComputerUse::picture(std::string_view app) const {
  return computer::app_picture_read(*state_, app);
}

// Surrounding whitespace and letter case don't matter, so " Computer " is accepted. A state
// without a settings path is refused in the same words as an unknown id, and the refusal quotes
// the id as it was sent.
std::expected<void, UiError> ComputerUse::turn(std::string_view id, bool on) {
  const std::string_view trimmed = trim_unicode_whitespace(id);
  // Eight bytes that lower to "computer" are its name in ASCII letters only.
  if (trimmed.size() != 8 || to_lower_full(trimmed) != "computer" || !state_->settings().settings_path) {
    return std::unexpected(not_switchable(id));
  }
  if (auto turned = computer::computer_set_on(*state_, on); !turned) {
    return std::unexpected(
        ui_refusal(fmt::format("the Computer could not be turned {}: {}", on ? "on" : "off", turned.error())));
  }
  // Comes after the switch has succeeded, so a failed switch asks for nothing. The outcome of the
  // request is not looked at: success here means the Computer is on, not that access was granted.
  if (on && state_->back_end()->access_problem()) state_->back_end()->request_access();
  return {};
}

std::expected<void, UiError> computer_switch(ComputerUse* computer, std::string_view id, bool on) {
  if (!computer) return std::unexpected(not_switchable(id));
  return computer->turn(id, on);
}

}  // namespace qiv::ui
