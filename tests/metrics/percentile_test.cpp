// The percentile sketch: the fast bin index against the library logarithm's, accuracy, what it
// refuses to add or merge (and that a refusal changes nothing), the bounded span, the protobuf
// round trip and the accuracy setting.
#include "fq/metrics/percentile/percentile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ddsketch.pb.h"

namespace fq::metrics::percentile {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Pass only an accuracy that NewClient accepts, because the client is moved out of the result even
// after the expectation has failed.
std::unique_ptr<Client> Make(double alpha = 0.01) {
  auto c = NewClient(alpha);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

// Sets (or with nullopt unsets) one variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied at once, since the pointer from getenv may not survive the setenv or
    // unsetenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, not left behind as an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Percentile, AccuracySettingAndItsRange) {
  // Text that is not wholly a number, or that overflows like 1e400, falls back to 0.01. A number
  // that parses is returned even when it is out of range, and it is NewClient that then refuses 0,
  // 1 and -0.1.
  const struct {
    std::optional<std::string> env;
    double read;
    bool usable;
  } cases[] = {
      {std::nullopt, 0.01, true},
      {"", 0.01, true},
      {"0.05", 0.05, true},
      {"abc", 0.01, true},
      {"0.02x", 0.01, true},
      {"0", 0, false},
      {"1", 1, false},
      {"-0.1", -0.1, false},
      {"+0.02", 0.02, true},
      {"2e-2", 0.02, true},
      {"0x1p-6", 0.015625, true},
      {" 0.02", 0.01, true},
      {"1e400", 0.01, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // Lives for one pass of the loop, so each case starts from the environment the test was run
    // in.
    ScopedEnv env("FQ_PERCENTILE_ACCURACY", c.env);
    EXPECT_EQ(GetPercentileRelAcc(), c.read);
    auto made = NewClient(GetPercentileRelAcc());
    EXPECT_EQ(static_cast<bool>(made), c.usable);
    if (!made) {
      EXPECT_THAT(made.error().message(), StartsWith("failed to create dd sketch, err: "));
    } else {
      // For an accuracy of 0.01 this is 1.01 / 0.99, about 1.0202: each bin's upper bound is that
      // many times its lower one.
      EXPECT_DOUBLE_EQ((*made)->Gamma(), (1 + c.read) / (1 - c.read));
    }
  }
}

TEST(Percentile, QuantilesStayWithinTheRelativeAccuracy) {
  std::vector<double> one_to_hundred, mixed, tiny;
  for (int i = 1; i <= 100; ++i) one_to_hundred.push_back(i);
  for (int i = -50; i <= 50; ++i) mixed.push_back(i * 1.5);  // negatives, a zero, positives
  for (int i = 1; i <= 1000; ++i) tiny.push_back(1e-6 * i);
  const struct {
    const char* name;
    double alpha;
    std::vector<double> values;
  } cases[] = {
      {"1..100", 0.01, one_to_hundred},
      {"-75..75", 0.01, mixed},
      {"small magnitudes, coarse", 0.05, tiny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.alpha);
    ASSERT_TRUE(s->Add(c.values));
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(s->Size(), static_cast<double>(sorted.size()));
    for (double q : {0.0, 0.25, 0.5, 0.75, 0.95, 0.99, 1.0}) {
      // The rank is q * (n - 1), cut down to an index. For 1..100 and q = 0.95 that is 94.05, so
      // index 94, which holds the value 95.
      const double exact = sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
      auto got = s->GetPercentile(q);
      ASSERT_TRUE(got) << q;
      // The allowed error scales with the exact value. The median of the mixed values is 0, where
      // only the 1e-12 remains, so the zero has to come back as good as exact.
      EXPECT_LE(std::fabs(*got - exact), c.alpha * std::fabs(exact) + 1e-12) << "q " << q;
    }
  }
}

TEST(Percentile, AddRefusesWhatItCannotTrack) {
  // The largest double is finite but is refused as well, with a reason of its own.
  const struct {
    double value;
    const char* why;
  } cases[] = {
      {std::nan(""), "cannot be tracked"},
      {kInf, "cannot be tracked"},
      {-kInf, "cannot be tracked"},
      {std::numeric_limits<double>::max(), "beyond the largest trackable magnitude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto s = Make();
    auto added = s->Add(std::vector<double>{1, 2, c.value, 3});
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error().message(), StartsWith("failed to add to ddsketch, err: "));
    EXPECT_THAT(added.error().message(), HasSubstr(c.why));
    EXPECT_EQ(s->Size(), 2) << "what came before stays, the rest is not added";
  }
  auto s = Make();
  // 1e-320 is subnormal, below the smallest normal double of about 2.2e-308, so it is counted with
  // the two zeros.
  ASSERT_TRUE(s->Add(std::vector<double>{0, 1e-320, -0.0}));
  EXPECT_EQ(s->Size(), 3) << "too close to 0 to index: the zero count";
  EXPECT_EQ(*s->GetPercentile(0.5), 0);
}

TEST(Percentile, OneStoreSpansAtMostTheLimit) {
  auto s = Make();
  ASSERT_TRUE(s->Add(1e-300));
  // The bins follow from the logarithms: ln(1e300 / 1e-300) is about 1381.6 and one bin covers
  // ln(1.01 / 0.99), about 0.02.
  auto wide = s->Add(1e300);  // about 69,000 bins of 1 % apart
  ASSERT_FALSE(wide);
  EXPECT_THAT(wide.error().message(), HasSubstr("would widen the sketch beyond 65536 bins"));
  ASSERT_TRUE(s->Add(-1e300)) << "the other store is separate";

  // Each of two sketches fits; merged they would not.
  auto high = Make();
  ASSERT_TRUE(high->Add(1e300));
  DDSketch message;
  high->ToProto(&message);
  auto merged = s->Merge(message);
  ASSERT_FALSE(merged);
  EXPECT_THAT(merged.error().message(), HasSubstr("merging the sketch would widen a store"));
  // Just 1e-300 and -1e300 are counted; neither the refused add nor the refused merge left
  // anything behind.
  EXPECT_EQ(s->Size(), 2);
}

TEST(Percentile, MergeRefusalsChangeNothing) {
  auto base = Make();
  DDSketch valid;
  // Writing out an empty sketch gives a message with the right index mapping, to which one filled
  // bin is added.
  base->ToProto(&valid);
  // Contiguous counts begin at the offset, so the one entry below gives bin 10 a count of 2.
  valid.mutable_positivevalues()->set_contiguousbinindexoffset(10);
  valid.mutable_positivevalues()->add_contiguousbincounts(2);
  const struct {
    const char* name;
    // Breaks one thing in a fresh copy of the valid message, so a refusal can only come from that
    // change.
    std::function<void(DDSketch&)> spoil;
    // The start of the expected message; some cases leave out its end.
    const char* error;
  } cases[] = {
      {"no mapping", [](DDSketch& m) { m.clear_mapping(); },
       "failed to recover from proto object, err: the sketch has no index mapping"},
      {"gamma not above 1", [](DDSketch& m) { m.mutable_mapping()->set_gamma(1); },
       "failed to recover from proto object, err: the mapping's gamma 1 is not above 1"},
      {"interpolated",
       [](DDSketch& m) {
         m.mutable_mapping()->set_interpolation(IndexMapping_Interpolation_LINEAR);
       },
       "failed to recover from proto object, err: the interpolation 1 is not supported"},
      {"another accuracy", [](DDSketch& m) { m.mutable_mapping()->set_gamma(1.05); },
       "cannot merge a sketch of another index mapping (gamma 1.05, index offset 0)"},
      {"an index offset", [](DDSketch& m) { m.mutable_mapping()->set_indexoffset(1); },
       "cannot merge a sketch of another index mapping"},
      {"negative bin",
       [](DDSketch& m) { (*m.mutable_negativevalues()->mutable_bincounts())[3] = -1; },
       "failed to recover from proto object, err: bin 3 of the negative store has the count -1"},
      {"NaN zero count", [](DDSketch& m) { m.set_zerocount(std::nan("")); },
       "failed to recover from proto object, err: the zero count is NaN"},
      {"too wide",
       [](DDSketch& m) {
         // One bin above the limit of 65536. Resize fills the new entries with 1.
         m.mutable_positivevalues()->mutable_contiguousbincounts()->Resize(65'537, 1);
       },
       "failed to recover from proto object, err: the positive store spans more than 65536 bins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make();
    ASSERT_TRUE(s->Add(std::vector<double>{1, 2, 3}));
    // Taken before the merge, to show that a refusal leaves the distribution as it was and not
    // just the count.
    const double p50 = *s->GetPercentile(0.5);
    DDSketch m = valid;
    c.spoil(m);
    auto merged = s->Merge(m);
    ASSERT_FALSE(merged);
    EXPECT_THAT(merged.error().message(), StartsWith(c.error));
    EXPECT_EQ(s->Size(), 3);
    EXPECT_EQ(*s->GetPercentile(0.5), p50);
  }
  auto s = Make();
  ASSERT_TRUE(s->Merge(valid));
  (*valid.mutable_positivevalues()->mutable_bincounts())[12] = 1;  // the sparse form too
  // The message now holds bin 10 in the contiguous form and bin 12 in the sparse one, and a merge
  // has to add up both. The total is 2 from the first merge and 2 + 1 from this one.
  ASSERT_TRUE(s->Merge(valid));
  EXPECT_EQ(s->Size(), 5);
}

TEST(Percentile, RoundTripMergeAndReset) {
  auto a = Make();
  auto b = Make();
  ASSERT_TRUE(a->Add(std::vector<double>{-4, 0, 1, 2}));
  ASSERT_TRUE(b->Add(std::vector<double>{3, 100}));
  DDSketch message;
  a->ToProto(&message);
  EXPECT_DOUBLE_EQ(message.mapping().gamma(), a->Gamma());
  // Of -4, 0, 1 and 2 only the 0 is counted here; the others go to the negative and positive
  // stores.
  EXPECT_EQ(message.zerocount(), 1);
  EXPECT_EQ(message.positivevalues().bincounts_size(), 0) << "contiguous form only";
  auto back = Make();
  ASSERT_TRUE(back->Merge(message));
  ASSERT_TRUE(back->Merge(*b));
  EXPECT_EQ(back->Size(), 6);
  // The tolerances are 1 % of the exact extremes: 0.04 for -4 and 1 for 100.
  EXPECT_NEAR(*back->GetPercentile(0), -4, 0.04);
  EXPECT_NEAR(*back->GetPercentile(1), 100, 1);

  Client copy = *back;
  back->Reset();
  EXPECT_EQ(back->Size(), 0);
  // Reset drops the values but keeps the index mapping, so the sketch can be filled and merged as
  // before.
  EXPECT_EQ(back->Gamma(), a->Gamma());
  EXPECT_EQ(copy.Size(), 6) << "a copy is independent";
  const struct {
    double q;
    const char* error;
  } errors[] = {{0.5, "the sketch is empty"}, {1.5, "the quantile 1.5 is outside 0..1"}};
  for (const auto& e : errors) {
    // The quantile 1.5 is asked of the filled copy, so that the range is the only thing wrong, and
    // 0.5 of the sketch that was just reset.
    auto got = (e.q > 1 ? copy : *back).GetPercentile(e.q);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), e.error);
  }
}

// The inline logarithm only skips the library call: every magnitude gets the bin the library's
// logarithm gives, at and beside the bin boundaries too, for coarse and fine accuracies.
TEST(Percentile, FastBinIndexEqualsTheLibraryLogarithms) {
  // The fixed seed lets a failure be repeated.
  std::mt19937_64 rng(7);
  for (double alpha : {0.5, 0.05, 0.01, 0.001, 1e-5}) {
    SCOPED_TRACE(alpha);
    auto c = Make(alpha);
    const double ln_gamma = std::log(c->Gamma());
    // The logarithm of a magnitude times inv is its distance from 1 in bins.
    const double inv = 1 / ln_gamma;
    std::vector<double> magnitudes = {
        std::numeric_limits<double>::min() * 1.5, 0.5,  1, 2, std::sqrt(2.0),
        std::nextafter(std::sqrt(2.0), 3.0),      1e300};
    // Boundaries of the bins (γ^i) and their neighbours, from far below 1 to far above.
    for (int64_t i = -200'000; i <= 200'000; i += 997) {
      const double b = std::exp(static_cast<double>(i) * ln_gamma);
      // Skips boundaries that underflow or overflow; the factor 4 keeps the neighbours below
      // normal and finite. For an accuracy of 0.5, ln γ is ln 3, so an i near 1000 already gives
      // about exp(1100), which is infinite. For 1e-5 the loop stays between about exp(-4) and
      // exp(4).
      if (!(b > std::numeric_limits<double>::min() * 4) || !std::isfinite(b * 4)) continue;
      double below = b, above = b;
      magnitudes.push_back(b);
      // Four representable steps to each side, where an error in the last bits of the logarithm is
      // enough to change the bin.
      for (int k = 0; k < 4; ++k) {
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, kInf);
        magnitudes.push_back(below);
        magnitudes.push_back(above);
      }
    }
    // Random magnitudes over the whole exponent range and lognormal ones like latencies.
    std::uniform_int_distribution<int> exponent(-1000, 1000);
    std::uniform_real_distribution<double> mantissa(1, 2);
    std::lognormal_distribution<double> latency(3, 1);
    for (int k = 0; k < 100'000; ++k) {
      // A mantissa from 1 to 2 with an exponent within ±1000 stays in the range of normal doubles.
      magnitudes.push_back(std::ldexp(mantissa(rng), exponent(rng)));
      magnitudes.push_back(latency(rng));
    }
    size_t mismatches = 0;
    for (double m : magnitudes) {
      const int64_t want = internal::ExactBinIndex(m, inv);
      const int64_t got = internal::BinIndex(m, inv, internal::GetLnTable());
      // Every mismatch is counted, but only the first five are printed.
      if (got != want && ++mismatches <= 5) {
        ADD_FAILURE() << "magnitude " << m << ": bin " << got << ", library " << want;
      }
      // The logarithm is checked as well as the bin, since a poor one can still fall into the
      // right bin.
      EXPECT_NEAR(internal::ApproxLn(m, internal::GetLnTable()), std::log(m), 1e-12) << m;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// The batched add takes the leading values whose bins are spanned, stops at the first other
// one, and leaves the sketch as adding the same values one by one does.
TEST(Percentile, SpannedPrefixAddsAsSingleAddsDo) {
  auto batched = Make();
  auto single = Make();
  // The positive store now spans the bins from 1 to 1000 and the negative one those from -1 to
  // -50.
  const std::vector<double> spread = {-50, -1, 1, 50, 1000};  // spans both stores
  ASSERT_TRUE(batched->Add(spread));
  ASSERT_TRUE(single->Add(spread));
  const std::vector<double> values = {3, -7, 999, 1, -1, 42, -49.5, 3, 5000, 7, 0, 8};
  size_t at = 0;
  std::vector<size_t> stops;
  while (at < values.size()) {
    // The return value is the number of values taken and may be 0. The one it stopped at is then
    // added alone, so the loop always moves on.
    at += batched->AddSpannedPrefix(std::span<const double>(values).subspan(at));
    if (at == values.size()) break;
    // The first call takes eight values and stops at 5000, index 8. Adding that one widens the
    // store, the next call takes 7 and stops at the 0, index 10, and the last call takes the 8.
    stops.push_back(at);
    ASSERT_TRUE(batched->Add(values[at]));
    ++at;
  }
  // 5000 lies beyond the positive store's span and 0 in no store.
  EXPECT_EQ(stops, (std::vector<size_t>{8, 10}));
  ASSERT_TRUE(single->Add(values));
  // Many more, in batches of odd and even lengths, within the spanned bins and beyond them.
  std::mt19937_64 rng(3);
  std::lognormal_distribution<double> latency(3, 1);
  std::vector<double> more(10'001);
  // About one value in four is negative, so both stores are filled in mixed order.
  for (double& v : more) v = (rng() % 4 == 0 ? -1 : 1) * latency(rng);
  for (size_t from = 0; from < more.size();) {
    // 10,001 values in batches of 97 leave a last batch of 10. Every stop inside a batch gives
    // further lengths.
    const auto batch =
        std::span<const double>(more).subspan(from, std::min<size_t>(more.size() - from, 97));
    for (size_t k = 0; k < batch.size();) {
      k += batched->AddSpannedPrefix(batch.subspan(k));
      if (k < batch.size()) {
        // The k++ steps past the value that stopped the batch; without it the loop would offer the
        // same value again.
        ASSERT_TRUE(batched->Add(batch[k++]));
      }
    }
    from += batch.size();
  }
  ASSERT_TRUE(single->Add(more));
  DDSketch a, b;
  batched->ToProto(&a);
  single->ToProto(&b);
  // Equal bytes mean equal offsets and counts in both stores, which is stricter than comparing a
  // few quantiles.
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
  EXPECT_EQ(batched->Size(), single->Size());
  EXPECT_EQ(batched->AddSpannedPrefix({}), 0u);
}

// Batches of values at and beside the bin boundaries, and of ordinary ones, leave the sketch that
// adding them one by one leaves: the batched add's four-at-a-time logarithms (where the processor
// has them) put every value clearly inside a bin into that bin, and leave the others to the
// library's logarithm.
TEST(Percentile, BatchesAtTheBinBoundariesAddAsSingleAddsDo) {
  // Only labels a failure with the path that ran; the expectations are the same with and without
  // the vector code.
  SCOPED_TRACE(internal::HasVectorBins() ? "four at a time" : "one by one");
  for (double alpha : {0.05, 0.01, 0.001}) {
    SCOPED_TRACE(alpha);
    auto batched = Make(alpha);
    auto single = Make(alpha);
    // These two ends make the positive store span nearly everything below, so that the values take
    // the batched path and do not stop it each time.
    const std::vector<double> span = {1e-3, 1e6};
    ASSERT_TRUE(batched->Add(span));
    ASSERT_TRUE(single->Add(span));
    const double ln_gamma = std::log(batched->Gamma());
    std::vector<double> values;
    std::mt19937_64 rng(11);
    std::lognormal_distribution<double> latency(3, 1);
    // Multiplying by γ moves on by one bin each time, so boundaries over the whole span are
    // visited: about 207 for the accuracy 0.05 and about 10,400 for 0.001.
    for (double b = 1e-3; b < 1e6; b *= batched->Gamma()) {
      // The boundary as the mapping sees it, its neighbours, and an ordinary value between.
      const double boundary = std::exp(std::round(std::log(b) / ln_gamma) * ln_gamma);
      double below = boundary, above = boundary;
      values.push_back(boundary);
      for (int k = 0; k < 3; ++k) {
        below = std::nextafter(below, 0.0);
        above = std::nextafter(above, kInf);
        values.push_back(below);
        values.push_back(above);
      }
      values.push_back(latency(rng));
    }
    // Mixes boundary values with ordinary ones, so that a group of four can hold both kinds in any
    // position.
    std::shuffle(values.begin(), values.end(), rng);
    for (size_t k = 0; k < values.size();) {
      k += batched->AddSpannedPrefix(std::span<const double>(values).subspan(k));
      // A value at the edge of the span can still stop the batch; it is added alone, as a caller
      // would do.
      if (k < values.size()) {
        ASSERT_TRUE(batched->Add(values[k++]));
      }
    }
    ASSERT_TRUE(single->Add(values));
    DDSketch a, b;
    batched->ToProto(&a);
    single->ToProto(&b);
    // One value in a neighbouring bin would change the counts and so the bytes, even where the
    // quantiles stayed within their accuracy.
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
    EXPECT_EQ(batched->Size(), single->Size());
  }
}

}  // namespace
}  // namespace fq::metrics::percentile
