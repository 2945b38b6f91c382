// The research note: one entry of a project's research log (a hypothesis,
// assumption, fact, piece of evidence, finding, contradiction, next step,
// question or plain note) by a person or an agent, with the calls and
// artifacts it cites. The store keeps notes and never reads them back.
//
//   Note note = Note::make(NoteKind::finding, text, Author::agent);
//   note.cites_invocations = turn_invocation_ids;
//   QIV_TRY(store_note_put(store, project, note));   // qiv/store/research.hpp
//
// JSON (keys in this order, every key written):
//   {"id":"<uuid v4>","kind":"next_step","body":"…","author":"agent",
//    "cites_invocations":[],"cites_artifacts":[],"created_at":"<RFC 3339>"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

enum class NoteKind : std::uint8_t {
  hypothesis,
  assumption,
  fact,
  evidence,
  finding,
  contradiction,
  next_step,
  question,
  note,
};

enum class Author : std::uint8_t { human, agent };

// The kind's name ("next_step").
std::string_view note_kind_name(NoteKind kind);

struct Note {
  std::string id;
  NoteKind kind = NoteKind::note;
  std::string body;
  Author author = Author::agent;
  std::vector<std::string> cites_invocations;  // in the order given, duplicates kept
  std::vector<std::string> cites_artifacts;
  Timestamp created_at;

  // A new note: a fresh random UUID, the body byte for byte, no citations,
  // created now (UTC).
  static Note make(NoteKind kind, std::string body, Author author);
};

}  // namespace qiv

template <>
struct qiv::rec::EnumForm<qiv::NoteKind> {
  static constexpr std::string_view names[] = {"hypothesis", "assumption",    "fact",      "evidence", "finding",
                                               "contradiction", "next_step", "question", "note"};
};

template <>
struct qiv::rec::EnumForm<qiv::Author> {
  static constexpr std::string_view names[] = {"human", "agent"};
};

template <>
struct qiv::rec::Form<qiv::Note> {
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = Table{required("id", &Note::id),
                                       required("kind", &Note::kind),
                                       required("body", &Note::body),
                                       required("author", &Note::author),
                                       defaulted("cites_invocations", &Note::cites_invocations, always),
                                       defaulted("cites_artifacts", &Note::cites_artifacts, always),
                                       required("created_at", &Note::created_at)};
};
