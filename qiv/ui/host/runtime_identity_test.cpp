/*
 * Checks the runtime's identity at two levels: the function called directly on the fixture's
 * store, and a whole host opened over it. The cases cover a first use, an unusable record and a
 * store that refuses the write.
 */
#include "qiv/ui/host/runtime_identity.hpp"

#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/test_support.hpp"

namespace qiv::ui {
namespace {

class RuntimeIdentityTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  // Gives nothing for a missing record and for a failed read, but a failed read also fails the
  // test.
  std::optional<Json> stored() {
    auto record = store::store_record_get(*store, "runtime", "self");
    EXPECT_TRUE(record);
    return record ? *record : std::nullopt;
  }
};

TEST_F(RuntimeIdentityTest, MadeOnceThenRead) {
  const std::string id = host_runtime_self_id(*store);
  EXPECT_EQ(id.size(), 36u);
  // Index 14 opens the third group (8 digits, a hyphen, 4 digits and a hyphen come before it),
  // where a version-4 UUID carries its version.
  EXPECT_EQ(id[14], '4');
  ASSERT_TRUE(stored());
  EXPECT_EQ(print_json(*stored()), print_json(Json{{"id", id}}));
  EXPECT_EQ(host_runtime_self_id(*store), id);
}

// A new store's first opening writes its identity in the commit of its
// first session: one sync of the log for both.
TEST_F(RuntimeIdentityTest, TheFirstOpeningWritesItWithTheFirstSession) {
  // Taken after the fixture has stored its own records, so the difference counts just the commits
  // of the opening.
  const std::uint64_t before = store->commit_count();
  HostOptions options;
  options.engine = next_engine();
  options.dispatcher = method_dispatcher();
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(store->commit_count() - before, 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ((*stored())["id"], opened->host->runtime_id());
  opened->host->close();
}

TEST_F(RuntimeIdentityTest, ARecordWithoutATextIdIsReplaced) {
  // The id 7 is a number, so the record exists but holds no text id.
  ASSERT_TRUE(store::store_record_put(*store, "runtime", "self", "", Json{{"id", 7}}));
  const std::string id = host_runtime_self_id(*store);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ((*stored())["id"], id);
}

TEST_F(RuntimeIdentityTest, TheHostKeepsOneIdWhenTheStoreRefusesIt) {
  store::testing::RawDb raw(store->root() / "meta.db");
  // The trigger aborts inserts of kind 'runtime' alone, so other records can still be written and
  // the host can open.
  raw.exec(
      "CREATE TRIGGER refuse_runtime BEFORE INSERT ON records WHEN NEW.kind = 'runtime' "
      "BEGIN SELECT RAISE(ABORT, 'no identity here'); END");
  // Without the host each call would make another id.
  EXPECT_NE(host_runtime_self_id(*store), host_runtime_self_id(*store));

  HostOptions options;
  options.engine = next_engine();
  options.dispatcher = method_dispatcher();
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  ASSERT_TRUE(opened) << opened.error();
  Host& host = *opened->host;
  const std::string first = (*host.call("hello", Json::object(), {}, {}))["runtime"];
  const std::string second = (*host.call("hello", Json::object(), {}, {}))["runtime"];
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(chat_resource_scope(host)["location"]["runtime"], first);
  // Nothing reached the store, so the matching ids above come from what the host keeps in memory.
  EXPECT_FALSE(stored());
  host.close();
}

}  // namespace
}  // namespace qiv::ui
