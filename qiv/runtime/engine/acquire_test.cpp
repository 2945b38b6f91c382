/*
 * Checks the combined source against fake sources that answer with their own label, so an expected
 * text such as "b find computer" shows both who answered and what was asked. The fakes can append
 * their calls to one shared log, which reveals the order across sources and which of them were
 * left alone. Three tests cover routing by name, an empty list and the merging of offers.
 */
#include "qiv/runtime/engine/acquire.hpp"

#include <gtest/gtest.h>

namespace qiv::runtime {
namespace {

// A source that handles a fixed set of names and logs what it was asked.
class Source final : public CapabilitySource {
 public:
  // `log` is borrowed and may be null, which turns logging off; a vector passed here must outlive
  // the calls made on the source.
  Source(std::string label, std::vector<std::string> names, bool offers, std::optional<std::string> text,
         bool asks = false, std::vector<std::string>* log = nullptr)
      : label_(std::move(label)), names_(std::move(names)), offers_(offers), text_(std::move(text)), asks_(asks),
        log_(log) {}

  std::string find(std::string_view name, std::stop_token) override { return note("find", name); }
  std::string propose(std::string_view name, std::stop_token) override { return note("propose", name); }
  // `allowed` shows up twice, in the text and as `acquired`, so a test can see that the flag
  // arrived unchanged.
  AcquireOutcome acquire(std::string_view name, bool allowed, std::stop_token) override {
    AcquireOutcome out{note(allowed ? "acquire yes" : "acquire no", name), {}, allowed};
    return out;
  }
  bool has_connectable() const override {
    // A const method can append here because log_ is a pointer: const covers the pointer, not the
    // vector behind it.
    if (log_) log_->push_back(label_ + " has_connectable");
    return offers_;
  }
  std::optional<std::string> connectable_note() const override {
    if (log_) log_->push_back(label_ + " connectable_note");
    return text_;
  }
  bool knows(std::string_view name) const override {
    if (log_) log_->push_back(label_ + " handles " + std::string(name));
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }
  bool asks_first(std::string_view) const override { return asks_; }

 private:
  std::string note(std::string_view what, std::string_view name) {
    std::string text = label_ + " " + std::string(what) + " " + std::string(name);
    if (log_) log_->push_back(text);
    return text;
  }
  std::string label_;
  std::vector<std::string> names_;
  bool offers_;
  std::optional<std::string> text_;
  bool asks_;
  std::vector<std::string>* log_;
};

using Sources = std::vector<std::shared_ptr<CapabilitySource>>;

TEST(CapabilitySources, RoutesToTheFirstSourceThatHandlesTheName) {
  std::vector<std::string> log;
  CapabilitySources all(Sources{std::make_shared<Source>("a", std::vector<std::string>{"mail"}, false, std::nullopt,
                                                          false, &log),
                                std::make_shared<Source>("b", std::vector<std::string>{"mail", "computer"}, false,
                                                         std::nullopt, true, &log),
                                std::make_shared<Source>("c", std::vector<std::string>{"computer"}, false,
                                                         std::nullopt, false, &log)});
  struct Case {
    std::string name;
    std::string find, propose, acquire;
    bool acquired;
    bool asks;
  };
  // "mail" is known to a and b, so a wins by position; "computer" is known to b and c, so b wins
  // and its asks flag makes the last column true. No source knows "fax".
  const Case cases[] = {
      {"mail", "a find mail", "a propose mail", "a acquire yes mail", true, false},
      {"computer", "b find computer", "b propose computer", "b acquire yes computer", true, true},
      {"fax", "nothing matches `fax`.", "nothing matches `fax`.", "nothing matches `fax`.", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all.find(c.name, {}), c.find);
    EXPECT_EQ(all.propose(c.name, {}), c.propose);
    const AcquireOutcome got = all.acquire(c.name, true, {});
    EXPECT_EQ(got.text, c.acquire);
    EXPECT_EQ(got.acquired, c.acquired);
    EXPECT_TRUE(got.adapters.empty());
    EXPECT_EQ(all.asks_first(c.name), c.asks) << c.name;
    // `acquired` doubles as the expected knows(): with allowed true, a fake acquires whatever is
    // routed to it, so the flag is false only for a name without a handler.
    EXPECT_EQ(all.knows(c.name), c.acquired) << c.name;
  }
  EXPECT_EQ(all.acquire("mail", false, {}).text, "a acquire no mail");
  // "c" is never asked about a name "b" handles; "b" is asked only after "a" said no.
  log.clear();
  EXPECT_EQ(all.find("computer", {}), "b find computer");
  EXPECT_EQ(log, (std::vector<std::string>{"a handles computer", "b handles computer", "b find computer"}));
}

// With no sources the loop in handler() has nothing to visit, so each named request takes its null
// fallback, and connectable_note() returns the optional it never filled.
TEST(CapabilitySources, EmptyList) {
  CapabilitySources none(Sources{});
  EXPECT_EQ(none.find("x", {}), "nothing matches `x`.");
  EXPECT_EQ(none.propose("x", {}), "nothing matches `x`.");
  const AcquireOutcome got = none.acquire("x", true, {});
  EXPECT_EQ(got.text, "nothing matches `x`.");
  EXPECT_TRUE(got.adapters.empty());
  EXPECT_FALSE(got.acquired);
  EXPECT_FALSE(none.has_connectable());
  EXPECT_FALSE(none.knows("x"));
  EXPECT_FALSE(none.asks_first("x"));
  EXPECT_EQ(none.connectable_note(), std::nullopt);
}

TEST(CapabilitySources, MergesOffers) {
  struct Case {
    std::vector<std::pair<bool, std::optional<std::string>>> sources;  // has_connectable, connectable_note
    bool has_connectable;
    std::optional<std::string> text;
  };
  // In the third case "x" is dropped, so the newline joins just "one" and "two".
  const Case cases[] = {
      {{{true, std::nullopt}}, true, std::nullopt},            // offers but no text: nothing contributed
      {{{false, "hidden"}}, false, std::nullopt},              // a text without offers is not asked for
      {{{true, "one"}, {false, "x"}, {true, "two"}}, true, "one\ntwo"},
      {{{true, ""}, {true, "two"}}, true, "\ntwo"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    Sources list;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      // The index serves as the label, which ties log entries to positions in the case. The name
      // list is empty because offers do not depend on knows().
      list.push_back(std::make_shared<Source>(std::to_string(i), std::vector<std::string>{}, c.sources[i].first,
                                              c.sources[i].second, false, &log));
    }
    CapabilitySources all(list);
    EXPECT_EQ(all.has_connectable(), c.has_connectable);
    // has_connectable() has logged its own calls by now; clearing leaves just what
    // connectable_note() triggers.
    log.clear();
    EXPECT_EQ(all.connectable_note(), c.text);
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      // For the third case the log holds "0 connectable_note" and "2 connectable_note" but no such
      // entry for 1.
      const bool asked = std::find(log.begin(), log.end(), std::to_string(i) + " connectable_note") != log.end();
      EXPECT_EQ(asked, c.sources[i].first) << "only sources with offers give their text";
    }
  }
}

}  // namespace
}  // namespace qiv::runtime
