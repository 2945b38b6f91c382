/*
 * Checks the capability map through fake adapters that log each health question and can run a hook
 * inside it. The tests compare whole index texts, so wording, order and punctuation all count. The
 * shared log shows which adapters were asked and in what order, including that none is asked for
 * an empty catalog or after a stop. The last test uses a second thread to request the stop while a
 * health call is blocked.
 */
#include "qiv/runtime/engine/capmap.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "qiv/runtime/harness/turn_capabilities.hpp"

namespace qiv::runtime {
namespace {

using Adapters = std::vector<std::shared_ptr<ToolAdapter>>;

// An adapter whose health answer (and whether it was asked) the test sets.
class Probe final : public ToolAdapter {
 public:
  Probe(std::string ns, std::vector<ActionDescriptor> actions, bool ok = true,
        std::vector<std::string>* asked = nullptr)
      : ns_(std::move(ns)), actions_(std::move(actions)), ok_(ok), asked_(asked) {}
  std::string namespace_name() const override { return ns_; }
  std::vector<ActionDescriptor> descriptors() const override { return actions_; }
  // The namespace is logged before the hook runs, so a call that blocks in the hook still counts
  // as asked. The fixed answer is given once the hook returns, even when a stop ended it.
  AdapterHealth health(std::stop_token stop) const override {
    if (asked_) asked_->push_back(ns_);
    if (on_health) on_health(stop);
    return AdapterHealth{"detail is never shown", ok_};
  }
  ToolResult call(std::string_view, const Json&, const CallContext&) const override { return ToolOutput{}; }
  // Set after construction and before the build; left empty, it is skipped. It runs on the thread
  // that asks for the health.
  std::function<void(std::stop_token)> on_health;

