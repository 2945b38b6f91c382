// The device routes of the views, new chats and Terminals over a real
// server, with the host's answers given by the test: how each body is read,
// which refusal each route answers, how the agent-conversations path is
// matched, and that a view whose host call fails gets no byte back.
#include <gtest/gtest.h>

#include <mutex>

#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::RawClient;
using testing::status_of;

class Answers final : public CallDispatcher {
 public:
  CallResult call(Host&, std::string_view method, const Json& params, std::stop_token) const override {
    std::lock_guard lock(mutex);
    asked.push_back(std::string(method) + " " + print_json(params));
    const auto it = answers.find(std::string(method));
    if (it == answers.end()) return std::unexpected(std::string("no answer"));
    return it->second;
  }
  mutable std::mutex mutex;
  std::map<std::string, CallResult> answers;
  mutable std::vector<std::string> asked;
};

class DeviceViewRoutesTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  void SetUp() override {
    HostOptions options;
    options.dispatcher = calls;
    open(std::move(options));
    access = serve_access(true);
    const auto code =
        access->create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
    credential = access->redeem_pairing_code_told(code, "Pixel", true).value().issued.value().token;
  }
  std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                      bool signed_in = true) {
    RawClient client(port());
    client.send(method + " " + path + " HTTP/1.1\r\n" + host_line() +
                (signed_in ? "Authorization: Bearer " + credential + "\r\n" : std::string()) +
                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.read_until_close(5s);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(calls->mutex);
    return calls->asked;
  }

  std::shared_ptr<Answers> calls = std::make_shared<Answers>();
  std::shared_ptr<AccessFile> access;
  std::string credential;
};

TEST_F(DeviceViewRoutesTest, AViewWhoseHostCallFailsClosesWithoutAByte) {
  for (const std::string& path : std::vector<std::string>{"/client/v1/home", "/client/v1/chats", "/client/v1/chats/c1", "/client/v1/projects",
                                 "/client/v1/computers"}) {
    EXPECT_EQ(request("GET", path), "") << path;
    EXPECT_EQ(status_of(request("GET", path, "", false)), "401 Unauthorized") << path;
  }
  calls->answers["places"] = Json{{"here", "desk"}};
  const std::string computers = request("GET", "/client/v1/computers");
  EXPECT_EQ(status_of(computers), "200 OK");
  EXPECT_EQ(body_of(computers),
            R"({"here":"desk","computers":[{"name":"desk","state":"ok","projectTerminal":true,"unavailableReason":null}]})");
}

TEST_F(DeviceViewRoutesTest, TheAgentConversationsPathIsDecodedAndCheckedBeforeAnyAgentIsLookedFor) {
  const std::string missing = R"({"code":"agent_missing","display":"That agent is no longer available."})";
  for (const std::string& path : std::vector<std::string>{"/client/v1/agents/p%2Dx/a_1/conversations", "/client/v1/agents/p1/a.b-c/conversations",
                                 "/client/v1/agents/" + std::string(128, 'p') + "/" + std::string(64, 'a') + "/conversations"}) {
    const std::string answer = request("GET", path);
    EXPECT_EQ(status_of(answer), "404 Not Found") << path;
    EXPECT_EQ(body_of(answer), missing) << path;
  }
  for (const std::string& path : std::vector<std::string>{"/client/v1/agents/p%2Fx/a/conversations", "/client/v1/agents/p%20x/a/conversations",
                                 "/client/v1/agents/p/%C3%A9/conversations", "/client/v1/agents/p/a/b/conversations",
                                 "/client/v1/agents/p/a%2/conversations", "/client/v1/agents/pa/conversations",
                                 "/client/v1/agents/p/" + std::string(65, 'a') + "/conversations",
                                 "/client/v1/agents/" + std::string(129, 'p') + "/a/conversations"}) {
    const std::string answer = request("GET", path);
    EXPECT_EQ(status_of(answer), "404 Not Found") << path;
    EXPECT_NE(body_of(answer), missing) << path;
  }
}

TEST_F(DeviceViewRoutesTest, ANewChatsBodyIsReadBeforeAnyChatIsOpened) {
  const std::string invalid = R"({"code":"invalid_request","display":"Choose a project and try again."})";
  for (const std::string& body : std::vector<std::string>{"", "{", R"({"project":""})", R"({"model":null})", R"({"project":"p1","requestId":""})",
                                 R"({"project":"p1","requestId":")" + std::string(129, 'r') + "\"}",
                                 "{\"project\":\"p1\",\"requestId\":\"r\xC3\xA9\"}", R"({"project":"p1","project":"p2"})",
                                 R"(["p1",null])", R"({"project":"p1","model":"mock:demo"})", R"({"project":"p1"} x)"}) {
    const std::string answer = request("POST", "/client/v1/chats", body);
    EXPECT_EQ(status_of(answer), "400 Bad Request") << body;
    EXPECT_EQ(body_of(answer), invalid) << body;
  }
  EXPECT_EQ(status_of(request("POST", "/client/v1/chats", "not json", false)), "401 Unauthorized");
  // These are read: the chat opening is the host's, which has no project p1,
  // and that failure closes the connection unanswered.
  for (const std::string& body : std::vector<std::string>{R"(["p1",null,null])", R"({"project":"p1","requestId":")" + std::string(128, 'r') + "\"}",
                                 R"({"project":"p1","extra":1})"}) {
    EXPECT_EQ(request("POST", "/client/v1/chats", body), "") << body;
  }
  // A model this runtime does not offer (it offers none here) is the host's
  // refusal, told to the device.
  const std::string model = request("POST", "/client/v1/chats",
                                    R"({"project":"p1","model":{"spec":"mock:demo","effortId":null}})");
  EXPECT_EQ(status_of(model), "409 Conflict");
  EXPECT_EQ(body_of(model),
            R"({"code":"model_unavailable","display":"That model is no longer available here. Choose another one."})");
}

