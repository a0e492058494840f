/*
 * Estimates quantiles from counts in logarithmic bins, as a DDSketch does. Positive and negative
 * magnitudes have a dense store each, and magnitudes too small to index share a plain count.
 * Values enter one at a time through Track, which may widen a store, or in batches through
 * AddSpannedPrefix, which raises existing bins and reports how many leading values it took. Merge
 * and ToProto carry whole sketches through the protobuf message. GetPercentile relies on a store's
 * count being the sum of its bins, so code that changes one must change the other; no lock is
 * taken here.
 */
#include "fq/metrics/percentile/percentile.h"

#include "fq/base/number_text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "ddsketch.pb.h"
#include "fq/base/format.h"

namespace fq::metrics::percentile {
namespace {

// Indices stay well inside what the protobuf form's sint32 can carry.
constexpr double kMaxAbsIndex = static_cast<double>(std::numeric_limits<int32_t>::max()) - 1;

Error Recover(const std::string& why) {
  return Errorf("failed to recover from proto object, err: %v", why);
}

// A store rebuilt from its protobuf form, validated.
struct Bins {
  std::vector<std::pair<int64_t, double>> entries;
  // hi below lo marks an empty store; the first nonzero count sets both.
  int64_t lo = 0, hi = -1;
  bool Empty() const { return hi < lo; }
};

// Reads both encodings of a store, the sparse map and the contiguous array, through one check. An
// index found in both makes two entries, which Store::Add later sums.
Result<Bins> FromProto(const ::Store& store, const char* which) {
  Bins out;
  auto take = [&](int64_t index, double n) -> Result<void> {
    if (!std::isfinite(n) || n < 0) {
      return Recover(Sprintf("bin %d of the %s store has the count %v", index, which, n));
    }
    // Dropped before the range is measured, so zero padding in a message does not count against
    // kMaxStoreBins.
    if (n == 0) return Ok();
    if (out.Empty()) {
      out.lo = out.hi = index;
    } else {
      out.lo = std::min(out.lo, index);
      out.hi = std::max(out.hi, index);
    }
    // Tested as bins arrive, so two indices far apart are refused before Store::Add would have to
    // allocate the whole range between them.
    if (out.hi - out.lo + 1 > kMaxStoreBins) {
      return Recover(Sprintf("the %s store spans more than %d bins", which, kMaxStoreBins));
    }
    out.entries.emplace_back(index, n);
    return Ok();
  };
  for (const auto& [index, n] : store.bincounts()) {
    if (auto ok = take(index, n); !ok) return std::unexpected(ok.error());
  }
  // Widened to 64 bits, so adding the position to a 32-bit offset cannot overflow.
  const int64_t first = store.contiguousbinindexoffset();
  for (int i = 0; i < store.contiguousbincounts_size(); ++i) {
    if (auto ok = take(first + i, store.contiguousbincounts(i)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return out;
}

}  // namespace

// The number of bins the store would have after taking lo to hi, both ends included. A store on 10
// to 12 asked about 15 gives 15 - 10 + 1 = 6. Track and Merge test this before Add, which has no
// limit of its own.
int64_t Client::Store::SpanWith(int64_t lo, int64_t hi) const {
  if (Empty()) return hi - lo + 1;
  return std::max(hi, MaxIndex()) - std::min(lo, MinIndex()) + 1;
}

// bins[k] counts index offset + k, so growing downward puts zeros in front and moves offset, while
// growing upward just appends. With offset 10, index 8 inserts two zeros and makes the offset 8.
// Growth may move the array, so pointers into bins do not survive it.
void Client::Store::Add(int64_t index, double n) {
  if (Empty()) {
    bins.assign(1, 0);
    offset = index;
  } else if (index < offset) {
    bins.insert(bins.begin(), static_cast<size_t>(offset - index), 0);
    offset = index;
  } else if (index > MaxIndex()) {
    bins.resize(static_cast<size_t>(index - offset + 1), 0);
  }
  bins[static_cast<size_t>(index - offset)] += n;
  count += n;
}

// Returns the first bin whose running total exceeds rank, counted from 0. Bins 2, 0, 3 at offset 5
// have the totals 2, 2, 5: rank 1 gives index 5 and rank 2 gives index 7, passing over the empty
// bin.
int64_t Client::Store::KeyAtRank(double rank) const {
  double seen = 0;
  for (size_t k = 0; k < bins.size(); ++k) {
    seen += bins[k];
    if (seen > rank) return offset + static_cast<int64_t>(k);
  }
  // Reached when the total ends at or below rank, as rounding of fractional counts can cause.
  return MaxIndex();
}

// An accuracy of 0.01 gives gamma 1.01 / 0.99, about 1.0202, the ratio between the bounds of
// neighbouring bins. The two limits keep indices inside the 32-bit range and magnitudes away from
// subnormals and overflow. Members are initialised in the order of their declaration, so gamma_
// and ln_gamma_ must be declared before those computed from them.
Client::Client(double alpha)
    : alpha_(alpha),
      gamma_((1 + alpha) / (1 - alpha)),
      ln_gamma_(std::log(gamma_)),
      inv_ln_gamma_(1 / ln_gamma_),
      min_indexable_(std::max(std::numeric_limits<double>::min() * gamma_,
                              std::exp(-kMaxAbsIndex * ln_gamma_))),
      max_indexable_(std::min(std::numeric_limits<double>::max() / gamma_,
                              std::exp((kMaxAbsIndex - 1) * ln_gamma_))),
      ln_table_(&internal::GetLnTable()) {}

namespace internal {
const LnTable& GetLnTable() {
  static const LnTable table = [] {
    LnTable t;
    for (int j = 0; j < 128; ++j) {
      // The middle of slice j of 128 equal slices of [1, 2): slice 0 is represented by 1.00390625.
      const double c = 1 + (j + 0.5) / 128;
      t.inv_c[j] = 1 / c;
      t.ln_c[j] = std::log(c);
    }
    return t;
  }();
  return table;
}

// AddClearQuads needs both AVX2 and fused multiply-add; without either, its instructions would
// fault. The answer is found once and kept.
bool HasVectorBins() {
#if defined(__x86_64__)
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
#else
  return false;
#endif
}
}  // namespace internal

Result<std::unique_ptr<Client>> NewClient(double relative_accuracy) {
  // Written as a negated range so that NaN is refused too. An accuracy of 0 would make ln_gamma_
  // 0, and 1 would make gamma divide by 0.
  if (!(relative_accuracy > 0 && relative_accuracy < 1)) {
    return Errorf(
        "failed to create dd sketch, err: %v",
        Sprintf("the relative accuracy must be between 0 and 1, got %v", relative_accuracy));
  }
  return std::unique_ptr<Client>(new Client(relative_accuracy));
}

// Bin i covers magnitudes above gamma^(i-1) up to gamma^i, and this point has the same relative
// error towards both ends. With accuracy 0.5 gamma is 3: bin 1 covers 1 to 3 and gives 2 * 3 / 4 =
// 1.5, which is off by half of 1 and by half of 3.
double Client::Value(int64_t index) const {
  return std::exp(static_cast<double>(index) * ln_gamma_) * 2 / (1 + gamma_);
}

// With apply false this is a dry run that tells whether the value would be taken. The checks come
// before any change, so a refused value leaves the sketch as it was.
Result<void> Client::Track(double value, bool apply) {
  if (!std::isfinite(value)) return Errorf("the value %v cannot be tracked", value);
  const double magnitude = std::fabs(value);
  if (magnitude > max_indexable_) {
    return Errorf("the value %v is beyond the largest trackable magnitude %v", value,
                  max_indexable_);
  }
  // Zero and magnitudes too small to index are counted together, and GetPercentile reports them as
  // 0.
  if (magnitude < min_indexable_) {
    if (apply) zero_count_ += 1;
    return Ok();
  }
  const int64_t index = Index(magnitude);
  Store& store = value > 0 ? positive_ : negative_;
  if (store.SpanWith(index, index) > kMaxStoreBins) {
    return Errorf("the value %v would widen the sketch beyond %d bins", value, kMaxStoreBins);
  }
  if (apply) store.Add(index, 1);
  return Ok();
}

Result<void> Client::AddSlow(double value) {
  if (auto ok = Track(value, true); !ok) {
    return Errorf("failed to add to ddsketch, err: %v", ok.error());
  }
  return Ok();
}

// Stops at the first value that has no bin yet or cannot be indexed, and leaves it to the caller.
// The two passes alternate: of ten values with a negative one in the second group of four, the
// vector pass takes 4, the single pass 4, and the single pass again the last 2, provided that
// their bins exist.
size_t Client::AddSpannedPrefix(std::span<const double> values) {
#if defined(__x86_64__)
  if (internal::HasVectorBins()) {
    size_t n = 0;
    while (n < values.size()) {
      n += AddClearQuads(values.subspan(n));
      // The group the vector pass left (or the last values), one by one; then on.
      const size_t left = std::min<size_t>(4, values.size() - n);
      const size_t taken = AddSpannedOneByOne(values.subspan(n, left));
      n += taken;
      // A short count means a value was refused. If the vector pass took everything, left and
      // taken are both 0 and the loop's condition ends it.
      if (taken < left) break;
    }
    return n;
  }
#endif
  return AddSpannedOneByOne(values);
}

size_t Client::AddSpannedOneByOne(std::span<const double> values) {
  const double lo = min_indexable_, hi = max_indexable_, inv = inv_ln_gamma_;
  const internal::LnTable& table = *ln_table_;
  const double half_minus_margin = 0.5 - internal::BinIndexMargin(inv);
  // Pointers and sizes can be held for the whole loop because nothing in it adds a bin.
  double* const pos = positive_.bins.data();
  double* const neg = negative_.bins.data();
  const int64_t pos_offset = positive_.offset, neg_offset = negative_.offset;
  const auto pos_size = static_cast<int64_t>(positive_.bins.size());
  const auto neg_size = static_cast<int64_t>(negative_.bins.size());
  int64_t pos_added = 0, neg_added = 0;
  size_t n = 0;
  constexpr size_t kChunk = 64;
  double at[kChunk];
  while (n < values.size()) {
    const size_t chunk = std::min(kChunk, values.size() - n);
    // The logarithms first, in a loop of their own: nothing in it waits for a bin update.
    for (size_t i = 0; i < chunk; ++i) {
      // This also runs on values that turn out to be NaN, zero or past the stopping point. Their
      // results go unused, because the range test below comes before at[i] is read.
      at[i] = internal::ApproxLn(std::fabs(values[n + i]), table) * inv;
    }
    for (size_t i = 0; i < chunk; ++i, ++n) {
      const double value = values[n];
      const double magnitude = std::fabs(value);
      // Zero and tiny magnitudes stop the pass as well, since zero_count_ is not handled here.
      if (!(magnitude >= lo && magnitude <= hi)) goto done;  // NaN too
      const int64_t index = internal::BinIndexAt(at[i], magnitude, inv, half_minus_margin);
      if (value > 0) {
        const int64_t k = index - pos_offset;
        if (k < 0 || k >= pos_size) goto done;
        pos[k] += 1;
        ++pos_added;
      } else {
        const int64_t k = index - neg_offset;
        if (k < 0 || k >= neg_size) goto done;
        neg[k] += 1;
        ++neg_added;
      }
    }
  }
done:
  // The early stops arrive here too, so the counts match the bins already raised.
  positive_.count += static_cast<double>(pos_added);
  negative_.count += static_cast<double>(neg_added);
  return n;
}

#if defined(__x86_64__)
// ApproxLn's result for four magnitudes at once, without table look-ups (gathers are slow on
// many processors): the exponent from the bits (as 2^52 plus the biased exponent, a double that
// holds it exactly), the mantissa f brought into [sqrt(1/2), sqrt(2)), and ln f = 2 atanh(s)
// for s = (f - 1) / (f + 1), |s| < 0.172, from its series up to s^17 (the next term is below
// 1e-15). Within 1e-13 of the library's logarithm, like ApproxLn.
size_t Client::AddClearQuads(std::span<const double> values) {
  // An empty store has no bin to raise, and size() - 1 below would wrap around.
  if (positive_.bins.empty()) return 0;
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fff'ffff'ffff'ffffLL));
  const __m256i mantissa_mask = _mm256_set1_epi64x(0x000f'ffff'ffff'ffffLL);
  const __m256i one_bits = _mm256_set1_epi64x(0x3ff0'0000'0000'0000LL);
  const __m256i two52_bits = _mm256_set1_epi64x(0x4330'0000'0000'0000LL);
  const __m256d two52_plus_bias = _mm256_set1_pd(0x1p52 + 1023);
  const __m256d sqrt2 = _mm256_set1_pd(1.4142135623730951);
  const __m256d ln2 = _mm256_set1_pd(0.6931471805599453);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1), two = _mm256_set1_pd(2), half = _mm256_set1_pd(0.5);
  // 1/(2k+1), k = 8 down to 1.
  const __m256d k17 = _mm256_set1_pd(1.0 / 17), k15 = _mm256_set1_pd(1.0 / 15);
  const __m256d k13 = _mm256_set1_pd(1.0 / 13), k11 = _mm256_set1_pd(1.0 / 11);
  const __m256d k9 = _mm256_set1_pd(1.0 / 9), k7 = _mm256_set1_pd(1.0 / 7);
  const __m256d k5 = _mm256_set1_pd(1.0 / 5), k3 = _mm256_set1_pd(1.0 / 3);
  const __m256d inv = _mm256_set1_pd(inv_ln_gamma_);
  const __m256d lo = _mm256_set1_pd(min_indexable_), hi = _mm256_set1_pd(max_indexable_);
  const __m256d half_minus_margin = _mm256_set1_pd(0.5 - internal::BinIndexMargin(inv_ln_gamma_));
  const double offset = static_cast<double>(positive_.offset);
  const __m256d first = _mm256_set1_pd(offset);
  const __m256d last = _mm256_set1_pd(offset + static_cast<double>(positive_.bins.size() - 1));
  double* const bins = positive_.bins.data();
  const double* v = values.data();
  size_t n = 0;
  for (; n + 4 <= values.size(); n += 4) {
    const __m256d x = _mm256_loadu_pd(v + n);
    const __m256d magnitude = _mm256_and_pd(x, abs_mask);
    const __m256i bits = _mm256_castpd_si256(magnitude);
    // For 6 = 1.5 * 2^2 the biased exponent is 1025. Set into the low bits of 2^52 it makes the
    // double 2^52 + 1025, and subtracting 2^52 + 1023 leaves 2.
    __m256d exponent = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 52), two52_bits)),
        two52_plus_bias);
    // With the exponent bits of 1.0 the mantissa reads as a number in [1, 2): 1.5 for 6.
    __m256d f =
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, mantissa_mask), one_bits));
    const __m256d above = _mm256_cmp_pd(f, sqrt2, _CMP_GT_OQ);
    // Halving f and raising the exponent by one keeps the product: 1.5 * 2^2 becomes 0.75 * 2^3.
    // This brings f near 1, where the series needs few terms.
    f = _mm256_blendv_pd(f, _mm256_mul_pd(f, half), above);
    // The mask is all ones where the comparison held, so the AND yields 1.0 there and 0 elsewhere.
    exponent = _mm256_add_pd(exponent, _mm256_and_pd(above, one));
    const __m256d s = _mm256_div_pd(_mm256_sub_pd(f, one), _mm256_add_pd(f, one));
    const __m256d z = _mm256_mul_pd(s, s);
    // Horner's scheme from the highest term down; p ends as 1/3 + z/5 + z^2/7 and so on to z^7/17.
    __m256d p = _mm256_fmadd_pd(z, k17, k15);
    p = _mm256_fmadd_pd(z, p, k13);
    p = _mm256_fmadd_pd(z, p, k11);
    p = _mm256_fmadd_pd(z, p, k9);
    p = _mm256_fmadd_pd(z, p, k7);
    p = _mm256_fmadd_pd(z, p, k5);
    p = _mm256_fmadd_pd(z, p, k3);
    const __m256d atanh = _mm256_fmadd_pd(_mm256_mul_pd(s, z), p, s);  // s + s^3 p(z)
    // The logarithm is exponent * ln 2 + 2 atanh(s); multiplying by 1 / ln gamma turns it into the
    // logarithm to base gamma.
    const __m256d at =
        _mm256_mul_pd(_mm256_fmadd_pd(atanh, two, _mm256_mul_pd(exponent, ln2)), inv);
    // BinIndexAt where the product lies clearly between two integers: the truncation, plus one
    // for a positive fraction.
    const __m256d t = _mm256_round_pd(at, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d frac = _mm256_sub_pd(at, t);
    // This rounds up for both signs: 41.3 truncates to 41 and becomes 42, while -41.3 truncates to
    // -41 and stays.
    const __m256d index = _mm256_add_pd(t, _mm256_and_pd(_mm256_cmp_pd(frac, zero, _CMP_GT_OQ), one));
    __m256d clear = _mm256_and_pd(_mm256_cmp_pd(magnitude, lo, _CMP_GE_OQ),
                                  _mm256_cmp_pd(magnitude, hi, _CMP_LE_OQ));  // NaN: no
    // Negative values belong in the other store, so their group is left to the one-by-one pass.
    clear = _mm256_and_pd(clear, _mm256_cmp_pd(x, zero, _CMP_GT_OQ));
    // With a margin m this holds for fractions from m to 1 - m. Closer to an integer, the error of
    // the approximate logarithm could pick the neighbouring bin, so BinIndexAt has to decide.
    clear = _mm256_and_pd(
        clear, _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(_mm256_and_pd(frac, abs_mask), half), abs_mask),
                             half_minus_margin, _CMP_LE_OQ));
    clear = _mm256_and_pd(clear, _mm256_and_pd(_mm256_cmp_pd(index, first, _CMP_GE_OQ),
                                               _mm256_cmp_pd(index, last, _CMP_LE_OQ)));
    // One doubtful lane leaves the whole group, before any of its bins is raised, so n stays the
    // exact number of values counted.
    if (_mm256_movemask_pd(clear) != 0xf) break;
    const __m128i k = _mm256_cvttpd_epi32(_mm256_sub_pd(index, first));
    // Raised one after another because lanes may name the same bin, and a combined write would
    // lose counts.
    bins[_mm_cvtsi128_si32(k)] += 1;
    bins[_mm_extract_epi32(k, 1)] += 1;
    bins[_mm_extract_epi32(k, 2)] += 1;
    bins[_mm_extract_epi32(k, 3)] += 1;
  }
  // The callers' code is not VEX-encoded: leaving the upper halves set would slow it down.
  _mm256_zeroupper();
  positive_.count += static_cast<double>(n);
  return n;
}
#endif

