// A file sent into a project in parts, as the page sends it, with the
// program killed outright partway: between two parts, and while a part is on
// its way. The sender is told at once that the program is gone; nothing of
// the file is in the project meanwhile; and once the program is started
// again on the same home the parts that were not answered go again, the
// ones it kept are not asked for, and the file lands whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/programs/copies.hpp"
#include "qiv/core/base64.hpp"

namespace qiv::app {
namespace {

// Small enough for one call on a curl command line, and in several parts.
constexpr std::size_t kPart = 48 * 1024;
constexpr std::size_t kParts = 4;
// Sent before the kill, each answered.
constexpr std::size_t kAnswered = 2;
constexpr std::string_view kName = "trip.raw";
constexpr std::string_view kUpload = "photo-upload";

enum class Cut {
  between_parts,   // the next part is sent while the program is gone
  part_in_flight,  // its call is halfway over the wire when the program goes
};

struct KillCase {
  std::string_view name;
  Cut cut;
};

void PrintTo(const KillCase& kill, std::ostream* out) { *out << kill.name; }

class UploadKilled : public ProgramsWithProject, public ::testing::WithParamInterface<KillCase> {
 protected:
  UploadKilled() : bytes(noise(kPart * kParts, 7)) {}

  // The host call that sends part `index`, as the page makes it on the
  // project's files.
  Json part_call(std::size_t index) const {
    const std::string_view slice = std::string_view(bytes).substr(index * kPart, kPart);
    const Json part{{"path", std::string(kName)}, {"offset", index * kPart}, {"data", base64_encode(slice)}};
    return Json{{"method", "resource"},
                {"params", file_operation("upload_parts",
                                          Json{{"upload", std::string(kUpload)}, {"parts", Json::array({part})}})}};
  }

  Json file_operation(std::string_view kind, Json input) const {
    Json params = qiv::testing::project_operation(location, kind, std::move(input));
    params["ref"]["kind"] = "file";
    return params;
  }

  // Sends part `index`; the test fails unless it is answered whole.
  void send_part(std::size_t index) const {
    const Json call = part_call(index);
    const Json sent = here.rpc("resource", call["params"]);
    EXPECT_EQ(sent.value("result", Json()), (Json{{"written", kPart}})) << "part " << index << ": " << sent.dump();
  }

  // The call of part `index` started with curl at a crawl, so that it is
  // still going out when the program is killed: its process, once curl has
  // written the request's head and the first of its body.
  pid_t start_slow_part(std::size_t index) {
    const auto body = dir.write("slow/part.json", print_json(part_call(index)));
    const int out = ::open((slow / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((slow / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t curl = qiv::testing::spawn_child(
        "/usr/bin/curl",
        {"-sS", "--max-time", "60", "--limit-rate", "4K", "--trace-ascii", (slow / "trace").string(), "-w",
         "\n%{http_code}", "-X", "POST", "-H", "x-qiv-token: " + here.token(), "-H", "Content-Type: application/json",
         "--data-binary", "@" + body.string(), here.url() + "/rpc"},
        {}, dir.path(), out, err, false);
    ::close(out);
    ::close(err);
    EXPECT_GT(curl, 0);
    const bool going = qiv::testing::eventually(
        [&] { return files_under(slow)["trace"].find("=> Send data") != std::string::npos; }, 30s, 10ms);
    EXPECT_TRUE(going) << "curl sent nothing of the part";
    return curl;
  }

  // Whether the process `child` ends within `wait`; its exit code, -1 when
  // it did not end.
  static int ends_within(pid_t child, std::chrono::seconds wait) {
    int status = 0;
    const bool ended =
        qiv::testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, wait, 10ms);
    if (ended) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }

  const std::string bytes;
  Json location;
  // What the slow call's curl wrote: its trace, output and errors.
  const std::filesystem::path slow = dir / "slow";
};

TEST_P(UploadKilled, TheSenderIsToldNoHalfFileIsLeftAndTheUnansweredPartsFinishTheFile) {
  ASSERT_TRUE(here.start());
  const std::map<std::string, std::string> before = {{"notes.md", "Day one: the coast.\n"}};
  add_project("trip", before);
  ASSERT_FALSE(HasFatalFailure());
  location = hello_location(here);
  ASSERT_FALSE(location.value("project", "").empty()) << location.dump();

  for (std::size_t index = 0; index < kAnswered; ++index) send_part(index);
  ASSERT_FALSE(HasFailure());

  pid_t curl = -1;
  if (GetParam().cut == Cut::part_in_flight) {
    curl = start_slow_part(kAnswered);
    ASSERT_FALSE(HasFailure());
  }
  // The sender hears at once that nothing answers: no call waits out its
  // time.
  const auto killed = std::chrono::steady_clock::now();
  here.kill();
  if (curl > 0) {
    EXPECT_NE(ends_within(curl, 15s), -1) << "the call of the part did not end";
    EXPECT_EQ(last_word_line(files_under(slow)["out"]), "000") << files_under(slow)["err"];
    EXPECT_NE(files_under(slow)["err"], "");
  } else {
    const auto refused = here.http("POST", "/rpc", print_json(part_call(kAnswered)), {"x-qiv-token: " + here.token()});
    EXPECT_EQ(refused.status, 0) << refused.body;
    EXPECT_NE(refused.error, "");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);

  // Nothing of the file reached the project, and nothing anywhere was left
  // half-written.
  EXPECT_EQ(files_under(work), before);
  EXPECT_EQ(half_written(work), std::vector<std::filesystem::path>());
  EXPECT_EQ(half_written(here.home()), std::vector<std::filesystem::path>());

  // Started again on the same home, the parts kept stand: sending again from
  // the first part not answered is taken, and the file is added whole.
  ASSERT_TRUE(here.start());
  // Back in the project, as its picker opens it, the chat is the one the
  // parts were sent in.
  const Json opened = here.rpc("open_project", Json{{"id", location.value("project", "")}});
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  EXPECT_EQ(hello_location(here), location);
  for (std::size_t index = kAnswered; index < kParts; ++index) send_part(index);
  const Json added = here.rpc("resource", file_operation("upload_add", Json{{"upload", std::string(kUpload)}}));
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  EXPECT_EQ(added["result"]["added"], Json::array({std::string(kName)}));

  auto after = files_under(work);
  const std::string landed = after[std::string(kName)];
  EXPECT_EQ(landed.size(), bytes.size());
  EXPECT_EQ(sha256_hex(landed), sha256_hex(bytes));
  after.erase(std::string(kName));
  EXPECT_EQ(after, before);
  // Only the add's marker is left, to answer the add again should its answer
  // be lost.
  const Texts left = uploads_of(here);
  ASSERT_EQ(left.size(), 1U) << ::testing::PrintToString(left);
  EXPECT_TRUE(left[0].ends_with(".done")) << left[0];
  EXPECT_EQ(half_written(work), std::vector<std::filesystem::path>());

  EXPECT_EQ(here.stop(), 0) << here.errors();
  EXPECT_EQ(qiv::testing::processes_at_home(here.home()), std::vector<pid_t>());
  EXPECT_EQ(half_written(here.home()), std::vector<std::filesystem::path>());
}

INSTANTIATE_TEST_SUITE_P(Cuts, UploadKilled,
                         ::testing::Values(KillCase{"BetweenParts", Cut::between_parts},
                                           KillCase{"WithAPartInFlight", Cut::part_in_flight}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qiv::app
