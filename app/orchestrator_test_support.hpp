// The desktop's orchestrator in the trials of its wiring: the person's
// project opened through the opener, an agent made as the agent tools make
// one, and a task of an agent given and waited for.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "app/builder.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::app {

// The orchestrator of the person's project on `runtime`, its turns asking
// through `approvals`; none, with a failure, when either cannot be opened.
inline std::shared_ptr<orchestrate::Orchestrator> open_personal(DevirirOrchestratorOpener& opener,
                                                                const sdk::AgentRuntime& runtime,
                                                                std::shared_ptr<runtime::Approvals> approvals) {
  auto project = PersonalProjectChooser().open(runtime);
  EXPECT_TRUE(project);
  if (!project) return nullptr;
  auto opened = opener.open(runtime, *project, std::move(approvals));
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  return opened ? *opened : nullptr;
}

// Makes the agent under the creation lock, as the agent tools do.
inline void make_agent(orchestrate::Orchestrator& orch, orchestrate::AgentSpec spec) {
  auto held = orch.agent_tool_lock().acquire({});
  ASSERT_TRUE(held);
  auto made = orchestrate::spawn_agent(orch, std::move(spec));
  ASSERT_TRUE(made) << made.error().full_text();
}

// An agent of the project that writes short notes, and draws or not.
inline void make_note_writer(orchestrate::Orchestrator& orch, const std::string& name, bool draws) {
  orchestrate::AgentSpec spec;
  spec.name = name;
  spec.role = "writes short notes";
  spec.diagrams = draws;
  make_agent(orch, std::move(spec));
}

// A task of `agent` with `objective`, not yet dispatched: its id, empty
// (with a failure) when it could not be made.
inline std::string create_task(orchestrate::Orchestrator& orch, const std::string& agent, const std::string& objective) {
  orchestrate::TaskSpec spec;
  spec.objective = objective;
  auto id = orchestrate::create_task_for_agent(orch, agent, std::move(spec), orchestrate::Origin{}, std::nullopt,
                                               std::nullopt);
  EXPECT_TRUE(id) << (id ? "" : id.error().full_text());
  return id ? *id : std::string();
}

// The task's record once it has ended; an empty one, with a failure, when
// the wait fails or `give_up` stops it.
inline orchestrate::TaskRecord wait_ended(orchestrate::Orchestrator& orch, const std::string& id,
                                          std::stop_token give_up) {
  auto end = orchestrate::wait_task_end(orch, id, give_up);
  EXPECT_TRUE(end) << (end ? "" : end.error().full_text());
  return end ? *end : orchestrate::TaskRecord{};
}

}  // namespace qiv::app
