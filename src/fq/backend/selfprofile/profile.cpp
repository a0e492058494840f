#include "fq/backend/selfprofile/profile.h"

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/compress/stream.h"
#include "profile.pb.h"

namespace fq::backend::selfprofile {

namespace {

namespace pb = perftools::profiles;

// The profile under construction with its string table (index 0 is "").
class Builder {
 public:
  Builder() { Str(""); }
  int64_t Str(const std::string& s) {
    auto [it, added] = index_.try_emplace(s, static_cast<int64_t>(index_.size()));
    if (added) p_.add_string_table(s);
    return it->second;
  }
  void SampleType(const std::string& type, const std::string& unit) {
    auto* v = p_.add_sample_type();
    v->set_type(Str(type));
    v->set_unit(Str(unit));
  }
  void Period(const std::string& type, const std::string& unit, int64_t period) {
    p_.mutable_period_type()->set_type(Str(type));
    p_.mutable_period_type()->set_unit(Str(unit));
    p_.set_period(period);
  }
  // A sample at a location of one function named `frame`.
  void Sample(const std::string& frame, std::initializer_list<int64_t> values) {
    uint64_t id = static_cast<uint64_t>(p_.function_size() + 1);
    auto* f = p_.add_function();
    f->set_id(id);
    f->set_name(Str(frame));
    f->set_system_name(Str(frame));
    auto* loc = p_.add_location();
    loc->set_id(id);
    loc->add_line()->set_function_id(id);
    auto* s = p_.add_sample();
    s->add_location_id(id);
    for (int64_t v : values) s->add_value(v);
  }
  pb::Profile& profile() { return p_; }

 private:
  pb::Profile p_;
  std::map<std::string, int64_t> index_;
};

Result<std::string> Gzip(const std::string& raw) {
  std::string out;
  codec::StringSink sink(&out);
  auto w = codec::compress::GzipWriter::New(&sink, codec::compress::GzipHeader{});
  if (!w) return w.error();
  if (auto r = (*w)->Write(raw); !r) return r.error();
  if (auto r = (*w)->Close(); !r) return r.error();
  return out;
}

}  // namespace

bool KnownType(std::string_view type) {
  for (std::string_view t :
       {"heap", "allocs", "goroutine", "threadcreate", "block", "mutex", "trace", "cpu"}) {
    if (t == type) return true;
  }
  return false;
}

bool AllowedInSetting(std::string_view type) {
  for (std::string_view t :
       {"cpu", "heap", "block", "mutex", "allocs", "goroutine", "threadcreate"}) {
    if (t == type) return true;
  }
  return false;
}

MemoryTotals ReadMemoryTotals() {
  struct mallinfo2 mi = mallinfo2();
  MemoryTotals t;
  t.in_use_bytes = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  t.obtained_bytes = static_cast<int64_t>(mi.arena + mi.hblkhd);
  return t;
}

int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Threads:")) continue;
    std::string_view v(line);
    v.remove_prefix(8);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    int64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
  }
  return 0;
}

Result<std::string> CaptureProfile(const Context&, runtime::Logger&, std::string_view type) {
  if (!KnownType(type)) return Errorf("unsupported profile type: %s", type);
  if (type == "cpu") return Errorf("CPU profile is not supported on windows");
  Builder b;
  auto now = std::chrono::system_clock::now();
  b.profile().set_time_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  if (type == "heap" || type == "allocs") {
    // The allocator keeps totals, not allocation sites: one sample carries them.
    MemoryTotals m = ReadMemoryTotals();
    b.SampleType("alloc_objects", "count");
    b.SampleType("alloc_space", "bytes");
    b.SampleType("inuse_objects", "count");
    b.SampleType("inuse_space", "bytes");
    b.Period("space", "bytes", 512 * 1024);
    b.Sample("allocator", {0, m.obtained_bytes, 0, m.in_use_bytes});
    if (type == "allocs") b.profile().set_default_sample_type(b.Str("alloc_space"));
  } else if (type == "goroutine") {
    b.SampleType("goroutine", "count");
    b.Period("goroutine", "count", 1);
    std::map<std::string, int64_t> by_name;
    for (const auto& t : RunningTasks()) ++by_name[t.name];
    for (const auto& [name, n] : by_name) b.Sample(name, {n});
  } else if (type == "threadcreate") {
    b.SampleType("threadcreate", "count");
    b.Period("threadcreate", "count", 1);
    b.Sample("threads", {ThreadCount()});
  } else if (type == "block" || type == "mutex") {
    b.SampleType("contentions", "count");
    b.SampleType("delay", "nanoseconds");
    b.Period("contentions", "count", 1);
  } else {
    return Errorf("unknown profile '%s'", type);
  }
  std::string raw;
  if (!b.profile().SerializeToString(&raw)) {
    return Errorf("failed to save dump to buffer: %v", "the profile could not be serialised");
  }
  auto gz = Gzip(raw);
  if (!gz) return Errorf("failed to save dump to buffer: %v", gz.error());
  return gz;
}

}  // namespace fq::backend::selfprofile
