/*
 * Collects hub events for a test through one subscription, made in the constructor. next receives
 * and records an event, until repeats next, and kinds and of_kind search what has been recorded.
 */
#include "qiv/ui/host/hub_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qiv::ui::testing {

HubReader::HubReader(const HostEventHub& hub) : rx_(hub.subscribe()) {}

Json HubReader::next() {
  std::stop_source bound;
  std::jthread timer([&](std::stop_token cancelled) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so the wait ends after 30 seconds or on cancellation and
    // requests a stop both times. After cancellation that changes nothing, as recv has already
    // returned.
    if (!cv.wait_for(lock, cancelled, std::chrono::seconds(30), [] { return false; })) bound.request_stop();
  });
  auto r = rx_.recv(bound.get_token());
  timer.request_stop();
  if (auto* event = std::get_if<HostEvent>(&r)) {
    seen.push_back(**event);
    return **event;
  }
  ADD_FAILURE() << "no further hub event";
  return Json();
}

Json HubReader::until(std::string_view kind) {
  for (;;) {
    Json event = next();
    // Null is what next returns after its bound, so the loop ends once events stop coming.
    if (event.is_null() || event.value("kind", "") == kind) return event;
  }
}

std::vector<std::string> HubReader::kinds() const {
  std::vector<std::string> out;
  for (const auto& e : seen) out.push_back(e["kind"].get<std::string>());
  return out;
}

std::vector<Json> HubReader::of_kind(std::string_view kind) const {
  std::vector<Json> out;
  for (const auto& e : seen) {
    if (e["kind"] == kind) out.push_back(e);
  }
  return out;
}

}  // namespace qiv::ui::testing
