/*
 * Turns data points into InfluxDB points for writing and Flux rows back into data points for
 * reading. Write converts a batch and sends it through the store's client; Read builds the Flux
 * text and hands it to RunFlux, which pulls rows one at a time and maps them with PointFrom. Read
 * options only set flags in Params, from which PointFrom chooses the attributes to keep. NewRepo
 * registers the process-wide latency histogram before it makes a store, and RunFlux observes into
 * that same histogram.
 */
#include "fq/stores/metric/repo.h"

#include <ctime>
#include <mutex>

#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/base/utils.h"
#include "fq/codec/json.h"
#include "fq/metrics/prom.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/span.h"
#include "fq/stores/metric/flux.h"
#include "fq/stores/registry.h"

namespace fq::stores::metric {
namespace {

// Converted points a writing task keeps for its next batch.
constexpr size_t kKeptPoints = 10000;

// Made on first use and kept for the process, so NewRepo registers the very object RunFlux
// observes into. RunFlux passes its label values in the order given here, so a change to the
// labels must be made in both places.
const std::shared_ptr<metrics::prom::HistogramVec>& RunFluxLatency() {
  static const auto h = metrics::prom::NewHistogramVec(
      {.Namespace = "metric_repo", .Subsystem = "", .Name = "runflux_duration_seconds",
       .Help = "Latency for metric repo runFlux in seconds"},
      {0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1, 1.5, 2, 5}, {"query_name", "time_range", "status", "bucket"});
  return h;
}

// Takes the shortest text that ends before a comma, closing parenthesis or white space.
// "range(start: -2h, stop: now())" gives "-2h"; the same rule in StopPattern gives "now(", which
// ParseInfluxTime reads as now because it is neither a timestamp nor a duration.
const Regex& StartPattern() {
  static const auto re = Regex::MustCompile(R"(start:\s*(.+?)[,)\s])");
  return *re;
}
const Regex& StopPattern() {
  static const auto re = Regex::MustCompile(R"(stop:\s*(.+?)[,)\s])");
  return *re;
}
const Regex& BucketPattern() {
  static const auto re = Regex::MustCompile(R"re(from\(bucket:\s*"(.+)"\))re");
  return *re;
}

std::optional<std::string> Capture(const Regex& re, std::string_view text) {
  Regex::Groups groups;
  if (!re.FindSubmatch(text, &groups) || groups.size() < 2 || !groups[1]) return std::nullopt;
  return std::string(*groups[1]);
}

// "2006-01-02T15:04:05.000Z", else duration text from now, else now.
WallTime ParseInfluxTime(std::string_view text, WallTime now) {
  std::tm tm{};
  std::string s(text);
  int ms = 0;
  char z = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &z) == 8 && z == 'Z') {
    // std::tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0. timegm reads
    // the fields as UTC, whatever the local zone.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  }
  if (auto d = ParseDuration(text)) return now + *d;
  return now;
}

std::string Name(std::string_view query_name) {
  return query_name.empty() ? std::string("unknown") : std::string(query_name);
}

// Go's time.Time.String for a UTC time: "2024-01-01 00:00:00.5 +0000 UTC".
std::string TimeText(influx::Time t) {
  const auto ns = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder. Borrowing a
  // second mends that: -500,000,000 ns becomes -1 s plus 500,000,000 ns, printed as 1969-12-31
  // 23:59:59.5.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // Padding to nine digits keeps the place value: 50,000,000 ns gives "050000000", cut to "05".
    // As frac is not zero, the loop stops at a digit before the text runs empty.
    std::string f = Sprintf("%09d", frac);
    while (f.ends_with('0')) f.pop_back();
    out += "." + f;
  }
  return out + " +0000 UTC";
}

std::string CellText(const influx::Cell& cell) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, influx::Time>) {
          return TimeText(v);
        } else {
          return Sprintf("%v", v);
        }
      },
      cell);
}

// Null both when the column is absent and when it holds something other than text. The pointer
// reaches into the record, so it must be used while the record lives.
const std::string* TextOf(const influx::FluxRecord& r, std::string_view column) {
  const influx::Cell* c = r.Find(column);
  return c != nullptr ? std::get_if<std::string>(c) : nullptr;
}

