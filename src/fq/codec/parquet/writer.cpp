#include "fq/codec/parquet/writer.h"

#include <snappy.h>
#include <zstd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "fq/base/format.h"
#include "fq/base/utf8.h"
#include "fq/codec/compress/stream.h"

namespace fq::codec::parquet {

struct Schema::Field {
  enum Kind { kLeaf, kGroup, kMap };
  Kind kind = kLeaf;
  std::string name;
  Type type = Type::kByteArray;
  std::optional<ConvertedType> annotation;
  std::vector<std::shared_ptr<const Field>> children;
  bool stats = true;
};

namespace {

std::shared_ptr<const Schema::Field> MakeLeaf(std::string name, Type type,
                                              std::optional<ConvertedType> annotation) {
  auto f = std::make_shared<Schema::Field>();
  f->name = std::move(name);
  f->type = type;
  f->annotation = annotation;
  return f;
}

void Flatten(const std::vector<std::shared_ptr<const Schema::Field>>& fields,
             std::vector<SchemaElement>& out) {
  for (const auto& f : fields) {
    SchemaElement e;
    e.name = f->name;
    e.repetition_type = Repetition::kRequired;
    if (f->kind == Schema::Field::kLeaf) {
      e.type = f->type;
      e.converted_type = f->annotation;
      out.push_back(std::move(e));
    } else if (f->kind == Schema::Field::kGroup) {
      e.num_children = static_cast<int32_t>(f->children.size());
      out.push_back(std::move(e));
      Flatten(f->children, out);
    } else {
      e.num_children = 1;
      e.converted_type = ConvertedType::kMap;
      out.push_back(std::move(e));
      SchemaElement kv;
      kv.name = "key_value";
      kv.repetition_type = Repetition::kRepeated;
      kv.num_children = 2;
      out.push_back(std::move(kv));
      for (const char* name : {"key", "value"}) {
        SchemaElement leaf;
        leaf.name = name;
        leaf.type = Type::kByteArray;
        leaf.repetition_type = Repetition::kRequired;
        leaf.converted_type = ConvertedType::kUtf8;
        out.push_back(std::move(leaf));
      }
    }
  }
}

// One leaf column as the writer fills it.
struct LeafInfo {
  Type type = Type::kByteArray;
  bool utf8 = false;
  bool map_key = false;  // the key leaf of a map; its value leaf follows
  int max_level = 0;     // map leaves: definition and repetition level 1, others 0
  bool stats = true;
  std::vector<std::string> path;
};

void CollectLeaves(const std::vector<std::shared_ptr<const Schema::Field>>& fields,
                   std::vector<std::string>& prefix, std::vector<LeafInfo>& out) {
  for (const auto& f : fields) {
    prefix.push_back(f->name);
    if (f->kind == Schema::Field::kLeaf) {
      LeafInfo l;
      l.type = f->type;
      l.utf8 = f->annotation == ConvertedType::kUtf8;
      l.stats = f->stats;
      l.path = prefix;
      out.push_back(std::move(l));
    } else if (f->kind == Schema::Field::kGroup) {
      CollectLeaves(f->children, prefix, out);
    } else {
      for (const char* name : {"key", "value"}) {
        LeafInfo l;
        l.utf8 = true;
        l.max_level = 1;
        l.map_key = std::string_view(name) == "key";
        l.stats = f->stats;
        l.path = prefix;
        l.path.push_back("key_value");
        l.path.push_back(name);
        out.push_back(std::move(l));
      }
    }
    prefix.pop_back();
  }
}

size_t CountLeaves(const std::vector<std::shared_ptr<const Schema::Field>>& fields) {
  size_t n = 0;
  for (const auto& f : fields) {
    if (f->kind == Schema::Field::kLeaf) {
      ++n;
    } else if (f->kind == Schema::Field::kGroup) {
      n += CountLeaves(f->children);
    } else {
      n += 2;
    }
  }
  return n;
}

// The bytes of a page as its values arrive: appends are a bounds check and a copy, without the
// terminator and zero fill a std::string keeps up.
class ByteBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_.get(); }
  std::string_view view() const { return {data_.get(), size_}; }
  char& back() { return data_[size_ - 1]; }