 private:
  std::string ns_;
  std::vector<ActionDescriptor> actions_;
  bool ok_;
  // Not owned: the vector must outlive the probe. Probes that share one vector record their common
  // order.
  std::vector<std::string>* asked_;
};

ActionDescriptor action(std::string name, std::vector<std::string> capabilities = {}) {
  ActionDescriptor d = ActionDescriptor::make(std::move(name), "does it", RiskTier::read);
  d.capabilities = std::move(capabilities);
  return d;
}

// Answers for one action only, so "util.none", which declares nothing either, ends up under no
// capability and appears on no line.
class ByName final : public CapabilityClassifier {
 public:
  std::vector<std::string> capabilities_of(const ActionDescriptor& d) const override {
    if (d.name == "util.find") return {"search"};
    return {};
  }
};

const std::string kHeader =
    "Capabilities (reason about what information the task needs, then load the actions that serve it):\n";

TEST(CapabilityMap, InstructionsAreThePromptAndTheParagraph) {
  // The paragraph is spelled out here rather than taken from the constant, so a change to its
  // wording fails this test.
  EXPECT_EQ(capmap_instructions("You are helpful."),
            "You are helpful.\n\nReason from what tools return. Call the actions the task needs, including ones that "
            "change things: when one needs the person's approval, the host asks them before it runs. Never ask for "
            "permission in text, and never say you are read-only; call the action instead.");
}

TEST(CapabilityMap, AnEmptyCatalogGivesTheToolListingWithoutAskingHealth) {
  std::vector<std::string> asked;
  const Adapters adapters{std::make_shared<Probe>("files", std::vector{action("files.read")}, true, &asked)};
  // The empty span in the middle is the catalog, which sends the build down the plain listing
  // path.
  auto texts = capmap_build(adapters, CapmapSetup{"P", {}, nullptr});
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->instructions, capmap_instructions("P"));
  EXPECT_EQ(texts->index, harness::render_capability_index(adapters, offered_descriptors(adapters)));
  EXPECT_TRUE(asked.empty());
}

TEST(CapabilityMap, Lines) {
  std::vector<std::string> asked;
  // "mail" stands twice, to show that the second line keeps the first description but finds its
  // actions already used up. "Mail" differs only in letter case and matches no action.
  const std::vector<CapabilityEntry> catalog{{"mail", "read and send mail"},   {"maps", "look up places"},
                                             {"fax", "send a fax"},            {"search", "find things"},
                                             {"mail", "a second description"}, {"Mail", "letter case counts"}};
  // "mail.send" reaches the mail group more than once, since its first descriptor alone lists the
  // capability twice, yet it must be printed once. "util.extra" serves a capability outside the
  // catalog, so its group is built but never printed.
  const Adapters adapters{
      std::make_shared<Probe>("mail", std::vector{action("mail.send", {"mail", "mail"}), action("mail.Read", {"mail"}),
                                                  action("mail.send", {"mail"})},
                              true, &asked),
      std::make_shared<Probe>("maps", std::vector{action("maps.find", {"maps"})}, false, &asked),
      // Ready and not ready for one capability: only the ready one is named.
      std::make_shared<Probe>("old", std::vector{action("old.mail", {"mail"})}, false, &asked),
      // No adapter reports the namespace "ghost": its action counts as ready.
      std::make_shared<Probe>("util", std::vector{action("util.find"), action("util.none"), action("ghost", {"search"}),
                                                  action("util.extra", {"not in the catalog"})},
                              true, &asked),
  };
  ByName classifier;
  auto texts = capmap_build(adapters, CapmapSetup{"P", catalog, &classifier});
  ASSERT_TRUE(texts);
  // The search line joins two routes: "ghost" declares the capability, while "util.find" gets it
  // from the classifier. The "old.mail" action is left out of the mail line because one ready
  // action is enough to hide those that are not.
  EXPECT_EQ(texts->index,
            kHeader + "- mail \u2014 read and send mail: mail.Read, mail.send\n"
                      "- maps \u2014 look up places: present but unavailable (maps.find); acquire or use another "
                      "approach\n"
                      "- fax \u2014 send a fax: NOT AVAILABLE \u2014 call propose_capability(\"fax\") to see if it can "
                      "be acquired\n"
                      "- search \u2014 find things: ghost, util.find\n"
                      "- mail \u2014 read and send mail: NOT AVAILABLE \u2014 call propose_capability(\"mail\") to see "
                      "if it can be acquired\n"
                      "- Mail \u2014 letter case counts: NOT AVAILABLE \u2014 call propose_capability(\"Mail\") to "
                      "see if it can be acquired\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"mail", "maps", "old", "util"})) << "one at a time, in adapter order";
}

TEST(CapabilityMap, TheLastHealthOfANamespaceCountsAndNoAdaptersMeanNothingIsAvailable) {
  const std::vector<CapabilityEntry> catalog{{"mail", "mail"}};
  // The second adapter offers no actions, but its namespace is also "mail" and its answer comes
  // last. Readiness goes from true to false, so the first adapter's action is shown as
  // unavailable.
  const Adapters later_bad{std::make_shared<Probe>("mail", std::vector{action("mail.send", {"mail"})}, true),
                           std::make_shared<Probe>("mail", std::vector<ActionDescriptor>{}, false)};
  EXPECT_EQ(capmap_build(later_bad, CapmapSetup{"P", catalog, nullptr})->index,
            kHeader + "- mail \u2014 mail: present but unavailable (mail.send); acquire or use another approach\n");
  // With no adapters there are no groups, so the entry falls through to the last kind of line.
  EXPECT_EQ(capmap_build(Adapters{}, CapmapSetup{"P", catalog, nullptr})->index,
            kHeader + "- mail \u2014 mail: NOT AVAILABLE \u2014 call propose_capability(\"mail\") to see if it can be "
                      "acquired\n");
}

TEST(CapabilityMap, AStopWhileAHealthCheckHangsEndsTheBuild) {
  std::vector<std::string> asked;
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  auto hangs = std::make_shared<Probe>("slow", std::vector{action("slow.x", {"c"})}, true, &asked);
  // Captures the locals by reference, which holds because the build returns and the stopper is
  // joined before any of them goes away.
  hangs->on_health = [&](std::stop_token stop) {
    {
      // The flag changes under the mutex the stopper waits with, so the stopper cannot miss the
      // notification between testing the flag and going to sleep.
      std::lock_guard lock(m);
      entered = true;
    }
    cv.notify_all();
    std::mutex wait_m;
    std::condition_variable_any wait_cv;
    std::unique_lock lock(wait_m);
    // The predicate is never true, so only the stop token can end this wait. If the build did not
    // hand its token on to health, the test would hang here.
    wait_cv.wait(lock, stop, [] { return false; });
  };
  // The second probe is there to stay unasked: its name would appear in the log if the loop went
  // on after the stop.
  const Adapters adapters{hangs, std::make_shared<Probe>("next", std::vector{action("next.y", {"c"})}, true, &asked)};
  const std::vector<CapabilityEntry> catalog{{"c", "d"}};
  std::stop_source stop;
  std::thread stopper([&] {
    std::unique_lock lock(m);
    // Waiting for the flag places the stop inside the health call. An earlier stop would end the
    // build before "slow" was asked, and the log would be empty.
    cv.wait(lock, [&] { return entered; });
    stop.request_stop();
  });
  auto texts = capmap_build(adapters, CapmapSetup{"P", catalog, nullptr}, stop.get_token());
  // Joined before the checks, since destroying a thread that is still joinable terminates the
  // program.
  stopper.join();
  // "slow" does report ok once its wait ends, so the empty result comes from the stop check that
  // follows the health call.
  EXPECT_FALSE(texts);
  EXPECT_EQ(asked, (std::vector<std::string>{"slow"})) << "nothing is asked after the stop";
}

}  // namespace
}  // namespace qiv::runtime
