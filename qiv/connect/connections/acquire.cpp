/*
 * Answers an agent's free-text need by matching it to a capability through the connection store
 * and telling whether an account serves it. The find and propose answers are text alone, while
 * acquire also hands over the tool adapter when the store has one. The connectable methods go the
 * other way: they walk the catalogue and pick out what could be signed in to but has no account
 * yet. Nothing is cached here, so an answer follows the accounts as they stand at the call.
 */
#include "qiv/connect/connections/acquire.hpp"

#include <fmt/format.h>

#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::connect {

namespace {

std::string no_match(std::string_view need) { return fmt::format("no capability matches `{}`.", need); }

// Gives "notes.*, jot.*" for the tools "notes" and "jot", and an empty text for a capability
// without tools.
std::string joined_tools(const Capability& capability) {
  std::string out;
  for (const auto& tool : capability.tools) {
    if (!out.empty()) out += ", ";
    out += tool + ".*";
  }
  return out;
}

}  // namespace

std::string ConnectionCapabilities::find(std::string_view need, std::stop_token) {
  const Capability* capability = store_->capability_for_need(need);
  if (capability == nullptr) return no_match(need);
  // The account alone decides readiness here; no adapter is built for this answer.
  if (capability->provider && store_->account_for_capability(*capability)) {
    return fmt::format("{} is ready: its tools are {}", capability->label, joined_tools(*capability));
  }
  // The text names the id rather than the need as the agent worded it, so repeating it matches
  // exactly: "send an email" is answered with "mail".
  return fmt::format("{} ({}) is not connected. acquire_capability with need \"{}\" asks the person to connect it.",
                     capability->label, capability->says, capability->id);
}

std::string ConnectionCapabilities::propose(std::string_view need, std::stop_token) {
  const Capability* capability = store_->capability_for_need(need);
  if (capability == nullptr) return no_match(need);
  return fmt::format("Connecting {} opens the sign-in page of {} for the person. Nothing changes until they allow it.",
                     capability->label, capability->provider.value_or("its provider"));
}

runtime::AcquireOutcome ConnectionCapabilities::acquire(std::string_view need, bool agreed, std::stop_token) {
  const Capability* capability = store_->capability_for_need(need);
  if (capability == nullptr) return {.text = no_match(need), .adapters = {}, .acquired = false};
  // Tried before `agreed` is looked at, so a connected capability is handed over whatever the
  // person's answer was.
  if (auto adapter = store_->tools_for(*capability)) {
    // The names are collected while `adapter` is still held, because the outcome below moves it
    // away.
    std::string names;
    for (const auto& descriptor : adapter->descriptors()) {
      if (!names.empty()) names += ", ";
      names += descriptor.name;
    }
    // A separate lookup that may answer none; the parentheses in the text are then empty.
    const auto account = store_->account_for_capability(*capability);
    return {.text = fmt::format("{} is connected ({}). Its tools are ready to call: {}.", capability->label,
                                account ? account->name : std::string(), names),
            .adapters = {std::move(adapter)},
            .acquired = true};
  }
  // Agreement without an adapter means the sign-in did not complete. It gets its own wording so
  // the agent does not report it as a refusal.
  if (agreed) {
    return {.text = fmt::format("{} is not connected: the sign-in was not finished. Do what you can without it and "
                                "say what is missing.",
                                capability->label),
            .adapters = {},
            .acquired = false};
  }
  return {.text = fmt::format("The person did not connect {}. Do what you can without it and say what is missing.",
                              capability->label),
          .adapters = {},
          .acquired = false};
}

// True when a sign-in could start and is still needed. The provider test comes first because the
// next line dereferences that optional.
bool ConnectionCapabilities::connectable(const Capability& capability) const {
  if (!capability.provider) return false;
  const Provider* provider = store_->catalog().provider(*capability.provider);
  if (provider == nullptr || !provider->oauth.resolve_client_id(*env_)) return false;
  return !store_->account_for_capability(capability);
}

bool ConnectionCapabilities::has_connectable() const {
  for (const auto& capability : store_->catalog().capabilities) {
    if (connectable(capability)) return true;
  }
  return false;
}

std::optional<std::string> ConnectionCapabilities::connectable_note() const {
  std::string lines;
  for (const auto& capability : store_->catalog().capabilities) {
    // Each entry brings its own leading newline, so the list can follow the heading's colon
    // directly and an empty `lines` means that nothing was found.
    if (connectable(capability)) lines += fmt::format("\n- {}: {}", capability.id, capability.says);
  }
  if (lines.empty()) return std::nullopt;
  return "Not connected yet. When the task needs one, call acquire_capability with its name; the person connects it "
         "in a click:" +
         lines;
}

bool ConnectionCapabilities::knows(std::string_view need) const { return store_->capability_for_need(need) != nullptr; }

}  // namespace qiv::connect