  void append(const char* p, size_t n) {
    if (n > capacity_ - size_) [[unlikely]] Grow(n);
    if (n != 0) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  void append(std::string_view v) { append(v.data(), v.size()); }
  // Makes the buffer `n` bytes longer and returns where those bytes go; the caller writes all
  // of them.
  char* extend(size_t n) {
    if (n > capacity_ - size_) [[unlikely]]
      Grow(n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void push_back(char c) {
    if (size_ == capacity_) [[unlikely]] Grow(1);
    data_[size_++] = c;
  }
  // Drops what follows the first `n` bytes.
  void truncate(size_t n) { size_ = std::min(n, size_); }
  void clear() { size_ = 0; }

 private:
  [[gnu::noinline]] void Grow(size_t more) {
    const size_t want = std::max({size_ + more, 2 * capacity_, size_t{256}});
    auto next = std::make_unique_for_overwrite<char[]>(want);
    if (size_ != 0) std::memcpy(next.get(), data_.get(), size_);
    data_ = std::move(next);
    capacity_ = want;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Little-endian fixed-width integers.
template <class Out>
void PutU32(Out& out, uint32_t v) {
  char b[4];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b, &v, 4);
  } else {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  out.append(b, 4);
}
template <class Out>
void PutU64(Out& out, uint64_t v) {
  char b[8];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  out.append(b, 8);
}
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

int BitWidth(int max_level) {
  int w = 0;
  while ((1 << w) <= max_level) ++w;
  return w;
}

// The RLE/bit-packed hybrid form of levels: runs of at least 8 equal values at a group boundary
// as RLE runs, everything else bit-packed in groups of 8 (the last group padded with zeros).
void EncodeLevels(const std::vector<uint8_t>& levels, int width, std::string& out) {
  const size_t n = levels.size();
  const size_t value_bytes = static_cast<size_t>((width + 7) / 8);
  size_t literal_start = 0;
  size_t i = 0;
  auto flush_literal = [&](size_t end) {
    while (literal_start < end) {
      // At most 64 groups under one header.
      const size_t count = std::min<size_t>(end - literal_start, 64 * 8);
      const size_t groups = (count + 7) / 8;
      PutVarint(out, (groups << 1) | 1);
      uint64_t acc = 0;
      int bits = 0;
      for (size_t k = 0; k < groups * 8; ++k) {
        const size_t at = literal_start + k;
        const uint64_t v = at < end ? levels[at] : 0;
        acc |= v << bits;
        bits += width;
        while (bits >= 8) {
          out.push_back(static_cast<char>(acc & 0xff));
          acc >>= 8;
          bits -= 8;
        }
      }
      literal_start += count;
    }
  };
  while (i < n) {
    size_t j = i;
    while (j < n && levels[j] == levels[i]) ++j;
    if (j - i >= 8) {
      flush_literal(i);
      PutVarint(out, (j - i) << 1);
      for (size_t b = 0; b < value_bytes; ++b) {
        out.push_back(static_cast<char>((levels[i] >> (8 * b)) & 0xff));
      }
      i = j;
      literal_start = i;
    } else {
      i = std::min(n, i + 8);
    }
  }
  flush_literal(n);
}

// Copies `v` to `out` and tells whether every byte was ASCII: one pass for both.
[[gnu::always_inline]] inline bool CopyAscii(char* out, std::string_view v) {
  const char* in = v.data();
  const size_t n = v.size();
  uint64_t high = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    __m128i seen = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
      seen = _mm_or_si128(seen, x);
    }
    if (i < n) {  // the last 16 bytes, overlapping what was copied
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), x);
      seen = _mm_or_si128(seen, x);
    }
    return _mm_movemask_epi8(seen) == 0;
  }
#endif
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, in + i, 8);
    std::memcpy(out + i, &x, 8);
    high |= x;
  }
  for (; i < n; ++i) {
    out[i] = in[i];
    high |= static_cast<unsigned char>(in[i]);
  }
  return (high & 0x8080808080808080ull) == 0;
}

bool IsAscii(std::string_view v) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= v.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + i));
    if (_mm_movemask_epi8(x) != 0) return false;
  }
#endif
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    if (x & 0x8080808080808080ull) return false;
  }
  for (; i < v.size(); ++i) {
    if (static_cast<unsigned char>(v[i]) & 0x80) return false;
  }
  return true;
}

}  // namespace

Schema& Schema::Int64(std::string name, std::optional<ConvertedType> annotation) {
  fields_.push_back(MakeLeaf(std::move(name), Type::kInt64, annotation));
  return *this;
}
Schema& Schema::Int32(std::string name) {
  fields_.push_back(MakeLeaf(std::move(name), Type::kInt32, std::nullopt));
  return *this;
}
Schema& Schema::Bool(std::string name) {
  fields_.push_back(MakeLeaf(std::move(name), Type::kBoolean, std::nullopt));
  return *this;
}
Schema& Schema::Float(std::string name) {
  fields_.push_back(MakeLeaf(std::move(name), Type::kFloat, std::nullopt));
  return *this;
}
Schema& Schema::Double(std::string name) {
  fields_.push_back(MakeLeaf(std::move(name), Type::kDouble, std::nullopt));
  return *this;
}
Schema& Schema::Text(std::string name) {
  fields_.push_back(MakeLeaf(std::move(name), Type::kByteArray, ConvertedType::kUtf8));
  return *this;
}
Schema& Schema::Binary(std::string name) {
  fields_.push_back(MakeLeaf(std::move(name), Type::kByteArray, std::nullopt));
  return *this;
}
Schema& Schema::Group(std::string name, const Schema& children) {
  auto f = std::make_shared<Field>();
  f->kind = Field::kGroup;
  f->name = std::move(name);
  f->children = children.fields_;
  fields_.push_back(std::move(f));
  return *this;
}
Schema& Schema::StringMap(std::string name) {
  auto f = std::make_shared<Field>();
  f->kind = Field::kMap;
  f->name = std::move(name);
  fields_.push_back(std::move(f));
  return *this;
}

