// The one error of the outside-service connections and the credential stores
// (secrets, API keys, model accounts). Its message is the text shown to the
// person, already in its displayed form:
//
//   kind          carries                         shown as
//   NotSetUp      a sentence                      the sentence
//   Cancelled     a sentence                      the sentence
//   Provider      a sentence                      the sentence
//   Refused       a sentence                      the sentence
//   NotConnected  a sentence                      the sentence
//   Secrets       the secret backend's message    "secret store: {}"
//   Unknown       a capability or provider id     "unknown capability `{}`"
//   Http          the HTTP client's error         the client's own text
//   Io            an operating-system error       the system's own text
//
// Make them with the functions below, never by filling in a message, so the
// displayed forms stay one. debug() names the kind and what it carries:
// NotConnected("not connected"), Secrets("locked"), Unknown("calendar"),
// Io("No such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "qiv/core/error.hpp"

namespace qiv::connect {

enum class ConnectErrorKind { NotSetUp, Cancelled, Provider, Refused, NotConnected, Secrets, Unknown, Http, Io };

using ConnectError = qiv::Error<ConnectErrorKind>;

// The kind's name ("Secrets"), the head of debug().
std::string_view error_kind_name(ConnectErrorKind kind);

// NotSetUp, Cancelled, Provider, Refused and NotConnected: the sentence as given.
ConnectError connect_error(ConnectErrorKind kind, std::string sentence);
ConnectError refused(std::string sentence);
// "secret store: " and the backend's message.
ConnectError secrets_error(std::string_view message);
// "unknown capability `<id>`".
ConnectError unknown_capability(std::string_view id);
// The HTTP client's text.
ConnectError http_error(std::string text);
// The system's text of errno `code` (strerror), with what was being done as a cause.
ConnectError io_error(int code, std::string doing);
// An input/output failure whose text the file layer already wrote.
ConnectError io_error(std::string text);

}  // namespace qiv::connect
