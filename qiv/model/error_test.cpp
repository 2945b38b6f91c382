/*
 * Checks the errors produced by the builder functions: their exact wording, the fields callers
 * decide by, the removal of secrets, and the recognition of cancelled calls. The wording and
 * scrubbing tests run tables of ready-made errors through one loop, with a trace naming the
 * failing row. Because scrubbing happens while an error is built, anything that must be redacted
 * has to be registered before the table is filled.
 */
#include "qiv/model/error.hpp"

#include <gtest/gtest.h>

#include "qiv/core/scrub.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;

// One row of the wording table: a finished error, with the kind and the complete display text it
// must have.
struct TextCase {
  const char* name;
  ModelError error;
  ModelErrorKind kind;
  const char* text;
};

TEST(ModelErrorText, EachKindShowsItsFixedWords) {
  // A transport cause is appended after a colon, and an empty message leaves the prefix with its
  // trailing space, as in "ollama error: ".
  const TextCase cases[] = {
      {"http", http_error(http::HttpError(http::HttpErrorKind::Timeout, "the request took too long")),
       ModelErrorKind::Http, "http: the request took too long"},
      {"http with transport cause",
       http_error(http::HttpError(http::HttpErrorKind::ConnectRefused, "could not connect")
                      .because("Connection refused")),
       ModelErrorKind::Http, "http: could not connect: Connection refused"},
      {"provider", provider_error("mock", "reading /x: No such file"), ModelErrorKind::Provider,
       "mock error: reading /x: No such file"},
      {"provider, empty message", provider_error("ollama", ""), ModelErrorKind::Provider, "ollama error: "},
      {"returned", returned_error("anthropic", 500, "boom"), ModelErrorKind::Returned,
       "anthropic returned 500: boom"},
      {"plain shows the message alone", plain_error("openai", "Your credit is used up."), ModelErrorKind::Plain,
       "Your credit is used up."},
      {"retired puts the model first", retired_error("openai", "gpt-3"), ModelErrorKind::Retired,
       "gpt-3 was retired by openai. Pick another model."},
      {"overloaded", overloaded_error("anthropic", "try later"), ModelErrorKind::Overloaded,
       "anthropic is overloaded: try later"},
      {"malformed", malformed_error("ollama", "no choices"), ModelErrorKind::Malformed,
       "ollama sent a malformed reply: no choices"},
      {"refused", refused_error("openai", "content policy"), ModelErrorKind::Refused,
       "openai refused the request: content policy"},
      {"missing credential", missing_credential("QIV_MOCK_SCRIPT"), ModelErrorKind::MissingCredential,
       "missing credential: QIV_MOCK_SCRIPT"},
      {"decode", decode_error("missing field `name` at line 1 column 3"), ModelErrorKind::Decode,
       "json: missing field `name` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.message, c.text);
  }
}

TEST(ModelErrorFields, ReadersFindWhatTheyDecideBy) {
  // The 30 seconds convert implicitly to the nanoseconds the field stores, and the comparison
  // below converts the same way.
  const ModelError limited = returned_error("openai", 429, "slow down", 30s);
  EXPECT_EQ(limited.provider, "openai");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.detail, "slow down");
  EXPECT_EQ(limited.retry_after, std::optional<std::chrono::nanoseconds>(30s));
  // With no delay given the field is empty rather than zero, so callers can tell "not stated" from
  // "retry at once".
  EXPECT_EQ(returned_error("openai", 500, "").retry_after, std::nullopt);

  const ModelError timeout = http_error(http::HttpError(http::HttpErrorKind::IdleTimeout, "stalled"));
  ASSERT_TRUE(timeout.http.has_value());
  // A stalled transfer counts as a time-out but not as a failed connection; the two predicates let
  // callers treat these cases differently.
  EXPECT_TRUE(http::is_timeout(*timeout.http));
  EXPECT_FALSE(http::is_connect_failure(*timeout.http));

  EXPECT_EQ(retired_error("anthropic", "claude-2").model, "claude-2");
}

// A service quotes the key it refused; an address may carry a password.
TEST(ModelErrorText, EveryKindScrubsItsTextAndDetail) {
  // This value is caught by its form alone, since it is never passed to hold_secret.
  const std::string shaped = std::string("sk-") + "ant-" + "api03-" + std::string(40, 'Q');
  const std::string held = "errHeld5" + std::string(24, 'w');  // no known shape
  // The second value has no recognisable form, so the scrubber can find it only once it is held.
  // Moving this call below the table would leave it readable in the errors.
  hold_secret(held);
  const std::string quoted = "invalid key " + shaped + " / " + held;
  const ModelError errors[] = {
      returned_error("anthropic", 401, quoted), provider_error("lab", quoted), plain_error("openai", quoted),
      overloaded_error("anthropic", quoted),    malformed_error("lab", quoted), refused_error("openai", quoted),
      missing_credential(quoted),               decode_error(quoted),
      http_error(http::HttpError(http::HttpErrorKind::Connect, "could not reach https://me:pw1234@h/v1")
                     .because("refused " + held)),
  };
  for (const ModelError& e : errors) {
    SCOPED_TRACE(e.message);
    // Http errors leave detail empty, so for them this loop really tests the message; their stored
    // transport texts are checked separately below.
    for (const std::string* text : {&e.message, &e.detail}) {
      EXPECT_EQ(text->find(shaped), std::string::npos);
      EXPECT_EQ(text->find(held), std::string::npos);
      EXPECT_EQ(text->find("pw1234"), std::string::npos);
    }
    if (e.http) {
      // The kept transport error must be scrubbed as well, in its message and its cause. Only the
      // password part of the address is replaced, so the user name and host stay readable.
      EXPECT_EQ(e.http->full_text(), "could not reach https://me:[redacted]@h/v1: refused [redacted]");
    } else {
      // The message also carries each kind's own wording, so it is searched for the redacted text,
      // while the detail must equal it exactly.
      EXPECT_NE(e.message.find("invalid key [redacted] / [redacted]"), std::string::npos);
      EXPECT_EQ(e.detail, "invalid key [redacted] / [redacted]");
    }
  }
}

TEST(ModelErrorCancelled, IsAnHttpErrorThatSaysSo) {
  const ModelError cancelled = cancelled_error();
  EXPECT_TRUE(is_cancelled(cancelled));
  EXPECT_EQ(cancelled.kind, ModelErrorKind::Http);
  EXPECT_EQ(cancelled.message, "http: request cancelled");
  // A time-out is an Http error too, so this shows that the transport kind decides and not the
  // error kind alone.
  EXPECT_FALSE(is_cancelled(http_error(http::HttpError(http::HttpErrorKind::Timeout, "late"))));
  // A Provider error holds no transport error at all, and the question must still be answered with
  // false.
  EXPECT_FALSE(is_cancelled(provider_error("mock", "x")));
}

}  // namespace
}  // namespace qiv::model