Schema& Schema::NoStats() {
  if (!fields_.empty()) {
    auto f = std::make_shared<Field>(*fields_.back());
    f->stats = false;
    fields_.back() = std::move(f);
  }
  return *this;
}

std::vector<SchemaElement> Schema::Elements(std::string_view root_name) const {
  std::vector<SchemaElement> out;
  SchemaElement root;
  root.name = std::string(root_name);
  root.num_children = static_cast<int32_t>(fields_.size());
  out.push_back(std::move(root));
  Flatten(fields_, out);
  return out;
}

size_t Schema::LeafCount() const { return CountLeaves(fields_); }

void AppendValidUtf8(std::string& out, std::string_view v) {
  if (IsAscii(v) || utf8::Valid(v)) {
    out.append(v);
  } else {
    out.append(utf8::ToValid(v));
  }
}

namespace {

// A column chunk's statistics as its pages are finished.
struct ChunkStats {
  bool any = false;
  std::string min, max;  // PLAIN form: little-endian numbers, a byte array's bytes
  int64_t nulls = 0;
  void Clear() {
    any = false;
    min.clear();
    max.clear();
    nulls = 0;
  }
};

template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  return v;
}
template <class T>
std::string Store(T v) {
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::string out(sizeof v, '\0');
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// Whether the `n` bytes at `a` and `b` are the same, compared in line: the values are short, and
// a call to memcmp per value costs more than the comparison.
// Words are compared whole; the last word of a value overlaps the one before it.
template <class W>
[[gnu::always_inline]] inline bool SameWord(const char* a, const char* b) {
  W x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!SameWord<uint64_t>(a + i, b + i)) return false;
    }
    return SameWord<uint64_t>(a + n - 8, b + n - 8);
  }
  if (n >= 4) return SameWord<uint32_t>(a, b) && SameWord<uint32_t>(a + n - 4, b + n - 4);
  if (n >= 2) return SameWord<uint16_t>(a, b) && SameWord<uint16_t>(a + n - 2, b + n - 2);
  return n == 0 || *a == *b;
}

