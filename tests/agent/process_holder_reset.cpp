// Every test of this binary starts with the process's holder as a fresh process has it. A run
// that a test starts fills the holder with its services, and they stay there after the run and
// the test end, still referring to what the test made (its logger on the stack among it): the
// next test, or the same one repeated, would find them. Nor are they released: their stops
// would reach what the test made, already gone, so they are set aside for the rest of the
// process, as a process that never ends would keep them.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fq/holders/process_runtime.h"

namespace fq::holders {
namespace {

class ResetProcessHolder final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    static auto* const set_aside = new std::vector<ProcessSlots>();  // never released
    ProcessRuntime::Process().Initialize(
        {[](ProcessSlots& slots) { set_aside->push_back(std::exchange(slots, ProcessSlots{})); }},
        ProcessConfig{});
  }
};

[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetProcessHolder);
  return true;
}();

}  // namespace
}  // namespace fq::holders
