// The built program served with saved tokens, a phone paired with a code of
// the access file, and its numbered changes sent by Python's urllib
// (mutations_over_http.py): the counter rules and receipts over real HTTP,
// each operation once, and a change left unfinished finished at the next
// start.
#include <gtest/gtest.h>

#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

std::string script() {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  return std::string(source ? source : ".") + "/qiv/ui/serve/mutations_over_http.py";
}

// The program's base address once it printed its line; empty when it did not.
std::string base_of(served::Program& program) {
  const std::string line = served::Program::read_line(program.out, 60s);
  const std::string prefix = "http://127.0.0.1:";
  if (!line.starts_with(prefix)) return {};
  return prefix + std::to_string(std::stoi(line.substr(prefix.size())));
}

std::string curl_pair(const std::string& base, const std::string& code) {
  auto r = qiv::testing::run_program(
      "/usr/bin/curl", {"-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                        R"({"code":")" + code + R"(","deviceName":"Pixel","installationNonce":"n-1"})",
                        base + "/client/v1/pair"});
  auto answer = parse_json(r.out);
  return answer && answer->contains("credential") ? (*answer)["credential"].get<std::string>() : std::string();
}

TEST(ServedMutations, APairedPhonesChangesHappenOnceAndSurviveARestart) {
  qiv::testing::TempDir home;
  std::filesystem::create_directories(home.path() / "store");
  AccessFile access(home.path() / "store" / "access.json");
  const std::string owner = access.create_token("desk").value();
  const std::string code =
      access.create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
  const std::string db = (home.path() / "store" / "meta.db").string();

  std::string credential;
  {
    served::Program program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
    served::StopOnExit stop(program);
    const std::string base = base_of(program);
    ASSERT_FALSE(base.empty()) << served::Program::read_line(program.err, 1s);
    const served::Address at{static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))), owner};
    const Json location = served::hello_location(at);
    credential = curl_pair(base, code);
    ASSERT_FALSE(credential.empty());
    auto first = qiv::testing::run_program("/usr/bin/python3",
                                           {script(), "first", base, credential, db, location["project"].get<std::string>(),
                                            location["session"].get<std::string>()});
    EXPECT_EQ(first.out, "ok\n") << first.out << first.err;
  }
  served::Program program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
  served::StopOnExit stop(program);
  const std::string base = base_of(program);
  ASSERT_FALSE(base.empty()) << served::Program::read_line(program.err, 1s);
  auto second = qiv::testing::run_program("/usr/bin/python3", {script(), "second", base, credential, db});
  EXPECT_EQ(second.out, "ok\n") << second.out << second.err;
}

}  // namespace
}  // namespace qiv::ui
