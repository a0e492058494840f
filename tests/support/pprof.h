// Reading the agent's pprof profiles in tests: the gzip'd message, its sample types, and the
// function names along each sample's stack.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fq/codec/gzip.h"
#include "profile.pb.h"

namespace fq::test {

// An empty profile when `gz` is not a gzip'd Profile message (check `ok`).
inline perftools::profiles::Profile DecodeProfile(const std::string& gz, bool* ok = nullptr) {
  perftools::profiles::Profile p;
  bool parsed = false;
  if (auto r = codec::GzipReader::Open(gz)) {
    if (auto raw = r->ReadAll(1 << 26)) parsed = p.ParseFromString(*raw);
  }
  if (ok != nullptr) *ok = parsed;
  return p;
}

inline std::vector<std::string> SampleTypes(const perftools::profiles::Profile& p) {
  std::vector<std::string> out;
  for (const auto& t : p.sample_type()) out.push_back(p.string_table(t.type()));
  return out;
}

// The function names of each sample's stack, innermost first.
inline std::vector<std::vector<std::string>> SampleStacks(const perftools::profiles::Profile& p) {
  std::vector<std::vector<std::string>> out;
  auto function_name = [&](uint64_t id) -> std::string {
    for (const auto& f : p.function()) {
      if (f.id() == id) return p.string_table(f.name());
    }
    return "";
  };
  for (const auto& s : p.sample()) {
    std::vector<std::string> names;
    for (uint64_t loc_id : s.location_id()) {
      for (const auto& l : p.location()) {
        if (l.id() != loc_id) continue;
        for (const auto& line : l.line()) names.push_back(function_name(line.function_id()));
      }
    }
    out.push_back(std::move(names));
  }
  return out;
}

// The index of the first sample whose stack has a frame naming `function`, or -1.
inline int SampleNaming(const perftools::profiles::Profile& p, std::string_view function) {
  auto stacks = SampleStacks(p);
  for (size_t i = 0; i < stacks.size(); ++i) {
    for (const auto& name : stacks[i]) {
      if (name.find(function) != std::string::npos) return static_cast<int>(i);
    }
  }
  return -1;
}

// What the test failure shows: each sample's frames.
inline std::string DescribeStacks(const perftools::profiles::Profile& p) {
  std::string out;
  for (const auto& stack : SampleStacks(p)) {
    for (const auto& name : stack) out += name + " <- ";
    out += "\n";
  }
  return out;
}

}  // namespace fq::test
