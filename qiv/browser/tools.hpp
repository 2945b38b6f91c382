// The agents' browser tools: "browser.open", "browser.read", "browser.back",
// "browser.screenshot", "browser.click" and "browser.type", one adapter per
// owner over the shared BrowserSessions, each owner on its own page.
//
//   auto set = std::make_shared<BrowserToolSet>(sessions);
//   auto adapter = set->adapter_for("session:c1");
//   auto page = adapter->call("browser.open", Json::object({{"url", "https://example.org/"}}), cx);
//   // page->value: {"url", "title", "text", "elements": [{"ref": 1, "role": "link", "name": ...}], "lines", "signed_in"}
//
// Every action but the picture answers with a fresh snapshot of the page, its
// actionable elements numbered (data-qiv-ref) so that a later click or typing
// can name them; numbers hold while the document lives. The address policy
// (qiv/browser/policy.hpp) is applied before opening, with a name lookup,
// and again to every snapshot and picture; every request the page makes
// meanwhile passes the sessions' web guard (qiv/browser/guard_proxy.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/browser/sessions.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/tools/web/client.hpp"

namespace qiv::browser {

// The script run in the page for a snapshot: {url, title, text, elements}.
extern const std::string_view kSnapshotScript;

std::vector<runtime::ActionDescriptor> browser_tool_descriptors(bool has_project_ports);

// `ref` as a number, or a bad input of `action`.
[[nodiscard]] std::expected<std::uint64_t, runtime::ToolError> browser_ref_argument(const Json& input,
                                                                                    std::string_view action);

// The text the model reads of a page snapshot, with the page's address.
std::optional<runtime::RenderedResult> browser_result_render(std::string_view action, const Json& data);

class BrowserToolAdapter final : public runtime::ToolAdapter {
 public:
  BrowserToolAdapter(std::string owner, std::shared_ptr<BrowserSessions> sessions)
      : owner_(std::move(owner)), sessions_(std::move(sessions)) {}

  static constexpr std::string_view kNamespace = "browser";
  std::string namespace_name() const override { return std::string(kNamespace); }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return *descriptor_list(); }
  runtime::DescriptorList descriptor_list() const override;
  std::optional<runtime::ActionDescriptor> descriptor(std::string_view action) const override {
    return runtime::descriptor_in_namespace(*this, kNamespace, action);
  }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

  const std::string& owner() const { return owner_; }

 private:
  [[nodiscard]] runtime::ToolResult open(const Json& input, const runtime::CallContext& context) const;
  // Both first follow a window the page opened, which becomes the owner's page.
  [[nodiscard]] runtime::ToolResult snapshot(OwnerPage page, const runtime::CallContext& context, bool signed_in) const;
  [[nodiscard]] runtime::ToolResult screenshot(OwnerPage page, const runtime::CallContext& context, bool signed_in) const;
  [[nodiscard]] std::expected<OwnerPage, runtime::ToolError> follow_popup(OwnerPage page, const runtime::CallContext& context) const;

  std::string owner_;
  std::shared_ptr<BrowserSessions> sessions_;
};

// Names are resolved and judged by the sessions' web guard.
class BrowserToolSet final : public runtime::PerAgentTools {
 public:
  explicit BrowserToolSet(std::shared_ptr<BrowserSessions> sessions) : sessions_(std::move(sessions)) {}

  std::shared_ptr<runtime::ToolAdapter> shared_adapter() const override { return adapter_for(""); }
  std::shared_ptr<runtime::ToolAdapter> adapter_for(std::string_view owner) const override;
  std::shared_ptr<const runtime::ResultRenderer> renderer() const override;
  [[nodiscard]] std::expected<void, std::string> release(std::string_view owner, std::stop_token stop) override;

  const std::shared_ptr<BrowserSessions>& sessions() const { return sessions_; }

 private:
  std::shared_ptr<BrowserSessions> sessions_;
};

}  // namespace qiv::browser
