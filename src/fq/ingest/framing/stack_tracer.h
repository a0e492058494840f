// Tells, line by line, whether a line belongs to a stack trace of Java (and the languages that
// share its form), Python, PHP, Go, Ruby or Dart. Each language is a set of rules of a small
// state machine; the rules are compiled once per process and shared by every detector.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fq/runtime/logger.h"

namespace fq {
class Regex;
}  // namespace fq

namespace fq::ingest::framing {

using StackState = int;

enum class LineState : uint8_t {
  LineOutsideTrace = 0,  // no part of a trace
  LineOpensTrace = 1,    // the open trace has ended and this line begins another
  LineInTrace = 2,       // the first or a later line of a trace
  LineClosesTrace = 3,   // the last line of the trace
};

class StackTracer {
 public:
  static constexpr int kStates = 20;

  LineState Update(std::string_view line);
  void ResetState() { state_ = 0; }
  StackState State() const { return state_; }

 private:
  friend StackTracer GetStackTracer(runtime::Logger& logger, std::string_view language);
  struct Target {
    StackState to;
    const fq::Regex* pattern;
  };
  bool Transition(std::string_view line);

  StackState state_ = 0;
  std::array<std::vector<Target>, kStates> rules_;
  std::array<const fq::Regex*, kStates> any_{};
};

// The detector for a language key ("java", "js", "python", "go", "ruby", "php", "dart" ...,
// compared exactly) or "ALL" for every set together. An unknown key is logged and gives "ALL".
StackTracer GetStackTracer(runtime::Logger& logger, std::string_view language);

}  // namespace fq::ingest::framing
