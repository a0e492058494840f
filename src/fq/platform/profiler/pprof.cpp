/*
 * Builds a pprof Profile message and compresses it. Samples refer to locations, locations to
 * functions, and names to the string table, so a call adds the entries that are still absent and
 * stores their ids. The maps remember the ids handed out, which stay right only while entries are
 * added through these methods.
 */
#include "fq/platform/profiler/pprof.h"

#include <chrono>

#include "fq/base/format.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/compress/stream.h"
#include "fq/platform/profiler/symbols.h"

namespace fq::platform::profiler {

// The map's size before the insertion is the next free index and so the text's position in the
// table: the constructor's empty text takes 0, the next new text 1, and a repeat gets its old
// index back.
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

void ProfileBuilder::StampNow() {
  p_.set_time_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// Comes before the first stack sample: a location is built once and names the mapping only if it
// exists by then. A second call changes nothing.
void ProfileBuilder::ExecutableMapping() {
  if (has_mapping_) return;
  has_mapping_ = true;
  const auto& symbols = Symbolizer::Self();
  auto* mapping = p_.add_mapping();
  mapping->set_id(1);
  mapping->set_memory_start(symbols.ExecutableStart());
  mapping->set_memory_limit(symbols.ExecutableEnd());
  mapping->set_filename(Str(symbols.ExecutablePath()));
  mapping->set_has_functions(true);
}

// Keyed by name alone, so the file given with the first use of a name stays. Ids start at 1
// because pprof reserves 0.
uint64_t ProfileBuilder::Function(const std::string& name, const std::string& file) {
  auto [it, added] = functions_.try_emplace(name, functions_.size() + 1);
  if (added) {
    auto* fn = p_.add_function();
    fn->set_id(it->second);
    fn->set_name(Str(name));
    fn->set_system_name(Str(name));
    if (!file.empty()) fn->set_filename(Str(file));
  }
  return it->second;
}

uint64_t ProfileBuilder::Location(uintptr_t pc) {
  // Numbered by the message's location count, not this map's size, because named locations share
  // the numbering: after two addresses and one named place, the next address gets 4.
  auto [it, added] = locations_.try_emplace(pc, p_.location_size() + 1);
  if (!added) return it->second;
  const auto& symbols = Symbolizer::Self();
  auto* loc = p_.add_location();
  loc->set_id(it->second);
  loc->set_address(pc);
  if (has_mapping_ && pc >= symbols.ExecutableStart() && pc < symbols.ExecutableEnd()) {
    loc->set_mapping_id(1);
  }
  auto sym = symbols.Lookup(pc);
  loc->add_line()->set_function_id(sym ? Function(sym->name, sym->object)
                                       : Function(Sprintf("0x%x", pc), ""));
  return it->second;
}

void ProfileBuilder::AddLabels(pb::Sample* s, const Labels& labels) {
  for (const auto& [key, value] : labels) {
    auto* l = s->add_label();
    l->set_key(Str(key));
    l->set_str(Str(value));
  }
}

void ProfileBuilder::StackSample(std::span<const uintptr_t> pcs, std::span<const int64_t> values,
                                 const Labels& labels) {
  auto* s = p_.add_sample();
  for (uintptr_t pc : pcs) s->add_location_id(Location(pc));
  // One value for each declared sample type, in the order of the SampleType calls.
  for (int64_t v : values) s->add_value(v);
  AddLabels(s, labels);
}

void ProfileBuilder::Sample(const std::string& frame, std::initializer_list<int64_t> values,
                            const Labels& labels) {
  auto [it, added] = named_locations_.try_emplace(frame, 0);
  if (added) {
    it->second = static_cast<uint64_t>(p_.location_size() + 1);
    auto* loc = p_.add_location();
    loc->set_id(it->second);
    loc->add_line()->set_function_id(Function(frame, ""));
  }
  auto* s = p_.add_sample();
  s->add_location_id(it->second);
  for (int64_t v : values) s->add_value(v);
  AddLabels(s, labels);
}

Result<std::string> GzipProfile(const pb::Profile& profile) {
  std::string out;
  codec::StringSink sink(&out);
  auto w = codec::compress::GzipWriter::New(&sink, codec::compress::GzipHeader{});
  if (!w) return w.error();
  if (auto r = (*w)->Write(profile.SerializeAsString()); !r) return r.error();
  // Close flushes what the compressor still holds and ends the gzip stream, so `out` is complete
  // only after it.
  if (auto r = (*w)->Close(); !r) return r.error();
  return out;
}

}  // namespace fq::platform::profiler