// A column that is missing or of another type leaves its field at the default and is no error. An
// integer _value becomes a double, which can lose its last digits beyond 2^53.
model::DataPoint PointFrom(const influx::FluxRecord& r, const Params& p) {
  model::DataPoint d;
  if (const influx::Cell* t = r.Find("_time")) {
    if (const auto* time = std::get_if<influx::Time>(t)) d.Nanosec = time->time_since_epoch().count();
  }
  if (const influx::Cell* v = r.Find("_value")) {
    if (const auto* f = std::get_if<double>(v)) {
      d.Val = *f;
    } else if (const auto* i = std::get_if<int64_t>(v)) {
      d.Val = static_cast<double>(*i);
    }
  }
  const std::pair<std::string*, std::string_view> texts[] = {
      {&d.Name, "_measurement"}, {&d.Tag, "tag"}, {&d.ConfigID, "configid"}, {&d.Host, "host"},
      {&d.Source, "source"}};
  for (const auto& [field, column] : texts) {
    if (const std::string* s = TextOf(r, column)) *field = *s;
  }
  // returnAllAttributes wins when several flags are set. It keeps system columns too and turns
  // every cell into text, while the other branches keep text cells only.
  if (p.returnAllAttributes) {
    for (const auto& [k, v] : r.values) d.Attributes[k] = CellText(v);
  } else if (p.returnCustomAttributes || p.returnAllNonInternalAttributes) {
    for (const auto& [k, v] : r.values) {
      const auto* s = std::get_if<std::string>(&v);
      if (s == nullptr || FluxSystemColumns().contains(k)) continue;
      // In this branch internal tags are passed over unless returnAllNonInternalAttributes is set.
      if (!p.returnAllNonInternalAttributes && InternalTagKeys().contains(k)) continue;
      d.Attributes[k] = *s;
    }
  } else {
    for (const auto& key : DefaultAttributeKeys()) {
      if (const std::string* s = TextOf(r, key)) d.Attributes[key] = *s;
    }
  }
  return d;
}

}  // namespace

ReadOption ReturnAllAttributes() {
  return [](Params& p) { p.returnAllAttributes = true; };
}
ReadOption ReturnCustomAttributes() {
  return [](Params& p) { p.returnCustomAttributes = true; };
}
ReadOption ReturnAllNonInternalAttributes() {
  return [](Params& p) { p.returnAllNonInternalAttributes = true; };
}

namespace {

// The tags of a data point in key order: the fixed ones merged into its (sorted) attributes in
// one pass, each given to `put` as it comes. "source" and "statType" give way to attributes of
// those names, the others replace them.
template <class Put>
void ForEachPointTag(const model::DataPoint& point, const Put& put) {
  // Set only when the name has exactly one dot: "cpu.mean" gives "mean", while "cpu" and "a.b.c"
  // leave it empty. An empty one is still put as a statType tag unless an attribute has that key.
  std::string_view stat;
  if (const auto dot = point.Name.find('.');
      dot != std::string::npos && point.Name.find('.', dot + 1) == std::string::npos) {
    stat = std::string_view(point.Name).substr(dot + 1);
  }
  struct Fixed {
    std::string_view key, value;
    bool wins;
  };
  // These must stay in KeyLess order, since the merge walks them and the attributes once, side by
  // side. With attributes env=prod and host=a and a Host of b, it puts configid, env=prod, host=b
  // and then the rest; host=a is passed over.
  const Fixed fixed[] = {{"configid", point.ConfigID, true},
                         {"host", point.Host, true},
                         {"source", point.Source, false},
                         {"statType", stat, false},
                         {"tag", point.Tag, true}};
  auto attr = point.Attributes.begin();
  for (const Fixed& f : fixed) {
    for (; attr != point.Attributes.end() && influx::KeyLess(attr->first, f.key); ++attr) {
      put(attr->first, attr->second);
    }
    const bool present = attr != point.Attributes.end() && attr->first == f.key;
    if (present && !f.wins) {
      put(attr->first, attr->second);
    } else if (f.key != "source" || !f.value.empty()) {  // an empty Source adds no tag
      put(f.key, f.value);
    }
    if (present) ++attr;
  }
  for (; attr != point.Attributes.end(); ++attr) put(attr->first, attr->second);
}

// Upper bound on the tags the merge adds. It must not fall below the number of fixed entries,
// because the view overload writes by index into a list sized from it.
constexpr size_t kFixedTags = 5;

}  // namespace

