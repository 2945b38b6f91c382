// The streamed text of a model reply on its way to the turn.
//
// The turn hands the model client a sink made here and reads the pieces,
// in the order the client produced them, from an unbounded channel. Sending
// never waits. A turn that stopped reading drops its channel; pieces sent
// after that are dropped without error.
//
//   auto pieces = std::make_shared<qiv::Channel<std::string>>();
//   auto reply = client->ask_streamed(system, messages, tools, streamed_text_sink(pieces), stop);
#pragma once

#include <memory>
#include <string>

#include "qiv/core/channel.hpp"
#include "qiv/model/client.hpp"

namespace qiv::runtime {

// Copies each piece (an empty one included) into the channel while the
// channel is alive and open.
inline model::TextSink streamed_text_sink(const std::shared_ptr<Channel<std::string>>& channel) {
  return [weak = std::weak_ptr<Channel<std::string>>(channel)](std::string_view piece) {
    if (auto ch = weak.lock()) ch->send(std::string(piece));
  };
}

}  // namespace qiv::runtime
