// The cloud runtime against the cloud stand-ins, and Copy to Cloud into a
// served runtime.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/cloud_runtime.hpp"
#include "app/cloud/cloud_test_support.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::app {
namespace {

using namespace cloud_test;

// Plays both ends of cloud_runtime_start: the fake cloud in `server` hands out the address of a
// second fake server, `runtime`, whose answer to the token check each test picks with
// probe_answers. Names posted for new tokens gather in token_names, while `secrets` and the
// "cloud-device" file under `home` hold what survives between starts. Handlers are set before the
// call under test, and a later `on` for the same method and path takes over from the earlier one.
// ServedCloudRuntime, further down, puts a real served program in the runtime's place for a start
// and for a whole project copy.
class CloudRuntime : public Cloud {
 protected:
  void SetUp() override {
    Cloud::SetUp();
    server.on("GET", "/v1/runtime", [](const RecordedRequest&) { return json_reply(200, Json{{"state", "started"}}); });
    server.on("POST", "/v1/runtime/start",
              [this](const RecordedRequest&) { return json_reply(200, Json{{"url", runtime.url("")}}); });
    // Noting each name asked for lets a test show, by an empty token_names, that the stored token
    // was reused.
    server.on("POST", "/v1/runtime/tokens", [this](const RecordedRequest& r) {
      token_names.push_back(Json::parse(r.body)["name"].get<std::string>());
      return json_reply(200, Json{{"token", "new-token"}});
    });
  }
  // The body is the same for every status, so the status alone decides the outcome: 200 accepts
  // the token, 401 refuses it, and 500 says nothing about it.
  void probe_answers(unsigned status) {
    runtime.on("POST", "/rpc", [status](const RecordedRequest&) { return json_reply(status, Json{{"ok", true}}); });
  }
  qiv::testing::FakeHttpServer runtime;
  std::vector<std::string> token_names;
};

TEST_F(CloudRuntime, AnAcceptedTokenIsReusedAndLeavesTheDeviceFileAlone) {
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"kept"})";
  probe_answers(200);
  auto started = cloud_runtime_start(client());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->token, "kept");
  EXPECT_EQ(started->address, runtime.url(""));
  EXPECT_TRUE(token_names.empty());
  // The device suffix is only needed to name a new token, so a start that reuses one must not
  // create the file.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "cloud-device"));
  // The stored token was tried on the runtime itself before the start returned it.
  EXPECT_EQ(runtime.requests().at(0).header("Authorization"), "Bearer kept");
}

TEST_F(CloudRuntime, ARefusedTokenIsReplacedUnderThisComputersName) {
  // Forty letters are more than a token name keeps, so the cut to thirty shows in the checks
  // below.
  env.set("COMPUTERNAME", std::string(40, 'n'));
  {
    // The inner block closes the stream, so the digits are on disk before the start reads them.
    std::ofstream device(home.path() / "cloud-device");
    device << "0A3F9C\n";
  }
  // The stored name differs from the one this computer would use now. That shows the revocation
  // goes by the stored name, not by a freshly built one.
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Old 0a3f9c","token":"kept"})";
  probe_answers(401);
  server.on("DELETE", "/v1/runtime/tokens/Old%200a3f9c", [](const RecordedRequest&) { return json_reply(200, nullptr); });
  auto started = cloud_runtime_start(client());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->token, "new-token");
  ASSERT_EQ(token_names.size(), 1u);
  // Thirty letters, a blank and the six digits. The digits keep the file's upper case and lose its
  // newline.
  EXPECT_EQ(token_names[0], std::string(30, 'n') + " 0A3F9C");
  EXPECT_EQ(asked("DELETE", "/v1/runtime/tokens/Old%200a3f9c"), 1u);
  // The revocation came before the request.
  std::size_t revoked_at = 0, asked_at = 0;
  const auto requests = server.requests();
  // Both positions start at 0, so the strict comparison fails if no token request is found. The
  // count checked above rules out a revocation that never came.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].method == "DELETE") revoked_at = i;
    if (requests[i].path() == "/v1/runtime/tokens" && requests[i].method == "POST") asked_at = i;
  }
  EXPECT_LT(revoked_at, asked_at);
  EXPECT_EQ(secrets->values[std::string(kCloudRuntimeSecret)],
            R"({"name":")" + std::string(30, 'n') + R"( 0A3F9C","token":"new-token"})");
}

