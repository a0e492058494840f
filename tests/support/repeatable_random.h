// A repeatable stream of pseudo-random numbers for tests that generate their inputs: the same
// seed gives the same inputs on every run and every machine.
#pragma once

#include <cstdint>

namespace fq::test {

// The high 31 bits of a 64-bit linear congruential generator, one number a call.
class RepeatableRandom {
 public:
  explicit RepeatableRandom(uint64_t seed) : seed_(seed) {}
  uint64_t operator()() {
    seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
    return seed_ >> 33;
  }

 private:
  uint64_t seed_;
};

}  // namespace fq::test