void GetMetricFromDatapoint(const model::DataPoint& point, influx::Point& p) {
  // Over the slots (and their strings' storage) the point already has.
  size_t n = 0;
  p.Tags.reserve(point.Attributes.size() + kFixedTags);
  ForEachPointTag(point, [&p, &n](std::string_view key, std::string_view value) {
    if (n == p.Tags.size()) {
      p.Tags.emplace_back(key, value);
    } else {
      p.Tags[n].first.assign(key);
      p.Tags[n].second.assign(value);
    }
    ++n;
  });
  // Drops slots left from an earlier point with more tags, which would otherwise go out with this
  // one.
  p.Tags.resize(n);
  if (p.Fields.size() == 1 && p.Fields[0].first == "value") {
    p.Fields[0].second = point.Val;
  } else {
    p.Fields.clear();
    p.Fields.emplace_back("value", point.Val);
  }
  p.Measurement.assign(point.Name);
  p.Time = point.Nanosec;
}

void GetMetricFromDatapoint(const model::DataPoint& point, influx::PointView& p) {
  // Room for every tag at once; the list is cut to the tags there are.
  p.Tags.resize(point.Attributes.size() + kFixedTags);
  size_t n = 0;
  ForEachPointTag(point, [&p, &n](std::string_view key, std::string_view value) {
    // Indexing relies on the resize above. The views point into `point` or at literal keys, not at
    // locals of the merge.
    p.Tags[n++] = {key, value};
  });
  p.Tags.resize(n);
  p.Fields.clear();
  p.Fields.emplace_back("value", point.Val);
  p.Measurement = point.Name;
  p.Time = point.Nanosec;
}

influx::Point GetMetricFromDatapoint(const model::DataPoint& point) {
  influx::Point p;
  GetMetricFromDatapoint(point, p);
  return p;
}

// Both bounds use the same `now`, so "start: -3h, stop: -1h" spans exactly two hours. A missing
// stop means up to `now`; without a start the length stays zero, even if there is a stop.
std::string QueryTimeRangeLabel(std::string_view query, WallTime now) {
  auto start = Capture(StartPattern(), query);
  auto stop = Capture(StopPattern(), query);
  Duration d{0};
  if (start && stop) {
    d = ParseInfluxTime(*stop, now) - ParseInfluxTime(*start, now);
  } else if (start) {
    d = now - ParseInfluxTime(*start, now);
  }
  return utils::BucketizeTimeRange(d, 1, 6);
}

// The clock is held by reference, so one passed in the options must outlive the store. The default
// logger is not owned, hence the deleter that does nothing.
DefaultRepo::DefaultRepo(std::shared_ptr<influx::InfluxClient> client, RepoOptions options)
    : client_(std::move(client)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      logger_(options.logger ? options.logger
                             : std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                                [](runtime::Logger*) {})) {}

// Only the first call registers, so its logger is the one told of a failure. The failure is
// neither returned nor tried again: the store is still made, and RunFlux still observes into the
// histogram.
std::shared_ptr<DefaultRepo> NewRepo(std::shared_ptr<influx::InfluxClient> client,
                                     RepoOptions options) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (auto r = StoreRegistry().Register(RunFluxLatency()); !r) {
      runtime::Logger& log = options.logger ? *options.logger : runtime::GetDefaultLogger();
      log.Error("Failed to register runFlux latency histogram, err: %v", r.error());
    }
  });
  return std::make_shared<DefaultRepo>(std::move(client), std::move(options));
}

Result<void> DefaultRepo::Stop() { return client_->Stop(); }

Result<void> DefaultRepo::Write(const Context& ctx, std::string_view bucket,
                                const std::vector<model::DataPoint>& points) {
  if (points.empty()) return Ok();
  const MonoTime start = ctx.clock().MonotonicNow();
  // Each writing task converts into its own points, kept from one batch to the next (their
  // tag lists reused), as views of the data points' texts: no text is copied before the lines
  // are written.
  thread_local std::vector<influx::PointView> converted;
  // Every entry is refilled before the client reads it. This matters because the list outlives the
  // call while the viewed texts belong to the caller, so views from the last batch may be stale by
  // now.
  converted.resize(points.size());
  for (size_t i = 0; i < points.size(); ++i) GetMetricFromDatapoint(points[i], converted[i]);
  auto written = client_->WriteViews(ctx, bucket, converted);
  // Limits what a large batch leaves behind in the thread: after 25,000 points, the entries past
  // 10,000 are dropped. This must follow WriteViews, which reads the whole list.
  if (converted.size() > kKeptPoints) {
    converted.resize(kKeptPoints);
    converted.shrink_to_fit();
  }
  std::optional<Error> err;
  if (!written) err = written.error();
  runtime::TrackWithError(ctx, "MetricRepo.Write", start, &err);
  if (!written) return written.error();
  return Ok();
}