// Only six hexadecimal digits (blank around them allowed) are a kept suffix;
// anything else is drawn again and the file rewritten with the new one.
TEST_F(CloudRuntime, ADeviceFileOfOtherThanSixHexDigitsIsDrawnAgain) {
  const auto device = home.path() / "cloud-device";
  // Binary mode keeps newlines as they are, so the comparisons below are byte for byte.
  const auto slurp = [&] {
    std::ifstream in(device, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    std::optional<std::string> written;  // none: no file
    bool kept;
  };
  // The first row has blanks around the digits and mixed case. The next three are one digit too
  // long, one too short, and the right length with a "g" in it.
  for (const Case& c : std::vector<Case>{{" 0A3F9c\n", true},
                                         {"0a3f9c7", false},
                                         {"0a3f9", false},
                                         {"0a3f9g", false},
                                         {"", false},
                                         {std::nullopt, false}}) {
    // Without the removal, the last row would find the file that the row before it left behind.
    std::filesystem::remove(device);
    // The temporary stream closes at the end of the statement, so the bytes are written before the
    // suffix is read.
    if (c.written) std::ofstream(device, std::ios::binary) << *c.written;
    const std::string label = c.written.value_or("(no file)");
    const std::string suffix = cloud_device_suffix(client());
    if (c.kept) {
      EXPECT_EQ(suffix, "0A3F9c") << label;
      // A kept file is not tidied: the suffix comes back trimmed, while the blank and the newline
      // stay in the file.
      EXPECT_EQ(slurp(), *c.written) << label;
      continue;
    }
    EXPECT_EQ(suffix.size(), 6u) << label;
    // Drawn digits are lower case, whereas kept ones may be of either case.
    EXPECT_TRUE(std::ranges::all_of(suffix, [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
        << label << ": " << suffix;
    EXPECT_EQ(slurp(), suffix) << label;
  }
}

TEST_F(CloudRuntime, ARuntimeThatDoesNotAnswerIsGivenUpAfterThirtySeconds) {
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"kept"})";
  probe_answers(500);
  const auto began = clock->now();
  auto started = cloud_runtime_start(client());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, kCloudNotAnswering);
  // The wait is measured on the fixture's clock, and only its lower bound is fixed.
  EXPECT_GE(clock->now() - began, 30s);
  EXPECT_TRUE(token_names.empty());
  // A 500 is no verdict on the token, so it stays stored for the next start and no other is asked
  // for. Only a refusal replaces it.
  EXPECT_EQ(secrets->values[std::string(kCloudRuntimeSecret)], R"({"name":"Studio 0a0a0a","token":"kept"})");
}

TEST_F(CloudRuntime, TheCloudsCodesAreFollowed) {
  // No runtime yet: created, started; a same-named token is revoked and asked again.
  server.on("GET", "/v1/runtime", [](const RecordedRequest&) { return cloud_refusal(404, "no_runtime", "none"); });
  // "runtime_exists" in answer to a creation counts as success, and the start goes on.
  server.on("POST", "/v1/runtime", [](const RecordedRequest&) { return cloud_refusal(409, "runtime_exists", "exists"); });
  int tokens_asked = 0;
  server.on("POST", "/v1/runtime/tokens", [&](const RecordedRequest&) {
    return ++tokens_asked == 1 ? cloud_refusal(409, "token_exists", "exists") : json_reply(200, Json{{"token", "t2"}});
  });
  int revokes = 0;
  // Drawn before the handler is set, because the path to revoke contains it. The start then reads
  // the same digits back from the device file.
  const auto suffix = cloud_device_suffix(client());
  server.on("DELETE", "/v1/runtime/tokens/Studio%20" + suffix, [&](const RecordedRequest&) {
    return ++revokes == 1 ? cloud_refusal(409, "runtime_stopped", "stopped") : json_reply(200, nullptr);
  });
  auto started = cloud_runtime_start(client());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->token, "t2");
  // The first revocation meets a stopped runtime, so the runtime is started again and the
  // revocation repeated. Only then does the second request for a token bring "t2".
  EXPECT_EQ(revokes, 2);
  EXPECT_EQ(asked("POST", "/v1/runtime/start"), 2u);  // once to open, once for the stopped runtime
  // An address in the clear on a public name never gets the token.
  server.on("POST", "/v1/runtime/start",
            [](const RecordedRequest&) { return json_reply(200, Json{{"url", "http://runtime.example"}}); });
  // Plain http does pass for a loopback address, as the served runtime below shows.
  EXPECT_EQ(cloud_runtime_start(client()).error().message, kCloudNotReady);
  server.on("POST", "/v1/runtime/start", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  EXPECT_EQ(cloud_runtime_start(client()).error().message, kCloudNotReady);
}

TEST_F(CloudRuntime, ThePlaceTheOpenAndTheCopyReports) {
  struct Case {
    Reply reply;
    Json answer;
  };
  // A refusal with "no_runtime" means the place is available but empty. "not_available" and a
  // state that is not text both read as unavailable without an error, and any other failure passes
  // its message on under "error".
  const std::vector<Case> cases = {
      {cloud_refusal(404, "no_runtime", "none"), Json{{"available", true}, {"state", "none"}, {"copy", nullptr}}},
      {cloud_refusal(403, "not_available", "no"), Json{{"available", false}, {"state", nullptr}, {"copy", nullptr}}},
      {json_reply(200, Json{{"state", 3}}), Json{{"available", false}, {"state", nullptr}, {"copy", nullptr}}},
      {cloud_refusal(500, "", "Down."), Json{{"available", false}, {"error", "Down."}}},
  };
  auto cloud = client();
  for (const auto& c : cases) {
    server.on("GET", "/v1/runtime", [&](const RecordedRequest&) { return c.reply; });
    EXPECT_EQ(devirir_cloud_place(cloud, context), ui::DevirirResult(c.answer));
  }
  // Being signed out reads the same as a cloud that says "not_available".
  EXPECT_EQ(devirir_cloud_place(client(false), context),
            ui::DevirirResult(Json{{"available", false}, {"state", nullptr}, {"copy", nullptr}}));

  server.on("GET", "/v1/runtime", [](const RecordedRequest&) { return json_reply(200, Json{{"state", "started"}}); });
  probe_answers(200);
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"kept"})";
  ASSERT_EQ(devirir_cloud_open(cloud, context, Json{{"project", "Trips é"}}), ui::DevirirResult(Json::object()));
  ASSERT_EQ(navigated.size(), 1u);
  // The token goes in the query and the project in the fragment, percent-encoded as UTF-8: the
  // blank becomes %20 and the é its two bytes, %C3%A9.
  EXPECT_EQ(navigated[0], runtime.url("") + "/?token=kept#item=Trips%20%C3%A9");

  // Reports are numbered on, also after a clear.
  cloud_copy_report(cloud, nullptr, Json{{"phase", "starting"}, {"name", "Trips"}});
  cloud_copy_report(cloud, nullptr, Json{{"phase", "done"}, {"name", "Trips"}});
  // Only the latest report is shown. Two were made, so its number is 2.
  EXPECT_EQ(devirir_cloud_place(cloud, context)->at("copy")["seq"], 2);
  (void)devirir_cloud_copy_clear(cloud);
  EXPECT_EQ(devirir_cloud_place(cloud, context)->at("copy"), nullptr);
  cloud_copy_report(cloud, nullptr, Json{{"phase", "starting"}, {"name", "Trips"}});
  // The clear removed the report but not the count, so this one is 3 and not 1.
  EXPECT_EQ(devirir_cloud_place(cloud, context)->at("copy")["seq"], 3);
}

