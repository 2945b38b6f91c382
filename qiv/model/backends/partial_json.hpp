// Follows a JSON object while it is still arriving in fragments and hands out
// the characters of one top-level string field as they come, already
// unescaped. Back ends that ask a model for a structured reply ({"action":
// ..., "text": ..., ...}) use it to show the "text" field to the person while
// the model is still writing it:
//
//   qiv::model::PartialJsonText scanner("text");   // fresh for every reply
//   for (const auto& fragment : fragments) {
//     std::string piece = scanner.feed(fragment);
//     if (!piece.empty()) { reply_text += piece; sink(piece); }
//   }
//
// The scanner never builds a JSON value and never fails: it is a small state
// machine over characters. Only strings directly inside the outermost object
// count; a key inside a nested object or array, or a string value that merely
// equals the target, is not the target. An escape or a surrogate pair split
// between two fragments comes out whole with the fragment that completes it.
// Stray quotes, unbalanced brackets or an escape cut off at the end only move
// the state; a malformed \u escape or a lone surrogate gives U+FFFD.
//
// Fragments are whole UTF-8 characters (bytes that are not valid UTF-8 are
// read as U+FFFD each). One scanner belongs to one reply and one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::model {

class PartialJsonText {
 public:
  // What the characters of the string being read are for.
  enum class Role : std::uint8_t { key, target_value, other };

  explicit PartialJsonText(std::string_view target) : target_(target) {}

  // The characters of the target value that this fragment completed, in
  // order; empty when there are none. The state carries over to the next call.
  std::string feed(std::string_view fragment);

  // Routes one decoded character by the current role: a key's character goes
  // to the key being read, a target value's to `output`, anything else is
  // dropped.
  void emit(char32_t c, std::string& output);

 private:
  void step(char32_t c, std::string& output);
  void close_unicode_escape(std::string& output);

  std::string key_text_;                       // the key string being read
  std::string last_key_;                       // the last complete top-level key
  std::optional<std::string> escape_;          // the open escape, from its backslash
  std::string target_;                         // the key whose value is wanted
  std::optional<std::uint16_t> pending_high_;  // a \u high surrogate waiting for its low half
  std::uint32_t depth_ = 0;                    // open objects and arrays
  bool in_string_ = false;
  bool after_colon_ = false;  // at depth 1: the next string is a value
  Role role_ = Role::other;
};

}  // namespace qiv::model
