/*
 * Checks the link registry and the calls it forwards with no network, by handing the registry fake
 * watchers and a fake runtime client through its two factories. The registry half drives set, add
 * and remove, then compares record identity, watcher counts and notices to see which links
 * survived and which were replaced. The forwarding half scripts a peer's answers and looks at what
 * reached it, how failures are worded and whether the link's status moved. Notices are counted by
 * subscribing before the change and draining afterwards. Fake watchers block on their stop token,
 * so a registry that failed to stop one would hang the test.
 */
#include "qiv/interact/interaction/links.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "qiv/interact/interaction/held_chat.hpp"

namespace qiv::interact {
namespace {

// A watcher factory that counts the watchers it started and the ones that
// ended; a watcher does nothing but wait to be stopped.
struct CountingWatchers {
  struct Counts {
    // Guards the members below: links are recorded as watchers are made, while `ended` is raised
    // on the watchers' own threads.
    std::mutex mutex;
    std::vector<std::string> started;  // link names, in start order
    std::vector<std::shared_ptr<RuntimeLink>> links;
    int ended = 0;
  };
  // Shared with the factory and every watcher thread, so the counts stay valid for as long as one
  // of them still needs to write.
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

  LinkWatcherStart start() const {
    // Captures the shared counts by value, not `this`, so the factory does not depend on where the
    // CountingWatchers object lives.
    return [counts = counts](std::shared_ptr<RuntimeLink> link, std::shared_ptr<LinkNotices>) {
      {
        // The link is recorded before its thread is made, so a watcher that exists has already
        // been counted as started.
        std::lock_guard lock(counts->mutex);
        counts->started.push_back(link->name());
        counts->links.push_back(link);
      }
      return Thread("qiv-test-watch", [counts](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is always false and nobody notifies `cv`, so only a stop request ends the
        // wait. That needs condition_variable_any, since the plain condition_variable has no
        // overload taking a stop token.
        cv.wait(lock, stop, [] { return false; });
        // Counting is the thread's last act. Since the registry joins the watchers it drops before
        // set, add or remove returns, tests can compare `ended` exactly, with no waiting or
        // polling.
        std::lock_guard done(counts->mutex);
        ++counts->ended;
      });
    };
  }
  std::size_t started() const {
    std::lock_guard lock(counts->mutex);
    return counts->started.size();
  }
  int ended() const {
    std::lock_guard lock(counts->mutex);
    return counts->ended;
  }
};

// Takes notices until try_recv yields something other than a notice, without blocking. As it
// consumes what it counts, a second drain tells only of what was sent after the first.
int drain(BroadcastReceiver<LinkNotice>& rx) {
  int n = 0;
  while (std::holds_alternative<LinkNotice>(rx.try_recv())) ++n;
  return n;
}

// Items made here differ only in id and `at_ms`, so a test can change a single field and see
// whether the link regards the lists as different.
Item item_of(std::string id, std::uint64_t at_ms = 1) {
  Item item;
  item.id = std::move(id);
  item.project = "p";
  item.title = "t";
  item.place = "here";
  item.line = "l";
  item.at_ms = at_ms;
  return item;
}

// Keeps the order it is given, so comparing its result checks the sorting of entries() as well as
// its contents.
std::vector<std::string> names_of(const std::vector<LinkSummary>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(Links, SettingTheSameListTwiceKeepsLinksAndWatchers) {
  CountingWatchers watchers;
  Links links(watchers.start());
  auto rx = links.subscribe();
  const std::vector<LinkEntry> list = {{"alpha", "https://a", "ta"}, {"Zeta", "https://z", "tz"}};
  links.set(list);
  // Held to compare pointers later: an equal but newly made record would have lost its status and
  // items, so equality of values would not be enough.
  auto first = *links.get("alpha");
  links.set(list);
  EXPECT_EQ(watchers.started(), 2u);
  EXPECT_EQ(watchers.ended(), 0);
  EXPECT_EQ(*links.get("alpha"), first);
  EXPECT_EQ(drain(rx), 2);  // one per call
  // Byte order puts 'Z' (90) before 'a' (97), whatever order the entries were listed in.
  EXPECT_EQ(names_of(links.entries()), (std::vector<std::string>{"Zeta", "alpha"}));
  EXPECT_EQ(watchers.counts->started, (std::vector<std::string>{"alpha", "Zeta"}));  // entry order
}

TEST(Links, ChangingATokenReplacesTheLink) {
  CountingWatchers watchers;
  Links links(watchers.start());
  links.set({{"alpha", "https://a", "old"}});
  auto old = *links.get("alpha");
  {
    // A separate broadcast, as the setters need somewhere to send their notices; the registry's
    // own subscribers hear nothing of this preparation.
    LinkNotices sink(kLinkNoticeCapacity);
    old->set_status(kLinkAnswering, sink);
    old->replace_items({item_of("i")}, sink);
    old->set_runtime_id("rt-1");
  }
  // Name and url still match and only the token differs, which is enough to end the old watcher
  // and start a second one.
  links.set({{"alpha", "https://a", "new"}});
  EXPECT_EQ(watchers.ended(), 1);
  EXPECT_EQ(watchers.started(), 2u);
  auto now = *links.get("alpha");
  EXPECT_NE(now, old);
  EXPECT_EQ(now->token(), "new");
  // Status, runtime id and items belong to the record, not to the name, so the replacement starts
  // out with none of what was set on the old one.
  EXPECT_EQ(links.status("alpha"), kLinkNotKnown);
  EXPECT_FALSE(links.runtime_id("alpha"));
  EXPECT_TRUE(links.waiting_items().empty());
  // The old record lives on for whoever still holds it.
  EXPECT_EQ(old->status(), kLinkAnswering);

  links.add({"alpha", "https://a", "newer"});
  EXPECT_EQ(watchers.ended(), 2);
  // Repeating the same values neither ends nor starts a watcher. The four starts are "old", "new",
  // "newer" and then beta; the two ends are "old" and "new".
  links.add({"alpha", "https://a", "newer"});
  links.add({"beta", "https://b", "tb"});
  EXPECT_EQ(watchers.ended(), 2);
  EXPECT_EQ(watchers.started(), 4u);
  EXPECT_EQ(names_of(links.entries()), (std::vector<std::string>{"alpha", "beta"}));
}

TEST(Links, DuplicateNamesInOneList) {
  CountingWatchers watchers;
  Links links(watchers.start());
  // The first entry of a name wins and the second makes no link, so just one watcher starts.
  links.set({{"a", "https://one", "t"}, {"a", "https://two", "t"}});
  EXPECT_EQ((*links.get("a"))->url(), "https://one");
  EXPECT_EQ(watchers.started(), 1u);
  // A link present stays when either entry of its name matches it.
  links.set({{"a", "https://two", "t"}, {"a", "https://one", "t"}});
  EXPECT_EQ((*links.get("a"))->url(), "https://one");
  EXPECT_EQ(watchers.started(), 1u);
  EXPECT_EQ(watchers.ended(), 0);
}

TEST(Links, EmptyListAndRemoval) {
  CountingWatchers watchers;
  Links links(watchers.start());
  auto rx = links.subscribe();
  links.set({{"a", "https://a", "t"}, {"b", "https://b", "t"}});
  links.remove("nobody");
  EXPECT_EQ(watchers.ended(), 0);
  EXPECT_EQ(links.entries().size(), 2u);
  links.remove("a");
  EXPECT_EQ(watchers.ended(), 1);
  links.set({});
  EXPECT_EQ(watchers.ended(), 2);
  EXPECT_TRUE(links.entries().empty());
  // Four calls, four notices: set, the removal of an unknown name, the removal of "a", and the
  // empty set. A removal that finds nothing still sends one.
  EXPECT_EQ(drain(rx), 4);
}

TEST(Links, UnknownNames) {
  Links links;
  links.set({{"a", "https://a", "t"}});
  EXPECT_EQ(links.status("a"), kLinkNotKnown);  // no watcher: nothing reads it
  EXPECT_EQ(links.status("A"), kNoLink);
  EXPECT_FALSE(links.runtime_id("x"));
  auto missing = links.get("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "x is not linked here");
  const RuntimeClientError timed_out(LinkFailureKind::not_answering, "timed out");
  // The missing link decides the text; the error passed in is not worded at all.
  EXPECT_EQ(links.error_text("x", timed_out), "x is not linked here");
  EXPECT_EQ(links.error_text("a", timed_out), "a is not answering");
  // An error of kind `other` keeps its own message, but the link's token is cut out of it and an
  // ellipsis put in its place.
  EXPECT_EQ(links.error_text("a", RuntimeClientError(LinkFailureKind::other, "bad t")), "bad \u2026");
  EXPECT_EQ((*links.get("a"))->client(), nullptr);
}

TEST(Links, ClientsComeFromTheFactory) {
  // Overrides just the two pure methods; `put` has a default in the base class.
  struct NoClient final : RuntimeClient {
    std::expected<Json, RuntimeClientError> call(std::string_view, const Json&, std::stop_token) override {
      return std::unexpected(RuntimeClientError(LinkFailureKind::not_answering, "timed out"));
    }
    std::expected<std::unique_ptr<RuntimeEventStream>, RuntimeClientError> subscribe(std::stop_token) override {
      return std::unexpected(RuntimeClientError(LinkFailureKind::not_answering, "timed out"));
    }
  };
  std::vector<std::pair<std::string, std::string>> made;
  // The empty first argument means no watcher, so the links are made with clients that nothing
  // calls on its own.
  Links links({}, [&](const std::string& url, const std::string& token) {
    made.emplace_back(url, token);
    return std::make_shared<NoClient>();
  });
  links.set({{"a", "https://a/", "t"}});
  // The factory runs once per new link and gets the url exactly as configured, trailing slash
  // included.
  EXPECT_EQ(made, (std::vector<std::pair<std::string, std::string>>{{"https://a/", "t"}}));
  EXPECT_NE((*links.get("a"))->client(), nullptr);
}

TEST(Links, ItemsStatusAndNotices) {
  Links links;
  auto rx = links.subscribe();
  links.set({{"alpha", "https://a", "t"}, {"Zeta", "https://z", "t"}, {"mid", "https://m", "t"}});
  drain(rx);
  // Separate from the registry's broadcast, so `own` counts only what the direct calls on the
  // links below send.
  LinkNotices notices(kLinkNoticeCapacity);
  auto own = notices.subscribe();
  auto alpha = *links.get("alpha");
  auto zeta = *links.get("Zeta");
  alpha->replace_items({item_of("a1"), item_of("a2")}, notices);
  zeta->replace_items({item_of("z1")}, notices);
  EXPECT_EQ(drain(own), 2);
  alpha->replace_items({item_of("a1"), item_of("a2")}, notices);
  EXPECT_EQ(drain(own), 0);
  // Same ids in the same order; only `at_ms` of the second item went from 1 to 9, and that makes
  // the lists differ.
  alpha->replace_items({item_of("a1"), item_of("a2", 9)}, notices);
  EXPECT_EQ(drain(own), 1);
  std::vector<std::string> ids;
  for (const auto& i : links.waiting_items()) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z1", "a1", "a2"}));

  alpha->set_status(kLinkNotAnswering, notices);
  alpha->set_status(kLinkNotAnswering, notices);
  // Two calls but one notice, since the second sets the status already held.
  EXPECT_EQ(drain(own), 1);
  zeta->set_status(kLinkSignedOut, notices);
  (*links.get("mid"))->set_status(kLinkOlderVersion, notices);
  alpha->set_project_terminal(true);
  const auto entries = links.entries();
  EXPECT_EQ(entries[0], (LinkSummary{"Zeta", true, false, kLinkSignedOut}));
  EXPECT_EQ(entries[1], (LinkSummary{"alpha", true, true, kLinkNotAnswering}));
  EXPECT_EQ(entries[2], (LinkSummary{"mid", false, false, kLinkOlderVersion}));
  EXPECT_EQ(links.notes(true), (std::vector<std::string>{
                                   "Zeta signed this computer out: pair again.",
                                   "alpha is not answering; its items may be out of date.",
                                   "mid runs an older version: what waits there is not shown here."}));
  // Without stale remarks alpha's line drops out, as its items are still shown and merely old. The
  // other two links' lines stay: 3 - 1 = 2.
  EXPECT_EQ(links.notes(false).size(), 2u);
  alpha->replace_items({}, notices);
  // With its items gone alpha has nothing that could be out of date, so its line disappears even
  // when stale remarks are asked for.
  EXPECT_EQ(links.notes(true).size(), 2u);
}

TEST(Links, WatchersAreJoinedOutsideTheRegistryLock) {
  // A watcher that reads the registry on its way out would wait forever for
  // a lock held across its join.
  Links* registry = nullptr;
  // Atomic because the watcher threads add to it; the test reads it after the registry has joined
  // them.
  std::atomic<int> read_on_stop{0};
  Links links([&](std::shared_ptr<RuntimeLink>, std::shared_ptr<LinkNotices>) {
    return Thread("qiv-test-watch", [&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      // entries() takes the registry lock, so this blocks until the change under way has released
      // it. The added 1 makes a read of an empty registry count too.
      read_on_stop += static_cast<int>(registry->entries().size()) + 1;
    });
  });
  // Set before the first link exists, so no watcher can find the pointer null.
  registry = &links;
  links.set({{"a", "https://a", "t"}});
  links.set({{"a", "https://a", "t2"}});
  EXPECT_EQ(read_on_stop.load(), 2);  // it saw the registry with the new link in place
  links.remove("a");
  // The removed link's watcher sees an empty registry and adds 0 + 1, taking the sum from 2 to 3.
  EXPECT_EQ(read_on_stop.load(), 3);
}

TEST(Links, TheRegistryStopsEveryWatcherWhenItGoes) {
  CountingWatchers watchers;
  {
    // The inner scope runs the registry's destructor before the count is read, so both watchers
    // must have been joined by then.
    Links links(watchers.start());
    links.set({{"a", "https://a", "t"}, {"b", "https://b", "t"}});
  }
  EXPECT_EQ(watchers.ended(), 2);
}

TEST(SystemLinkOpener, RefusesAnythingButAWebAddress) {
  SystemLinkOpener opener;
  // The text contains an https address but does not begin with one; what is given must be an
  // address as a whole.
  auto refused = opener.open("-a https://x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "only http and https addresses open");
}

}  // namespace
}  // namespace qiv::interact

namespace qiv::interact {
namespace {

// A runtime on another computer that answers each method as scripted and
// records what it was sent; "slow" holds until its call is stopped.
class ForwardPeer final : public RuntimeClient {
 public:
  // Replaceable per test; by default every method that is not held succeeds with the same small
  // object.
  std::function<std::expected<Json, RuntimeClientError>(std::string_view)> answer =
      [](std::string_view) -> std::expected<Json, RuntimeClientError> { return Json{{"done", true}}; };
  std::vector<std::pair<std::string, Json>> sent;

  std::expected<Json, RuntimeClientError> call(std::string_view method, const Json& params,
                                               std::stop_token stop) override {
    // Recorded before answering, so calls that fail or are held show up in `sent` as well.
    sent.emplace_back(method, params);
    // `chat_steer` is the method that holds: it returns only once the token it was given is
    // stopped, which makes it the one to use for running into a time limit.
    if (method == "chat_steer") {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      return std::unexpected(RuntimeClientError(LinkFailureKind::other, "stopped"));
    }
    return answer(method);
  }
  std::expected<std::unique_ptr<RuntimeEventStream>, RuntimeClientError> subscribe(std::stop_token) override {
    return std::unexpected(RuntimeClientError(LinkFailureKind::not_answering, "unused"));
  }
};

struct ForwardFixture {
  // Must stay declared before `links`: members are initialised in declaration order, and the
  // client factory copies this pointer. Every link in the fixture gets this same peer, so `sent`
  // gathers the calls of all of them.
  std::shared_ptr<ForwardPeer> peer = std::make_shared<ForwardPeer>();
  Links links{{}, [peer = peer](const std::string&, const std::string&) { return peer; }};
  ForwardFixture() { links.set({{"Studio", "https://studio.lan:7000/", "qiv_secret"}}); }
};

TEST(LinksForward, OnlyTheCrossingMethodsCrossAndThatIsCheckedFirst) {
  ForwardFixture f;
  // Some are host methods that stay on this computer; the last two are a crossing method with
  // other capitals and with a trailing space, which shows the match is exact.
  for (std::string_view method : {"approve", "attention_open", "execution_mode", "Chat_New", "chat_new "}) {
    // "Nowhere" gets the same refusal as the linked computer, not "is not linked here", because
    // the method is checked before the lookup.
    for (std::string_view computer : {"Studio", "Nowhere"}) {
      // The empty last argument is a stop token that can never be requested.
      auto answer = f.links.forward_call(computer, method, Json::object(), {});
      ASSERT_FALSE(answer) << method;
      EXPECT_EQ(answer.error().message, "`" + std::string(method) + "` does not cross to another computer");
    }
  }
  EXPECT_TRUE(f.peer->sent.empty());
  auto unknown = f.links.forward_call("Nowhere", "chat_new", Json::object(), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Nowhere is not linked here");
  for (auto method : kCrossingMethods) {
    // The peer would hold `chat_steer` until the call's limit, so `chat_read` is sent in its
    // place. It goes out twice then, and the number of calls still equals the size of the table.
    auto answer = f.links.forward_call("Studio", method == "chat_steer" ? "chat_read" : method, Json{{"a", 1}}, {});
    EXPECT_TRUE(answer) << method;
  }
  EXPECT_EQ(f.peer->sent.size(), kCrossingMethods.size());
  EXPECT_EQ(f.peer->sent.front(), (std::pair<std::string, Json>{"chat_new", Json{{"a", 1}}}));
}

TEST(LinksForward, EachMethodsTimeLimit) {
  using std::chrono::milliseconds;
  // The prefix alone does not decide for dictation: preview and finish get 900 s, its other steps
  // the ordinary 8 s. All five copy methods get 180 s.
  const std::pair<std::string_view, milliseconds> cases[] = {
      {"dictation_preview", std::chrono::seconds(900)}, {"dictation_finish", std::chrono::seconds(900)},
      {"dictation_status", std::chrono::seconds(8)},    {"dictation_begin", std::chrono::seconds(8)},
      {"dictation_chunk", std::chrono::seconds(8)},     {"dictation_cancel", std::chrono::seconds(8)},
      {"copy_state", std::chrono::seconds(180)},        {"copy_put", std::chrono::seconds(180)},
      {"copy_pack", std::chrono::seconds(180)},         {"copy_part", std::chrono::seconds(180)},
      {"copy_settle", std::chrono::seconds(180)},       {"chat_key", std::chrono::seconds(8)},
      {"project_resource_open", std::chrono::seconds(8)}, {"chat_new", std::chrono::seconds(8)},
  };
  for (const auto& [method, limit] : cases) EXPECT_EQ(forward_limit(method), limit) << method;
}

TEST(LinksForward, FailuresAreWordedWithTheLinksNameAndLeaveTheStatus) {
  struct Case {
    RuntimeClientError error;
    std::string text;
  };
  // The kind picks the wording: two different HTTP codes under `not_answering` read the same. Only
  // `other` lets the message through, behind the link's name, with the token replaced by an
  // ellipsis and the address by the name, though the configured address ends in a slash and the
  // message's does not.
  const Case cases[] = {
      {RuntimeClientError(LinkFailureKind::not_answering, "the QIV runtime at https://studio.lan:7000 answered HTTP 500"),
       "Studio is not answering"},
      {RuntimeClientError(LinkFailureKind::not_answering, "the QIV runtime at https://studio.lan:7000 answered HTTP 201"),
       "Studio is not answering"},
      {RuntimeClientError(LinkFailureKind::signed_out,
                          "the QIV runtime at https://studio.lan:7000 refused the access token"),
       "Studio signed this computer out: pair again"},
      {RuntimeClientError(LinkFailureKind::older_version, "unknown method `chat_key`"),
       "Studio runs an older version that cannot do this"},
      {RuntimeClientError(LinkFailureKind::other, "token qiv_secret refused at https://studio.lan:7000 now"),
       "Studio: token \u2026 refused at Studio now"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so neither status nor script carries over from the one before.
    ForwardFixture f;
    (*f.links.get("Studio"))->set_status(kLinkNotAnswering, *std::make_shared<LinkNotices>(kLinkNoticeCapacity));
    auto rx = f.links.subscribe();
    f.peer->answer = [&](std::string_view) -> std::expected<Json, RuntimeClientError> {
      return std::unexpected(c.error);
    };
    auto answer = f.links.forward_call("Studio", "chat_key", Json::object(), {});
    ASSERT_FALSE(answer) << c.text;
    EXPECT_EQ(answer.error().message, c.text);
    EXPECT_EQ(answer.error().kind, c.error.kind) << c.text;
    EXPECT_EQ(answer.error().message.find("qiv_secret"), std::string::npos);
    // Even a `signed_out` failure leaves the status as it was, and no notice goes out.
    EXPECT_EQ(f.links.status("Studio"), kLinkNotAnswering);
    EXPECT_EQ(drain(rx), 0);
    // The attention forwards skip the crossing list but word their failures in the same way.
    auto opened = f.links.attention_open("Studio", "q1", {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.text);
    EXPECT_EQ(opened.error().kind, c.error.kind) << c.text;
  }
}

TEST(LinksForward, ASuccessRaisesTheLinkToAnsweringWithOneNotice) {
  ForwardFixture f;
  (*f.links.get("Studio"))->set_status(kLinkNotAnswering, *std::make_shared<LinkNotices>(kLinkNoticeCapacity));
  auto rx = f.links.subscribe();
  // The fixed forwards leave the status alone.
  ASSERT_TRUE(f.links.attention_clear("Studio", "f1", {}));
  EXPECT_EQ(f.links.status("Studio"), kLinkNotAnswering);
  auto answer = f.links.forward_call("Studio", "chat_read", Json::object(), {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"done", true}}));
  EXPECT_EQ(f.links.status("Studio"), kLinkAnswering);
  // The notice comes from the change to answering; the next success finds that status already set
  // and sends none.
  EXPECT_EQ(drain(rx), 1);
  ASSERT_TRUE(f.links.forward_call("Studio", "chat_read", Json::object(), {}));
  EXPECT_EQ(drain(rx), 0);
}

TEST(LinksForward, TheFixedForwardsSendTheirParams) {
  ForwardFixture f;
  auto opened = f.links.attention_open("Studio", "q1", {});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (Json{{"done", true}}));
  ASSERT_TRUE(f.links.attention_clear("Studio", "f1", {}));
  ASSERT_TRUE(f.links.approve("Studio", "q2", runtime::ApprovalDecision::allow_session, {}));
  using Sent = std::vector<std::pair<std::string, Json>>;
  // The decision travels as text, "allow_session", beside the id.
  EXPECT_EQ(f.peer->sent, (Sent{{"attention_open", Json{{"id", "q1"}}},
                                {"attention_clear", Json{{"id", "f1"}}},
                                {"approve", Json{{"id", "q2"}, {"decision", "allow_session"}}}}));
  auto gone = f.links.approve("Nowhere", "q2", runtime::ApprovalDecision::deny, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), RuntimeClientError(LinkFailureKind::other, "Nowhere is not linked here"));
}

TEST(LinksForward, AHeldChatsCallGoesOnlyToAnAnsweringLinkWithItsModel) {
  ForwardFixture f;
  f.links.add({"Attic", "https://attic", "t"});
  auto notices = std::make_shared<LinkNotices>(kLinkNoticeCapacity);
  HeldChat held;
  held.place = "Studio";
  held.spec = "anthropic:opus";
  struct Case {
    LinkStatus status;
    std::string text;
    LinkFailureKind kind;
  };
  // A held chat is refused on the link's stored status, before anything is sent. The wording is
  // its own: "set it up again" here, where a forwarded call says "pair again".
  const Case refused[] = {
      {kLinkNotKnown, "Studio is not answering", LinkFailureKind::not_answering},
      {kLinkNotAnswering, "Studio is not answering", LinkFailureKind::not_answering},
      {kLinkSignedOut, "Studio signed this computer out: set it up again", LinkFailureKind::signed_out},
      {kLinkOlderVersion, "Studio runs an older version that cannot hold chats", LinkFailureKind::older_version}};
  for (const auto& c : refused) {
    (*f.links.get("Studio"))->set_status(c.status, *notices);
    auto answer = held_chat_forward_call(f.links, held, "chat_send", Json::object(), {});
    ASSERT_FALSE(answer) << c.text;
    EXPECT_EQ(answer.error().message, c.text);
    EXPECT_EQ(answer.error().kind, c.kind) << c.text;
  }
  HeldChat nowhere = held;
  nowhere.place = "Nowhere";
  EXPECT_EQ(held_chat_forward_call(f.links, nowhere, "chat_send", Json::object(), {}).error().message,
            "Nowhere is not set up here");
  // The peer would have answered, so an empty record shows that all five calls above were turned
  // down on this side.
  EXPECT_TRUE(f.peer->sent.empty());

  (*f.links.get("Studio"))->set_status(kLinkAnswering, *notices);
  // The link now counts as answering, so the call goes out, with the held chat's model added
  // because the params name none.
  ASSERT_TRUE(held_chat_forward_call(f.links, held, "chat_send", Json{{"text", "hi"}}, {}));
  // What matters is whether the `model` key is present: a model named by the caller is not
  // overwritten.
  ASSERT_TRUE(held_chat_forward_call(f.links, held, "chat_model", Json{{"model", "openai:gpt"}}, {}));
  // No params take the model alone; a model named null stays null.
  ASSERT_TRUE(held_chat_forward_call(f.links, held, "chat_read", Json(), {}));
  ASSERT_TRUE(held_chat_forward_call(f.links, held, "chat_send", Json{{"model", nullptr}}, {}));
  // An answering link does not widen what may cross; the crossing list still applies to held
  // chats.
  EXPECT_EQ(held_chat_forward_call(f.links, held, "execution_mode", Json::object(), {}).error().message,
            "`execution_mode` does not cross to another computer");
  using Sent = std::vector<std::pair<std::string, Json>>;
  EXPECT_EQ(f.peer->sent, (Sent{{"chat_send", Json{{"text", "hi"}, {"model", "anthropic:opus"}}},
                                {"chat_model", Json{{"model", "openai:gpt"}}},
                                {"chat_read", Json{{"model", "anthropic:opus"}}},
                                {"chat_send", Json{{"model", nullptr}}}}));
}

TEST(LinksForward, ACallPastItsLimitIsNotAnswering) {
  ForwardFixture f;
  auto link = *f.links.get("Studio");
  // Calls remote_call directly to set a 20 ms limit instead of the 8 s that forward_limit gives
  // this method.
  auto answer = Links::remote_call(*link, "chat_steer", Json::object(), std::chrono::milliseconds(20), {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Studio is not answering");
  // The peer itself reports `other` with "stopped" once its token is stopped; the passed limit
  // decides the kind and the words, not that answer.
  EXPECT_EQ(answer.error().kind, LinkFailureKind::not_answering);
  // remote_call leaves the status alone, so the link is still in the state it was created with.
  EXPECT_EQ(link->status(), kLinkNotKnown);
}

}  // namespace
}  // namespace qiv::interact