TEST_F(DeviceViewRoutesTest, TerminalBodiesAndRefusals) {
  struct Case {
    std::string path;
    std::string body;
    std::string status;
    std::string answer;
  };
  const std::string details = R"({"code":"invalid_request","display":"Check the Terminal details and try again."})";
  const std::string unavailable =
      R"({"code":"terminal_unavailable","display":"This Terminal is not available. Check the project and computer."})";
  const std::string stale = R"({"code":"terminal_stale","display":"This Terminal changed. Reopen it."})";
  const std::string refused =
      R"({"code":"terminal_write_refused","display":"This Terminal did not accept that input. Reopen it before typing again."})";
  const std::string ended = R"({"code":"terminal_stale","display":"This Terminal already ended."})";
  for (const Case& c : std::vector<Case>{
           {"open", R"({"projectId":"p","copyLargeProject":false,"cols":70000,"rows":24})", "400 Bad Request", details},
           {"open", R"({"projectId":"p","copyLargeProject":false,"cols":-1,"rows":24})", "400 Bad Request", details},
           {"open", R"({"projectId":"p","cols":80,"rows":24})", "400 Bad Request", details},
           {"open", R"({"projectId":"p","copyLargeProject":false,"cols":1,"rows":24})", "409 Conflict", unavailable},
           {"open", R"({"projectId":"p","copyLargeProject":false,"cols":1001,"rows":1})", "409 Conflict", unavailable},
           {"open", R"({"projectId":"p","copyLargeProject":false,"cols":80,"rows":1001})", "409 Conflict", unavailable},
           {"read", R"({"handle":"h","generation":"g","after":0})", "400 Bad Request", details},
           {"read", R"({"handle":"h","generation":"g","after":"abc"})", "409 Conflict", stale},
           {"write", R"({"handle":"h","generation":"g","sequence":"1"})", "400 Bad Request",
            R"({"code":"invalid_request","display":"Check the Terminal input and try again."})"},
           {"write", R"({"handle":"h","generation":"g","sequence":"1","data":")" + std::string(16'385, 'x') + "\"}",
            "409 Conflict", refused},
           {"resize", R"({"handle":"h","generation":"g","cols":80})", "400 Bad Request",
            R"({"code":"invalid_request","display":"Check the Terminal size and try again."})"},
           {"resize", R"(["h","g",80,1001])", "409 Conflict", stale},
           {"end", R"({"handle":"h"})", "400 Bad Request", details},
           {"end", R"(["h","g"])", "409 Conflict", ended},
       }) {
    const std::string answer = request("POST", "/client/v1/terminals/" + c.path, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(body_of(answer), c.answer) << c.path << " " << c.body.substr(0, 80);
  }
  // No size or input refused above reached the host.
  EXPECT_EQ(asked(), std::vector<std::string>{});
  EXPECT_EQ(status_of(request("POST", "/client/v1/terminals/open", "{", false)), "401 Unauthorized");
}

TEST_F(DeviceViewRoutesTest, TheOpenAnswerIsReadFromTheHostsWithItsFallbacks) {
  const std::string open = R"(["p1",null,2,1000,true])";
  calls->answers["project_terminal_open"] = parse_json(R"({"ref":{"authority":{"scope":"route","route":"r1"}},
      "generation":"g1","cwd":"/w","cursor":-3,"ended":"true","reattached":true,"project":{"id":"p1","name":"Notes"}})")
                                                .value();
  const std::string answer = request("POST", "/client/v1/terminals/open", open);
  EXPECT_EQ(status_of(answer), "200 OK") << answer;
  EXPECT_EQ(body_of(answer),
            R"({"handle":"r1","generation":"g1","cwd":"/w","history":"","cursor":"0","ended":false,"reattached":true,)"
            R"("project":{"id":"p1","name":"Notes","computer":"This computer","hasFolder":true},"computer":"This computer"})");
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0], "project_terminal_open {\"project\":\"p1\",\"place\":\"\",\"cols\":2,\"rows\":1000,\"big\":true,"
                        "\"_client_owner\":\"" +
                            device_key_of(credential) + "\"}");

  const std::string unavailable =
      R"({"code":"terminal_unavailable","display":"This Terminal is not available. Check the project and computer."})";
  for (const std::string& reply : std::vector<std::string>{R"({"ref":{"authority":{"scope":"project"}},"generation":"g","cwd":"/w","project":{"id":"p","name":"n"}})",
                                  R"({"ref":{"authority":{"route":"r"}},"generation":"","cwd":"/w","project":{"id":"p","name":"n"}})",
                                  R"({"ref":{"authority":{"route":"r"}},"generation":"g","cwd":"/w","project":{"id":"p"}})"}) {
    calls->answers["project_terminal_open"] = parse_json(reply).value();
    EXPECT_EQ(body_of(request("POST", "/client/v1/terminals/open", open)), unavailable) << reply;
  }
  calls->answers["project_terminal_open"] =
      parse_json(R"({"ref":{"authority":{"route":"r"}},"place":"lab","generation":"g","cwd":"/w","cursor":12,
                    "project":{"id":"p","name":"n"}})")
          .value();
  const Json placed = parse_json(body_of(request("POST", "/client/v1/terminals/open", open))).value();
  EXPECT_EQ(placed["computer"], "lab");
  EXPECT_EQ(placed["project"]["computer"], "lab");
  EXPECT_EQ(placed["cursor"], "12");
}

}  // namespace
}  // namespace qiv::ui
