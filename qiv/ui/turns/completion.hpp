// Completion notices for paired phones: when a chat turn ends, a store
// record tells the native-push delivery that the chat finished or needs
// the person.
//
//   QIV_TRY(record_completion(store, *clock, session_id, index, ok));
//
// Nothing is written while no device is registered. One turn of one chat
// has one id whatever its outcome, so recording it again replaces it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/core/record.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::ui {

inline constexpr std::string_view kCompletionKind = "native_push_completion";
inline constexpr std::string_view kRegistrationKind = "native_push_registration";

// JSON {id, chat, at_ms, kind}; kind "completed" or "needs_attention".
struct Completion {
  std::string id;
  std::string chat;
  std::uint64_t at_ms = 0;
  std::string kind;
};

// The notice's id: the SHA-256 (lower-case hex) of "completed", the session
// id and the key, each fed as its byte length (64-bit big-endian) and bytes.
std::string completion_id(std::string_view session, std::string_view key);

// Records the notice of a finished turn. The key is the turn's index, or
// the clock's milliseconds when it has none. A store failure is returned.
[[nodiscard]] std::expected<void, store::StoreError> record_completion(store::Store& store, const Clock& clock,
                                                                       std::string_view session,
                                                                       std::optional<std::uint32_t> index, bool ok);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::Completion> {
  using T = qiv::ui::Completion;
  static constexpr std::string_view name = "Completion";
  static constexpr auto fields = Table{required("id", &T::id), required("chat", &T::chat),
                                       required("at_ms", &T::at_ms), required("kind", &T::kind)};
};
