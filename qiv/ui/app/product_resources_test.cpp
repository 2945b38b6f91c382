#include "qiv/ui/app/product_resources.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/host/real_engine_support.hpp"

namespace qiv::ui {
namespace {

TEST(ProductResources, TheGraphSeesTheRuntimesLanesOnceTheEngineHasOpened) {
  qiv::testing::TempDir dir;
  auto engine = testing::real_engine(dir.path() / "ws");
  auto services = product_resource_services(engine);
  ASSERT_TRUE(services->lanes);
  EXPECT_EQ(services->lanes(), nullptr);

  auto first = engine->first_chat_session(
      std::make_shared<ChatEventSink>(std::make_shared<ChatEventChannel>()));
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto table = dynamic_cast<InteractionSession&>(**first).engine().runtime().runtime().lanes;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(services->lanes(), table);

  first->reset();
  engine.reset();
  EXPECT_EQ(services->lanes(), nullptr);
}

}  // namespace
}  // namespace qiv::ui
