// A paired device downloads the results a chat lists, over HTTP from the
// served host, through the download's reader.
#include <gtest/gtest.h>

#include "qiv/ui/devices/views/chat_results.hpp"
#include "qiv/ui/devices/views/results_test_support.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// Installs the results reader in the base's host, serves it and pairs one device with it, so that
// a test can ask for a download as that device and check the raw answer.
class ServedChatResults : public ::testing::Test, protected testing::ServedHost {
 protected:
  std::shared_ptr<AccessFile> access;
  std::string credential;
  // Empty until SetUp, because building it writes the agent, its projects and its thread into the
  // base's store.
  std::optional<testing::AgentResults> seeded;

  // The reader is set before open() and serve_access(), so the host is opened with it in place.
  // The pairing is then carried through: a code is created for an external client and redeemed at
  // once, and the issued token is kept for the requests.
  void SetUp() override {
    seeded.emplace(*store);
    device.client.result_read = client_result_read;
    open();
    access = serve_access(true);
    const auto code =
        access->create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
    credential = access->redeem_pairing_code_told(code, "Pixel", true).value().issued.value().token;
  }

  // Gives back the whole answer as text, which status_of and body_of then take apart.
  std::string download(const std::string& path) {
    return exchange("GET " + path + " HTTP/1.1\r\n" + host_line() + "Authorization: Bearer " + credential + "\r\n\r\n");
  }
};

TEST_F(ServedChatResults, AnAgentsAndAThreadsResultsDownloadAndAnotherChatsDoNot) {
  const std::string& top = seeded->top.id;
  const std::string mine = seeded->artifact(*store, seeded->scope.id, "the agent's report");
  const std::string threads = seeded->artifact(*store, seeded->scope.id, "the thread's report");
  seeded->task(*store, "t1", 1, mine, std::nullopt);
  seeded->task(*store, "t2", 2, threads, "thread-1");

  // Of the two tasks just t2 names thread-1, so its one output is the whole list.
  const auto listed = agent_conversation_results(*store, "thread-1").value();
  ASSERT_EQ(listed.size(), 1U);
  const std::string thread_answer = download(*listed[0].download_path);
  EXPECT_EQ(testing::status_of(thread_answer), "200 OK") << thread_answer;
  EXPECT_EQ(testing::body_of(thread_answer), "the thread's report");

  const std::string agent_path = "/client/v1/chats/agent:" + top + ":scout/results/" + mine;
  EXPECT_EQ(agent_conversation_results(*store, "agent:" + top + ":scout").value()[0].download_path, agent_path);
  const std::string agent_answer = download(agent_path);
  EXPECT_EQ(testing::status_of(agent_answer), "200 OK") << agent_answer;
  EXPECT_EQ(testing::body_of(agent_answer), "the agent's report");

  // The thread's result is not the main conversation's, nor the other way round.
  for (const std::string& path : {"/client/v1/chats/agent:" + top + ":scout/results/" + threads,
                                  "/client/v1/chats/thread-1/results/" + mine,
                                  "/client/v1/chats/no-such-chat/results/" + mine}) {
    // A chat that does not exist answers just as a result of another chat does: 404 with
    // result_missing.
    const std::string answer = download(path);
    EXPECT_EQ(testing::status_of(answer), "404 Not Found") << path;
    EXPECT_NE(testing::body_of(answer).find("\"result_missing\""), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace qiv::ui