// Folds the PLAIN values of a page into `st`: numbers by value (NaN left out, a zero minimum
// written -0 and a zero maximum +0, as readers expect of floats), byte arrays as unsigned bytes.
void AddPageStats(Type type, std::string_view values, int64_t bools, ChunkStats& st) {
  auto fold = [&](auto lo, auto hi, auto load) {
    using T = decltype(lo);
    bool seen = false;
    for (size_t at = 0; at + sizeof(T) <= values.size(); at += sizeof(T)) {
      const T v = load(values.data() + at);
      if constexpr (std::is_floating_point_v<T>) {
        if (v != v) continue;
      }
      if (!seen || v < lo) lo = v;
      if (!seen || v > hi) hi = v;
      seen = true;
    }
    if (!seen) return;
    if (st.any) {
      lo = std::min(lo, load(st.min.data()));
      hi = std::max(hi, load(st.max.data()));
    }
    if constexpr (std::is_floating_point_v<T>) {
      if (lo == 0) lo = -T(0);
      if (hi == 0) hi = T(0);
    }
    st.min = Store(lo);
    st.max = Store(hi);
    st.any = true;
  };
  switch (type) {
    case Type::kInt64:
      fold(int64_t{}, int64_t{}, [](const char* p) { return Load<int64_t>(p); });
      break;
    case Type::kInt32:
      fold(int32_t{}, int32_t{}, [](const char* p) { return Load<int32_t>(p); });
      break;
    case Type::kFloat:
      fold(float{}, float{}, [](const char* p) { return std::bit_cast<float>(Load<uint32_t>(p)); });
      break;
    case Type::kDouble:
      fold(double{}, double{},
           [](const char* p) { return std::bit_cast<double>(Load<uint64_t>(p)); });
      break;
    case Type::kBoolean: {
      bool any_true = false, any_false = false;
      for (int64_t i = 0; i < bools; ++i) {
        const bool b =
            (static_cast<unsigned char>(values[static_cast<size_t>(i / 8)]) >> (i % 8)) & 1;
        (b ? any_true : any_false) = true;
      }
      if (!any_true && !any_false) break;
      const bool lo = (st.any ? st.min[0] != 0 : true) && !any_false;
      const bool hi = (st.any && st.max[0] != 0) || any_true;
      st.min.assign(1, lo ? '\1' : '\0');
      st.max.assign(1, hi ? '\1' : '\0');
      st.any = true;
      break;
    }
    case Type::kByteArray: {
      // Values mostly repeat the one before (a source's lines come in runs): such a value is
      // one length and byte comparison, and only a new value is weighed against both bounds,
      // which are views into the page until the page is done.
      const char* p = values.data();
      const char* const end = p + values.size();
      std::string_view last, lo, hi;
      bool seen = false;
      if (values.size() >= 4) {
        // A page of one value over and over (a tag, a host, an empty field) equals itself
        // shifted by one value: one vectorised comparison instead of one per value.
        const size_t step = 4 + Load<uint32_t>(p);
        if (step <= values.size() && values.size() % step == 0 &&
            std::memcmp(p, p + step, values.size() - step) == 0) {
          lo = hi = std::string_view(p + 4, step - 4);
          seen = true;
          p = end;
        }
      }
      while (end - p >= 4) {
        const uint32_t len = Load<uint32_t>(p);
        const std::string_view v(p + 4, len);
        p += 4 + len;
        if (seen && len == last.size() && SameBytes(v.data(), last.data(), len)) continue;
        last = v;
        // std::string_view compares as unsigned bytes.
        if (!seen) {
          lo = hi = v;
          seen = true;
        } else if (v < lo) {
          lo = v;
        } else if (v > hi) {
          hi = v;
        }
      }
      if (!seen) break;
      if (!st.any || lo < std::string_view(st.min)) st.min.assign(lo);
      if (!st.any || hi > std::string_view(st.max)) st.max.assign(hi);
      st.any = true;
      break;
    }
    default:
      break;
  }
}

// What Next checks of a leaf: its type for a plain leaf, kMapLeaf for a map's two leaves.
constexpr int kMapLeaf = -1;

// One leaf column. The fields every value of a row reads and writes come first, in one cache
// line; the rest is read when a page or a row group is finished or a row is taken back.
struct alignas(64) Column {
  // The page being filled.
  ByteBuffer values;
  int64_t num_values = 0;  // level entries (one per value for required leaves)
  // Where the page stood when the row `marked_row` began, taken when that row gave the column
  // its first value, so that a refused row is taken back from the columns it reached.
  uint64_t marked_row = ~uint64_t{0};
  size_t mark_values = 0;
  int64_t mark_num_values = 0;
  int8_t kind = kMapLeaf;
  bool utf8 = false;
  // The page has reached the page size and is finished when the row ends.
  bool full = false;

  LeafInfo leaf;
  int64_t bools = 0;  // boolean values packed into `values`
  std::vector<uint8_t> defs;
  std::vector<uint8_t> reps;
  int64_t mark_bools = 0;   // boolean leaves only
  size_t mark_levels = 0;   // map leaves only
  // The finished pages of the row group.
  std::string chunk;
  int64_t chunk_uncompressed = 0;
  int64_t chunk_num_values = 0;
  // The row group's statistics so far: the least and the greatest value in their PLAIN form
  // (absent while no value was written) and the entries without a value.
  ChunkStats stats;

  size_t PageBytes() const {
    return kind == kMapLeaf ? values.size() + defs.size() + reps.size() : values.size();
  }
  void Mark() {
    mark_values = values.size();
    mark_num_values = num_values;
    if (kind == static_cast<int8_t>(Type::kBoolean)) mark_bools = bools;
    if (kind == kMapLeaf) mark_levels = defs.size();
  }
  void Rollback() {
    values.truncate(mark_values);
    num_values = mark_num_values;
    if (kind == static_cast<int8_t>(Type::kBoolean)) {
      bools = mark_bools;
      if (bools % 8 != 0 && !values.empty()) {
        // Clear the bits of the refused values in the last packed byte.
        values.back() = static_cast<char>(static_cast<unsigned char>(values.back()) &
                                          ((1u << (bools % 8)) - 1));
      }
    }
    if (kind == kMapLeaf) {
      defs.resize(mark_levels);
      reps.resize(mark_levels);
    }
  }
};

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kBoolean:
      return "BOOLEAN";
    case Type::kInt32:
      return "INT32";
    case Type::kInt64:
      return "INT64";
    case Type::kFloat:
      return "FLOAT";
    case Type::kDouble:
      return "DOUBLE";
    case Type::kByteArray:
      return "BYTE_ARRAY";
    default:
      return "other";
  }
}

