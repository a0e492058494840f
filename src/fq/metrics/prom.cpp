/*
 * Keeps labelled counters, gauges and histograms in memory and renders them as Prometheus text.
 * Vec turns label values into a key with KeyOf; Find looks it up under the table's shared lock and
 * takes the exclusive lock just to insert. The handles given out share ownership of the entry, so
 * they outlive its removal. Counter families from NewCounterVecGroup share one table and each
 * reads its own member of an entry, so one lookup can update them all. Histograms go another way,
 * with one mutex per vector and one per histogram. Registry checks names on registration, and
 * Gather copies the collector list under its lock before WriteFamily collects, sorts and prints
 * each family.
 */
#include "fq/metrics/prom.h"

#include <algorithm>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/utf8.h"

namespace fq::metrics::prom {
namespace internal {

// Declared transparent together with TransparentEq, so find takes a string_view without building a
// std::string for each lookup. A stored std::string converts to string_view here too, which keeps
// its hash equal to that of the key searched for.
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TransparentEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Label values joined with 0xFF, a byte valid UTF-8 never holds, so keys cannot collide.
inline constexpr char kSep = '\xff';

// A cache line of its own: series updated from different threads never share one, and a
// counter never straddles two.
struct alignas(64) Entry {
  // Kept beside the joined key so that Collect can hand the values out without splitting the key
  // again. Set before the entry becomes visible to readers.
  std::vector<std::string> values;
  // Either kind; only the one of the vector's type is used. A counter vector uses counters[0],
  // the members of a group counters[0 ... group size).
  Counter counters[kMaxGroup];
  Gauge gauge;
};

// A reader-writer lock whose readers spread over padded slots, so that lookups from several
// threads do not bounce one lock word between their caches. A reader counts itself in its slot
// and then checks the slot's writer flag; a writer (one at a time) raises every flag and waits
// until each slot's readers have left. Both sides use sequentially consistent operations, so a
// reader and a writer never both miss each other. Writers are rare (a new series), so they wait
// by yielding.
class SpreadSharedMutex {
 public:
  // Not to be nested: if a writer raises its flags between two calls on one thread, the inner call
  // waits for the writer while the writer waits for the outer reader.
  void lock_shared() {
    Padded& s = slots_[Slot()];
    for (;;) {
      // Counted before the flag is checked: either the writer sees this reader and waits for it,
      // or the reader sees the flag and backs out.
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!s.writer.load(std::memory_order_seq_cst)) return;
      // The count is withdrawn before waiting, otherwise the writer would wait for this reader and
      // this reader for the writer.
      s.readers.fetch_sub(1, std::memory_order_seq_cst);
      while (s.writer.load(std::memory_order_seq_cst)) std::this_thread::yield();
    }
  }
  // Finds the slot again through Slot(), so the lock must be released on the thread that took it.
  // The release order makes what was done under the lock visible to the writer that reads the
  // count as 0.
  void unlock_shared() { slots_[Slot()].readers.fetch_sub(1, std::memory_order_release); }
  void lock() {
    writers_.lock();
    // All flags go up before the first wait, so no slot admits new readers while another one
    // drains.
    for (auto& s : slots_) s.writer.store(true, std::memory_order_seq_cst);
    for (auto& s : slots_) {
      while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  void unlock() {
    // Flags come down before writers_ is released; the other way round, the next writer could
    // raise its flags and have them cleared by this one.
    for (auto& s : slots_) s.writer.store(false, std::memory_order_release);
    writers_.unlock();
  }

 private:
  static constexpr size_t kSlots = 16;
  static size_t Slot() {
    static std::atomic<size_t> next{0};
    // Slots are dealt out in turn, once per thread: the 17th thread to ask shares slot 0 with the
    // first. Sharing is correct because readers is a count, it just costs some contention.
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  // Count and flag sit on one cache line, so an uncontended reader touches no other slot's line.
  struct alignas(64) Padded {
    std::atomic<uint32_t> readers{0};
    std::atomic<bool> writer{false};
  };
  Padded slots_[kSlots];
  std::mutex writers_;
};

struct SeriesTable {
  // Set before any vector holds the table and read without the lock afterwards. It may not exceed
  // kMaxGroup, the length of Entry::counters.
  size_t group_size = 1;  // the families that share the table
  mutable SpreadSharedMutex mu;
  // Shared with the handles WithLabelValues gives out: a series taken out by Delete or Reset
  // lives on until its last handle is dropped.
  boost::unordered_flat_map<std::string, std::shared_ptr<Entry>, TransparentHash, TransparentEq>
      series;
};

}  // namespace internal

namespace {

// Shared by metric names, where a colon may stand anywhere, and label names, where it may not. A
// digit is refused in first place: "a9" passes, "9a" does not.
bool NameChar(char c, bool first, bool colon) {
  if (ascii::IsIdentStart(c) || (colon && c == ':')) return true;
  return !first && ascii::IsDigit(c);
}

// The lookup key of a list of label values; single values need no copy.
std::string_view KeyOf(std::span<const std::string_view> values, std::string& buf) {
  // The result views either the caller's string or buf, so it holds just while both are unchanged.
  // {"a", "b"} gives a, 0xFF, b, while {"ab", ""} gives ab, 0xFF. No values at all give the empty
  // key, the single series of a vector without labels.
  if (values.size() == 1) return values[0];
  buf.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) buf.push_back(internal::kSep);
    buf.append(values[i]);
  }
  return buf;
}

// The member index matters for counters; an entry has one gauge, so it is ignored there.
template <class S>
S& SeriesOf(internal::Entry& e, size_t member) {
  if constexpr (std::is_same_v<S, Counter>) {
    return e.counters[member];
  } else {
    return e.gauge;
  }
}

std::string LabelsText(const Labels& labels) { return Sprintf("%v", labels); }

}  // namespace

// Empty parts leave no stray underscore: ("fq", "", "hits") gives "fq_hits". An empty name gives
// "" whatever the prefixes, which Register then refuses as invalid.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, true)) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;  // "__" names are reserved
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, false)) return false;
  }
  return true;
}

