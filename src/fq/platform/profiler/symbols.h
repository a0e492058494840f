// Names for program addresses of this process: the ELF symbol table of the executable (its
// static functions too), then the dynamic linker's view of shared libraries, demangled.
//
//   const auto& symbols = Symbolizer::Self();
//   if (auto s = symbols.Lookup(pc)) use(s->name);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fq::platform::profiler {

struct Symbol {
  std::string name;     // demangled
  uintptr_t start = 0;  // the function's first address in this process
  std::string object;   // the file it lives in
};

class Symbolizer {
 public:
  // The executable's table, read once.
  static const Symbolizer& Self();

  std::optional<Symbol> Lookup(uintptr_t address) const;

  // Where the executable is mapped: its first and end addresses, and its path.
  uintptr_t ExecutableStart() const { return exe_start_; }
  uintptr_t ExecutableEnd() const { return exe_end_; }
  const std::string& ExecutablePath() const { return exe_path_; }

 private:
  Symbolizer();
  struct Function {
    uintptr_t start;  // relative to the load bias
    uintptr_t size;
    std::string name;
  };
  std::vector<Function> functions_;  // by start
  uintptr_t bias_ = 0;
  uintptr_t exe_start_ = 0, exe_end_ = 0;
  std::string exe_path_;
};

// A C++ symbol's readable form; the name itself when it is not a mangled one.
std::string Demangle(const char* name);

}  // namespace fq::platform::profiler
