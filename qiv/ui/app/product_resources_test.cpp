#include "qiv/ui/app/product_resources.hpp"

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

std::shared_ptr<InteractionAdapter> mock_engine(const std::filesystem::path& folder) {
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  builder.workspace(folder).provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.has_value()) << built.error().text();
  interact::InteractionConfig config;
  config.name = "QIV";
  config.with_runtime(sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built))));
  return std::make_shared<InteractionAdapter>(std::move(config), interact::OpenOptions{});
}

TEST(ProductResources, TheGraphSeesTheRuntimesLanesOnceTheEngineHasOpened) {
  qiv::testing::TempDir dir;
  auto engine = mock_engine(dir.path() / "ws");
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
