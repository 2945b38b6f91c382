// The built program served with saved tokens and a phone paired with a code
// of the access file, asked over curl: the hello's exact bytes as the
// program's settings make its capabilities, and the results a phone
// downloads from an agent's conversation and from one of its threads.
#include <time.h>

#include <gtest/gtest.h>

#include "qiv/store/store.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/devices/views/results_test_support.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeviceViewsProgramRoute = "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e";

struct DeviceViewsProgramCurled {
  std::string status;
  std::string body;
};

// One GET as the phone makes it; the status is curl's three digits.
DeviceViewsProgramCurled curl_get(const std::string& base, const std::string& credential, const std::string& path) {
  auto r = qiv::testing::run_program("/usr/bin/curl", {"-sS", "-H", "Authorization: Bearer " + credential, "-w",
                                                       "\n%{http_code}", base + path});
  const auto cut = r.out.rfind('\n');
  if (cut == std::string::npos) return {"", r.out + r.err};
  return {r.out.substr(cut + 1), r.out.substr(0, cut)};
}

struct Served {
  served::Program program;
  served::StopOnExit stop{program};
  std::string base;
  std::string credential;

  Served(const std::filesystem::path& home, const std::string& code, const served::Env& env)
      : program(served::start(home, "1", env, "mock:demo", {"--tokens"})) {
    const std::uint16_t port = served::loopback_port(program);
    if (port == 0) return;
    base = "http://127.0.0.1:" + std::to_string(port);
    credential = served::pair_phone(base, code);
  }
};

std::string limits_and_counter(const std::string& credential) {
  return R"("limits":{"pageSize":50,"eventBytes":65536,"uploadPartBytes":5242880,"uploadBytes":52428800,)"
         R"("terminalWriteBytes":16384,"terminalReplayBytes":262144},"mutationEpoch":")" +
         mutation_epoch_of(credential) + R"(","nextMutationCounter":"1")";
}

constexpr std::string_view kFixedNames =
    R"("home","chats","approvals","results","results.download","chat.send","chat.create",)"
    R"("chat.create.idempotent","project.terminal","project.create")";
constexpr std::string_view kHead = R"({"protocolMajor":1,"protocolMinor":11,"minimumClientMinor":0,"capabilities":[)";

// An RFC 3339 time a day from now: the relay pilot's end.
std::string a_day_from_now() {
  const std::time_t at = std::time(nullptr) + 86'400;
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

TEST(ServedHelloAndResults, HelloNamesWhatTheProgramOffersByteForByte) {
  {
    qiv::testing::TempDir home;
    const auto pairing = served::prepare_pairing(home.path());
    Served plain(home.path(), pairing.code, {});
    ASSERT_FALSE(plain.base.empty()) << served::Program::read_line(plain.program.err, 1s);
    ASSERT_FALSE(plain.credential.empty());
    const DeviceViewsProgramCurled hello = curl_get(plain.base, plain.credential, "/client/v1/hello");
    EXPECT_EQ(hello.status, "200");
    // The served program opens project orchestrators, so the agent
    // services follow the ten fixed names; without a route id there is no
    // routeId at all, not a null one.
    EXPECT_EQ(hello.body, std::string(kHead) + std::string(kFixedNames) +
                              R"(,"agents.conversations","agents.threads","agents.create","agents.profile"],)" +
                              limits_and_counter(plain.credential) + "}");

    // A device whose last change took the largest counter is told that
    // counter again, as its decimal text, not one past it.
    const std::string db = (home.path() / "store" / "meta.db").string();
    const std::string id = device_key_of(plain.credential) + ":" + mutation_epoch_of(plain.credential);
    const auto put = qiv::testing::run_program(
        "/usr/bin/python3",
        {"-c",
         "import sqlite3, sys\n"
         "with sqlite3.connect(sys.argv[1], timeout=30) as db:\n"
         "    db.execute(\"INSERT OR REPLACE INTO records(kind, id, scope, updated_at, json) VALUES "
         "('client_mutation_highwater', ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
         "'{\\\"counter\\\":\\\"18446744073709551615\\\"}')\", (sys.argv[2], sys.argv[3]))\n",
         db, id, device_key_of(plain.credential)});
    ASSERT_EQ(put.exit_code, 0) << put.err;
    const DeviceViewsProgramCurled highest = curl_get(plain.base, plain.credential, "/client/v1/hello");
    EXPECT_NE(highest.body.find(R"("nextMutationCounter":"18446744073709551615")"), std::string::npos)
        << highest.body;
  }
  qiv::testing::TempDir home;
  const auto pairing = served::prepare_pairing(home.path());
  const served::Env env = {{"QIV_ACCOUNT_OWNER_SUBJECT", "account|owner-1"},
                           {"QIV_ACCOUNT_ROUTE_ID", std::string(kDeviceViewsProgramRoute)},
                           {"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.invalid"},
                           {"QIV_ACCOUNT_PAIRING_JWKS_URL", "https://accounts.invalid/v1/runtime-pairing/jwks"},
                           {"QIV_NATIVE_PUSH_RELAY_ORIGIN", "https://relay.invalid"},
                           {"QIV_NATIVE_PUSH_ROUTE_ID", std::string(kDeviceViewsProgramRoute)},
                           {"QIV_NATIVE_PUSH_UNTIL", a_day_from_now()}};
  Served all(home.path(), pairing.code, env);
  ASSERT_FALSE(all.base.empty()) << served::Program::read_line(all.program.err, 1s);
  ASSERT_FALSE(all.credential.empty());
  const DeviceViewsProgramCurled hello = curl_get(all.base, all.credential, "/client/v1/hello");
  EXPECT_EQ(hello.status, "200");
  EXPECT_EQ(hello.body, std::string(kHead) + std::string(kFixedNames) +
                            R"(,"models.select","account.pair","agents.conversations","agents.threads",)"
                            R"("agents.create","agents.profile","push.native","connections.authorize"],)" +
                            limits_and_counter(all.credential) + R"(,"routeId":")" + std::string(kDeviceViewsProgramRoute) + "\"}");

  // The desk's own token passes the token gate but is no paired device, so
  // the push routes refuse it: its hello does not offer native push.
  const DeviceViewsProgramCurled desk = curl_get(all.base, pairing.owner, "/client/v1/hello");
  EXPECT_EQ(desk.status, "200");
  EXPECT_EQ(desk.body, std::string(kHead) + std::string(kFixedNames) +
                           R"(,"models.select","account.pair","agents.conversations","agents.threads",)"
                           R"("agents.create","agents.profile","connections.authorize"],)" +
                           limits_and_counter(pairing.owner) + R"(,"routeId":")" + std::string(kDeviceViewsProgramRoute) + "\"}");
}

