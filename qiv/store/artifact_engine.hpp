// The boundary between the store and the full-text engine of the artifact
// index (artifact_index.hpp). The engine is a large C++ library, which the
// loader would map, relocate and initialise with what it depends on at every
// start of a program linked to it, and a start never searches: so the
// engine's side lives in a shared module of the program's own
// (artifact_engine.cpp, the only code that links the engine), which the
// store opens by its file name the first time an index is opened.
//
// Plain C crosses the boundary, in both directions: the module exports one
// function, qiv_artifact_engine(), which answers a table of functions. No C++
// object and no exception passes it: each call catches every failure inside
// and hands back its text in `*error`, which the caller frees with
// free_text (a call that succeeds leaves `*error` null). Texts passed in are
// pointer and size, not NUL-terminated, except the folder's path.
//
//   const QivArtifactEngine* engine = qiv_artifact_engine();  // through dlsym
//   char* error = nullptr;
//   QivArtifactEngineIndex* index = engine->open("/home/me/.qiv/index", &error);
//   if (!index) { report(error); engine->free_text(error); }
//
// One writer per index: add never runs twice at once on one index (the
// store's side holds a lock), while search may run beside anything, since it
// reads only the index's folder name and opens a reader of its own.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One opened index, the module's own.
struct QivArtifactEngineIndex;

struct QivText {
  const char* data;
  std::size_t size;
};

// One hit of a search: views into the list that holds it.
struct QivArtifactEngineHit {
  QivText artifact_id;
  QivText name;
  QivText kind;
  float score;
};

// The hits of one search, best first, until free_hits.
struct QivArtifactEngineHits {
  const QivArtifactEngineHit* hits;
  std::size_t count;
};

struct QivArtifactEngine {
  std::uint32_t abi;  // kArtifactEngineAbi
  // Opens (creating when missing) the index in the existing folder `folder`;
  // null on failure: its writer is held, or it holds an index of another
  // schema, or the engine failed.
  QivArtifactEngineIndex* (*open)(const char* folder, char** error);
  // Adds and commits one document; its document number (never 0), or 0 on
  // failure.
  std::uint64_t (*add)(QivArtifactEngineIndex* index, QivText project_id, QivText artifact_id, QivText name,
                       QivText kind, QivText body, char** error);
  // At most `limit` hits of the project among the best 4 × limit documents
  // of all projects; a query the language refuses gives no hits. Null on
  // failure.
  QivArtifactEngineHits* (*search)(const QivArtifactEngineIndex* index, QivText project_id, QivText query,
                                   std::uint64_t limit, char** error);
  void (*close)(QivArtifactEngineIndex* index);
  void (*free_hits)(QivArtifactEngineHits* hits);
  void (*free_text)(char* text);
};

using QivArtifactEngineEntry = const QivArtifactEngine* (*)();

}  // extern "C"

namespace qiv::store {

// The table's layout: a module built with another is refused.
inline constexpr std::uint32_t kArtifactEngineAbi = 1;
// The module's one export, looked up by this name.
inline constexpr const char* kArtifactEngineEntry = "qiv_artifact_engine";

}  // namespace qiv::store
