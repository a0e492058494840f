// Profiles in the published pprof format: a gzip-compressed Profile message, built with its
// string table (index 0 is the empty text). Stacks are program addresses, named through the
// process's symbols; one location per address and one function per name.
//
//   ProfileBuilder b;
//   b.SampleType("samples", "count");
//   b.ExecutableMapping();
//   b.StackSample(pcs, {1});
//   b.Sample("idle", {1});                 // a one-frame stack of a named place
//   auto bytes = GzipProfile(b.profile());
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "profile.pb.h"

namespace fq::platform::profiler {

namespace pb = perftools::profiles;

using Labels = std::vector<std::pair<std::string, std::string>>;

class ProfileBuilder {
 public:
  ProfileBuilder() { Str(""); }
  int64_t Str(const std::string& s);
  void SampleType(const std::string& type, const std::string& unit);
  void Period(const std::string& type, const std::string& unit, int64_t period);
  // The time of the profile: now.
  void StampNow();
  // The executable's address range as mapping 1, which its locations then name.
  void ExecutableMapping();
  // A sample whose stack is `pcs` (innermost first, each an address inside its call).
  void StackSample(std::span<const uintptr_t> pcs, std::span<const int64_t> values,
                   const Labels& labels = {});
  void StackSample(std::span<const uintptr_t> pcs, std::initializer_list<int64_t> values,
                   const Labels& labels = {}) {
    StackSample(pcs, std::span<const int64_t>(values.begin(), values.size()), labels);
  }
  // A sample at a location of one function named `frame`.
  void Sample(const std::string& frame, std::initializer_list<int64_t> values,
              const Labels& labels = {});
  pb::Profile& profile() { return p_; }

 private:
  uint64_t Function(const std::string& name, const std::string& file);
  uint64_t Location(uintptr_t pc);
  void AddLabels(pb::Sample* s, const Labels& labels);

  pb::Profile p_;
  std::map<std::string, int64_t> index_;
  std::map<std::string, uint64_t> functions_;
  std::map<uintptr_t, uint64_t> locations_;
  std::map<std::string, uint64_t> named_locations_;
  bool has_mapping_ = false;
};

Result<std::string> GzipProfile(const pb::Profile& profile);

}  // namespace fq::platform::profiler
