// The per-link watcher: keeps one link's attention items, status, runtime id
// and project-terminal offer current by reading the other runtime's
// "attention" list, then following its event stream and reading the list
// again whenever attention changed there. A failure sets the link's status
// and backs off (1, 2, 4 … 60 s); a stream that ends or stays silent is
// followed again. Every wait ends when the watcher is stopped.
//
//   config.link_watcher = link_watch_start();             // one thread per link
//   auto links = std::make_shared<Links>(config.link_watcher, make_client);
//
// Rounds that heard something restart without back-off, yet never closer than
// kLinkRoundSpacing from the start of the one before: a runtime that closes
// every stream after one keep-alive would otherwise be read again and again
// without pause.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>

#include "qiv/interact/interaction/links.hpp"

namespace qiv::interact {

struct LinkWatchTimes {
  std::chrono::milliseconds call_limit{8'000};    // each "attention" and "hello" call
  std::chrono::milliseconds event_wait{40'000};   // each wait for the next event
  std::chrono::milliseconds first_delay{1'000};   // the back-off after a round that heard something
  std::chrono::milliseconds max_delay{60'000};    // the back-off's cap
  std::chrono::milliseconds round_spacing{1'000}; // least time between the starts of two rounds
};

struct LinkWatchOptions {
  LinkWatchTimes times;
  // Sleeps the duration; false when stop came first. Defaults to a real,
  // stoppable sleep.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
  // The steady clock unless given.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The status a failure of the given kind leaves the link in.
LinkStatus link_failure_status(LinkFailureKind kind);

// Reads the other runtime's "attention" list into the link (each item marked
// as coming from it); one notice when the items changed. Fails with
// "timed out" when the call does not finish within the limit, else with the
// call's error; a failed read leaves the last items in place.
[[nodiscard]] std::expected<void, RuntimeClientError> refresh_attention(RuntimeLink& link, LinkNotices& notices,
                                                                      std::chrono::milliseconds limit,
                                                                      std::stop_token stop);

// Runs until stop is requested.
void watch_link(RuntimeLink& link, LinkNotices& notices, const LinkWatchOptions& options, std::stop_token stop);

// The Links registry's watcher start: a named thread running watch_link.
LinkWatcherStart link_watch_start(LinkWatchOptions options = {});

}  // namespace qiv::interact