// Stops at the first refused value; those before it stay counted.
Result<void> Client::Add(std::span<const double> values) {
  for (double v : values) {
    if (auto ok = Add(v); !ok) return ok;
  }
  return Ok();
}

// Parses and measures the whole message before adding the first bin, so an error leaves this
// sketch unchanged.
Result<void> Client::Merge(const DDSketch& message) {
  if (!message.has_mapping()) return Recover("the sketch has no index mapping");
  const auto& mapping = message.mapping();
  if (!std::isfinite(mapping.gamma()) || !(mapping.gamma() > 1)) {
    return Recover(Sprintf("the mapping's gamma %v is not above 1", mapping.gamma()));
  }
  if (mapping.interpolation() != IndexMapping_Interpolation_NONE) {
    return Recover(Sprintf("the interpolation %d is not supported",
                           static_cast<int>(mapping.interpolation())));
  }
  // Equal indices mean equal ranges just under the same gamma and offset. The tolerance admits a
  // gamma that differs by rounding.
  if (std::fabs(mapping.gamma() - gamma_) > 1e-12 * gamma_ || mapping.indexoffset() != 0) {
    return Errorf(
        "cannot merge a sketch of another index mapping (gamma %v, index offset %v) into one of "
        "gamma %v, index offset 0",
        mapping.gamma(), mapping.indexoffset(), gamma_);
  }
  const double zero = message.zerocount();
  if (!std::isfinite(zero) || zero < 0) return Recover(Sprintf("the zero count is %v", zero));
  auto pos = FromProto(message.positivevalues(), "positive");
  if (!pos) return std::unexpected(pos.error());
  auto neg = FromProto(message.negativevalues(), "negative");
  if (!neg) return std::unexpected(neg.error());
  // An empty incoming store has lo 0 and hi -1, which SpanWith would take for real bounds, so it
  // skips the test.
  if ((!pos->Empty() && positive_.SpanWith(pos->lo, pos->hi) > kMaxStoreBins) ||
      (!neg->Empty() && negative_.SpanWith(neg->lo, neg->hi) > kMaxStoreBins)) {
    return Errorf("merging the sketch would widen a store beyond %d bins", kMaxStoreBins);
  }
  for (const auto& [i, n] : pos->entries) positive_.Add(i, n);
  for (const auto& [i, n] : neg->entries) negative_.Add(i, n);
  zero_count_ += zero;
  return Ok();
}

