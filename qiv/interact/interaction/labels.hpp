// The label set through which every action is worded for the person (its
// approval label, its activity line, the summary of its result), and the
// small text rules those wordings share.
//
// Components that know better than the built-in rules how to word some of
// their actions register a LabelProvider; providers are asked in list order
// and the first text wins, the built-in rules answering only after all of
// them declined.
//
//   Labels labels({my_provider, runtime_provider});
//   if (auto line = labels.activity_line("files.read", input)) ...
//
// The text rules are plain functions of their arguments: they never fail and
// may run on any thread. "Character" means Unicode scalar value; "white
// space" is the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

// Something that may word some actions itself. An operation it does not
// override answers "no text". Providers are shared between threads: they must
// be safe to call concurrently.
class LabelProvider {
 public:
  virtual ~LabelProvider() = default;
  virtual std::optional<std::string> activity_line(std::string_view action, const Json& input) const;
  // `ok` is true for a successful result (every caller passes true).
  virtual std::optional<std::string> result_summary(std::string_view action, bool ok, std::string_view output) const;
  virtual std::optional<std::string> approval_label(const runtime::ApprovalRequest& request) const;
};

using SharedLabelProvider = std::shared_ptr<const LabelProvider>;

// An ordered, read-only list of providers; copies share the providers.
class Labels {
 public:
  Labels() = default;
  explicit Labels(std::vector<SharedLabelProvider> providers);

  const std::vector<SharedLabelProvider>& providers() const { return providers_; }

  // The first provider's text, in list order; none when every one declines.
  std::optional<std::string> activity_line(std::string_view action, const Json& input) const;
  std::optional<std::string> result_summary(std::string_view action, bool ok, std::string_view output) const;
  std::optional<std::string> approval_label(const runtime::ApprovalRequest& request) const;

 private:
  std::vector<SharedLabelProvider> providers_;
};

// The key's value when `input` is an object and the value is a string,
// without white space at either end; otherwise "".
std::string text_of(const Json& input, std::string_view key);

// The words of the text joined by single blanks.
std::string one_line(std::string_view text);

// The first character in its upper-case form (possibly several characters),
// the rest unchanged.
std::string capitalise(std::string_view text);

// The input's `runtime` when it is a non-empty string, capitalised and
// followed by one blank ("python" gives "Python "); otherwise "". Not trimmed.
std::string runtime_word(const Json& input);

// text_of `purpose`, capitalised and shortened to 160; none when empty.
std::optional<std::string> purpose_text(const Json& input);

// text_of `folder` without every leading "./" and without leading and
// trailing "/"; none when nothing is left.
std::optional<std::string> folder_text(const Json& input);

// The text split at "\n", a "\r" ending a line dropped; a final line break
// starts no empty line, and "" has no lines.
std::vector<std::string> lines(std::string_view text);

// A JSON string as its text; any other value as its compact JSON text.
std::string cell_text(const Json& value);

// An array as the cell_text of its elements joined by " | "; any other value
// as its compact JSON text.
std::string row_text(const Json& value);

}  // namespace qiv::interact