Result<void> DefaultRepo::WriteMetrics(const Context& ctx, std::string_view bucket,
                                       const std::vector<influx::Point>& points) {
  if (points.empty()) return Ok();
  const MonoTime start = ctx.clock().MonotonicNow();
  auto written = client_->Write(ctx, bucket, points);
  std::optional<Error> err;
  if (!written) err = written.error();
  runtime::TrackWithError(ctx, "MetricRepo.WriteMetrics", start, &err);
  if (!written) return written.error();
  return Ok();
}

// An error in building the text returns before RunFlux, so it shows in neither the histogram nor
// the tracking.
Result<std::vector<model::DataPoint>> DefaultRepo::Read(const Context& ctx,
                                                        const model::MetricQuery& query,
                                                        const std::vector<ReadOption>& options) {
  auto text = ToFlux(query);
  if (!text) return text.error();
  return RunFlux(ctx, *text, query.QueryName, options);
}

Result<std::vector<model::DataPoint>> DefaultRepo::RunFlux(const Context& ctx,
                                                           std::string_view query,
                                                           std::string_view query_name,
                                                           const std::vector<ReadOption>& options) {
  Params params;
  for (const auto& opt : options) opt(params);
  const std::string name = Name(query_name);
  const std::string op = "Flux." + name;
  const std::string range = QueryTimeRangeLabel(query, clock_.Now());
  const std::string bucket = Capture(BucketPattern(), query).value_or("");
  // The histogram is timed by the store's clock, which RepoOptions can replace, and the tracking
  // by the context's clock.
  const MonoTime start = clock_.MonotonicNow();
  const MonoTime span_start = ctx.clock().MonotonicNow();
  auto record = [&](std::string_view status) {
    const double secs = std::chrono::duration<double>(clock_.MonotonicNow() - start).count();
    // A label that is not valid UTF-8 skips this one measurement.
    if (auto* h = RunFluxLatency()->WithLabelValues({name, range, status, bucket})) h->Observe(secs);
  };
  // The inner function gives all exits one way out, so a failed request and a failed row both
  // reach record and TrackWithError. Points gathered before a failing row are dropped. The latency
  // covers reading the rows as well as sending the query.
  Result<std::vector<model::DataPoint>> out = [&]() -> Result<std::vector<model::DataPoint>> {
    auto result = client_->QueryCSV(ctx, query);
    if (!result) return result.error();
    std::vector<model::DataPoint> points;
    while (true) {
      auto more = result->Next();
      if (!more) return more.error();
      if (!*more) break;
      points.push_back(PointFrom(result->Record(), params));
    }
    return points;
  }();
  record(out ? "200" : "500");
  std::optional<Error> err;
  if (!out) err = out.error();
  runtime::TrackWithError(ctx, op, span_start, &err, Sprintf("query: %q", query));
  return out;
}

// Takes the same path to the client as RunFlux but records no histogram. A row without text under
// the dimension column keeps the default Key and is still added; equal keys are not merged.
Result<model::DistinctDimensionResults> DefaultRepo::RunDimensionFlux(const Context& ctx,
                                                                      std::string_view query,
                                                                      std::string_view dimension,
                                                                      std::string_view query_name) {
  const std::string op = "FluxFlat." + Name(query_name);
  const MonoTime span_start = ctx.clock().MonotonicNow();
  Result<model::DistinctDimensionResults> out = [&]() -> Result<model::DistinctDimensionResults> {
    auto result = client_->QueryCSV(ctx, query);
    if (!result) return result.error();
    model::DistinctDimensionResults rows;
    while (true) {
      auto more = result->Next();
      if (!more) return more.error();
      if (!*more) break;
      model::DistinctDimensionResult row;
      if (const std::string* key = TextOf(result->Record(), dimension)) row.Key = *key;
      if (const influx::Cell* v = result->Record().Find("_value")) {
        if (const auto* f = std::get_if<double>(v)) row.Count = *f;
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }();
  std::optional<Error> err;
  if (!out) err = out.error();
  runtime::TrackWithError(ctx, op, span_start, &err, Sprintf("query: %q", query));
  return out;
}

}  // namespace fq::stores::metric