// The store the program will serve, seeded before it starts: the agent's
// main conversation and its thread each produced a report, and so did
// another project.
struct DeviceViewsProgramSeeded {
  std::string top, mine, threads, elsewhere;

  explicit DeviceViewsProgramSeeded(const std::filesystem::path& store_dir) {
    auto store = store::store_open(store_dir).value();
    const testing::AgentResults agent(*store);
    top = agent.top.id;
    mine = agent.artifact(*store, agent.scope.id, "the agent's report");
    threads = agent.artifact(*store, agent.scope.id, "the thread's report");
    elsewhere = agent.artifact(*store, agent.top.id, "another project's report");
    agent.task(*store, "t1", 1, mine, std::nullopt);
    agent.task(*store, "t2", 2, threads, "thread-1");
  }
};

TEST(ServedHelloAndResults, APhoneDownloadsAnAgentsAndAThreadsResultButNotAnotherChats) {
  qiv::testing::TempDir home;
  const auto pairing = served::prepare_pairing(home.path());
  const DeviceViewsProgramSeeded seeded(home.path() / "store");
  Served program(home.path(), pairing.code, {});
  ASSERT_FALSE(program.base.empty()) << served::Program::read_line(program.program.err, 1s);
  ASSERT_FALSE(program.credential.empty());

  const std::string agent_chat = "/client/v1/chats/agent:" + seeded.top + ":scout/results/";
  const std::string thread_chat = "/client/v1/chats/thread-1/results/";
  const DeviceViewsProgramCurled agents = curl_get(program.base, program.credential, agent_chat + seeded.mine);
  EXPECT_EQ(agents.status, "200") << agents.body;
  EXPECT_EQ(agents.body, "the agent's report");
  const DeviceViewsProgramCurled threads = curl_get(program.base, program.credential, thread_chat + seeded.threads);
  EXPECT_EQ(threads.status, "200") << threads.body;
  EXPECT_EQ(threads.body, "the thread's report");

  const std::string missing = R"({"code":"result_missing","display":"That result is no longer available."})";
  for (const std::string& path : {agent_chat + seeded.threads, thread_chat + seeded.mine, agent_chat + seeded.elsewhere,
                                  "/client/v1/chats/no-such-chat/results/" + seeded.mine}) {
    const DeviceViewsProgramCurled answer = curl_get(program.base, program.credential, path);
    EXPECT_EQ(answer.status, "404") << path;
    EXPECT_EQ(answer.body, missing) << path;
  }
}

}  // namespace
}  // namespace qiv::ui
