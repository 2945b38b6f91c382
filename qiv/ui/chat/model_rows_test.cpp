// `models` and `chat_models` through Host::call: both answer the rows of the
// chat calls' model source, or its error.
#include <gtest/gtest.h>

#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {

// Collects the hosts a test opens so that they can be closed together, also when an assertion has
// ended the test early.
class ModelRowsTest : public ::testing::Test, protected testing::ChatFixture {
 protected:
  void TearDown() override {
    for (auto& host : hosts) host->close();
  }

  std::shared_ptr<Host> host_with(ChatCallServices services) {
    return hosts.emplace_back(open_host({}, std::move(services)));
  }

  // Folds both outcomes into one string, so one comparison covers rows and errors; the "error "
  // prefix keeps an error from passing for an answer.
  static std::string outcome(const CallResult& answer) { return answer ? answer->dump() : "error " + answer.error().full_text(); }

  std::vector<std::shared_ptr<Host>> hosts;
};

TEST_F(ModelRowsTest, BothNamesAnswerTheSourcesRowsOrItsError) {
  const Json rows = Json::parse(
      R"([{"provider":"anthropic","label":"Anthropic API","kind":"api","ready":true,"detail":"key set","fix":null,)"
      R"("models":["claude-sonnet-5-5"]}])");
  int asked = 0;
  ChatCallServices services;
  // Gives the rows twice and fails on the third request. The third call therefore sees the error
  // only if the earlier rows were not reused, and the counter confirms one request for each call.
  services.model_rows = [&](std::stop_token) -> std::expected<Json, UiError> {
    if (++asked == 3) return std::unexpected(ui_refusal("the key store could not be read"));
    return rows;
  };
  auto host = host_with(services);
  EXPECT_EQ(outcome(host->call("models", Json::object(), {}, {})), rows.dump());
  EXPECT_EQ(outcome(host->call("chat_models", Json::object(), {}, {})), rows.dump());
  EXPECT_EQ(outcome(host->call("models", Json::object(), {}, {})), "error the key store could not be read");
  EXPECT_EQ(asked, 3) << "every call builds the rows anew";
}

}  // namespace
}  // namespace qiv::ui
