// The saved result of one finished agent turn, kept (as `orch_work_result`
// under the task's id) before the turn is added to its conversation, so that
// a stop in between loses nothing. Twelve keys, all required and always
// written, in this order; read from an object or an array of twelve values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/records/turn.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kWorkResultKind = "orch_work_result";

struct SavedResult {
  std::string conversation;
  std::uint32_t index = 0;  // the conversation's turn count before this turn
  std::string input;
  std::string answer;
  std::vector<std::string> cited;
  Metrics metrics;
  std::uint64_t steps = 0;
  bool trivial = false;
  bool cancelled = false;
  bool interrupted = false;
  std::vector<std::string> steered;
  bool ran_out = false;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::SavedResult> {
  using T = qiv::orchestrate::SavedResult;
  static constexpr std::string_view name = "SavedResult";
  static constexpr auto fields = Table{
      required("conversation", &T::conversation), required("index", &T::index),
      required("input", &T::input),               required("answer", &T::answer),
      required("cited", &T::cited),               required("metrics", &T::metrics),
      required("steps", &T::steps),               required("trivial", &T::trivial),
      required("cancelled", &T::cancelled),       required("interrupted", &T::interrupted),
      required("steered", &T::steered),           required("ran_out", &T::ran_out)};
};
