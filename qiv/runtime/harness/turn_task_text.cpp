/*
 * Builds strings from the setup, the earlier request and the store; nothing here changes the setup
 * or writes to the store. The task text takes its limit from the context budget and passes it to
 * the rendering of the unfinished request, which derives from it how many follow-ups are shown and
 * how long each may be. The joined texts are not clipped. The picture functions ask the main model
 * the same question, so the cost is zero whenever the pictures are left out.
 */
#include "qiv/runtime/harness/turn_task_text.hpp"

#include <algorithm>
#include <limits>

#include "qiv/core/ids.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/transcript.hpp"
#include "qiv/runtime/harness/turn_text.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::harness {

std::string unfinished_request_text(const Goal& request, std::size_t limit) {
  const std::string_view trimmed = trim_unicode_whitespace(request.request);
  std::string out = "The person asked for this (it is not finished yet):\n";
  // The limit covers the request's own characters; the heading and the closing note come on top.
  out += clip_chars(trimmed, limit, "\u2026 (the rest is in the conversation)");
  if (request.follow_ups.empty() && request.earlier == 0) return out;

  // A limit of 1000 shows 2 follow-ups, 3000 shows 6 and 4000 shows 8.
  const std::size_t shown = std::min<std::size_t>(std::max<std::size_t>(limit / 500, 2), 8);
  // The comparison comes first because the sizes are unsigned: 1 - 2 would wrap to a huge count.
  const std::size_t skipped = request.follow_ups.size() > shown ? request.follow_ups.size() - shown : 0;
  // Follow-ups skipped here are added to those the request already counts as earlier: 3 follow-ups
  // with 2 shown and `earlier` 4 give 5.
  const std::uint64_t hidden = static_cast<std::uint64_t>(skipped) + request.earlier;
  const std::size_t each = std::min<std::size_t>(limit >= 648 ? limit / 8 : 80, 500);
  out += "\nThen they said, newest last (follow the newest where they differ):";
  if (hidden > 0) out += "\n  (+" + std::to_string(hidden) + " earlier messages)";
  for (std::size_t i = skipped; i < request.follow_ups.size(); ++i) {
    out += "\n  - " + clip_line(request.follow_ups[i], each);
  }
  out += "\nIf their newest message asks for something else, do that instead; the task above stays unfinished.";
  return out;
}

std::string task_text_for_mode(const HarnessSetup& setup, std::string_view input, std::uint32_t context_budget) {
  std::string text;
  if (setup.unfinished_request) {
    // Half the budget, held between 1000 and 4000: 1024 gives 1000, 6000 gives 3000, 48000 gives
    // 4000.
    const std::size_t limit = std::min<std::size_t>(std::max<std::size_t>(context_budget / 2, 1000), 4000);
    // `input` is not used on this branch; prompt_join_lines is where both are kept.
    text = unfinished_request_text(*setup.unfinished_request, limit);
  } else {
    text = std::string(input);
  }
  if (setup.execution_mode == ExecutionMode::plan) return std::string(kPlanOnlyPrefix) + text;
  return text;
}

std::string text_with_lines(const Goal& request) {
  std::string out = request.request;
  for (const std::string& f : request.follow_ups) out += "\n" + f;
  return out;
}

std::string prompt_join_lines(const HarnessSetup& setup, std::string_view input) {
  if (!setup.unfinished_request) return std::string(input);
  return text_with_lines(*setup.unfinished_request) + "\n" + std::string(input);
}

std::string prompt_join_words(const HarnessSetup& setup, std::string_view text) {
  if (setup.workspace_focus && setup.workspace_focus->surface && setup.workspace_focus->surface->path) {
    return std::string(text) + " " + *setup.workspace_focus->surface->path;
  }
  return std::string(text);
}

std::string join_with_blank_line(std::string_view first, std::string_view second) {
  return std::string(first) + "\n\n" + std::string(second);
}

std::expected<std::string, RuntimeError> render_project_artifacts(store::Store& store, std::string_view project) {
  auto found = store::store_project_get(store, project);
  // Two layers: the outer one fails when the store does, the inner one is empty when there is no
  // such project.
  if (!found) return std::unexpected(RuntimeError::from_store(found.error()));
  if (!*found) return std::unexpected(RuntimeError::project_not_found(std::string(project)));
  auto artifacts = store::store_artifacts_newest(store, project, kArtifactsShown);
  if (!artifacts) return std::unexpected(RuntimeError::from_store(artifacts.error()));

  const Project& p = **found;
  std::string out = "Project: " + p.name + " \u2014 " + p.workspace.value_or("") + "\n";
  if (artifacts->newest.empty()) {
    out += "Artifacts: none yet (ingest a file or capture one first).";
    return out;
  }
  out += "Artifacts, newest first (pass `art:<id>` as the `artifact` argument):\n";
  for (const Artifact& a : artifacts->newest) {
    std::string kind = artifact_kind_text(a.kind);
    // A kind without a text of its own is listed as "blob", so the brackets are never empty.
    if (kind.empty()) kind = "blob";
    out += "  - art:" + id_short12(a.id) + " " + a.name + " (" + kind + ")\n";
  }
  // `total` also counts what the list leaves out, so 13 artifacts with 12 listed give "+1 more".
  if (artifacts->total > artifacts->newest.size()) {
    out += "  (+" + std::to_string(artifacts->total - artifacts->newest.size()) +
           " more; search_evidence finds them by content or name)";
  }
  return out;
}

ChatMessage attach_pictures(const HarnessSetup& setup, std::string text) {
  // Tested first, so that a turn without pictures never gets the note about unsent ones.
  if (setup.pictures.empty()) return user_message(std::move(text));
  // A missing main model is treated like one that takes no pictures.
  if (setup.main_model && setup.main_model->accepts_pictures()) {
    ChatMessage m = user_message(std::move(text));
    m.pictures = setup.pictures;
    return m;
  }
  return user_message(std::move(text) + std::string(kPicturesNotSentNote));
}

std::uint32_t picture_token_cost(const HarnessSetup& setup) {
  if (!setup.main_model || !setup.main_model->accepts_pictures()) return 0;
  // Multiplied in 64 bits and then capped, so a large count cannot wrap to a small cost.
  const std::uint64_t cost = 1600ULL * setup.pictures.size();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cost, std::numeric_limits<std::uint32_t>::max()));
}

std::string clip_chars_with_note(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // Counted after trimming, so the outer white space neither uses up the limit nor shows in the
  // note's total.
  const std::size_t count = utf8::char_count(trimmed);
  if (count <= limit) return std::string(trimmed);
  return std::string(first_chars(trimmed, limit)) + "\u2026\n(clipped: " + std::to_string(limit) + " of " +
         std::to_string(count) + " characters)";
}

}  // namespace qiv::runtime::harness
