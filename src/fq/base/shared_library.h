// A shared library the process opens at its first use instead of the dynamic loader at every
// start: for libraries that a configuration may never need and that are expensive to load
// (mapped, relocated and initialised with what they need in turn).
#pragma once

#include <optional>
#include <string>

#include "fq/base/error.h"

namespace fq {

// Opens the library `soname` for the rest of the process (its handles may live until the
// process ends) and binds its functions; the first failure, of the opening or of a binding, is
// kept and told by Done().
//
//   SharedLibrary lib("libexample.so.1");
//   lib.Bind(functions.open, "example_open");
//   if (auto done = lib.Done(); !done) return done.error();
class SharedLibrary {
 public:
  explicit SharedLibrary(std::string soname);

  // Sets `function` to the library's symbol `name` (null when it has none or did not open),
  // typed by the declaration of the library's header that `F` is taken from.
  template <typename F>
  void Bind(F& function, const char* name) {
    function = reinterpret_cast<F>(Symbol(name));
  }

  // An error naming the library and the loader's reason when the library did not open or a
  // bound function is missing.
  Result<void> Done() const;

 private:
  void* Symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace fq
