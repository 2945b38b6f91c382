/*
 * Checks that restricting families hides actions from both the listing and the calls, and that a
 * restricted family gives away nothing about its hidden part. The first test runs
 * restrict_adapters over two counting adapters with three predicates: some, all and none. The
 * second wraps an adapter that does have a summary and extras.
 */
#include "qiv/runtime/engine/restricted_adapter.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"

namespace qiv::runtime {
namespace {

using testing::TestAdapter;

// Builds a family whose descriptors carry only a name, the one field the restriction looks at.
std::shared_ptr<TestAdapter> family(std::string ns, std::vector<std::string> actions) {
  std::vector<ActionDescriptor> ds;
  for (auto& a : actions) {
    ActionDescriptor d;
    d.name = std::move(a);
    ds.push_back(std::move(d));
  }
  return std::make_shared<TestAdapter>(std::move(ns), std::move(ds));
}

// Its extras and summary are deliberately not empty, so a wrapper that forwarded either one would
// be caught.
class SummarisedAdapter final : public ToolAdapter {
 public:
  std::string namespace_name() const override { return "files"; }
  std::vector<ActionDescriptor> descriptors() const override { return {}; }
  [[nodiscard]] ToolResult call(std::string_view, const Json&, const CallContext&) const override { return ToolOutput{}; }
  std::vector<std::string> extras(const std::vector<std::string>&) const override { return {"x"}; }
  std::optional<std::string> summary() const override { return "reads and writes files"; }
};

TEST(RestrictedToolAdapterTest, KeepsWholeFamiliesRestrictsPartOnesAndDropsTheRest) {
  auto files = family("files", {"files.read", "files.write"});
  auto web = family("web", {"web.search"});
  auto kept = restrict_adapters({files, web}, [](std::string_view a) { return a == "files.read"; });
  ASSERT_EQ(kept.size(), 1u);
  auto* restricted = dynamic_cast<RestrictedToolAdapter*>(kept[0].get());
  ASSERT_NE(restricted, nullptr);
  EXPECT_EQ(restricted->namespace_name(), "files");
  ASSERT_EQ(restricted->descriptors().size(), 1u);
  EXPECT_EQ(restricted->descriptors()[0].name, "files.read");

  auto refused = restricted->call("files.write", Json::object(), CallContext{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unknown action: files.write");
  // The refusal alone would not show who refused; the count of 0 proves the call stopped at the
  // wrapper.
  EXPECT_EQ(files->calls.load(), 0);
  EXPECT_TRUE(restricted->call("files.read", Json::object(), CallContext{}));
  EXPECT_EQ(files->calls.load(), 1);

  auto all = restrict_adapters({files, web}, [](std::string_view) { return true; });
  ASSERT_EQ(all.size(), 2u);
  // Compares pointers: a fully kept family must be the same object, not a wrapper that behaves
  // alike.
  EXPECT_EQ(all[0], files);
  EXPECT_EQ(all[1], web);
  EXPECT_TRUE(restrict_adapters({files, web}, [](std::string_view) { return false; }).empty());
}

TEST(RestrictedToolAdapterTest, DescribesNothingOfWhatItHides) {
  RestrictedToolAdapter restricted(std::make_shared<SummarisedAdapter>(), {"files.read"});
  EXPECT_EQ(restricted.summary(), std::nullopt);
  EXPECT_TRUE(restricted.extras().empty());
}

}  // namespace
}  // namespace qiv::runtime
