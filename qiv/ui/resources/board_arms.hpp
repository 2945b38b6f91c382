// The project's goal boards on the page: `board` reads every board, item,
// the tasks the items name and the living agents; the six edits each send
// one of the person's commands to the chat's orchestrator and shape its
// reply.
//
//   board          {boards, items, tasks: {id: entry}, agents: [{name, role, state}]}
//   board_add      {title, ...the change at the top level}  the new item or {}
//   board_change   {item, change}                           the item or {}
//   board_remove   {item}                                   {}, {task} or {execution, work, conversation}
//   board_give     {item, agent}                            the same
//   board_rename   {board, goal}                            the board or {}
//   board_delete   {board}                                  the board or {}
//
// A change that does not read is refused with the reader's message before
// the orchestrator is asked.
#pragma once

#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::orchestrate {
struct CommandReply;
}

namespace qiv::ui {

// What a person's command started, for the page to follow: {task},
// {execution, work, conversation} for an automation run, else {}.
Json command_started(const orchestrate::CommandReply& answer);

[[nodiscard]] CallResult run_board_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
