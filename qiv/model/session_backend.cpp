/*
 * Answers a plain or streamed ask from a single vendor session: the two differ only in which open
 * they call, and both leave the ending to close_after.
 */
#include "qiv/model/session_backend.hpp"

namespace qiv::model {

ReplyResult OneShotClient::ask(std::string_view system, Messages messages, Tools tools,
                               std::stop_token stop) const {
  return close_after(backend_->open(system, tools, messages, stop), stop);
}

ReplyResult OneShotClient::ask_streamed(std::string_view system, Messages messages, Tools tools,
                                        const TextSink& sink, std::stop_token stop) const {
  return close_after(backend_->open_streamed(system, tools, messages, sink, stop), stop);
}

ReplyResult OneShotClient::close_after(OpenResult opened, std::stop_token stop) const {
  if (!opened) return std::unexpected(std::move(opened).error());
  // `opened` is a local parameter, so the id passed here stays alive until the close returns.
  backend_->close_vendor_session(opened->vendor, std::move(stop));
  return std::move(opened->reply);
}

}  // namespace qiv::model
