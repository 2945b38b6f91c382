// A paired device downloads the results a chat lists, over HTTP from the
// served host, through the download's reader.
#include <gtest/gtest.h>

#include "qiv/core/records/session.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/device_views/chat_results.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// Builds a served host with one agent, the agent's scope project and one extra thread, then pairs
// a device whose token the test sends. The agent's main conversation and the thread keep their
// files in the same scope, so what separates their results is the thread named on the task that
// made them.
class ServedChatResults : public ::testing::Test, protected testing::ServedHost {
 protected:
  std::shared_ptr<AccessFile> access;
  std::string credential;
  Project top;
  Project scope;

  void SetUp() override {
    top = Project::make("Notes", "");
    ASSERT_TRUE(store::store_project_put(*store, top));
    scope = Project::make("Notes/scout", "");
    // The scope sits under the agent's project. Sessions and artifacts are stored in the scope,
    // while the agent and its tasks are stored under top.
    scope.parent = top.id;
    ASSERT_TRUE(store::store_project_put(*store, scope));
    orchestrate::AgentRecord agent;
    agent.name = "scout";
    agent.project = top.id;
    agent.scope = scope.id;
    agent.spec.name = "scout";
    // This session is the agent's main conversation, which makes thread-1 below a separate thread
    // of the same agent.
    agent.session = "main-session";
    ASSERT_TRUE(store::store_record_put(*store, "orch_agent", top.id + "/scout", top.id, agent.write_json()));
    SessionRecord thread = SessionRecord::make("thread-1", scope.id, CarryPolicy{}, std::nullopt);
    thread.turn_count = 1;
    ASSERT_TRUE(store::store_session_put(*store, "thread-1", scope.id, thread.write_json().value()));

    // The result reader is set before the host opens. Pairing comes last because it needs the
    // access file that serve_access returns.
    device.client.result_read = client_result_read;
    open();
    access = serve_access(true);
    const auto code =
        access->create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
    // Redeeming the code yields the token that download sends as its bearer credential.
    credential = access->redeem_pairing_code(code, "Pixel", true).value().value().token;
  }

  // The blob's id doubles as the artifact's id and as the last part of its download path. A gtest
  // ASSERT cannot be used in a method that returns a value, hence the EXPECT.
  std::string artifact(const std::string& project, std::string content) {
    auto id = store::store_write_blob(*store, content).value();
    Artifact a = Artifact::make(id, "report.txt", artifact_kind::Text{}, content.size(),
                                Provenance(provenance::Produced{"inv"}));
    EXPECT_TRUE(store::store_artifact_put(*store, project, a));
    return id;
  }

  // Without a thread the task belongs to the agent's main conversation. The output carries the
  // artifact's id, which links a chat to a stored file.
  void task(std::string id, std::uint64_t created, std::string output, std::optional<std::string> thread) {
    orchestrate::TaskRecord t;
    t.id = std::move(id);
    t.project = top.id;
    t.owner = "scout";
    t.objective = "o";
    t.created_ms = created;
    t.thread = std::move(thread);
    t.outputs.push_back({output, "report.txt", "text"});
    ASSERT_TRUE(store::store_record_put(*store, "orch_task", t.id, t.project, t.write_json()));
  }

  std::string download(const std::string& path) {
    // The empty line ends the request headers. The whole answer is returned, so status and body
    // are split off by the caller.
    return exchange("GET " + path + " HTTP/1.1\r\n" + host_line() + "Authorization: Bearer " + credential + "\r\n\r\n");
  }
};

TEST_F(ServedChatResults, AnAgentsAndAThreadsResultsDownloadAndAnotherChatsDoNot) {
  const std::string mine = artifact(scope.id, "the agent's report");
  const std::string threads = artifact(scope.id, "the thread's report");
  task("t1", 1, mine, std::nullopt);
  task("t2", 2, threads, "thread-1");

  // One entry, although the scope holds two results: the main conversation's is left out of the
  // thread's list.
  const auto listed = agent_conversation_results(*store, "thread-1").value();
  ASSERT_EQ(listed.size(), 1U);
  const std::string thread_answer = download(*listed[0].download_path);
  EXPECT_EQ(testing::status_of(thread_answer), "200 OK") << thread_answer;
  EXPECT_EQ(testing::body_of(thread_answer), "the thread's report");

  // The path is spelled out here so that a change in its form fails the test, and the same text is
  // then downloaded.
  const std::string agent_path = "/client/v1/chats/agent:" + top.id + ":scout/results/" + mine;
  EXPECT_EQ(agent_conversation_results(*store, "agent:" + top.id + ":scout").value()[0].download_path, agent_path);
  const std::string agent_answer = download(agent_path);
  EXPECT_EQ(testing::status_of(agent_answer), "200 OK") << agent_answer;
  EXPECT_EQ(testing::body_of(agent_answer), "the agent's report");

  // The thread's result is not the main conversation's, nor the other way round.
  for (const std::string& path : {"/client/v1/chats/agent:" + top.id + ":scout/results/" + threads,
                                  "/client/v1/chats/thread-1/results/" + mine,
                                  "/client/v1/chats/no-such-chat/results/" + mine}) {
    // A result of another chat and an unknown chat give the same status and code, so the answer
    // does not tell which part was wrong.
    const std::string answer = download(path);
    EXPECT_EQ(testing::status_of(answer), "404 Not Found") << path;
    EXPECT_NE(testing::body_of(answer).find("\"result_missing\""), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace qiv::ui