template <class S>
Vec<S>::Vec(Opts opts, std::vector<std::string> label_names)
    : fq_name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      label_names_(std::move(label_names)),
      table_(std::make_shared<internal::SeriesTable>()) {}

// For a family of a group. The key is built from the values alone, so the families sharing a table
// must take the same labels in the same order.
template <class S>
Vec<S>::Vec(Opts opts, std::vector<std::string> label_names,
            std::shared_ptr<internal::SeriesTable> table, size_t member)
    : fq_name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      label_names_(std::move(label_names)),
      table_(std::move(table)),
      member_(member) {}

template <class S>
Vec<S>::~Vec() = default;

template <class S>
MetricType Vec<S>::Type() const {
  return std::is_same_v<S, Counter> ? MetricType::kCounter : MetricType::kGauge;
}

// Returns the series, creating it when absent; null for a wrong number of values or invalid UTF-8.
template <class S>
std::shared_ptr<internal::Entry> Vec<S>::Find(std::span<const std::string_view> values) {
  if (values.size() != label_names_.size()) return nullptr;
  // Kept per thread to reuse its capacity. The key may view it, so it must not be refilled before
  // the insertion below.
  thread_local std::string buf;
  const std::string_view key = KeyOf(values, buf);
  {
    std::shared_lock lock(table_->mu);
    // The shared_ptr is copied while the lock is held, so a Delete right after cannot free the
    // entry under the caller.
    if (auto it = table_->series.find(key); it != table_->series.end()) return it->second;
  }
  // Checked on a miss alone: every key in the table has passed this test, so values with invalid
  // bytes cannot have matched above.
  for (std::string_view v : values) {
    if (!utf8::Valid(v)) return nullptr;
  }
  std::unique_lock lock(table_->mu);
  // Another thread may have added the series between the two locks; then inserted is false and its
  // entry is returned, so both threads update the same one.
  auto [it, inserted] = table_->series.try_emplace(std::string(key));
  if (inserted) {
    // A new slot holds a null pointer until here. It is filled before the exclusive lock is
    // dropped, so readers never find a null entry.
    it->second = std::make_shared<internal::Entry>();
    it->second->values.assign(values.begin(), values.end());
  }
  return it->second;
}

template <class S>
std::shared_ptr<S> Vec<S>::WithLabelValues(std::span<const std::string_view> values) {
  std::shared_ptr<internal::Entry> e = Find(values);
  if (e == nullptr) return nullptr;
  S& series = SeriesOf<S>(*e, member_);
  // Points at the counter or gauge but owns the whole entry. Moving e leaves the entry where it
  // is, so the reference taken above stays valid.
  return std::shared_ptr<S>(std::move(e), &series);
}

