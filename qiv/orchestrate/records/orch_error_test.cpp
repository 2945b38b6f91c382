/*
 * Pins the wording and kinds of the orchestrator's errors with a table of built errors, comparing
 * each message with its literal text and the kind where the row gives one.
 */
#include "qiv/orchestrate/records/orch_error.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {
namespace {

TEST(OrchErrorTexts, WhatThePersonReads) {
  struct Case {
    OrchError error;
    std::optional<OrchErrorKind> kind;  // none: the text alone is pinned
    std::string text;
  };
  // The two store rows check that the store's own text comes through the conversion unchanged. The
  // last is built without its optional second argument, and its sentence names only the path.
  const std::vector<Case> cases = {
      {unknown_task_error("t7"), OrchErrorKind::UnknownTask, "no task `t7`"},
      {unknown_agent_error("ann"), OrchErrorKind::UnknownAgent, "no agent named `ann`"},
      {agent_terminated_error("ann"), std::nullopt, "agent `ann` is terminated"},
      {unknown_project_error("p9", "there is no project `p9` here"), OrchErrorKind::UnknownProject,
       "there is no project `p9` here"},
      {orch_refusal("the failure changed; review its current result"), OrchErrorKind::NotAllowed,
       "the failure changed; review its current result"},
      {orch_store_error(store::store_error(store::StoreErrorKind::ProjectBusy)), OrchErrorKind::Store,
       "project storage is busy; try again"},
      {orch_store_error(store::busy_error("/tmp/s", std::nullopt)), OrchErrorKind::Store,
       "another QIV runtime is using the store at /tmp/s; stop the other writer before opening it"},
  };
  for (const auto& c : cases) {
    if (c.kind) {
      // An EXPECT lets the remaining rows run after a mismatch, and the text tells which row
      // failed.
      EXPECT_EQ(c.error.kind, *c.kind) << c.text;
    }
    EXPECT_EQ(c.error.message, c.text);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
