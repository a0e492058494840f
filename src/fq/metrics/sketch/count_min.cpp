/*
 * Maps each key to one cell per row of a flat counter matrix and reads its frequency as the
 * smallest of those cells. Cells does the hashing for adding, counting and removing alike and
 * leaves the chosen positions in the shared scratch vector, which the mutating callers then walk.
 * Encode and Decode carry parameters, total and counters as little-endian 64-bit words, so a
 * stream loads only into a sketch with equal epsilon and delta.
 */
#include "fq/metrics/sketch/count_min.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "fq/base/format.h"

namespace fq::metrics::sketch {
namespace {

// Sketches larger than this are a configuration mistake, not a request to honour.
constexpr uint64_t kMaxCells = uint64_t{1} << 28;

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t GetU64(std::string_view in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

}  // namespace

uint64_t Fnv1Hash64(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    h *= 0x100000001b3ULL;
    h ^= c;
  }
  return h;
}

Result<CountMinSketch> CountMinSketch::New(double epsilon, double delta) {
  // Negated comparisons, so that NaN, which fails every comparison, is refused too.
  if (!(epsilon > 0) || !(delta > 0 && delta < 1)) {
    return Errorf("count-min sketch needs epsilon > 0 and 0 < delta < 1, got %v and %v", epsilon,
                  delta);
  }
  // Epsilon 0.01 and delta 0.01 give ceil(271.8) = 272 columns and ceil(4.6) = 5 rows. The limit
  // is tested on doubles, before the casts to size_t, so a tiny epsilon cannot overflow them.
  const double w = std::ceil(2.718281828459045 / epsilon);
  const double d = std::ceil(std::log(1 / delta));
  if (w * d > static_cast<double>(kMaxCells) || d < 1) {
    return Errorf("count-min sketch of epsilon %v and delta %v is too large", epsilon, delta);
  }
  return CountMinSketch(epsilon, delta, static_cast<size_t>(w), static_cast<size_t>(d));
}

CountMinSketch::CountMinSketch(double epsilon, double delta, size_t width, size_t depth)
    : epsilon_(epsilon), delta_(delta), width_(width), depth_(depth), matrix_(width * depth, 0) {}

// One hash serves all rows: row i takes column (lower + i * upper) mod width. With width 10, lower
// 7 and upper 5, rows 0 to 2 use columns 7, 2 and 7, which are cells 7, 12 and 27 of the flat
// matrix.
uint64_t CountMinSketch::Cells(std::string_view data, std::vector<size_t>& cells) const {
  const uint64_t h = hash_(data);
  const uint64_t lower = h & 0xffffffffULL;
  const uint64_t upper = h >> 32;
  cells.resize(depth_);
  uint64_t min = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i < depth_; ++i) {
    const size_t cell = i * width_ + static_cast<size_t>((lower + upper * i) % width_);
    cells[i] = cell;
    min = std::min(min, matrix_[cell]);
  }
  return min;
}

CountMinSketch& CountMinSketch::Add(std::string_view data) {
  Cells(data, cells_);
  for (size_t c : cells_) ++matrix_[c];
  ++count_;
  return *this;
}

uint64_t CountMinSketch::Count(std::string_view data) const { return Cells(data, cells_); }

Result<void> CountMinSketch::Merge(const CountMinSketch& other) {
  if (depth_ != other.depth_) return Errorf("matrix depth must match");
  if (width_ != other.width_) return Errorf("matrix width must match");
  // The sums equal the counters of one sketch fed both inputs only if both sketches use the same
  // hash function.
  for (size_t i = 0; i < matrix_.size(); ++i) matrix_[i] += other.matrix_[i];
  count_ += other.count_;
  return Ok();
}

CountMinSketch& CountMinSketch::Reset() {
  std::fill(matrix_.begin(), matrix_.end(), 0);
  count_ = 0;
  return *this;
}

bool CountMinSketch::TestAndRemove(std::string_view data, uint64_t n) {
  if (Cells(data, cells_) < n) return false;
  // No cell can wrap below zero, because the smallest of them is at least n. count_ stays as it
  // is: it totals additions, not what remains.
  for (size_t c : cells_) matrix_[c] -= n;
  return true;
}

bool CountMinSketch::TestAndRemoveAll(std::string_view data) {
  const uint64_t m = Cells(data, cells_);
  if (m == 0) return false;
  for (size_t c : cells_) matrix_[c] -= m;
  return true;
}

std::string CountMinSketch::Encode() const {
  std::string out;
  out.reserve(24 + 8 * matrix_.size());
  PutU64(out, std::bit_cast<uint64_t>(epsilon_));
  PutU64(out, std::bit_cast<uint64_t>(delta_));
  PutU64(out, count_);
  for (uint64_t v : matrix_) PutU64(out, v);
  return out;
}

Result<size_t> CountMinSketch::Decode(std::string_view data) {
  const size_t want = 24 + 8 * matrix_.size();
  if (data.size() < 16) return Errorf("count-min sketch stream ends after %d bytes", data.size());
  const double eps = std::bit_cast<double>(GetU64(data));
  const double del = std::bit_cast<double>(GetU64(data.substr(8)));
  // Exact comparison works because Encode stores the bit patterns of the doubles, not rounded
  // text.
  if (eps != epsilon_ || del != delta_) {
    return Errorf("expected cms values for epsilon %f and delta %f", eps, del);
  }
  // Checked whole before anything changes, so a cut stream leaves the sketch as it was.
  if (data.size() < want) {
    return Errorf("count-min sketch stream ends after %d of %d bytes", data.size(), want);
  }
  count_ = GetU64(data.substr(16));
  for (size_t i = 0; i < matrix_.size(); ++i) matrix_[i] = GetU64(data.substr(24 + 8 * i));
  // Bytes after the sketch are left unread, and the returned length tells the caller where they
  // begin.
  return want;
}

}  // namespace fq::metrics::sketch
