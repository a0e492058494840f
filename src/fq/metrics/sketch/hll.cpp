/*
 * Estimates how many distinct values were inserted from the runs of leading zeros in their hashes.
 * While the sketch is sparse, a hash is kept as a 32-bit code in a map; when the map outgrows an
 * eighth of the register count, ToDense folds the codes into registers. Dense registers hold ranks
 * relative to a shared base that Rebase raises. Merge accepts either form on either side, and
 * Unmarshal rebuilds a sparse form through the same insertion path that live values take.
 */
#include "fq/metrics/sketch/hll.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "fq/base/format.h"
#include "fq/metrics/sketch/metrohash.h"

namespace fq::metrics::sketch {
namespace {

constexpr uint8_t kVersion = 1;
// Two registers share a byte in the serialised form, so a register must fit in four bits.
constexpr uint8_t kMaxRegister = 15;

struct Decoded {
  uint32_t index;  // at the sparse precision
  uint8_t rho;     // at the sketch's precision
};

// The index and rank a code stands for; false for a code no sketch of precision p writes.
bool Decode(uint32_t code, uint8_t p, Decoded& out) {
  constexpr uint8_t pp = DistinctCounter::kSparsePrecision;
  // Index bits the sparse precision has beyond the sketch's own: 25 - 16 = 9 at precision 16.
  const uint8_t gap = pp - p;
  if (code & 1) {
    // A set low bit marks a code whose extra index bits were all zero. Its rank z, counted after
    // the 25-bit index, is stored in six bits, and the gap zeros inside the index are added back.
    // z ends at 40, since 39 hash bits follow the index.
    const uint32_t z = (code >> 1) & 0x3f;
    if (z == 0 || z > 64 - pp + 1) return false;
    out.index = code >> 7;
    out.rho = static_cast<uint8_t>(z + gap);
    return true;
  }
  // Otherwise the rank lies in the extra index bits themselves. At precision 16, low bits
  // 000000100 have six leading zeros and give rank 7. All-zero bits are refused, because
  // EncodeHash writes such an index with the flag set.
  const uint32_t index = code >> 1;
  const uint32_t low = index & ((1u << gap) - 1);
  if (index >= (1u << pp) || low == 0) return false;
  out.index = index;
  out.rho = static_cast<uint8_t>(std::countl_zero(low << (32 - gap)) + 1);
  return true;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Reads what is left of a form, never beyond its end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  size_t Left() const { return data_.size() - pos_; }
  // Big-endian, the order PutU32 writes; v keeps its value when fewer than four bytes are left.
  bool U32(uint32_t& v) {
    if (Left() < 4) return false;
    v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
        (uint32_t{data_[pos_ + 2]} << 8) | uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  // Does no check of its own: n must not exceed Left(), which the callers establish first.
  std::span<const uint8_t> Take(size_t n) {
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

fq::Error TooShort() { return Errorf("too short binary"); }

}  // namespace

DistinctCounter::DistinctCounter(uint8_t p) : p_(p) {}

Result<DistinctCounter> DistinctCounter::New(uint8_t precision) {
  if (precision < kMinPrecision || precision > kMaxPrecision) {
    return Errorf("distinct count sketch precision %d is outside %d..%d", precision, kMinPrecision,
                  kMaxPrecision);
  }
  return DistinctCounter(precision);
}

uint32_t DistinctCounter::EncodeHash(uint64_t x, uint8_t p) {
  constexpr uint8_t pp = kSparsePrecision;
  const uint64_t index = x >> (64 - pp);
  // A set bit among the extra index bits already fixes the rank at precision p, so the index alone
  // is enough.
  if ((index & ((uint64_t{1} << (pp - p)) - 1)) != 0) return static_cast<uint32_t>(index << 1);
  // The ones filled in below the remaining hash bits stop the zero count at 39, so z is at most 40
  // and fits its six bits.
  const uint64_t w = (x << pp) | ((uint64_t{1} << pp) - 1);
  const uint64_t z = static_cast<uint64_t>(std::countl_zero(w)) + 1;
  return static_cast<uint32_t>((index << 7) | (z << 1) | 1);
}

void DistinctCounter::Insert(std::string_view value) {
  InsertHash(MetroHash64(value, kDistinctCountSeed));
}

void DistinctCounter::InsertHash(uint64_t x) {
  if (sparse_) {
    InsertEncoded(EncodeHash(x, p_));
    return;
  }
  const uint32_t reg = static_cast<uint32_t>(x >> (64 - p_));
  // The bit set just below the shifted hash caps the rank at 64 - p + 1, which is 49 at precision
  // 16. The sparse path has the same ceiling: 40 + 9.
  const uint64_t w = (x << p_) | (uint64_t{1} << (p_ - 1));
  InsertDense(reg, static_cast<uint8_t>(std::countl_zero(w) + 1));
}

// Handles both forms, because a loop of insertions in Merge or Unmarshal can turn the sketch dense
// partway through.
void DistinctCounter::InsertEncoded(uint32_t code) {
  Decoded d;
  if (!Decode(code, p_, d)) return;
  if (!sparse_) {
    InsertDense(d.index >> (kSparsePrecision - p_), d.rho);
    return;
  }
  auto [it, inserted] = sparse_set_.try_emplace(d.index, code);
  if (!inserted) {
    Decoded old;
    if (Decode(it->second, p_, old) && old.rho >= d.rho) return;
    it->second = code;
  }
  // At precision 16 the limit is 65536 / 8 = 8192 entries, so the 8193rd distinct index triggers
  // the change.
  if (sparse_set_.size() > M() / 8) ToDense();
}

void DistinctCounter::InsertDense(uint32_t reg, uint8_t rho) {
  if (rho <= b_) return;  // every register already holds at least b_
  // Registers hold the rank above the base, capped at 15: with base 2, rank 9 is stored as 7 and
  // rank 20 as 15.
  const uint8_t v = static_cast<uint8_t>(std::min<int>(rho - b_, kMaxRegister));
  uint8_t& r = regs_[reg];
  if (v <= r) return;
  // Counting the registers still at the base here avoids a scan on every insert to learn when the
  // base can rise.
  if (r == 0) --zeros_;
  r = v;
  if (zeros_ == 0) Rebase();
}

// Once no register is at the base any more, the base moves up by one.
void DistinctCounter::Rebase() {
  while (zeros_ == 0 && b_ < 64) {
    ++b_;
    // Lowering every register while raising the base keeps each rank: 1, 3, 2 at base 0 become 0,
    // 2, 1 at base 1. zeros_ enters the pass at 0, so it is recounted exactly.
    for (auto& r : regs_) {
      --r;
      zeros_ += r == 0;
    }
  }
}

void DistinctCounter::ToDense() {
  sparse_ = false;
  // Registers, zero count and base must be ready before the first InsertDense, which reads all
  // three and may rebase.
  regs_.assign(M(), 0);
  zeros_ = M();
  b_ = 0;
  auto codes = std::move(sparse_set_);
  sparse_set_.clear();
  for (const auto& [index, code] : codes) {
    Decoded d;
    if (Decode(code, p_, d)) InsertDense(index >> (kSparsePrecision - p_), d.rho);
  }
}

Result<void> DistinctCounter::Merge(const DistinctCounter& other) {
  if (other.p_ != p_) return Errorf("precisions must be equal");
  if (other.sparse_) {
    for (const auto& [_, code] : other.sparse_set_) InsertEncoded(code);
    return Ok();
  }
  // Registers no longer tell the sparse index of a value, so the receiving side has to be dense as
  // well.
  if (sparse_) ToDense();
  for (uint32_t j = 0; j < M(); ++j) {
    // A register at 0 means "nothing seen" only with base 0; above that it stands for rank b_ and
    // must be merged.
    if (other.regs_[j] != 0 || other.b_ != 0) {
      InsertDense(j, static_cast<uint8_t>(other.regs_[j] + other.b_));
    }
  }
  return Ok();
}

uint64_t DistinctCounter::Estimate() const {
  if (sparse_) {
    // Linear counting over 2^25 slots, of which few are ever filled in this form: 8192 entries
    // give 8193.
    const double m = std::ldexp(1.0, kSparsePrecision);
    const double n = static_cast<double>(sparse_set_.size());
    return static_cast<uint64_t>(std::llround(m * std::log(m / (m - n))));
  }
  const double m = M();
  // Zero registers are truly empty only while the base is 0. With 32768 of 65536 empty, the result
  // is 65536 * ln 2, or 45426.
  if (b_ == 0 && zeros_ > 0) {
    // Linear counting stays accurate long after the raw estimate stops being so.
    const double lc = m * std::log(m / zeros_);
    if (lc <= 5 * m) return static_cast<uint64_t>(std::llround(lc));
  }
  double sum = 0;
  for (uint8_t r : regs_) sum += std::ldexp(1.0, -(r + b_));
  const double alpha = 0.7213 / (1 + 1.079 / m);
  return static_cast<uint64_t>(std::llround(alpha * m * m / sum));
}

std::vector<uint8_t> DistinctCounter::MarshalBinary() const {
  std::vector<uint8_t> out = {kVersion, p_, b_, static_cast<uint8_t>(sparse_ ? 1 : 0)};
  if (!sparse_) {
    const uint32_t r = M() / 2;
    out.reserve(8 + r);
    PutU32(out, r);
    for (uint32_t i = 0; i < r; ++i) {
      out.push_back(static_cast<uint8_t>((regs_[2 * i] << 4) | regs_[2 * i + 1]));
    }
    return out;
  }
  std::vector<uint32_t> codes;
  codes.reserve(sparse_set_.size());
  for (const auto& [_, code] : sparse_set_) codes.push_back(code);
  // Sorting keeps the differences non-negative and short, and makes the bytes independent of the
  // map's iteration order.
  std::sort(codes.begin(), codes.end());
  std::vector<uint8_t> list;
  uint32_t prev = 0;
  for (uint32_t c : codes) {
    uint32_t delta = c - prev;
    prev = c;
    // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
    // 0x02.
    while (delta >= 0x80) {
      list.push_back(static_cast<uint8_t>(delta | 0x80));
      delta >>= 7;
    }
    list.push_back(static_cast<uint8_t>(delta));
  }
  PutU32(out, 0);  // nothing pending: every code is in the sorted list
  PutU32(out, static_cast<uint32_t>(codes.size()));
  PutU32(out, codes.empty() ? 0 : codes.back());
  PutU32(out, static_cast<uint32_t>(list.size()));
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

Result<DistinctCounter> DistinctCounter::Unmarshal(std::span<const uint8_t> data) {
  if (data.size() < 8) return std::unexpected(TooShort());
  if (data[0] != kVersion) return Errorf("unknown distinct count sketch version %d", data[0]);
  auto made = New(data[1]);
  if (!made) return std::unexpected(made.error());
  DistinctCounter s = std::move(*made);
  const uint8_t b = data[2];
  if (b > 64 - s.p_ + 1) return Errorf("distinct count sketch base %d is out of range", b);
  Reader in(data.subspan(4));
  if (data[3] == 0) {
    uint32_t r = 0;
    // Cannot fail: the eight-byte minimum leaves four bytes after the header.
    in.U32(r);
    if (r != s.M() / 2) {
      return Errorf("distinct count sketch has %d register bytes, precision %d needs %d", r, s.p_,
                    s.M() / 2);
    }
    if (in.Left() != r) {
      if (in.Left() < r) return std::unexpected(TooShort());
      return Errorf("distinct count sketch has %d bytes after its registers", in.Left() - r);
    }
    s.sparse_ = false;
    s.b_ = b;
    s.regs_.assign(s.M(), 0);
    const auto bytes = in.Take(r);
    for (uint32_t i = 0; i < r; ++i) {
      s.regs_[2 * i] = bytes[i] >> 4;
      s.regs_[2 * i + 1] = bytes[i] & 0x0f;
    }
    s.zeros_ = static_cast<uint32_t>(std::count(s.regs_.begin(), s.regs_.end(), 0));
    // Brings a form without a register at its base to the state InsertDense keeps.
    if (s.zeros_ == 0) s.Rebase();
    return s;
  }
  if (data[3] != 1)
    return Errorf("distinct count sketch form %d is neither sparse nor dense", data[3]);
  if (b != 0) return Errorf("sparse distinct count sketch with base %d", b);
  uint32_t pending = 0;
  in.U32(pending);
  // Dividing the bytes left, not multiplying the count, avoids overflow and rejects a huge count
  // before the allocation below.
  if (pending > in.Left() / 4) return std::unexpected(TooShort());
  std::vector<uint32_t> codes(pending);
  for (auto& c : codes) in.U32(c);
  if (in.Left() < 12) return std::unexpected(TooShort());
  uint32_t count = 0, last = 0, k = 0;
  in.U32(count);
  in.U32(last);
  in.U32(k);
  if (k != in.Left()) {
    if (k > in.Left()) return std::unexpected(TooShort());
    return Errorf("distinct count sketch has %d bytes after its list", in.Left() - k);
  }
  const auto list = in.Take(k);
  uint64_t value = 0;
  uint32_t decoded = 0;
  for (size_t i = 0; i < list.size();) {
    uint64_t delta = 0;
    int shift = 0;
    for (;; ++i, shift += 7) {
      // Five bytes of seven bits cover any 32-bit number, so a sixth is refused.
      if (i >= list.size() || shift > 28) {
        return Errorf("distinct count sketch list is cut inside a number");
      }
      delta |= uint64_t{list[i] & 0x7fu} << shift;
      if ((list[i] & 0x80) == 0) {
        ++i;
        break;
      }
    }
    // Summed in 64 bits, so that passing the 32-bit range is seen and does not wrap.
    value += delta;
    if (value > UINT32_MAX) return Errorf("distinct count sketch list overflows");
    codes.push_back(static_cast<uint32_t>(value));
    ++decoded;
  }
  if (decoded != count) {
    return Errorf("distinct count sketch list holds %d codes, its header says %d", decoded, count);
  }
  if (count > 0 && value != last) {
    return Errorf("distinct count sketch list ends at %d, its header says %d", value, last);
  }
  for (uint32_t c : codes) {
    Decoded d;
    if (!Decode(c, s.p_, d)) {
      return Errorf("distinct count sketch code %d names no register of precision %d", c, s.p_);
    }
    // Pending codes may be unordered or repeat an index; insertion keeps the larger rank and may
    // turn the sketch dense.
    s.InsertEncoded(c);
  }
  return s;
}

}  // namespace fq::metrics::sketch
