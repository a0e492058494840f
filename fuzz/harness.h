// The shape every fuzz harness takes. A harness is one function over the fuzzer's bytes:
//
//   FQ_FUZZ_TARGET(duration) {
//     auto d = ParseDuration(Text(data, size));
//     FQ_FUZZ_CHECK(!d || ParseDuration(FormatDuration(*d)) == d, "reprinted duration differs");
//   }
//
// Built for fuzzing (clang's libFuzzer), the function becomes the fuzzer's entry point and a
// failed check aborts with the input saved. Built for replay (FQ_FUZZ_REPLAY, the ordinary
// test build), every harness registers itself by name, so one test binary runs the inputs kept
// under fuzz/regressions/<name>/ through all of them; a failed check is recorded for the test
// to report instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fq::fuzz {

using TargetFn = void (*)(const uint8_t* data, size_t size);

// Called by a failed check: aborts under the fuzzer, records `what` under replay.
void Fail(const char* file, int line, std::string_view what);

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first occurrence of `sep`: the part before it goes to `head`, the rest
// is returned. Without `sep`, head is empty and the whole input is returned.
inline std::string_view SplitHead(std::string_view in, std::string_view sep,
                                  std::string_view& head) {
  size_t at = in.find(sep);
  if (at == std::string_view::npos) {
    head = {};
    return in;
  }
  head = in.substr(0, at);
  return in.substr(at + sep.size());
}

#ifdef FQ_FUZZ_REPLAY
struct Registered {
  std::string name;
  TargetFn fn;
};
std::vector<Registered>& Targets();
// The checks that failed since the last call, emptied by the call.
std::vector<std::string> TakeFailures();
struct Registrar {
  Registrar(const char* name, TargetFn fn) { Targets().push_back({name, fn}); }
};
#endif

}  // namespace fq::fuzz

#define FQ_FUZZ_CHECK(cond, what)                            \
  do {                                                       \
    if (!(cond)) ::fq::fuzz::Fail(__FILE__, __LINE__, what); \
  } while (0)

#ifdef FQ_FUZZ_REPLAY
#define FQ_FUZZ_TARGET(name)                                                         \
  static void FqFuzz_##name(const uint8_t* data, size_t size);                       \
  static const ::fq::fuzz::Registrar fq_fuzz_registrar_##name(#name, FqFuzz_##name); \
  static void FqFuzz_##name([[maybe_unused]] const uint8_t* data, [[maybe_unused]] size_t size)
#else
#define FQ_FUZZ_TARGET(name)                                                \
  static void FqFuzz_##name(const uint8_t* data, size_t size);              \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    FqFuzz_##name(data, size);                                              \
    return 0;                                                               \
  }                                                                         \
  static void FqFuzz_##name([[maybe_unused]] const uint8_t* data, [[maybe_unused]] size_t size)
#endif
