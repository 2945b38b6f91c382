// A chat's model router, which is its two clients: the fast one serves the
// roles classify, plan, summarize, select and extract, the strong one
// reason, synthesize and critic. They may be one client.
#pragma once

#include <cstdint>
#include <string>

namespace qiv::runtime::harness {
enum class ModelRole : std::uint8_t;
}

namespace qiv::ui {

class ChatSession;

// The spec ("provider:model") of the client that serves the role; empty
// when the chat has no such client.
std::string spec_for_role(const ChatSession& session, runtime::harness::ModelRole role);
// The first client's label, or both joined by " · " when the two are
// different clients: what the chat's summary shows as its model.
std::string model_label(const ChatSession& session);

}  // namespace qiv::ui
