// The built program served with saved tokens, a phone paired with a code of
// the access file, and its numbered changes sent by Python's urllib
// (mutations_over_http.py): the counter rules and receipts over real HTTP,
// each operation once, and a change left unfinished finished at the next
// start.
#include <gtest/gtest.h>

#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

std::string script() {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  return std::string(source ? source : ".") + "/qiv/ui/serve/mutations_over_http.py";
}

TEST(ServedMutations, APairedPhonesChangesHappenOnceAndSurviveARestart) {
  qiv::testing::TempDir home;
  const served::Pairing pairing = served::prepare_pairing(home.path());
  const std::string db = (home.path() / "store" / "meta.db").string();

  std::string credential;
  {
    served::Program program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
    served::StopOnExit stop(program);
    const std::uint16_t port = served::loopback_port(program);
    ASSERT_NE(port, 0) << served::Program::read_line(program.err, 1s);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const Json location = served::hello_location(served::Address{port, pairing.owner});
    credential = served::pair_phone(base, pairing.code);
    ASSERT_FALSE(credential.empty());
    auto first = qiv::testing::run_program("/usr/bin/python3",
                                           {script(), "first", base, credential, db, location["project"].get<std::string>(),
                                            location["session"].get<std::string>()});
    EXPECT_EQ(first.out, "ok\n") << first.out << first.err;
  }
  served::Program program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
  served::StopOnExit stop(program);
  const std::uint16_t port = served::loopback_port(program);
  ASSERT_NE(port, 0) << served::Program::read_line(program.err, 1s);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Work the page handed the writer the phone made: its conversation is
  // the work item's.
  const served::Address at{port, pairing.owner};
  const Json work = served::project_call(
      at, served::hello_location(at), "work_admit",
      Json{{"target", {{"kind", "agent"}, {"name", "writer"}}}, {"task", {{"objective", "Outline the notes"}}},
           {"request_id", "w-1"}});
  ASSERT_TRUE(work.value("ok", false)) << work.dump();
  auto second = qiv::testing::run_program(
      "/usr/bin/python3",
      {script(), "second", base, credential, db, work["result"]["conversation"].get<std::string>()});
  EXPECT_EQ(second.out, "ok\n") << second.out << second.err;
}

}  // namespace
}  // namespace qiv::ui