// A real runtime stands for the cloud's: `qiv-desktop --serve --tokens` in
// `there`, its access file made through the access store with one token,
// which the cloud hands out; null when it printed no address.
class ServedCloudRuntime : public CloudCopy {
 protected:
  // Port "0" lets the system pick a free port, which is then read from the program's first line.
  // An assertion here only leaves this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void serve() {
    runtime_token = ui::served::prepare_pairing(there.path()).owner;
    served.emplace(ui::served::start(there.path(), "0", {}, "mock:demo", {"--tokens"}));
    stop_served.emplace(*served);
    const std::string line = ui::served::Program::read_line(served->out, 60s);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line << ui::served::Program::read_line(served->err, 1s);
    // std::stoi stops at the first character that is not a digit, so anything after the port falls
    // away.
    runtime_url = prefix + std::to_string(std::stoi(line.substr(prefix.size())));
  }

  // The order of these members matters: they are destroyed from the last to the first, so
  // stop_served goes before the program it refers to, and the directory goes last.
  qiv::testing::TempDir there;
  std::optional<ui::served::Program> served;
  std::optional<ui::served::StopOnExit> stop_served;
};

TEST_F(ServedCloudRuntime, TheStartReusesATokenTheRuntimeAcceptsAndReplacesOneItRefuses) {
  ASSERT_NO_FATAL_FAILURE(serve());
  {
    std::ofstream device(home.path() / "cloud-device");
    device << "0a0a0a";
  }
  // The device file and this name carry the same digits, so the replacement made in the second
  // half has the same name again.
  secrets->values[std::string(kCloudRuntimeSecret)] =
      print_json(Json{{"name", "Studio 0a0a0a"}, {"token", runtime_token}});
  auto started = cloud_runtime_start(cloud);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->token, runtime_token);
  EXPECT_EQ(started->address, runtime_url);
  EXPECT_EQ(asked("POST", "/v1/runtime/tokens"), 0u);

  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"qiv_not-this-one"})";
  started = cloud_runtime_start(cloud);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->token, runtime_token);
  EXPECT_EQ(asked("POST", "/v1/runtime/tokens"), 1u);
  EXPECT_EQ(Json::parse(secrets->values[std::string(kCloudRuntimeSecret)]),
            Json({{"name", "Studio 0a0a0a"}, {"token", runtime_token}}));
}

