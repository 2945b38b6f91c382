// TranscriptTurn: one turn of a chat as the page's transcript shows it.
//
// Keys in this order: index, input, answer, steered, images, cancelled,
// unfinished, interrupted, resume, at, footer, activity, has_trace,
// elapsed_ms, posts; `steered` and `footer` always written, `images` and
// `posts` left out when empty, `unfinished` when none, `interrupted` and
// `resume` when false. A plain turn has 10 keys. Never read back.
//
//   auto value = rec::try_write_value(turn);   // fails only on a time out of range
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/records/post.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/ui/views/activity.hpp"

namespace qiv::ui {

struct TranscriptTurn {
  std::uint32_t index = 0;
  std::string input;
  std::string answer;
  std::vector<std::string> steered;
  std::vector<std::string> images;
  bool cancelled = false;
  std::optional<std::string> unfinished;
  bool interrupted = false;
  bool resume = false;
  Timestamp at;
  std::vector<std::string> footer;
  std::vector<Activity> activity;
  bool has_trace = false;
  std::uint64_t elapsed_ms = 0;
  std::vector<Post> posts;
};

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::TranscriptTurn> {
  using T = qiv::ui::TranscriptTurn;
  static constexpr std::string_view name = "TranscriptTurn";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{
      required("index", &T::index),          required("input", &T::input),
      required("answer", &T::answer),        defaulted("steered", &T::steered, always),
      defaulted("images", &T::images, omit_empty), required("cancelled", &T::cancelled),
      defaulted("unfinished", &T::unfinished, omit_none), defaulted("interrupted", &T::interrupted, omit_false),
      defaulted("resume", &T::resume, omit_false), required("at", &T::at),
      defaulted("footer", &T::footer, always), defaulted("activity", &T::activity, always),
      required("has_trace", &T::has_trace),  required("elapsed_ms", &T::elapsed_ms),
      defaulted("posts", &T::posts, omit_empty)};
};
