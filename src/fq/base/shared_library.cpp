/*
 * Opens a library with dlopen and looks up its functions, holding failures back so a caller can
 * bind many and check once.
 */
#include "fq/base/shared_library.h"

#include <dlfcn.h>

#include "fq/base/format.h"

namespace fq {

SharedLibrary::SharedLibrary(std::string soname) : soname_(std::move(soname)) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call.
  handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = Errorf("cannot load %s: %s", soname_, dlerror());
}

void* SharedLibrary::Symbol(const char* name) {
  // glibc's dlsym takes a null handle as RTLD_DEFAULT and would search the libraries already
  // loaded.
  if (handle_ == nullptr) return nullptr;
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr && !error_) error_ = Errorf("%s has no %s", soname_, name);
  return symbol;
}

Result<void> SharedLibrary::Done() const {
  if (error_) return *error_;
  return Ok();
}

}  // namespace fq
