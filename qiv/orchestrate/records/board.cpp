/*
 * Creates boards, converts them to and from JSON, and adds the goal's key to the stored form.
 */
#include "qiv/orchestrate/records/board.hpp"

#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/store/schema.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

Board Board::make(std::string project, std::string by, std::string_view goal, std::optional<std::string> chat) {
  Board board;
  // A UUID's first dash comes after eight characters, so the id holds only hex digits after "b-".
  board.id = "b-" + qiv::new_uuid_v4().substr(0, 8);
  board.project = std::move(project);
  board.goal = clip_trimmed(goal, kBoardGoalChars);
  board.by = std::move(by);
  board.chat = std::move(chat);
  board.created_ms = qiv::unix_now_ms();
  return board;
}

Json Board::write_json() const { return rec::write_value(*this); }

std::expected<Board, rec::ReadError> Board::from_value(const Json& value) { return rec::read<Board>(value); }

std::string board_goal_key(std::string_view goal) { return qiv::words_key(goal); }

Json board_record_json(const Board& board) {
  Json value = board.write_json();
  // Taken from the goal as stored: one cut by make has the "…" in its key and won't match the
  // uncut goal's key.
  value[store::kBoardsByGoalKey.by_key.field] = board_goal_key(board.goal);
  return value;
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::Board);
QIV_RECORD_DEFINE(qiv::orchestrate::WorkStep);
