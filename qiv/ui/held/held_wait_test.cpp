// The wait for a held chat's place ends when the place answers, at once for
// a place that is not set up, and otherwise when its limit passes.
#include "qiv/ui/held/held_wait.hpp"

#include <chrono>
#include <thread>

#include "qiv/ui/held/held_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HeldPlaceWait : public testing::HeldHostTest {};

TEST_F(HeldPlaceWait, EndsWhenThePlaceAnswersOrItsLimitPasses) {
  ASSERT_TRUE(host);
  const auto engine = std::shared_ptr<InteractionEngine>(host, &host->engine());
  const auto wait = held_place_wait(engine);
  ASSERT_TRUE(wait);

  set_status(interact::kLinkNotAnswering);
  auto start = Clock::now();
  wait->wait_for_place(PlaceLink{.name = "Studio", .runtime = std::nullopt}, 150ms, {});
  EXPECT_GE(Clock::now() - start, 150ms);

  std::jthread later([this] {
    std::this_thread::sleep_for(50ms);
    set_status(interact::kLinkAnswering);
  });
  start = Clock::now();
  wait->wait_for_place(PlaceLink{.name = "Studio", .runtime = std::nullopt}, 5s, {});
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(host->engine().links()->status("Studio"), interact::kLinkAnswering);

  start = Clock::now();
  wait->wait_for_place(PlaceLink{.name = "Nowhere", .runtime = std::nullopt}, 5s, {});
  EXPECT_LT(Clock::now() - start, 1s);

  // A stop ends the wait too.
  set_status(interact::kLinkNotAnswering);
  std::stop_source stop;
  stop.request_stop();
  start = Clock::now();
  wait->wait_for_place(PlaceLink{.name = "Studio", .runtime = std::nullopt}, 5s, stop.get_token());
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace qiv::ui
