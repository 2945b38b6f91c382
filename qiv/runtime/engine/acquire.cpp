/*
 * Dispatches a request by name through handler(), which picks the source, and falls back to a
 * fixed text or false when that returns null. The two offer queries skip this step and walk the
 * list themselves. No answer is cached, so every request asks the sources again.
 */
#include "qiv/runtime/engine/acquire.hpp"

namespace qiv::runtime {

std::string nothing_matches_text(std::string_view name) { return "nothing matches `" + std::string(name) + "`."; }

// The returned pointer stays owned by sources_. Null entries are passed over, so the list may
// contain them.
CapabilitySource* CapabilitySources::handler(std::string_view name) const {
  for (const auto& source : sources_) {
    if (source && source->knows(name)) return source.get();
  }
  return nullptr;
}

std::string CapabilitySources::find(std::string_view name, std::stop_token stop) {
  CapabilitySource* source = handler(name);
  return source ? source->find(name, stop) : nothing_matches_text(name);
}

std::string CapabilitySources::propose(std::string_view name, std::stop_token stop) {
  CapabilitySource* source = handler(name);
  return source ? source->propose(name, stop) : nothing_matches_text(name);
}

AcquireOutcome CapabilitySources::acquire(std::string_view name, bool allowed, std::stop_token stop) {
  CapabilitySource* source = handler(name);
  return source ? source->acquire(name, allowed, stop) : AcquireOutcome{nothing_matches_text(name), {}, false};
}

bool CapabilitySources::has_connectable() const {
  for (const auto& source : sources_) {
    if (source && source->has_connectable()) return true;
  }
  return false;
}

std::optional<std::string> CapabilitySources::connectable_note() const {
  std::optional<std::string> out;
  for (const auto& source : sources_) {
    if (!source || !source->has_connectable()) continue;
    auto text = source->connectable_note();
    if (!text) continue;
    // An empty text still counts: "" then "two" gives "\ntwo", since only a missing text is
    // skipped above.
    out = out ? *out + "\n" + *text : std::move(*text);
  }
  return out;
}

bool CapabilitySources::knows(std::string_view name) const { return handler(name) != nullptr; }

bool CapabilitySources::asks_first(std::string_view name) const {
  CapabilitySource* source = handler(name);
  return source && source->asks_first(name);
}

}  // namespace qiv::runtime
