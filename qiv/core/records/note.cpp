/*
 * Makes notes with a fresh id and creation time, and names a kind by using its enumerator as the
 * index into names.
 */
#include "qiv/core/records/note.hpp"

#include <cstddef>
#include <utility>

#include "qiv/core/records/uuid.hpp"

namespace qiv {

std::string_view note_kind_name(NoteKind kind) {
  return rec::EnumForm<NoteKind>::names[static_cast<std::size_t>(kind)];
}

Note Note::make(NoteKind kind, std::string body, Author author) {
  Note n;
  n.id = new_uuid_v4();
  n.kind = kind;
  n.body = std::move(body);
  n.author = author;
  n.created_at = Timestamp::now();
  return n;
}

}  // namespace qiv
