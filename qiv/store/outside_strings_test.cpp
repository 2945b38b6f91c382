/*
 * Checks the trip of a record's long strings out to the blob folder and back. The first test sends
 * values through outside_strings_text, decodes the text and reads it with outside_strings_read,
 * then asks outside_strings_read_text for the same record as text. The second builds row texts by
 * hand whose list is damaged or names a blob that was not stored, and expects both readers to
 * fail.
 */
#include "qiv/store/outside_strings.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

namespace fs = std::filesystem;

// `dir` is declared before `store`, so members are destroyed in the order that lets go of the
// store first and the folder under it afterwards.
struct Fixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<Store> store;
  Fixture() {
    auto opened = store_open(dir / "store");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
  }
  // Counts regular files directly in the blob folder without going into subfolders. The first test
  // makes a new Fixture for each case, so the count holds that case's blobs alone.
  std::size_t blobs() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(blob_folder(*store))) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }
};

// Exactly at the bound, the shortest string that moves out: the code keeps a string only when its
// size is below kOutsideStringBytes.
const std::string kLong(kOutsideStringBytes, 'x');
// Differs from kLong in content, so the two in one value need a blob each.
const std::string kOtherLong = std::string(kOutsideStringBytes + 1, 'y');

TEST(OutsideStrings, AValueReadsBackWholeAndItsRowKeepsOnlyWhatIsShort) {
  struct Case {
    const char* name;
    Json value;
    std::size_t blobs;  // the blobs it leaves
  };
  const Case cases[] = {
      {"short strings stay in the row", Json{{"a", "short"}, {"b", Json::array({1, "two"})}}, 0},
      {"one string just below the bound stays", Json{{"a", std::string(kOutsideStringBytes - 1, 'x')}}, 0},
      {"a long string at the top", Json{{"input", kLong}, {"after", 1}}, 1},
      {"long strings in arrays and under keys a pointer escapes",
       Json{{"events", Json::array({Json{{"a/b~c", kLong}}, kOtherLong, "short"})}}, 2},
      {"the same long string twice is one blob", Json{{"a", kLong}, {"b", Json::array({kLong})}}, 1},
      {"a value that is not an object stays whole", Json::array({kLong}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto text = outside_strings_text(*fx.store, c.value);
    ASSERT_TRUE(text) << text.error().full_text();
    EXPECT_EQ(fx.blobs(), c.blobs);
    if (c.blobs == 0) {
      EXPECT_EQ(*text, *encode_json_text(c.value));
    } else {
      EXPECT_LT(text->size(), 4096u);
    }
    auto row = decode_json_text(*text);
    ASSERT_TRUE(row);
    auto back = outside_strings_read(blob_folder(*fx.store), *row);
    ASSERT_TRUE(back) << back.error().full_text();
    // Compared inside EXPECT_TRUE so that a failure prints at most 200 bytes of the value instead
    // of its long strings.
    EXPECT_TRUE(*back == c.value) << back->dump().substr(0, 200);
    // The reader of record texts gives the same, and nothing to do for a
    // row that kept its strings.
    auto whole = outside_strings_read_text(blob_folder(*fx.store), *text);
    ASSERT_TRUE(whole);
    if (c.blobs == 0) {
      EXPECT_FALSE(whole->has_value());
    } else {
      ASSERT_TRUE(whole->has_value());
      EXPECT_EQ(**whole, *encode_json_text(c.value));
    }
  }
}

TEST(OutsideStrings, ARowThatNamesWhatIsNotThereFailsItsRead) {
  Fixture fx;
  const std::string missing = blake3_hex("never stored");
  struct Case {
    const char* name;
    Json outside;
  };
  const Case cases[] = {
      {"a blob that is not stored", Json::array({Json::array({"/input", missing})})},
      {"a pointer to no string of the record", Json::array({Json::array({"/nowhere", missing})})},
      {"a pointer that does not read", Json::array({Json::array({"input", missing})})},
      {"a pointer with a bad escape", Json::array({Json::array({"/in~2put", missing})})},
      {"an array index past any number", Json::array({Json::array({"/list/99999999999999999999999", missing})})},
      {"an address that is no address", Json::array({Json::array({"/input", "../../meta.db"})})},
      {"a pair that is not a pair", Json::array({"/input"})},
      {"no list", Json("/input")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "/input" and "/list/0" do lead to strings here, so a case with the pointer "/input" gets
    // past the pointer checks and fails at the blob or its address.
    const Json row{{"input", ""}, {"list", Json::array({""})}, {"strings_outside_row", c.outside}};
    EXPECT_FALSE(outside_strings_read(blob_folder(*fx.store), row));
    EXPECT_FALSE(outside_strings_read_text(blob_folder(*fx.store), *encode_json_text(row)));
  }
  // The key below the top is a record's own text, not the row's list.
  const Json nested{{"input", Json{{"strings_outside_row", "mine"}}}};
  auto read = outside_strings_read(blob_folder(*fx.store), nested);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, nested);
  // The nested key puts the searched bytes into the text, so the quick search does not settle this
  // one; the text is decoded, and the missing top-level key gives none.
  auto text = outside_strings_read_text(blob_folder(*fx.store), *encode_json_text(nested));
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->has_value());
}

}  // namespace
}  // namespace qiv::store
