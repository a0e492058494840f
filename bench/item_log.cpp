// Items on the graph's hot path: a log item made from a message, sized and written as JSON,
// against writing the same entries as a plain value map; and a deep copy of an item against the
// deep copy of its data map; a line two links share against one that a single link takes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "fq/codec/json.h"
#include "fq/item/factory.h"
#include "ratio_reporter.h"

namespace {

using fq::TextMap;
using fq::Value;
using fq::ValueMap;

// The text is built on the first call and handed out by reference afterwards, so a view into it
// stays valid while the benchmarks run.
const std::string& Line() {
  static const std::string line = [] {
    std::string s =
        "2024-05-01T10:00:00.123Z INFO [http-nio-8080-exec-7] c.e.api.OrderController - order "
        "accepted id=8c1f2a34 customer=4711 items=3 total=129.90 currency=EUR latency_ms=37 "
        "region=eu-west-1 path=/v1/orders status=201";
    // resize pads a short text with dots and cuts a long one, so the length is 200 bytes either
    // way. The literal has 211 characters, so it loses its last 11, " status=201", and ends in
    // "path=/v1/orders".
    s.resize(200, '.');
    return s;
  }();
  return line;
}

// The ten entries are assembled once. Callers get a Value by value, so a timed loop pays for
// copying a Value and not for building this map again.
Value Source() {
  static const Value source(ValueMap{{"tag", Value("app")},
                                     {"host", Value("web-1")},
                                     {"config_id", Value("cfg")},
                                     {"src_type", Value("File")},
                                     {"file_path", Value("/var/log/app/orders.log")},
                                     {"file_glob_path", Value("/var/log/app/*.log")},
                                     {"__src_name", Value("app|stat|web-1|File|/var/log/app")},
                                     {"__short_src_name", Value("/var/log/app/*.log")},
                                     {"__group_name", Value("app|stat|web-1|File|/var/log/app")},
                                     {"__logical_source", Value("File,/var/log/app/*.log")}});
  return source;
}

// Each call makes a new map because callers give it away: BM_ValueMapJson, for one, ends by moving
// its map into "__fields".
TextMap Fields() { return TextMap{{"env", "prod"}, {"team", "orders"}}; }

fq::item::Factory& ItemFactory() {
  static fq::item::Factory factory("fq");
  return factory;
}

void BM_ItemLog(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    // The item is made anew in each iteration, so sizing and writing cannot profit from anything
    // an earlier pass left in it.
    auto item = ItemFactory().CreateLogItem(Source(), std::string_view(Line()), Fields());
    benchmark::DoNotOptimize(item->Size().Full());
    auto json = item->MarshalJSON();
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_ItemLog);

// The same entries as one value map, written by the generic writer.
void BM_ValueMapJson(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    TextMap fields = Fields();
    std::vector<ValueMap::value_type> e;
    // Seven entries follow: four fixed ones, two from Fields() and "__fields". Room for eight
    // keeps the vector from reallocating while it fills.
    e.reserve(8);
    e.emplace_back("_fq", Source());
    e.emplace_back("_type", Value("log"));
    // Milliseconds since the epoch for 10:00:00.123 UTC on 1 May 2024, the same instant that
    // Line() starts with.
    e.emplace_back("_timestamp", Value::Int64(1'714'557'600'123));
    e.emplace_back("_raw", Value::Bytes(Line()));
    // The fields are copied out as top-level entries first, because the next statement moves the
    // map away and leaves nothing dependable to iterate.
    for (const auto& [k, v] : fields) e.emplace_back(k, Value(v));
    e.emplace_back("__fields", Value(std::move(fields)));
    Value map(ValueMap::FromEntries(e));
    auto json = fq::codec::ToJson(map);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_ValueMapJson);

void BM_MemcpyFloor(benchmark::State& state) {
  char out[256];
  for (auto _ : fq::bench::Counted(state)) {
    std::memcpy(out, Line().data(), Line().size());
    benchmark::DoNotOptimize(out);
    // Nothing reads the buffer, so without this barrier the compiler could drop the copy or do it
    // once for the whole loop.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFloor);

// Six fields and four Set calls bring ten keys; the others come from what the factory puts into a
// log item. BM_ItemCopy checks the total, so a change here or in the factory's keys shows up
// there.
std::unique_ptr<fq::item::LogItem> SixteenKeyItem() {
  TextMap fields{{"env", "prod"},        {"team", "orders"}, {"region", "eu-west-1"},
                 {"pod", "orders-7f9c"}, {"zone", "b"},      {"tier", "api"}};
  auto item = ItemFactory().CreateLogItem(Source(), std::string_view(Line()), std::move(fields));
  item->Set("status", Value::Int64(201));
  item->Set("latency_ms", Value(37.0));
  item->Set("path", Value("/v1/orders"));
  // A map as a value gives the deep copy a second level to descend into.
  item->Set("customer", Value(ValueMap{{"id", Value::Int64(4711)}, {"tier", Value("gold")}}));
  return item;
}

void BM_ItemCopy(benchmark::State& state) {
  auto item = SixteenKeyItem();
  if (item->GetData()->size() != 16) state.SkipWithError("the item should have 16 keys");
  for (auto _ : fq::bench::Counted(state)) {
    auto copy = item->DeepCopy();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ItemCopy);

void BM_ValueDeepCopy(benchmark::State& state) {
  // The temporary item lives only until the end of this statement, so the data map has to be taken
  // over into the Value within it.
  const Value data(*SixteenKeyItem()->GetData());
  for (auto _ : fq::bench::Counted(state)) {
    Value copy = data.DeepCopy();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ValueDeepCopy);

// A line that two links take: marked shared, its flag read by both receivers, copied once by the
// receiver that writes; against the same line taken by one link (no flag at all).
void SharedLine(benchmark::State& state, bool shared) {
  for (auto _ : fq::bench::Counted(state)) {
    auto item = ItemFactory().CreateLogItem(Source(), std::string_view(Line()), Fields());
    if (shared) item->SetFlag(fq::item::kFlagIsShared, Value(true));
    benchmark::DoNotOptimize(item->GetBoolFlagVal(fq::item::kFlagIsShared));
    benchmark::DoNotOptimize(item->GetBoolFlagVal(fq::item::kFlagIsShared));
    // Both variants make this copy, so the two rows differ only by setting the flag and by what
    // its presence costs the reads and the copy.
    auto copy = item->DeepCopy();
    benchmark::DoNotOptimize(copy);
  }
}
void BM_SharedLine(benchmark::State& state) { SharedLine(state, true); }
void BM_UnsharedLine(benchmark::State& state) { SharedLine(state, false); }
BENCHMARK(BM_SharedLine);
BENCHMARK(BM_UnsharedLine);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        // Rows are looked up by the names of the registered functions, so renaming a benchmark
        // means changing its string here too. The measured row goes first and its baseline second.
        fq::bench::PrintTimeRatio("item_log", r.CpuPerIteration("BM_ItemLog"),
                                  r.CpuPerIteration("BM_ValueMapJson"));
        fq::bench::PrintTimeRatio("item_log against the memcpy floor",
                                  r.CpuPerIteration("BM_ItemLog"),
                                  r.CpuPerIteration("BM_MemcpyFloor"));
        fq::bench::PrintTimeRatio("item_copy", r.CpuPerIteration("BM_ItemCopy"),
                                  r.CpuPerIteration("BM_ValueDeepCopy"));
        fq::bench::PrintTimeRatio("shared_line", r.CpuPerIteration("BM_SharedLine"),
                                  r.CpuPerIteration("BM_UnsharedLine"));
      },
      {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"});
}
