// Boards and the steps of a work item's history.
//
//   Board      a project's work gathered under one goal; kind "orch_board",
//              stored under its id. Written with all six keys:
//              {"id":"b-1a2b3c4d","project":"p","goal":"ship it","by":"chat","chat":null,"created_ms":5}
//              Read from an object (id, project, goal and created_ms
//              required; a missing by is "", a missing or null chat none) or
//              an array of six elements (by and chat may be left out only
//              when created_ms is too, so in practice six). The store's
//              record adds the goal's key (board_record_json).
//   WorkStep   one entry of a work item's log: {"at_ms":5,"by":"chat","text":"added it"};
//              all three keys required.
//
// Goals are compared by board_goal_key, never by their spelling: the goal's
// words (split at runs of Unicode white space) joined by single blanks and
// fully lower-cased. The stored goal keeps its spelling.
//
//   Board board = Board::make(project, "chat", "  Ship the release ", chat);
//   board_goal_key("Ship  the Release ") == board_goal_key(board.goal)
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kBoardKind = "orch_board";

// A created board's goal is trimmed and cut to this many characters ("…" after).
inline constexpr std::size_t kBoardGoalChars = 120;

struct Board {
  std::string id;
  std::string project;
  std::string goal;
  std::string by;
  std::optional<std::string> chat;  // the conversation beside which the board is shown
  std::uint64_t created_ms = 0;

  // A new board, not stored: id "b-" and 8 characters of a new random UUID,
  // the goal trimmed and cut to 120 characters, created now.
  static Board make(std::string project, std::string by, std::string_view goal, std::optional<std::string> chat);

  Json write_json() const;
  [[nodiscard]] static std::expected<Board, rec::ReadError> from_value(const Json& value);
};

struct WorkStep {
  std::uint64_t at_ms = 0;
  std::string by;
  std::string text;
};

// The key by which board goals are the same goal.
std::string board_goal_key(std::string_view goal);

// A board as its record is stored: its JSON form and its goal's key
// ("goal_key"), which the store's index reads. Every board write goes
// through it.
Json board_record_json(const Board& board);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Board> {
  using T = qiv::orchestrate::Board;
  static constexpr std::string_view name = "Board";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("project", &T::project),
                                       required("goal", &T::goal),
                                       defaulted("by", &T::by, always),
                                       defaulted("chat", &T::chat, always),
                                       required("created_ms", &T::created_ms)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::WorkStep> {
  using T = qiv::orchestrate::WorkStep;
  static constexpr std::string_view name = "WorkStep";
  static constexpr auto fields =
      Table{required("at_ms", &T::at_ms), required("by", &T::by), required("text", &T::text)};
};

// Compiled once, in board.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Board);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WorkStep);
