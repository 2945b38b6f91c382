/*
 * Checks the JSON that the record kit writes for the computer records, compared as exact strings
 * so that key order, omitted fields and number format all count.
 */
#include "qiv/computer/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "qiv/core/records/tool_error.hpp"

namespace qiv::computer {
namespace {

std::string written(const auto& record) {
  auto value = rec::try_write_value(record);
  EXPECT_TRUE(value.has_value());
  // A failed write gives an empty string after the failed expectation, so an error is never
  // dereferenced as a value.
  return value ? print_json(*value) : std::string();
}

TEST(ComputerRecords, FlagsAndAbsentTextsAreLeftOut) {
  // The empty name is still written because `name` is a required field; only defaulted fields can
  // drop out.
  EXPECT_EQ(written(Element{.ref = 3, .role = "button", .name = ""}), R"({"ref":3,"role":"button","name":""})");
  // The positional values follow Element's declaration order. Frame sides are doubles, so 30 is
  // printed as 30.0.
  Element full{3, "text field", "To", "ann", true, true, "to-field", "recipient", true, Frame{1, 2.5, 30, 4}};
  EXPECT_EQ(written(full),
            R"({"ref":3,"role":"text field","name":"To","value":"ann","disabled":true,"selected":true,)"
            R"("identifier":"to-field","description":"recipient","focused":true,)"
            R"("frame":{"x":1.0,"y":2.5,"w":30.0,"h":4.0}})");
  EXPECT_EQ(written(MenuItem{.name = "Save"}), R"({"name":"Save"})");
  EXPECT_EQ(written(MenuItem{"Export", true, true, "Ctrl+E"}),
            R"({"name":"Export","disabled":true,"submenu":true,"keys":"Ctrl+E"})");
  EXPECT_EQ(written(App{"Mail", 42, false}), R"({"name":"Mail","pid":42,"front":false})");
  EXPECT_EQ(written(WindowMetadata{"Mail", "Inbox", std::nullopt}), R"({"app":"Mail","window":"Inbox"})");
}

TEST(ComputerRecords, WindowMetadataEncodes) {
  auto json = window_metadata_to_json(WindowMetadata{"Mail", "Inbox", "w-1"});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(print_json(*json), R"({"app":"Mail","window":"Inbox","window_identifier":"w-1"})");
}

TEST(ComputerRecords, AFrameThatIsNotFiniteFailsTheElement) {
  Element bad{.ref = 1, .role = "button", .name = "OK"};
  // One infinite coordinate in the optional frame fails the whole element, since JSON has no
  // infinity.
  bad.frame = Frame{std::numeric_limits<double>::infinity(), 0, 1, 1};
  EXPECT_FALSE(rec::try_write_value(bad).has_value());
}

}  // namespace
}  // namespace qiv::computer