// Going through the message applies the same checks, and since it is a full copy, merging a sketch
// into itself doubles its counts.
Result<void> Client::Merge(const Client& other) {
  DDSketch message;
  other.ToProto(&message);
  return Merge(message);
}

void Client::ToProto(DDSketch* out) const {
  out->Clear();
  auto* mapping = out->mutable_mapping();
  mapping->set_gamma(gamma_);
  mapping->set_indexoffset(0);
  mapping->set_interpolation(IndexMapping_Interpolation_NONE);
  auto write = [](const Store& store, ::Store* into) {
    // Zero bins at the ends are left out, but inner ones must stay because position gives the
    // index. Bins 0, 2, 0, 1, 0 at offset 7 are written as 2, 0, 1 at offset 8.
    size_t first = 0;
    size_t last = store.bins.size();
    while (first < last && store.bins[first] == 0) ++first;
    while (last > first && store.bins[last - 1] == 0) --last;
    if (first == last) return;
    // The sum is unsigned, and narrowing brings a negative index back: offset -5 and first 2 give
    // -3.
    into->set_contiguousbinindexoffset(static_cast<int32_t>(store.offset + first));
    auto* counts = into->mutable_contiguousbincounts();
    counts->Reserve(static_cast<int>(last - first));
    for (size_t k = first; k < last; ++k) counts->Add(store.bins[k]);
  };
  write(positive_, out->mutable_positivevalues());
  write(negative_, out->mutable_negativevalues());
  out->set_zerocount(zero_count_);
}