std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

}  // namespace

struct FileWriter::State {
  ByteSink* out = nullptr;
  WriterOptions options;
  std::vector<SchemaElement> elements;
  std::vector<Column> columns;
  int64_t offset = 0;  // bytes written to `out`
  int64_t rows = 0;    // every row accepted
  int64_t group_rows = 0;
  int64_t group_bytes = 0;
  int64_t row_bytes = 0;
  std::vector<RowGroup> row_groups;
  bool closed = false;
  // The current row: its number among every row begun (refused ones too), and the columns its
  // values or an earlier row's brought to the page size.
  uint64_t row_seq = 0;
  std::vector<size_t> full_pages;
  size_t next = 0;
  bool in_map = false;
  int64_t map_entries = 0;
  std::optional<Error> row_error;
  // Page compression.
  std::string page;
  std::string compressed;
  std::unique_ptr<compress::GzipWriter> gzip;
  StringSink gzip_sink{&compressed};
  ZSTD_CCtx* zstd = nullptr;

  ~State() {
    if (zstd != nullptr) ZSTD_freeCCtx(zstd);
  }

  Result<void> Emit(std::string_view bytes) {
    auto r = out->Write(bytes);
    if (r) offset += static_cast<int64_t>(bytes.size());
    return r;
  }

  void Fail(std::string message) {
    if (!row_error) row_error = Error(std::move(message));
  }

  // The column of the next leaf when it is a plain leaf of type `t`.
  Column* Next(Type t) {
    if (!in_map && next < columns.size() && columns[next].kind == static_cast<int8_t>(t)) [[likely]] {
      Column& c = columns[next++];
      Touch(c);
      ++c.num_values;
      return &c;
    }
    return NextChecked(t);
  }

  // Before the current row changes the column: where it stood, once per row.
  void Touch(Column& c) {
    if (c.marked_row != row_seq) {
      c.Mark();
      c.marked_row = row_seq;
    }
  }
  // After the current row changed the column: a page that reached the page size is finished
  // when the row ends.
  void Filled(Column& c) {
    if (!c.full && static_cast<int64_t>(c.PageBytes()) >= options.page_size) [[unlikely]] {
      c.full = true;
      full_pages.push_back(static_cast<size_t>(&c - columns.data()));
    }
  }
  // Takes the current row back from every column it reached.
  void RollbackRow() {
    for (Column& c : columns) {
      if (c.marked_row == row_seq) c.Rollback();
    }
    std::erase_if(full_pages, [&](size_t i) {
      Column& c = columns[i];
      c.full = static_cast<int64_t>(c.PageBytes()) >= options.page_size;
      return !c.full;
    });
    ++row_seq;
  }

  // Next's way when the leaf is not what was given: the row's error, or the leaf after all.
  [[gnu::noinline]] Column* NextChecked(Type t) {
    if (in_map) {
      Fail("parquet: a value was given inside a map");
      return nullptr;
    }
    if (next >= columns.size()) {
      Fail(Sprintf("parquet: the row has more values than the schema's %d leaves", columns.size()));
      return nullptr;
    }
    Column& c = columns[next++];
    Touch(c);
    if (c.leaf.max_level != 0) {
      Fail(Sprintf("parquet: column %q is a map and takes entries", JoinPath(c.leaf.path)));
      return nullptr;
    }
    if (c.leaf.type != t) {
      Fail(Sprintf("parquet: column %q is %s, not %s", JoinPath(c.leaf.path),
                   TypeName(c.leaf.type), TypeName(t)));
      return nullptr;
    }
    ++c.num_values;
    return &c;
  }

