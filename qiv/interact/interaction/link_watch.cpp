/*
 * Each round of the watcher keeps a fixed order: read the list, ask hello while the runtime id is
 * missing, mark the link as answering, subscribe, then take events until the stream ends or a wait
 * runs out. Calls and event waits each get their own limit joined to the watcher's stop token, so
 * a stop is told apart from a timeout and ends the round without a status change. The pace between
 * rounds rests on watch_link's own state: the delay, the last start and whether anything was
 * heard.
 */
#include "qiv/interact/interaction/link_watch.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "qiv/core/limited_stop.hpp"
#include "qiv/core/wait.hpp"

namespace qiv::interact {

namespace {

using std::chrono::milliseconds;

// The middle dot between the link's name and the place the item has there.
constexpr std::string_view kPlaceJoin = " \u00B7 ";

RuntimeClientError timed_out() { return RuntimeClientError(LinkFailureKind::not_answering, "timed out"); }

// One call bounded by the limit; a call cut by the limit fails as timed out.
std::expected<Json, RuntimeClientError> limited_call(RuntimeClient& client, std::string_view method,
                                                     milliseconds limit, std::stop_token stop) {
  LimitedStop limited(stop, limit);
  auto answer = client.call(method, Json::object(), limited.token());
  // The limited token fires on the limit and on the caller's stop alike, so both are checked:
  // after a caller's stop the call's own error goes back. An answer that did arrive is kept even
  // when the limit has passed.
  if (!answer && limited.passed() && !stop.stop_requested()) return std::unexpected(timed_out());
  return answer;
}

bool is_attention_change(const Json& event) {
  if (!event.is_object()) return false;
  auto kind = event.find("kind");
  if (kind == event.end() || !kind->is_string() || kind->get<std::string>() != "attention") return false;
  auto linked = event.find("linked");
  // A missing or non-boolean flag counts as not linked: "linked": "yes" still makes a change,
  // "linked": true does not.
  return linked == event.end() || !(linked->is_boolean() && linked->get<bool>());
}

// Asked once per round until a text id is stored. A failed call changes nothing and is not
// reported, so a link can be answering without an id.
void ask_hello(RuntimeLink& link, milliseconds limit, std::stop_token stop) {
  if (link.runtime_id()) return;
  auto hello = limited_call(*link.client(), "hello", limit, stop);
  if (!hello) return;
  if (hello->is_object()) {
    auto runtime = hello->find("runtime");
    if (runtime != hello->end() && runtime->is_string()) link.set_runtime_id(runtime->get<std::string>());
    auto terminal = hello->find("project_terminal");
    link.set_project_terminal(terminal != hello->end() && terminal->is_boolean() && terminal->get<bool>());
  } else {
    link.set_project_terminal(false);
  }
}

}  // namespace

LinkStatus link_failure_status(LinkFailureKind kind) {
  // As a status, the value of `other` would mean answering, so it is mapped by hand before the
  // cast.
  return kind == LinkFailureKind::other ? kLinkNotAnswering : static_cast<LinkStatus>(kind);
}

std::expected<void, RuntimeClientError> refresh_attention(RuntimeLink& link, LinkNotices& notices, milliseconds limit,
                                                          std::stop_token stop) {
  auto answer = limited_call(*link.client(), "attention", limit, std::move(stop));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<Item> items;
  if (answer->is_array()) {
    for (const auto& element : *answer) {
      auto item = rec::read<Item>(element);
      if (!item) continue;
      item->runtime = link.name();
      item->place = link.name() + std::string(kPlaceJoin) + item->place;
      items.push_back(std::move(*item));
    }
  }
  // An answer that is no array gets here as an empty list and clears the link's items.
  link.replace_items(std::move(items), notices);
  return {};
}

void watch_link(RuntimeLink& link, LinkNotices& notices, const LinkWatchOptions& options, std::stop_token stop) {
  if (!link.client()) return;
  const LinkWatchTimes& times = options.times;
  auto sleep = [&](milliseconds d) {
    return options.sleep ? options.sleep(d, stop) : sleep_for(d, stop);
  };
  auto now = [&] { return options.now ? options.now() : std::chrono::steady_clock::now(); };
  milliseconds delay = times.first_delay;
  auto back_off = [&] {
    const bool slept = sleep(delay);
    // Doubled after the sleep: 1, 2, 4, 8, 16, 32 s, then min(64, 60) = 60 s from there on.
    delay = std::min(delay * 2, times.max_delay);
    return slept;
  };
  std::optional<std::chrono::steady_clock::time_point> last_start;
  bool spaced = false;  // the round follows one that heard something
  while (!stop.stop_requested()) {
    if (spaced && last_start) {
      const auto since = std::chrono::duration_cast<milliseconds>(now() - *last_start);
      // A round begun 300 ms ago under a spacing of 1000 ms sleeps 700 ms; one begun 1000 ms ago
      // or earlier does not sleep.
      if (since < times.round_spacing && !sleep(times.round_spacing - since)) return;
    }
    spaced = false;
    last_start = now();
    if (auto read = refresh_attention(link, notices, times.call_limit, stop); !read) {
      if (stop.stop_requested()) return;
      link.set_status(link_failure_status(read.error().kind), notices);
      if (!back_off()) return;
      continue;
    }
    ask_hello(link, times.call_limit, stop);
    if (stop.stop_requested()) return;
    link.set_status(kLinkAnswering, notices);
    auto events = link.client()->subscribe(stop);
    if (!events) {
      if (stop.stop_requested()) return;
      link.set_status(link_failure_status(events.error().kind), notices);
      if (!back_off()) return;
      continue;
    }
    bool heard = false;
    std::optional<RuntimeClientError> failed;
    while (!stop.stop_requested()) {
      // A fresh limit for each event bounds the silence between two events, not the life of the
      // stream.
      LimitedStop limited(stop, times.event_wait);
      auto event = (*events)->next(limited.token());
      if (!event) break;
      // Set before the filter, so an event that leads to no read also spares the round its
      // back-off.
      heard = true;
      if (!is_attention_change(*event)) continue;
      if (auto read = refresh_attention(link, notices, times.call_limit, stop); !read) {
        failed = std::move(read.error());
        break;
      }
    }
    events->reset();
    if (stop.stop_requested()) return;
    // A stream that merely ended also leaves the link not answering until the next round's read
    // succeeds.
    link.set_status(failed ? link_failure_status(failed->kind) : kLinkNotAnswering, notices);
    if (heard) {
      delay = times.first_delay;
      spaced = true;
    } else if (!back_off()) {
      return;
    }
  }
}

LinkWatcherStart link_watch_start(LinkWatchOptions options) {
  auto shared = std::make_shared<const LinkWatchOptions>(std::move(options));
  return [shared](std::shared_ptr<RuntimeLink> link, std::shared_ptr<LinkNotices> notices) {
    // The thread shares ownership of link, notices and options, so the references given to
    // watch_link stay valid until it returns.
    return Thread("qiv-link-watch", [shared, link = std::move(link), notices = std::move(notices)](
                                        std::stop_token stop) { watch_link(*link, *notices, *shared, stop); });
  };
}

}  // namespace qiv::interact
