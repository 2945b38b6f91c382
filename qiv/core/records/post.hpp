// The post record: a message placed into a session from outside its own
// turns (a result handed back by work the session set up, or a later
// message of the session's agent). The store keeps a session's posts as the
// rows of the event stream "session-posts/<session id>"; a row's seq orders
// the posts and the session's posts_read marks the last one taken in.
//
// JSON (keys in this order):
//   {"from":"…","title":"…","text":"…","ok":true,"at":"…","after":3,"work":"…","kind":"message"}
// `after` is always written, null when absent; `work` is left out when
// absent; `kind` is left out when it is result. from, title, text, ok and at
// are required. The array form holds five to eight elements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

enum class PostKind { result, message };

struct Post {
  std::string from;   // who posted it, as the session's reader sees it
  std::string title;
  std::string text;
  bool ok = true;     // false when what was posted is a failure
  Timestamp at;
  std::optional<std::uint32_t> after;  // the session's last counted turn when posted; absent before any turn
  std::optional<std::string> work;     // the work that posted it
  PostKind kind = PostKind::result;

  // Fails only on an unwritable `at`.
  [[nodiscard]] std::expected<Json, rec::WriteError> write_json() const;
  [[nodiscard]] static std::expected<Post, rec::ReadError> from_json(const Json& value);
};

// A post with the seq of the stream row it was read from.
struct SeqPost {
  std::int64_t seq = 0;
  Post post;
};

// The posts of a page of stream rows (anything with `.seq` and `.value`, such
// as the store's stored events), in row order. A row that does not read as a
// post is left out, silently: a page may hold fewer posts than rows.
template <typename Rows>
  requires requires(const Rows& rows) {
    rows.begin()->seq;
    rows.begin()->value;
  }
std::vector<SeqPost> posts_from_rows(const Rows& rows) {
  std::vector<SeqPost> out;
  for (const auto& row : rows)
    if (auto post = Post::from_json(row.value)) out.push_back({static_cast<std::int64_t>(row.seq), std::move(*post)});
  return out;
}

}  // namespace qiv

template <>
struct qiv::rec::EnumForm<qiv::PostKind> {
  static constexpr std::string_view names[] = {"result", "message"};
};

template <>
struct qiv::rec::Form<qiv::Post> {
  static constexpr std::string_view name = "Post";
  static constexpr auto fields = Table{
      required("from", &Post::from),
      required("title", &Post::title),
      required("text", &Post::text),
      required("ok", &Post::ok),
      required("at", &Post::at),
      defaulted("after", &Post::after, always),
      defaulted("work", &Post::work, omit_none),
      defaulted("kind", &Post::kind, omit_when_default)};
};

// Compiled once, in post.cpp.
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::Post);
