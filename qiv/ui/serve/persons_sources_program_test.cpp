// The built program served with saved access tokens: what agents here may
// run comes in only by the person. A saved token adds no marketplace source
// and installs no skill package, by their calls or by /skills in a chat, as
// it adds no plugin; the signed-in page adds and installs them, and the
// token may still take them away.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// One POST to `path` with a JSON body and `headers` ("Name: value\r\n"
// each), on a connection of its own: the whole answer, head and body.
std::string post(std::uint16_t port, std::string_view path, const Json& body, const std::string& headers) {
  const std::string text = print_json(body);
  testing::RawClient client(port);
  client.send("POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
              headers + "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(text.size()) + "\r\n\r\n" + text);
  return client.read_until_close(60s);
}

TEST(ServedPersonsSources, ASavedTokenAddsNoSourceOrSkillPackageAndTheSignedInPageDoes) {
  qiv::testing::TempDir home;
  std::filesystem::create_directories(home.path() / "store");
  AccessFile access(home.path() / "store" / "access.json");
  const std::string token = access.create_token("script").value();
  // A code for a browser, as `token pair` makes one.
  const std::string code =
      access.create_pairing_code("Laptop", 600s, 3600s, std::nullopt, CredentialScope::owner, true).value();
  served::Program program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
  served::StopOnExit stop(program);
  const served::Address saved{served::loopback_port(program), token};
  ASSERT_NE(saved.port, 0) << served::Program::read_line(program.err, 1s);
  const Json location = served::hello_location(saved);

  const std::string package = "qiv.software-delivery";
  const auto package_view = [&] {
    const Json listed = served::project_call(saved, location, "skill_packages", nullptr);
    for (const Json& view : listed.value("result", Json::array())) {
      if (view.value("id", "") == package) return view;
    }
    return Json();
  };
  const std::string digest = package_view().value("digest", "");
  ASSERT_FALSE(digest.empty()) << "no reviewed package " << package;
  const auto chosen = [&] {
    const Json listed = served::rpc(saved, "marketplace_plugins", Json::object());
    return std::ranges::any_of(listed.value("result", Json::array()),
                               [](const Json& choice) { return choice.value("id", "") == "team-tools"; });
  };
  const Json install = qiv::testing::project_operation(location, "skill_package_install",
                                                       Json{{"id", package}, {"digest", digest}});

  const std::string skills = "skill packages, which agents here may run, are installed";
  const struct {
    std::string method;
    Json params;
    std::string what;
  } doors[] = {
      {"marketplace_add", Json{{"id", "team-tools"}}, "marketplace sources, whose plugins start programs here, are added"},
      {"resource", install, skills},
      {"command", Json{{"line", "/skills install " + package}}, skills},
      {"command", Json{{"line", "  /skills   install"}}, skills},
  };
  for (const auto& door : doors) {
    SCOPED_TRACE(door.method + " " + door.params.dump());
    EXPECT_EQ(served::rpc(saved, door.method, door.params),
              (Json{{"ok", false}, {"error", door.what + " only from this computer's window or a signed-in page"}}));
  }
  EXPECT_FALSE(chosen());
  EXPECT_EQ(package_view().value("installed", true), false);
  // What there is to install stays open to it.
  EXPECT_TRUE(served::rpc(saved, "command", Json{{"line", "/skills available"}}).value("ok", false));

  // The person's page, signed in with the code.
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(saved.port) + "\r\n";
  const std::string signed_in = post(saved.port, "/session", Json{{"code", code}, {"name", "Laptop"}}, origin);
  ASSERT_EQ(testing::status_of(signed_in), "200 OK") << signed_in;
  const auto session = signed_in.find("qivs_");
  ASSERT_NE(session, std::string::npos) << signed_in;
  const std::string cookie = "Cookie: qiv-session-" + std::to_string(saved.port) + "=" +
                             signed_in.substr(session, signed_in.find_first_of(";\r", session) - session) + "\r\n";
  const auto as_page = [&](std::string_view method, const Json& params) {
    const std::string answer =
        post(saved.port, "/rpc", Json{{"method", std::string(method)}, {"params", params}}, cookie + origin);
    return parse_json(testing::body_of(answer)).value_or(Json());
  };
  const Json added = as_page("marketplace_add", Json{{"id", "team-tools"}});
  EXPECT_EQ(added["result"].value("id", ""), "team-tools") << added.dump();
  EXPECT_TRUE(chosen());
  const Json installed = as_page("resource", install);
  EXPECT_EQ(installed["result"].value("installed", false), true) << installed.dump();
  EXPECT_EQ(package_view().value("installed", false), true);

  // Taking them away stays open to the token.
  const Json done{{"ok", true}, {"result", Json::object()}};
  EXPECT_EQ(served::rpc(saved, "marketplace_remove", Json{{"id", "team-tools"}}), done);
  EXPECT_FALSE(chosen());
  EXPECT_EQ(served::project_call(saved, location, "skill_package_remove", Json{{"id", package}}), done);
  EXPECT_EQ(package_view().value("installed", true), false);
}

}  // namespace
}  // namespace qiv::ui
