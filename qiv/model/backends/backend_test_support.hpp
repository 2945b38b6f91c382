// What the tests of the HTTP back ends share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/model/backends/retry.hpp"
#include "qiv/model/client.hpp"

namespace qiv::model::backend_testing {

inline const std::vector<ChatMessage> kAsk = {ChatMessage::with_text(ChatRole::user, "Read a.txt")};

// Asks as the harness does: again while should_retry says so, without waiting
// the delays between tries. Returns the last result and the number of tries.
template <typename Ask>
std::pair<ReplyResult, int> ask_until_given_up(Ask ask, std::string_view url) {
  const RetryPolicy policy;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t retries = 0;; ++retries) {
    ReplyResult r = ask();
    if (r || !should_retry(policy, r.error(), retries, std::chrono::steady_clock::now() - start, url)) {
      return {std::move(r), static_cast<int>(retries) + 1};
    }
  }
}

}  // namespace qiv::model::backend_testing