template <class S>
SeriesGroup<S> Vec<S>::GroupWithLabelValues(std::span<const std::string_view> values) {
  std::shared_ptr<internal::Entry> e = Find(values);
  if (e == nullptr) return {};
  std::span<S> series;
  if constexpr (std::is_same_v<S, Counter>) {
    // Covers the whole group from member 0, whichever family of it was asked.
    series = std::span<S>(e->counters, table_->group_size);
  } else {
    series = std::span<S>(&e->gauge, 1);
  }
  return SeriesGroup<S>(std::move(e), series);
}

// Adds amounts[i] to the i-th family's counter with a single lookup. Surplus amounts are ignored
// and missing ones leave their counters alone: two amounts for a group of three touch counters 0
// and 1. Returns false when Find would give null.
template <class S>
bool Vec<S>::GroupAdd(std::span<const std::string_view> values,
                      std::span<const double> amounts) requires std::is_same_v<S, Counter> {
  if (values.size() != label_names_.size()) return false;
  const size_t n = std::min(amounts.size(), table_->group_size);
  thread_local std::string buf;
  const std::string_view key = KeyOf(values, buf);
  {
    // Held for the additions: a Delete or Reset waits for them.
    std::shared_lock lock(table_->mu);
    if (auto it = table_->series.find(key); it != table_->series.end()) {
      for (size_t i = 0; i < n; ++i) it->second->counters[i].Add(amounts[i]);
      return true;
    }
  }
  // The shared lock has to be gone by now, since Find may take the exclusive one. Holding e keeps
  // the entry alive for the additions even if it is removed meanwhile.
  std::shared_ptr<internal::Entry> e = Find(values);
  if (e == nullptr) return false;
  for (size_t i = 0; i < n; ++i) e->counters[i].Add(amounts[i]);
  return true;
}

// Repeats Find's two checks first, so that the caller learns which one failed instead of getting a
// null handle.
template <class S>
Result<std::shared_ptr<S>> Vec<S>::GetMetricWithLabelValues(
    std::span<const std::string_view> values) {
  if (values.size() != label_names_.size()) {
    return Errorf("inconsistent label cardinality: expected %d label values but got %d in %v",
                  label_names_.size(), values.size(),
                  std::vector<std::string>(values.begin(), values.end()));
  }
  for (std::string_view v : values) {
    if (!utf8::Valid(v)) return Errorf("label value %q is not valid UTF-8", v);
  }
  return WithLabelValues(values);
}

template <class S>
Result<std::shared_ptr<S>> Vec<S>::GetMetricWith(const Labels& labels) {
  if (labels.size() != label_names_.size()) {
    return Errorf("inconsistent label cardinality: expected %d label values but got %d in %v",
                  label_names_.size(), labels.size(), LabelsText(labels));
  }
  std::vector<std::string_view> values;
  values.reserve(label_names_.size());
  // Values are gathered in the order of label_names_, which the key depends on, not in the map's.
  // With equal sizes and distinct names, finding every name also proves that the map holds no
  // unknown label.
  for (const auto& name : label_names_) {
    auto it = labels.find(name);
    if (it == labels.end()) return Errorf("label name %q missing in label map", name);
    values.push_back(it->second);
  }
  return GetMetricWithLabelValues(values);
}

template <class S>
bool Vec<S>::DeleteLabelValues(std::span<const std::string_view> values) {
  if (values.size() != label_names_.size()) return false;
  std::string buf;
  const std::string_view key = KeyOf(values, buf);
  std::unique_lock lock(table_->mu);
  auto it = table_->series.find(key);
  if (it == table_->series.end()) return false;
  // Drops the series for every family sharing the table, since they share the entry.
  table_->series.erase(it);
  return true;
}

template <class S>
bool Vec<S>::Delete(const Labels& labels) {
  if (labels.size() != label_names_.size()) return false;
  std::vector<std::string_view> values;
  for (const auto& name : label_names_) {
    auto it = labels.find(name);
    if (it == labels.end()) return false;
    values.push_back(it->second);
  }
  return DeleteLabelValues(values);
}

// Like DeleteLabelValues, reaches all families of a group. Handles already given out keep working,
// but their series are no longer collected; the next lookup starts a fresh one.
template <class S>
void Vec<S>::Reset() {
  std::unique_lock lock(table_->mu);
  table_->series.clear();
}

template <class S>
size_t Vec<S>::Size() const {
  std::shared_lock lock(table_->mu);
  return table_->series.size();
}