  [[gnu::always_inline]] void AppendBytes(Column& c, std::string_view v) {
    if (c.utf8) {
      // Copied and checked in one pass; text that is not ASCII is taken back and written
      // again as valid UTF-8.
      const uint32_t len = static_cast<uint32_t>(v.size());
      char* at = c.values.extend(4 + v.size());
      PutLength(at, len);
      if (CopyAscii(at + 4, v)) [[likely]] {
        row_bytes += 4 + len;
      } else {
        c.values.truncate(c.values.size() - 4 - v.size());
        AppendText(c, v);
      }
    } else {
      AppendLengthAndBytes(c, v);
    }
    Filled(c);
  }
  // A byte array's length, little-endian in 4 bytes.
  [[gnu::always_inline]] static void PutLength(char* at, uint32_t len) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, &len, 4);
    } else {
      for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    }
  }
  [[gnu::noinline]] void AppendText(Column& c, std::string_view v) {
    if (utf8::Valid(v)) {
      AppendLengthAndBytes(c, v);
    } else {
      AppendLengthAndBytes(c, utf8::ToValid(v));
    }
  }

  // How many plain BYTE_ARRAY leaves follow from leaf `i` on, it included.
  std::vector<size_t> byte_runs;

  // The value's length, little-endian in 4 bytes, and its bytes.
  [[gnu::always_inline]] void AppendLengthAndBytes(Column& c, std::string_view v) {
    const uint32_t len = static_cast<uint32_t>(v.size());
    char* at = c.values.extend(4 + v.size());
    PutLength(at, len);
    // Copied in line: the values are short, and a call to memcpy costs more than their copy.
    (void)CopyAscii(at + 4, v);
    row_bytes += 4 + len;
  }

  // Room for at least `n` bytes at the start of `compressed`. It keeps its size between pages,
  // so that the room is not cleared for every page.
  char* CompressedRoom(size_t n) {
    if (compressed.size() < n) compressed.resize(n);
    return compressed.data();
  }

  // The page body as the codec stores it: the body itself, or the start of `compressed`.
  Result<std::string_view> Compress(std::string_view body) {
    switch (options.codec) {
      case Codec::kUncompressed:
        return body;
      case Codec::kSnappy: {
        char* room = CompressedRoom(snappy::MaxCompressedLength(body.size()));
        size_t n = 0;
        snappy::RawCompress(body.data(), body.size(), room, &n);
        return std::string_view(room, n);
      }
      case Codec::kGzip: {
        compressed.clear();
        gzip->Reset(&gzip_sink);
        if (auto r = gzip->Write(body); !r) return r.error();
        if (auto r = gzip->Close(); !r) return r.error();
        return std::string_view(compressed);
      }
      case Codec::kZstd: {
        const size_t bound = ZSTD_compressBound(body.size());
        char* room = CompressedRoom(bound);
        const size_t n =
            ZSTD_compressCCtx(zstd, room, bound, body.data(), body.size(), ZSTD_CLEVEL_DEFAULT);
        if (ZSTD_isError(n)) return Errorf("parquet: zstd: %s", ZSTD_getErrorName(n));
        return std::string_view(room, n);
      }
      default:
        return Error("parquet: unsupported codec");
    }
  }

  Result<void> FinishPage(Column& c) {
    c.full = false;
    if (c.num_values == 0) return Ok();
    // A required leaf's page is its values alone; a map leaf's starts with its levels.
    std::string_view body = c.values.view();
    if (c.leaf.max_level > 0) {
      page.clear();
      const int width = BitWidth(c.leaf.max_level);
      for (const auto* levels : {&c.reps, &c.defs}) {
        const size_t at = page.size();
        page.append(4, '\0');
        EncodeLevels(*levels, width, page);
        const uint32_t len = static_cast<uint32_t>(page.size() - at - 4);
        for (int i = 0; i < 4; ++i) page[at + i] = static_cast<char>((len >> (8 * i)) & 0xff);
      }
      page.append(c.values.view());
      body = page;
    }
    auto stored = Compress(body);
    if (!stored) return stored.error();
    PageHeader h;
    h.type = PageType::kDataPage;
    h.uncompressed_page_size = static_cast<int32_t>(body.size());
    h.compressed_page_size = static_cast<int32_t>(stored->size());
    DataPageHeader d;
    d.num_values = static_cast<int32_t>(c.num_values);
    h.data_page_header = d;
    auto header = Serialize(h);
    if (!header) return header.error();
    c.chunk.append(*header);
    c.chunk.append(*stored);
    c.chunk_uncompressed += static_cast<int64_t>(header->size() + body.size());
    c.chunk_num_values += c.num_values;
    if (c.leaf.stats) {
      AddPageStats(c.leaf.type, c.values.view(), c.bools, c.stats);
      if (c.leaf.max_level > 0) c.stats.nulls += std::count(c.defs.begin(), c.defs.end(), 0);
    }
    c.values.clear();
    c.bools = 0;
    c.defs.clear();
    c.reps.clear();
    c.num_values = 0;
    c.Mark();
    return Ok();
  }

  Result<void> WriteRowGroup() {
    if (group_rows == 0) return Ok();
    RowGroup g;
    g.num_rows = group_rows;
    int64_t compressed_total = 0;
    for (Column& c : columns) {
      if (auto r = FinishPage(c); !r) return r;
      ColumnMetaData m;
      m.type = c.leaf.type;
      m.encodings = {Encoding::kPlain};
      if (c.leaf.max_level > 0) m.encodings.push_back(Encoding::kRle);
      m.path_in_schema = c.leaf.path;
      m.codec = options.codec;
      m.num_values = c.chunk_num_values;
      m.total_uncompressed_size = c.chunk_uncompressed;
      m.total_compressed_size = static_cast<int64_t>(c.chunk.size());
      m.data_page_offset = offset;
      if (c.leaf.stats) {
        Statistics st;
        st.null_count = c.stats.nulls;
        if (c.stats.any) {
          st.min_value = c.stats.min;
          st.max_value = c.stats.max;
          // Byte arrays order as unsigned bytes, which the older fields did not promise.
          if (c.leaf.type != Type::kByteArray) {
            st.min = c.stats.min;
            st.max = c.stats.max;
          }
        }
        m.statistics = std::move(st);
      }
      c.stats.Clear();
      ColumnChunk chunk;
      chunk.file_offset = offset;
      chunk.meta_data = std::move(m);
      if (!g.file_offset) g.file_offset = offset;
      if (auto r = Emit(c.chunk); !r) return r;
      g.total_byte_size += c.chunk_uncompressed;
      compressed_total += static_cast<int64_t>(c.chunk.size());
      g.columns.push_back(std::move(chunk));
      c.chunk.clear();
      c.chunk_uncompressed = 0;
      c.chunk_num_values = 0;
    }
    full_pages.clear();
    g.total_compressed_size = compressed_total;
    g.ordinal = static_cast<int16_t>(row_groups.size());
    row_groups.push_back(std::move(g));
    group_rows = 0;
    group_bytes = 0;
    return Ok();
  }
};

