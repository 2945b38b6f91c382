// Secret scrubbing: replaces what looks like a credential in a text with
// "[redacted]" before the text is kept, shown or logged.
//
// No files, never fail. Text with nothing to scrub comes back byte for byte;
// scrubbing scrubbed text changes nothing. Four passes run in order, each
// over the previous one's output:
//   0. every value this process holds as a secret (hold_secret below: the
//      provider keys it read), whatever its shape;
//   1. the password of a URL's user information ("https://me:pw@host" keeps
//      "me", the host and the path; a "host:8080/@" port is left alone);
//   2. the value of an assignment to a name that says it holds a key, token,
//      secret or password (NAME_TOKEN=value, "password": "value"; not
//      NAME_TOKENS=, KEYBOARD=, a bare name before ":", or a blank around "=");
//   3. API keys and tokens of well-known services, recognised by their
//      prefixes (not when glued to a preceding letter or digit).
//
// Input is UTF-8; all positions where a match starts or ends are ASCII, so a
// cut never splits a character.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/limits.hpp"

namespace qiv {

inline constexpr std::string_view kRedacted = "[redacted]";

// Adds a secret this process holds (a provider key it read from the
// environment, its settings or the saved keys) to the values scrub_secrets
// replaces from now on, in any thread; white space around it is dropped, a
// value already held or shorter than kMinHeldSecretBytes is ignored. Values
// stay held for the life of the process: a key that was once sent may still
// come back quoted in a late error.
void hold_secret(std::string_view value);

std::string scrub_secrets(std::string_view text);

// Whether an environment entry ("NAME=value", or a bare name) must stay out
// of a child process: its name says it holds a key, token, secret or
// password, as the assignment pass reads names (OPENAI_API_KEY, GITHUB_TOKEN,
// AWS_SECRET_ACCESS_KEY, DB_PASSWORD; not KEYBOARD or TOKENS), or a password
// under another name (MY_PASSWD, GPG_PASSPHRASE, and PASS or PWD as a word of
// its own: DB_PASS, MYSQL_PWD; not PWD, OLDPWD, GIT_ASKPASS or PASSPORT), a
// credential, a cookie or an authorisation (GOOGLE_APPLICATION_CREDENTIALS,
// SESSION_COOKIE, HTTP_AUTHORIZATION); it is one of the program's own secrets
// (is_own_secret_variable); or its value is an address with a password in it
// (postgres://me:pw@host/db, as pass 1 reads them) or holds a secret this
// process holds.
bool is_secret_variable(std::string_view entry);

// Whether the entry is one of the program's own secrets, which no child ever
// sees, not even one that asks for it: QIV_ variables whose names hold KEY,
// TOKEN or SECRET (QIV_SECRETS_KEY, QIV_TOKEN, QIV_GOOGLE_CLIENT_SECRET).
bool is_own_secret_variable(std::string_view entry);

// Scrubs a text that arrives in pieces (a model's streamed reply) so that a
// secret cut across pieces is still replaced whole. A piece is held back
// until the text reaches white space, and each line is scrubbed as a whole
// from its start, so what it says before a value ("password": ...) still
// counts; only what the scrubbed line adds to what was already given out is
// given out. A run without white space longer than kScrubHeldRunBytes is
// given out all but its last kScrubKeptRunBytes, and a line is read anew from
// there once it passes kScrubLineBytes, so a text without breaks costs
// no more than its length. Within a line, a piece is scrubbed from the last
// cut that no held value, URL, quoted or assigned value, name or token
// reached across, which reads the same as the line from its start.
//
//   StreamScrubber scrubber;
//   for (auto piece : pieces) show(scrubber.feed(piece));   // may be empty
//   show(scrubber.finish());                                 // before anything else is shown
class StreamScrubber {
 public:
  // What of the text so far can be given out now, scrubbed.
  std::string feed(std::string_view piece);
  // Everything still held back, scrubbed; the scrubber starts afresh.
  std::string finish();

  // Where a text whose start was cut away (the oldest output a ring
  // dropped) can be read from as this scrubber reads: past its first line
  // break within kScrubLineBytes, else past its first blank within
  // kScrubHeldRunBytes, else its start, which a run that long would have
  // been given out from anyway. What comes before it may be the rest of a
  // key whose start is gone, with nothing left to know it by.
  static std::size_t resume_point(std::string_view text);

 private:
  // Gives out the line's raw bytes up to `cut`, scrubbed by the list of
  // held values `held` (one for a whole feed).
  std::string give_out(std::size_t cut, const std::shared_ptr<const void>& held);
  // Drops the line's first `bytes` (a whole line, or what a long one gave
  // out) and reads on from there afresh.
  void drop(std::size_t bytes);

  std::string line_;         // the current line's raw text, given out or held
  std::size_t given_ = 0;    // bytes of line_ already given out
  std::string given_text_;   // what was given out of line_, scrubbed
  std::size_t blanks_read_ = 0;  // bytes of line_ looked at for blanks
  std::size_t past_blank_ = 0;   // just past the last blank among them, or 0
  // Where line_ last read apart: scrubbed whole, it reads as the first
  // read_apart_given_ bytes of given_text_, then its part from read_apart_
  // scrubbed alone, as long as the held values are read_apart_held_. Each
  // piece is then scrubbed from there, not from the line's start.
  std::size_t read_apart_ = 0;
  std::size_t read_apart_given_ = 0;
  std::shared_ptr<const void> read_apart_held_;
  // line_[plain_from_, plain_to_) was found plain when its pieces came, as
  // the held values plain_held_ leave bytes plain: a long run is then read
  // once, not once more when it is given out.
  std::size_t plain_from_ = 0;
  std::size_t plain_to_ = 0;
  std::shared_ptr<const void> plain_held_;
};

// Every string in the value, at any depth, scrubbed in place; object keys,
// numbers, booleans and null stay as they are.
void scrub_json_strings(Json& value);

// A copy of a turn object whose "input", "answer" and "error" strings are
// scrubbed; nothing else is touched.
Json scrub_turn_texts(const Json& turn);

// The copy scrub_turn_texts makes when scrubbing changes one of those
// strings; none when it changes nothing, so the turn itself is its scrubbed
// form and need not be copied.
std::optional<Json> scrub_turn_texts_changed(const Json& turn);

}  // namespace qiv