TEST_F(ServedCloudRuntime, AProjectCopiedIntoItArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(serve());

  write_bytes("assets/big.bin", 1'300'000);
  project.write("empty", "");
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  for (int i = 0; i < 250; ++i) project.write(fmt::format("src/deep/f{:03}.txt", i), fmt::format("file {}\n", i));
  // The link and the empty directory are not carried over by the copy. They are checked on their
  // own and then removed from the source, since `diff -r` would report them.
  std::filesystem::create_symlink("empty", project.path() / "link");
  std::filesystem::create_directories(project.path() / "hollow");

  auto copied = copy("Site");
  ASSERT_TRUE(copied) << copied.error();
  const std::string id = copied->at("id").get<std::string>();
  const auto arrived = there.path() / "store" / "workspaces" / id;
  // symlink_status does not follow the link, so even one that points nowhere would be noticed
  // here.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(arrived / "link")));
  EXPECT_FALSE(std::filesystem::exists(arrived / "hollow"));
  std::filesystem::remove(project.path() / "link");
  std::filesystem::remove(project.path() / "hollow");
  auto diff = qiv::testing::run_program("/usr/bin/diff", {"-r", project.path().string(), arrived.string()});
  // diff exits with 0 only when both trees hold the same names with the same bytes. Its output
  // says which file differs.
  EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
}


}  // namespace
}  // namespace qiv::app
