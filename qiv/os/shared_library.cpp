/*
 * Opens a library on first use, looks up its symbols by name, and keeps the text of the latest
 * failure under mutex_ for error().
 */
#include "qiv/os/shared_library.hpp"

#include <dlfcn.h>

namespace qiv::os {

void SharedLibrary::open() {
  std::call_once(opened_, [this] {
    // Local: the library's symbols serve only those who ask for them here.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      std::lock_guard lock(mutex_);
      error_ = why != nullptr ? why : std::string(soname_) + ": cannot be opened";
    }
  });
}

void* SharedLibrary::symbol(const char* name) {
  open();
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) {
    // dlerror was cleared just before the lookup, so a text found here belongs to this dlsym and
    // not to an earlier call.
    const char* why = ::dlerror();
    std::lock_guard lock(mutex_);
    error_ = why != nullptr ? why : std::string(soname_) + ": no " + name;
  }
  return found;
}

std::string SharedLibrary::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace qiv::os