FileWriter::FileWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
FileWriter::~FileWriter() = default;

Result<std::unique_ptr<FileWriter>> FileWriter::Open(ByteSink* out, const Schema& schema,
                                                     WriterOptions options) {
  auto s = std::make_unique<State>();
  s->out = out;
  if (options.page_size <= 0) options.page_size = kDefaultPageSize;
  if (options.row_group_size <= 0) options.row_group_size = kDefaultRowGroupSize;
  switch (options.codec) {
    case Codec::kUncompressed:
    case Codec::kSnappy:
      break;
    case Codec::kGzip: {
      auto g = compress::GzipWriter::New(&s->gzip_sink, compress::GzipHeader{});
      if (!g) return g.error();
      s->gzip = std::move(*g);
      break;
    }
    case Codec::kZstd:
      s->zstd = ZSTD_createCCtx();
      if (s->zstd == nullptr) return Error("parquet: cannot make a zstd context");
      break;
    default:
      return Errorf("parquet: unsupported codec %d", static_cast<int>(options.codec));
  }
  s->options = std::move(options);
  s->elements = schema.Elements();
  std::vector<LeafInfo> leaves;
  std::vector<std::string> prefix;
  CollectLeaves(schema.fields(), prefix, leaves);
  if (leaves.empty()) return Error("parquet: the schema has no columns");
  s->columns.resize(leaves.size());
  for (size_t i = 0; i < leaves.size(); ++i) s->columns[i].leaf = std::move(leaves[i]);
  for (Column& c : s->columns) {
    c.kind = c.leaf.max_level != 0 ? kMapLeaf : static_cast<int8_t>(c.leaf.type);
    c.utf8 = c.leaf.utf8;
  }
  s->byte_runs.assign(s->columns.size(), 0);
  for (size_t i = s->columns.size(); i-- > 0;) {
    if (s->columns[i].kind != static_cast<int8_t>(Type::kByteArray)) continue;
    s->byte_runs[i] = 1 + (i + 1 < s->columns.size() ? s->byte_runs[i + 1] : 0);
  }
  if (auto r = s->Emit(kMagic); !r) return r.error();
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(s)));
}

void FileWriter::Int64(int64_t v) {
  if (Column* c = s_->Next(Type::kInt64)) {
    PutU64(c->values, static_cast<uint64_t>(v));
    s_->row_bytes += 8;
    s_->Filled(*c);
  }
}
void FileWriter::Int32(int32_t v) {
  if (Column* c = s_->Next(Type::kInt32)) {
    PutU32(c->values, static_cast<uint32_t>(v));
    s_->row_bytes += 4;
    s_->Filled(*c);
  }
}
void FileWriter::Float(float v) {
  if (Column* c = s_->Next(Type::kFloat)) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    PutU32(c->values, bits);
    s_->row_bytes += 4;
    s_->Filled(*c);
  }
}
void FileWriter::Double(double v) {
  if (Column* c = s_->Next(Type::kDouble)) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    PutU64(c->values, bits);
    s_->row_bytes += 8;
    s_->Filled(*c);
  }
}
void FileWriter::Bool(bool v) {
  if (Column* c = s_->Next(Type::kBoolean)) {
    if (c->bools % 8 == 0) {
      c->values.push_back('\0');
      s_->row_bytes += 1;
    }
    if (v) {
      c->values.back() = static_cast<char>(static_cast<unsigned char>(c->values.back()) |
                                           (1u << (c->bools % 8)));
    }
    ++c->bools;
    s_->Filled(*c);
  }
}
void FileWriter::Bytes(std::string_view v) {
  if (Column* c = s_->Next(Type::kByteArray)) s_->AppendBytes(*c, v);
}
void FileWriter::Bytes(std::span<const std::string_view> values) {
  State& s = *s_;
  if (s.in_map || s.next >= s.columns.size() || s.byte_runs[s.next] < values.size()) {
    for (std::string_view v : values) Bytes(v);
    return;
  }
  Column* c = &s.columns[s.next];
  s.next += values.size();
  for (std::string_view v : values) {
    s.Touch(*c);
    ++c->num_values;
    s.AppendBytes(*c, v);
    ++c;
  }
}

