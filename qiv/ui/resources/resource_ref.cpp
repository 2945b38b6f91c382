/*
 * Gives resource kinds and operations their names and decides which kind an operation may act on.
 * All of it uses the enum value as a position, in a table or in a run of operations, so the enum
 * order in the header governs the results. The closing macros compile the JSON code for four of
 * the header's records.
 */
#include "qiv/ui/resources/resource_ref.hpp"

#include <array>
#include <cctype>

#include "qiv/core/record_define.hpp"

namespace qiv::ui {

namespace {

// Follows the order of ResourceKind, whose value is the index here.
constexpr std::array<std::string_view, kResourceKindCount> kKindDisplay = {
    "Terminal", "File", "Process", "Artifact", "Invocation", "Browser", "Picture", "Extension", "Project"};

}  // namespace

std::string_view kind_display_name(ResourceKind kind) { return kKindDisplay[static_cast<std::size_t>(kind)]; }

std::string_view operation_name(ResourceOperationKind kind) {
  return rec::EnumForm<ResourceOperationKind>::names[static_cast<std::size_t>(kind)];
}

std::string operation_display_name(ResourceOperationKind kind) {
  // Copies the name without underscores and raises the first letter of each word: `file_read`
  // gives F after the start and R after the underscore, so `FileRead`.
  std::string shown;
  bool word_start = true;
  for (const char c : operation_name(kind)) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    shown += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return shown;
}

std::string operation_not_built(ResourceOperationKind kind) {
  return "operation " + operation_display_name(kind) + " is not built yet";
}

bool operation_fits(ResourceOperationKind operation, ResourceKind kind) {
  using K = ResourceKind;
  // Each bound is the last position of a run: terminal_close is 6, process_stop 9, file_open 26,
  // usage 100. Adding an operation shifts every bound after it. Positions 109 to 120 fall through
  // to the browser.
  const auto index = static_cast<int>(operation);
  if (index <= 1) return kind == K::terminal || kind == K::file || kind == K::process;
  if (index <= 6) return kind == K::terminal;
  if (index <= 9) return kind == K::process;
  if (index <= 26) return kind == K::file;
  if (index <= 100) return kind == K::project;
  if (index <= 102) return kind == K::artifact;
  if (index == 103) return kind == K::invocation;
  if (index <= 105) return kind == K::picture;
  if (index <= 107) return kind == K::project;
  if (index == 108) return kind == K::extension;
  return kind == K::browser;
}

}  // namespace qiv::ui

QIV_RECORD_DEFINE(qiv::ui::ResourceLocation);
QIV_RECORD_DEFINE(qiv::ui::ProjectAuthority);
QIV_RECORD_DEFINE(qiv::ui::ResourceAuthority);
QIV_RECORD_DEFINE(qiv::ui::ResourceRef);
