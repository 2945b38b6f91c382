/*
 * Drives the watcher registry through a table of small scenarios. Each one arranges a fresh
 * registry, looks up one key, and then checks which keys still hold an entry. This covers both
 * what a lookup answers and the rule that an entry without watchers does not stay behind.
 */
#include "qiv/ui/resources/services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qiv::ui {
namespace {

// Runtime and project are fixed, so two calls with equal arguments make equal references, which
// the cases on duplicates and removal rely on.
ResourceRef watcher(std::string session, ResourceKind kind = ResourceKind::terminal, std::string id = "t1",
                    ResourceAuthority authority = ChatAuthority{}) {
  return ResourceRef{{"rt", "p1", std::move(session)}, kind, std::move(id), std::move(authority)};
}

// Sorting makes the comparison independent of the order of watchers, but repeats are kept, so
// {"a", "a"} still means two separate watchers.
std::vector<std::string> sessions(std::vector<ResourceRef> refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.location.session);
  std::ranges::sort(out);
  return out;
}

TEST(ResourceRegistryTest, EdgeCases) {
  const ResourceKey t1{ResourceKind::terminal, "p1", "t1"};
  const ResourceKey star{ResourceKind::terminal, "p1", "*"};
  struct Case {
    const char* name;
    std::function<void(ResourceRegistry&)> arrange;
    // The key handed to watchers_of once `arrange` is done.
    ResourceKey asked;
    std::vector<std::string> watchers;  // their sessions, sorted
    std::vector<ResourceKey> entries;   // keys that must still hold an entry
    std::vector<ResourceKey> gone;      // keys that must hold none
  };
  const Case cases[] = {
      {"an empty registry answers nothing and makes nothing", [](ResourceRegistry&) {}, t1, {}, {}, {t1, star}},
      {"under the id and under * is returned once",
       [&](ResourceRegistry& r) {
         r.insert(t1, watcher("a"));
         r.insert(star, watcher("a"));
       },
       t1, {"a"}, {t1, star}, {}},
      {"a lookup of * answers the wildcard's watchers once",
       [&](ResourceRegistry& r) { r.insert(star, watcher("a")); }, star, {"a"}, {star}, {}},
      {"another kind's wildcard is not consulted",
       [&](ResourceRegistry& r) { r.insert({ResourceKind::file, "p1", "*"}, watcher("a", ResourceKind::file)); }, t1,
       {}, {}, {}},
      {"another project's wildcard is not consulted",
       [&](ResourceRegistry& r) { r.insert({ResourceKind::terminal, "p2", "*"}, watcher("a")); }, t1, {}, {}, {}},
      {"an equal watcher twice is kept once, and one removal deletes the entry",
       [&](ResourceRegistry& r) {
         r.insert(t1, watcher("a"));
         r.insert(t1, watcher("a"));
         r.remove_matching(watcher("a"));
       },
       t1, {}, {}, {t1}},
      {"references that differ only in authority are two watchers",
       [&](ResourceRegistry& r) {
         r.insert(t1, watcher("a"));
         // Same session, kind and id as the line before; the authority alone makes it a second
         // watcher, so both are answered.
         r.insert(t1, watcher("a", ResourceKind::terminal, "t1", ProjectAuthority{"r1"}));
       },
       t1, {"a", "a"}, {t1}, {}},
      {"removing a watcher registered nowhere changes nothing",
       [&](ResourceRegistry& r) {
         r.insert(t1, watcher("a"));
         r.remove_matching(watcher("b"));
       },
       t1, {"a"}, {t1}, {}},
      {"dropping a session empties it everywhere and keeps others",
       [&](ResourceRegistry& r) {
         r.insert(t1, watcher("a"));
         r.insert(t1, watcher("b"));
         // Another kind, another project and a wildcard key: the drop must reach it all the same,
         // and its entry goes because "a" was its only watcher.
         r.insert({ResourceKind::file, "p9", "*"}, watcher("a", ResourceKind::file));
         r.drop_subscriber("a");
       },
       t1, {"b"}, {t1}, {{ResourceKind::file, "p9", "*"}}},
      {"removing a key without an entry changes nothing; the wildcard still answers",
       [&](ResourceRegistry& r) {
         r.insert(star, watcher("a"));
         r.remove(t1);
       },
       t1, {"a"}, {star}, {}},
      {"removing an id leaves the wildcard, removing * leaves the id",
       [&](ResourceRegistry& r) {
         r.insert(t1, watcher("a"));
         r.insert(star, watcher("b"));
         // Removes the entry stored under "*" alone; "*" is not read here as every id of the kind,
         // so t1 keeps its watcher.
         r.remove(star);
       },
       t1, {"a"}, {t1}, {star}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceRegistry registry;
    c.arrange(registry);
    EXPECT_EQ(sessions(registry.watchers_of(c.asked)), c.watchers);
    // Asked after the lookup, so an entry that the lookup itself had made would be noticed by the
    // `gone` checks.
    for (const auto& key : c.entries) EXPECT_TRUE(registry.has_key(key)) << key.id;
    for (const auto& key : c.gone) EXPECT_FALSE(registry.has_key(key)) << key.id;
  }
}

}  // namespace
}  // namespace qiv::ui