void FileWriter::BeginMap() {
  State& s = *s_;
  if (s.in_map) return s.Fail("parquet: a map inside a map");
  if (s.next + 1 >= s.columns.size() || !s.columns[s.next].leaf.map_key) {
    s.Fail("parquet: the next column is not a map");
    s.next += 2;  // keeps the leaf count honest so the row is refused, not misread
    return;
  }
  s.in_map = true;
  s.map_entries = 0;
}

void FileWriter::MapEntry(std::string_view key, std::string_view value) {
  State& s = *s_;
  if (!s.in_map) return s.Fail("parquet: a map entry outside a map");
  Column& k = s.columns[s.next];
  Column& v = s.columns[s.next + 1];
  const uint8_t rep = s.map_entries == 0 ? 0 : 1;
  for (Column* c : {&k, &v}) {
    s.Touch(*c);
    c->reps.push_back(rep);
    c->defs.push_back(1);
    ++c->num_values;
  }
  s.AppendBytes(k, key);
  s.AppendBytes(v, value);
  s.row_bytes += 2;
  ++s.map_entries;
}

void FileWriter::EndMap() {
  State& s = *s_;
  if (!s.in_map) return s.Fail("parquet: the end of a map that did not begin");
  if (s.map_entries == 0) {
    for (size_t i = s.next; i < s.next + 2; ++i) {
      Column& c = s.columns[i];
      s.Touch(c);
      c.reps.push_back(0);
      c.defs.push_back(0);
      ++c.num_values;
      s.Filled(c);
    }
    s.row_bytes += 1;
  }
  s.in_map = false;
  s.next += 2;
}

Result<void> FileWriter::EndRow() {
  State& s = *s_;
  if (s.closed) return Error("parquet: the writer is closed");
  if (!s.row_error && s.in_map) s.Fail("parquet: the row ends inside a map");
  if (!s.row_error && s.next != s.columns.size()) {
    s.Fail(Sprintf("parquet: the row has %d values for %d leaves", s.next, s.columns.size()));
  }
  if (s.row_error) {
    Error e = std::move(*s.row_error);
    s.row_error.reset();
    s.RollbackRow();
    s.next = 0;
    s.in_map = false;
    s.row_bytes = 0;
    return e;
  }
  s.next = 0;
  ++s.row_seq;
  ++s.rows;
  ++s.group_rows;
  s.group_bytes += s.row_bytes;
  s.row_bytes = 0;
  // Pages are cut at row boundaries, in the columns that reached the page size.
  for (size_t i = 0; i < s.full_pages.size(); ++i) {
    if (auto r = s.FinishPage(s.columns[s.full_pages[i]]); !r) {
      s.full_pages.erase(s.full_pages.begin(), s.full_pages.begin() + static_cast<std::ptrdiff_t>(i));
      return r;
    }
  }
  s.full_pages.clear();
  if (s.group_bytes >= s.options.row_group_size) return s.WriteRowGroup();
  return Ok();
}

Result<void> FileWriter::Close() {
  State& s = *s_;
  if (s.closed) return Error("parquet: the writer is closed");
  // A row left half-given is dropped.
  s.RollbackRow();
  s.next = 0;
  s.in_map = false;
  s.row_error.reset();
  if (auto r = s.WriteRowGroup(); !r) return r;
  FileMetaData m;
  m.version = 1;
  m.schema = s.elements;
  m.num_rows = s.rows;
  m.row_groups = s.row_groups;
  m.created_by = s.options.created_by;
  m.type_defined_column_orders = static_cast<int32_t>(s.columns.size());
  auto footer = Serialize(m);
  if (!footer) return footer.error();
  if (auto r = s.Emit(*footer); !r) return r;
  std::string tail;
  PutU32(tail, static_cast<uint32_t>(footer->size()));
  tail.append(kMagic);
  if (auto r = s.Emit(tail); !r) return r;
  s.closed = true;
  return Ok();
}

int64_t FileWriter::rows() const { return s_->rows; }
const WriterOptions& FileWriter::options() const { return s_->options; }

}  // namespace fq::codec::parquet