// Samples come in hash order; WriteFamily sorts them. The shared lock keeps series from being
// added or removed, but handles can still change values, so the samples are not one common
// instant.
template <class S>
std::vector<Collector::Sample> Vec<S>::Collect() const {
  std::vector<Sample> out;
  std::shared_lock lock(table_->mu);
  out.reserve(table_->series.size());
  for (const auto& [key, entry] : table_->series) {
    out.push_back({entry->values, SeriesOf<S>(*entry, member_).Value()});
  }
  return out;
}

// The member templates are defined in this source file, so the two kinds used elsewhere must be
// instantiated here.
template class Vec<Counter>;
template class Vec<Gauge>;

std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(std::move(opts), std::move(label_names));
}

std::vector<std::shared_ptr<CounterVec>> NewCounterVecGroup(std::vector<Opts> families,
                                                            std::vector<std::string> label_names) {
  // An entry's counters are a fixed array of kMaxGroup; a larger group would index past its end.
  if (families.size() > kMaxGroup) std::abort();  // a fault in the program, not in its input
  auto table = std::make_shared<internal::SeriesTable>();
  table->group_size = families.size();
  std::vector<std::shared_ptr<CounterVec>> out;
  for (size_t i = 0; i < families.size(); ++i) {
    // The position in families becomes the member index, and so also the index of the family's
    // amount in GroupAdd.
    out.push_back(std::make_shared<CounterVec>(std::move(families[i]), label_names, table, i));
  }
  return out;
}

std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(std::move(opts), std::move(label_names));
}

// One count more than there are bounds: the last takes values above the largest bound. The bounds
// must ascend, as Observe stops at the first one that fits.
Histogram::Histogram(std::span<const double> upper_bounds)
    : bounds_(upper_bounds.begin(), upper_bounds.end()), counts_(bounds_.size() + 1, 0) {}

void Histogram::Observe(double v) {
  // Bounds are inclusive: with bounds {1, 5}, 1 goes to slot 0, 5 to slot 1 and 7 to slot 2. The
  // search needs no lock because it reads just the bounds.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  std::lock_guard lock(mu_);
  ++counts_[i];
  sum_ += v;
  ++count_;
}

// Counts are stored per bucket and summed on reading, so Observe updates one slot: {2, 0, 1} is
// returned as {2, 2, 3}.
std::vector<uint64_t> Histogram::CumulativeCounts() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out(counts_.size());
  uint64_t running = 0;
  for (size_t i = 0; i < counts_.size(); ++i) out[i] = running += counts_[i];
  return out;
}

double Histogram::Sum() const {
  std::lock_guard lock(mu_);
  return sum_;
}

uint64_t Histogram::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

HistogramVec::HistogramVec(Opts opts, std::vector<double> buckets,
                           std::vector<std::string> label_names)
    : fq_name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      buckets_(std::move(buckets)),
      label_names_(std::move(label_names)) {}

// Returns a plain pointer to a histogram the vector owns, unlike the owning handles of Vec. Adding
// other series does not move it, as the map holds it through a unique_ptr. Null for a wrong number
// of values or invalid UTF-8, checked before the map is touched so that a refused call leaves no
// series behind.
Histogram* HistogramVec::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != label_names_.size()) return nullptr;
  for (auto v : values) {
    if (!utf8::Valid(v)) return nullptr;
  }
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lock(mu_);
  // The subscript inserts a null pointer for an unknown key, which is how a new series is
  // recognised.
  auto& slot = series_[key];
  if (!slot) slot = std::make_unique<Histogram>(buckets_);
  return slot.get();
}

size_t HistogramVec::Size() const {
  std::lock_guard lock(mu_);
  return series_.size();
}

std::vector<Collector::Sample> HistogramVec::Collect() const {
  std::vector<Sample> out;
  // Held while each histogram's own mutex is taken below. Observe takes just the inner one, so the
  // two are not locked in opposite orders.
  std::lock_guard lock(mu_);
  for (const auto& [values, h] : series_) {
    const auto counts = h->CumulativeCounts();
    // There is one count more than buckets_, and that last one gets "+Inf": buckets {0.5, 1} give
    // the bounds "0.5", "1" and "+Inf".
    for (size_t i = 0; i < counts.size(); ++i) {
      out.push_back({values, static_cast<double>(counts[i]), "_bucket",
                     i < buckets_.size() ? FormatFloatShortest(buckets_[i]) : "+Inf"});
    }
    out.push_back({values, h->Sum(), "_sum", ""});
    out.push_back({values, static_cast<double>(h->Count()), "_count", ""});
  }
  return out;
}

