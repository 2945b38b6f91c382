// The fixture of tests that run an agent's real turns: an orchestrator over
// a real store whose tasks run on mock models through the task worker, the
// critic off unless a test keeps it (keep_critic_ before SetUp).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/conversation_checks.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate::testing {

model::ModelReply says(std::string text);
model::ModelReply calls(std::string action, Json input, std::string id = "c1");

class TaskTurns : public ExecFixture {
 protected:
  TaskTurns();
  ~TaskTurns() override;
  void SetUp() override;
  void TearDown() override;

  // An agent whose model plays the replies, then keeps saying "done".
  std::shared_ptr<model::MockClient> agent(const std::string& name, std::vector<model::ModelReply> replies,
                                           std::vector<std::string> tools = {"*"});
  void bind(const std::string& name, std::shared_ptr<model::ModelClient> client);

  // The person's own request to the agent, run to its end.
  TaskRecord ask(const std::string& task, const std::string& owner, bool person = true);

  // The tool results the model read in its latest request, in order.
  static std::vector<std::string> tool_results(const model::MockClient& client);
  // The names of the tools the model was offered in its first request.
  static std::vector<std::string> offered(const model::MockClient& client);

  bool keep_critic_ = false;
  ThreadSet threads_;
  std::shared_ptr<TaskWorker> worker_;
  std::shared_ptr<Orchestrator> orch_;
};

}  // namespace qiv::orchestrate::testing
