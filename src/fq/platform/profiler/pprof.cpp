#include "fq/platform/profiler/pprof.h"

#include "fq/codec/compress/sink.h"
#include "fq/codec/compress/stream.h"

namespace fq::platform::profiler {

int64_t ProfileBuilder::Str(const std::string& s) {
  auto [it, added] = index_.try_emplace(s, static_cast<int64_t>(index_.size()));
  if (added) p_.add_string_table(s);
  return it->second;
}

void ProfileBuilder::SampleType(const std::string& type, const std::string& unit) {
  auto* v = p_.add_sample_type();
  v->set_type(Str(type));
  v->set_unit(Str(unit));
}

void ProfileBuilder::Period(const std::string& type, const std::string& unit, int64_t period) {
  p_.mutable_period_type()->set_type(Str(type));
  p_.mutable_period_type()->set_unit(Str(unit));
  p_.set_period(period);
}

void ProfileBuilder::Sample(const std::string& frame, std::initializer_list<int64_t> values) {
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

Result<std::string> GzipProfile(const pb::Profile& profile) {
  std::string out;
  codec::StringSink sink(&out);
  auto w = codec::compress::GzipWriter::New(&sink, codec::compress::GzipHeader{});
  if (!w) return w.error();
  if (auto r = (*w)->Write(profile.SerializeAsString()); !r) return r.error();
  if (auto r = (*w)->Close(); !r) return r.error();
  return out;
}

}  // namespace fq::platform::profiler