// Ranks run from 0 through the negative values, the zeros and then the positive ones. With two
// negative, one zero and two positive values, q 0.5 is rank 2 and gives 0, while q 1 is rank 4,
// which is rank 1 in the positive store.
Result<double> Client::GetPercentile(double q) const {
  if (!(q >= 0 && q <= 1)) return Errorf("the quantile %v is outside 0..1", q);
  const double total = Size();
  if (total <= 0) return Errorf("the sketch is empty");
  const double rank = q * (total - 1);
  if (rank < negative_.count) {
    // The negative store is ordered by magnitude, so the smallest value sits in its highest bin
    // and the rank is mirrored: of three negatives, rank 0 looks up rank 2.
    return -Value(negative_.KeyAtRank(negative_.count - 1 - rank));
  }
  if (rank < negative_.count + zero_count_) return 0.0;
  return Value(positive_.KeyAtRank(rank - negative_.count - zero_count_));
}

// The bins go as well as the counts, so AddSpannedPrefix takes nothing until Track has made new
// ones.
void Client::Reset() {
  positive_ = {};
  negative_ = {};
  zero_count_ = 0;
}

}  // namespace fq::metrics::percentile

namespace fq::metrics {

// An unset or empty variable and text that does not parse all give 0.01. The range is not checked
// here; NewClient refuses a number that is not between 0 and 1.
double GetPercentileRelAcc() {
  const char* text = std::getenv("FQ_PERCENTILE_ACCURACY");
  if (text == nullptr || *text == '\0') return 0.01;
  return number::ParseFloat(text).opt().value_or(0.01);
}

}  // namespace fq::metrics
