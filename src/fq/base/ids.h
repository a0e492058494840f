// Unique identifiers: random UUIDs (file names, event ids) and KSUIDs (request ids, generated
// names), both from the system's random source.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "fq/base/clock.h"

namespace fq {

// A random (version 4) UUID: 36 lower-case hexadecimal characters with hyphens (8-4-4-4-12).
std::string UUID();
// A KSUID: 4 bytes of seconds since 2014-05-13T16:53:20Z, then 16 random bytes, as 27
// characters of base62 (0-9, A-Z, a-z); ids made later sort later.
std::string KSUID(Clock& clock = SystemClock());
// An anomaly-capture identifier: six decimal digits from the system's random source, each digit
// equally likely.
std::string FqacID();
// A number no earlier call in this process returned, never 0: it tells the owners of a
// per-thread cache apart where a later object could reuse an earlier one's address.
inline uint64_t NewInstanceId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace fq
