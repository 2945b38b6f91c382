// The built program served with saved tokens: a device paired over curl
// lists the agents of the program's own store, and the models view is not
// offered, the program having no route id.
#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// curl's answer: the body, then a line with the status code.
std::string curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-sS", "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  return qiv::testing::run_program("/usr/bin/curl", all).out;
}
std::pair<std::string, std::string> split_status(const std::string& answer) {
  const auto end = answer.rfind('\n');
  if (end == std::string::npos) return {answer, ""};
  return {answer.substr(0, end), answer.substr(end + 1)};
}

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> names;
  for (const Json& agent : list) names.push_back(agent.value("project", "") + "/" + agent.value("name", ""));
  return names;
}

TEST(ServedDeviceViews, APairedDeviceListsTheAgentsAndHasNoModels) {
  qiv::testing::TempDir home;
  const served::Pairing pairing = served::prepare_pairing(home.path());
  served::Program program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
  served::StopOnExit stop(program);
  const std::uint16_t port = served::loopback_port(program);
  ASSERT_NE(port, 0) << served::Program::read_line(program.err, 1s);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const served::Address at{port, pairing.owner};

  // Two agents, made as the page makes them.
  const Json location = served::hello_location(at);
  for (const char* name : {"alpha", "beta"}) {
    const Json made = served::create_agent(at, location, name, "helps");
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
  }

  const std::string credential = served::pair_phone(base, pairing.code);
  ASSERT_FALSE(credential.empty());

  const auto [agents, agents_status] =
      split_status(curl({"-H", "Authorization: Bearer " + credential, base + "/client/v1/agents"}));
  ASSERT_EQ(agents_status, "200") << agents;
  const Json listed = parse_json(agents).value();
  ASSERT_TRUE(listed.is_object() && listed.size() == 1 && listed["agents"].is_array()) << agents;
  // The page's own list of the same store, in the same order.
  const Json page = served::project_call(at, location, "agents", Json{{"all", true}});
  ASSERT_TRUE(page.value("ok", false)) << page.dump();
  const auto names = names_of(listed["agents"]);
  EXPECT_EQ(names, names_of(page["result"])) << page.dump();
  EXPECT_EQ(names.size(), 2u) << agents;

  const auto [models, models_status] =
      split_status(curl({"-H", "Authorization: Bearer " + credential, base + "/client/v1/models"}));
  EXPECT_EQ(models_status, "503");
  EXPECT_EQ(models, R"({"code":"models_unavailable","display":"Models are not available on this connection."})");
  const auto [signed_out, signed_out_status] = split_status(curl({base + "/client/v1/agents"}));
  EXPECT_EQ(signed_out_status, "401") << signed_out;
}

}  // namespace
}  // namespace qiv::ui
