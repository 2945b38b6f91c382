/*
 * Logs and flushes first, then repeats the message on stderr, because abort() runs no destructors
 * or exit handlers that could do it later.
 */
#include <cstdio>
#include <cstdlib>

#include "qiv/core/error.hpp"
#include "qiv/core/log.hpp"

namespace qiv {

void fatal(std::string_view message) {
  log::error("qiv_core::fatal", message);
  log::flush();
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace qiv
