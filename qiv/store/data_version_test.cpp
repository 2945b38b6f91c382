#include "qiv/store/data_version.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "qiv/store/commit_group.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using testing::RawDb;

class DataVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root", StoreOptions{.busy_timeout = std::chrono::milliseconds(50)});
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    put("a");
  }

  void put(const std::string& id) { ASSERT_TRUE(store_record_put(*store_, "note", id, "p1", Json::object())); }

  DataVersion version() {
    auto v = store_data_version(*store_);
    EXPECT_TRUE(v.has_value());
    return v.value_or(DataVersion{});
  }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(DataVersionTest, StaysWhileOnlyReadsRunAndMovesWithEveryWrite) {
  const DataVersion first = version();
  ASSERT_TRUE(store_record_get(*store_, "note", "a"));
  EXPECT_EQ(version(), first);

  put("b");
  const DataVersion written = version();
  EXPECT_NE(written, first);

  // The same row written again with the same value is still a write.
  put("b");
  EXPECT_NE(version(), written);
}

TEST_F(DataVersionTest, MovesWhenAnotherConnectionCommits) {
  const DataVersion before = version();
  RawDb other(tmp_ / "root/meta.db");
  other.exec("UPDATE records SET json='{\"changed\":true}' WHERE kind='note' AND id='a'");
  EXPECT_NE(version(), before);
}

TEST_F(DataVersionTest, NoneInsideTheThreadsOpenTransaction) {
  const DataVersion before = version();
  {
    CommitGroup group(*store_);
    put("b");
    EXPECT_EQ(store_data_version(*store_), std::nullopt);
    ASSERT_TRUE(group.commit());
  }
  const auto after = store_data_version(*store_);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, before);
}

// A new store made from an image writes its first commit beside meta.db and
// then works on a connection of its own, whose counts start afresh: the
// version still moves with that first write.
TEST(DataVersionOfANewStore, MovesWithTheFirstCommitOnTheConnectionThatTakesOver) {
  TempDir tmp;
  ASSERT_TRUE(new_database_file(tmp / "image.db"));
  std::ifstream in(tmp / "image.db", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::span image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto opened = store_open(tmp / "root", StoreOptions{.new_database = image});
  ASSERT_TRUE(opened) << opened.error().message;
  Store& store = **opened;
  const auto before = store_data_version(store);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(store_record_put(store, "note", "a", "p1", Json::object()));
  const auto after = store_data_version(store);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
}

// A store opened again on the root of one closed starts its counts again, and
// may take its address: the version tells the two apart all the same, and a
// value kept from the first is not the second's answer.
TEST(DataVersionOfAReopenedStore, DiffersFromTheClosedOnesAfterTheSameWrites) {
  TempDir tmp;
  KeptAtVersion<std::string, int> kept;
  auto session = [&](int value) -> std::pair<DataVersion, int> {
    auto opened = store_open(tmp / "root");
    EXPECT_TRUE(opened) << opened.error().message;
    Store& store = **opened;
    EXPECT_TRUE(store_record_put(store, "note", "a", "p1", Json{{"v", value}}));
    const auto version = store_data_version(store).value_or(DataVersion{});
    const int read = kept.read(store, "a", [&]() -> std::optional<int> { return value; }).value_or(-1);
    return {version, read};
  };
  const auto [first, first_read] = session(1);
  const auto [second, second_read] = session(2);
  EXPECT_EQ(first_read, 1);
  EXPECT_EQ(second_read, 2) << "the closed store's value answered for the new one";
  EXPECT_EQ(second.own, first.own) << "the counts start again";
  EXPECT_NE(second, first);
}

}  // namespace
}  // namespace qiv::store
