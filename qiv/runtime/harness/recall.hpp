// Recall of a project's earlier conversations: the read-only tools
// conversations.search (up to five excerpts of earlier chats sharing words
// with a query) and conversations.read (one stored turn of a chat, or a
// short summary of it), and the text the model reads of their results.
//
//   engine.try_register_adapter(std::make_shared<ConversationsAdapter>(project, conversation_id, store));
//   // a result of either tool, shown to the model:
//   if (auto shown = recall_render(action, output)) text = shown->text;
//
// The current conversation is never searched or read (its recent turns are
// already in the request), and neither are conversations of another project,
// those that belong to a work item or an execution scope, or that an
// execution manages. Search looks at the 200 most recent eligible
// conversations, 40 newest turns and every gist of each; its output stays
// within about 2,000 characters, a read within about 4,000.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::harness {

class ConversationsAdapter final : public ToolAdapter {
 public:
  ConversationsAdapter(std::string project, std::string conversation, std::shared_ptr<store::Store> store)
      : project_(std::move(project)), conversation_(std::move(conversation)), store_(std::move(store)) {}

  std::string namespace_name() const override { return "conversations"; }
  std::vector<ActionDescriptor> descriptors() const override { return *descriptor_list(); }
  DescriptorList descriptor_list() const override;
  // search: {"hits":[{"conversation","title","date","snippet","turn"?}]}
  // read:   {"conversation","title","date","turns","text","turn"?}
  [[nodiscard]] ToolResult call(std::string_view action, const Json& input, const CallContext& context) const override;

 private:
  [[nodiscard]] ToolResult search(const Json& input) const;
  [[nodiscard]] ToolResult read(const Json& input) const;

  std::string project_;
  std::string conversation_;
  std::shared_ptr<store::Store> store_;
};

struct RecallText {
  std::string text;
  std::vector<std::string> conversations;  // the ids the text names
};

// The model's text of a recall result; none for any other action.
std::optional<RecallText> recall_render(std::string_view action, const Json& output);

// Whether a turn of the conversation gets the recall tools: an ordinary
// conversation (no work item, no execution scope, not managed by an
// execution) whose project holds another stored conversation with turns.
// Stored conversations that do not read are skipped and logged.
[[nodiscard]] std::expected<bool, RuntimeError> conversation_recall_applies(store::Store& store,
                                                                           const SessionRecord& conversation);

}  // namespace qiv::runtime::harness
