// Profiles in the published pprof format: a gzip-compressed Profile message, built with its
// string table (index 0 is the empty text).
//
//   ProfileBuilder b;
//   b.SampleType("samples", "count");
//   b.Sample("idle", {1});
//   auto bytes = GzipProfile(b.profile());
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "fq/base/error.h"
#include "profile.pb.h"

namespace fq::platform::profiler {

namespace pb = perftools::profiles;

class ProfileBuilder {
 public:
  ProfileBuilder() { Str(""); }
  int64_t Str(const std::string& s);
  void SampleType(const std::string& type, const std::string& unit);
  void Period(const std::string& type, const std::string& unit, int64_t period);
  // A sample at a location of one function named `frame`.
  void Sample(const std::string& frame, std::initializer_list<int64_t> values);
  pb::Profile& profile() { return p_; }

 private:
  pb::Profile p_;
  std::map<std::string, int64_t> index_;
};

Result<std::string> GzipProfile(const pb::Profile& profile);

}  // namespace fq::platform::profiler
