// The words the system gives for an errno value ("No such file or
// directory"), as a failure's text quotes them. Safe from any thread,
// unlike std::strerror.
#pragma once

#include <string>
#include <system_error>

namespace qiv {

inline std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace qiv