std::shared_ptr<HistogramVec> NewHistogramVec(Opts opts, std::vector<double> buckets,
                                              std::vector<std::string> label_names) {
  return std::make_shared<HistogramVec>(std::move(opts), std::move(buckets),
                                        std::move(label_names));
}

// The name and label checks read the collector alone, so the registry's lock is taken just for the
// duplicate test and the insertion, which must happen together.
Result<void> Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Errorf("cannot register an absent collector");
  const std::string& name = collector->FQName();
  if (!IsValidMetricName(name)) return Errorf("%q is not a valid metric name", name);
  const auto& labels = collector->LabelNames();
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!IsValidLabelName(labels[i])) {
      return Errorf("%q is not a valid label name for metric %q", labels[i], name);
    }
    for (size_t j = 0; j < i; ++j) {
      if (labels[j] == labels[i]) {
        return Errorf("duplicate label name %q for metric %q", labels[i], name);
      }
    }
  }
  std::lock_guard lock(mu_);
  if (collectors_.contains(name)) {
    return Errorf("duplicate metrics collector registration attempted for %q", name);
  }
  collectors_.emplace(name, std::move(collector));
  return Ok();
}

bool Registry::Unregister(const Collector& collector) {
  std::lock_guard lock(mu_);
  auto it = collectors_.find(collector.FQName());
  // Compares addresses as well as names, so a different collector that happens to bear the same
  // name is not removed.
  if (it == collectors_.end() || it->second.get() != &collector) return false;
  collectors_.erase(it);
  return true;
}

size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return collectors_.size();
}

// The copied pointers keep the collectors alive if they are unregistered meanwhile, and the lock
// is not held during the slower collecting and formatting.
std::string Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> families;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, c] : collectors_) families.push_back(c);
  }
  std::string out;
  for (const auto& c : families) WriteFamily(out, *c);
  return out;
}

// Escapes backslash and newline, which would break the one-line HELP comment; quotes stay as they
// are because help text is not quoted.
void AppendEscapedHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// Also escapes the double quote, which would end the value early: a"b is written as a\"b.
void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void AppendSampleValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else {
    out.append(FormatFloatShortest(v));
  }
}

void WriteFamily(std::string& out, const Collector& c) {
  auto samples = c.Collect();
  if (samples.empty()) return;  // a family without series is not exposed
  const std::string& name = c.FQName();
  if (!c.Help().empty()) {
    out.append("# HELP ").append(name).push_back(' ');
    AppendEscapedHelp(out, c.Help());
    out.push_back('\n');
  }
  out.append("# TYPE ").append(name);
  out.append(c.Type() == MetricType::kCounter ? " counter\n"
             : c.Type() == MetricType::kGauge ? " gauge\n"
                                              : " histogram\n");
  const auto& names = c.LabelNames();
  // Labels are written in name order; series in order of their values taken that way.
  std::vector<size_t> order(names.size());
  // A permutation of label positions, leaving names and label_values in their declared order: for
  // names {"zone", "app"} it becomes {1, 0}, so app is compared and written first.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  // Stable: a histogram's bucket, sum and count lines keep their order within a series.
  std::stable_sort(samples.begin(), samples.end(), [&](const auto& a, const auto& b) {
    for (size_t i : order) {
      if (a.label_values[i] != b.label_values[i]) return a.label_values[i] < b.label_values[i];
    }
    return false;
  });
  for (const auto& s : samples) {
    out.append(name).append(s.suffix);
    // Without labels or a bucket bound the braces are left out altogether, as in "hits 3"; a
    // bucket of an unlabelled histogram still gets them, as in hits_bucket{le="+Inf"} 3.
    if (!order.empty() || !s.le.empty()) {
      out.push_back('{');
      bool first = true;
      for (size_t i : order) {
        if (!first) out.push_back(',');
        first = false;
        out.append(names[i]).append("=\"");
        AppendEscapedLabelValue(out, s.label_values[i]);
        out.push_back('"');
      }
      // The bucket bound comes after the sorted labels. It needs no escaping, being a formatted
      // number or +Inf.
      if (!s.le.empty()) {
        if (!first) out.push_back(',');
        out.append("le=\"").append(s.le).push_back('"');
      }
      out.push_back('}');
    }
    out.push_back(' ');
    AppendSampleValue(out, s.value);
    out.push_back('\n');
  }
}

}  // namespace fq::metrics::prom
