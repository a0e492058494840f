/*
 * Reads Parquet files: the footer gives the metadata, the schema list is walked into leaves and
 * row fields, and rows are handed out row group by row group. Read loads the wanted columns of
 * each group it reaches; ReadChunk decompresses pages and decodes levels and values, and LoadGroup
 * checks that they agree before Take hands out cells. Byte arrays stay views into the file or into
 * decompressed pages, so loaded groups own those pages and the State owns the file. The metadata
 * parsers share one pattern, ForFields with a callback that reads a field or refuses it.
 */
#include "fq/codec/parquet/reader.h"

#include <fcntl.h>
#include <snappy.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/codec/parquet/compact.h"

namespace fq::codec::parquet {
namespace {

// A file may say anything; these bound what a reader is willing to build from it.
constexpr int64_t kMaxSchemaElements = 100'000;
// 16,777,216 rows; a row group above this is refused in LoadGroup before a column of it is read.
constexpr int64_t kMaxGroupRows = int64_t{16} << 20;
// 67,108,864 levels. A map column has one level per entry and can so exceed its row count; for
// maps and for ReadColumn this takes the place of the row count as the bound in ReadChunk.
constexpr int64_t kMaxMapLevels = int64_t{64} << 20;
// The values a column chunk makes room for before its pages say how many they hold.
constexpr int64_t kFirstValues = int64_t{1} << 16;

using CT = CompactType;

// ---- metadata -------------------------------------------------------------------------------

template <class E>
E AsEnum(CompactReader& r) {
  // The cast checks nothing, so the result may be a number without an enumerator; such a codec,
  // encoding or physical type is refused later, where it is used.
  return static_cast<E>(r.I32());
}

// The callback returns true after reading the field's value, and false with nothing read, in which
// case the value is skipped here. One that mixes the two up would leave the position in the middle
// of a value, and the next field header would be read from there.
template <class F>
void ForFields(CompactReader& r, F&& each) {
  r.BeginStruct();
  for (auto f = r.BeginField(); !f.stop && !r.failed(); f = r.BeginField()) {
    if (!each(f)) r.Skip(f.type);
  }
  r.EndStruct();
}

// The entries of every list in one file's metadata together: an empty record takes one byte
// of the file but far more memory.
constexpr int64_t kMaxMetadataEntries = 4'000'000;

template <class T, class F>
void ReadList(CompactReader& r, CT want, std::vector<T>& out, F&& one) {
  const auto h = r.BeginList();
  if (r.failed()) return;
  // The budget is charged for the whole list before the first entry is created, so a large count
  // fails before it can take memory.
  if (h.elem == want && !r.Spend(h.size)) return;
  if (h.elem != want) {
    for (int64_t i = 0; i < h.size && !r.failed(); ++i) r.Skip(h.elem);
    return;
  }
  for (int64_t i = 0; i < h.size && !r.failed(); ++i) {
    out.emplace_back();
    // The callback must read exactly one element, because nothing in the data separates the
    // entries.
    one(out.back());
  }
}

// LogicalType is a union; only the timestamp's unit matters here.
std::optional<TimeUnit> ReadLogicalTimestamp(CompactReader& r) {
  std::optional<TimeUnit> unit;
  // The id of the innermost field picks the unit. An unknown unit or another logical type leaves
  // the result empty, and SchemaWalk then falls back to the converted type.
  ForFields(r, [&](const CompactReader::Field& f) {
    if (f.id != 8 || f.type != CT::kStruct) return false;  // TimestampType
    ForFields(r, [&](const CompactReader::Field& t) {
      if (t.id != 2 || t.type != CT::kStruct) return false;  // unit
      ForFields(r, [&](const CompactReader::Field& u) {
        if (u.type != CT::kStruct) return false;
        if (u.id == 1) unit = TimeUnit::kMillis;
        if (u.id == 2) unit = TimeUnit::kMicros;
        if (u.id == 3) unit = TimeUnit::kNanos;
        // The chosen unit is a struct without fields of interest, whose stop byte still has to be
        // consumed.
        r.Skip(u.type);
        return true;
      });
      return true;
    });
    return true;
  });
  return unit;
}

// A known field id with an unexpected type is refused like an unknown id: the value is skipped and
// the member keeps its default. The other record readers below do the same.
void ReadSchemaElement(CompactReader& r, SchemaElement& e) {
  ForFields(r, [&](const CompactReader::Field& f) {
    switch (f.id) {
      case 1:
        if (f.type != CT::kI32) return false;
        e.type = AsEnum<Type>(r);
        return true;
      case 2:
        if (f.type != CT::kI32) return false;
        e.type_length = r.I32();
        return true;
      case 3:
        if (f.type != CT::kI32) return false;
        e.repetition_type = AsEnum<Repetition>(r);
        return true;
      case 4:
        if (f.type != CT::kBinary) return false;
        e.name = r.String();
        return true;
      case 5:
        if (f.type != CT::kI32) return false;
        e.num_children = r.I32();
        return true;
      case 6:
        if (f.type != CT::kI32) return false;
        e.converted_type = AsEnum<ConvertedType>(r);
        return true;
      case 10:
        if (f.type != CT::kStruct) return false;
        e.timestamp_unit = ReadLogicalTimestamp(r);
        return true;
      default:
        return false;
    }
  });
}

// Field 12, the statistics, is not among the cases, so a parsed file leaves m.statistics empty.
void ReadColumnMetaData(CompactReader& r, ColumnMetaData& m) {
  ForFields(r, [&](const CompactReader::Field& f) {
    switch (f.id) {
      case 1:
        if (f.type != CT::kI32) return false;
        m.type = AsEnum<Type>(r);
        return true;
      case 2:
        if (f.type != CT::kList) return false;
        ReadList(r, CT::kI32, m.encodings, [&](Encoding& e) { e = AsEnum<Encoding>(r); });
        return true;
      case 3:
        if (f.type != CT::kList) return false;
        ReadList(r, CT::kBinary, m.path_in_schema, [&](std::string& s) { s = r.String(); });
        return true;
      case 4:
        if (f.type != CT::kI32) return false;
        m.codec = AsEnum<Codec>(r);
        return true;
      case 5:
      case 6:
      case 7:
      case 9:
      case 10:
      case 11: {
        if (f.type != CT::kI64) return false;
        // The six ids share one wire type, so the value is read once and then stored by id.
        const int64_t v = r.I64();
        if (f.id == 5) m.num_values = v;
        if (f.id == 6) m.total_uncompressed_size = v;
        if (f.id == 7) m.total_compressed_size = v;
        if (f.id == 9) m.data_page_offset = v;
        if (f.id == 10) m.index_page_offset = v;
        if (f.id == 11) m.dictionary_page_offset = v;
        return true;
      }
      default:
        return false;
    }
  });
}

void ReadRowGroup(CompactReader& r, RowGroup& g) {
  ForFields(r, [&](const CompactReader::Field& f) {
    switch (f.id) {
      case 1:
        if (f.type != CT::kList) return false;
        ReadList(r, CT::kStruct, g.columns, [&](ColumnChunk& c) {
          ForFields(r, [&](const CompactReader::Field& cf) {
            if (cf.id == 1 && cf.type == CT::kBinary) {
              c.file_path = r.String();
              return true;
            }
            if (cf.id == 2 && cf.type == CT::kI64) {
              c.file_offset = r.I64();
              return true;
            }
            if (cf.id == 3 && cf.type == CT::kStruct) {
              // Created before its fields are read, so a chunk with an empty metadata struct still
              // has meta_data set. Chunk passes over columns where it is unset.
              c.meta_data.emplace();
              ReadColumnMetaData(r, *c.meta_data);
              return true;
            }
            return false;
          });
        });
        return true;
      case 2:
        if (f.type != CT::kI64) return false;
        g.total_byte_size = r.I64();
        return true;
      case 3:
        if (f.type != CT::kI64) return false;
        g.num_rows = r.I64();
        return true;
      default:
        return false;
    }
  });
}

}  // namespace

Result<FileMetaData> ParseFileMetaData(std::string_view bytes) {
  CompactReader r(bytes);
  r.SetBudget(kMaxMetadataEntries);
  FileMetaData m;
  bool has_schema = false;
  ForFields(r, [&](const CompactReader::Field& f) {
    switch (f.id) {
      case 1:
        if (f.type != CT::kI32) return false;
        m.version = r.I32();
        return true;
      case 2:
        if (f.type != CT::kList) return false;
        has_schema = true;
        ReadList(r, CT::kStruct, m.schema, [&](SchemaElement& e) { ReadSchemaElement(r, e); });
        return true;
      case 3:
        if (f.type != CT::kI64) return false;
        m.num_rows = r.I64();
        return true;
      case 4:
        if (f.type != CT::kList) return false;
        ReadList(r, CT::kStruct, m.row_groups, [&](RowGroup& g) { ReadRowGroup(r, g); });
        return true;
      case 5:
        if (f.type != CT::kList) return false;
        ReadList(r, CT::kStruct, m.key_value_metadata, [&](KeyValue& kv) {
          ForFields(r, [&](const CompactReader::Field& k) {
            if (k.id == 1 && k.type == CT::kBinary) {
              kv.key = r.String();
              return true;
            }
            if (k.id == 2 && k.type == CT::kBinary) {
              kv.value = r.String();
              return true;
            }
            return false;
          });
        });
        return true;
      case 6:
        if (f.type != CT::kBinary) return false;
        m.created_by = r.String();
        return true;
      default:
        return false;
    }
  });
  // The reader answers zeros after a fault, so m may be half filled by now and has to be dropped
  // before a number in it is used.
  if (r.failed()) return Error("parquet: bad file metadata: " + r.error());
  // SchemaWalk takes element 0 as the root without looking, so an empty schema has to stop here.
  if (!has_schema || m.schema.empty()) return Error("parquet: the file metadata has no schema");
  if (static_cast<int64_t>(m.schema.size()) > kMaxSchemaElements) {
    return Errorf("parquet: a schema of %d elements", m.schema.size());
  }
  if (m.num_rows < 0) return Errorf("parquet: a row count of %d", m.num_rows);
  return m;
}

// The input may run on past the header, as ReadChunk passes the rest of the column chunk. The size
// is written on success alone and then tells where the page body starts.
Result<PageHeader> ParsePageHeader(std::string_view bytes, size_t* size) {
  CompactReader r(bytes);
  PageHeader h;
  bool has_type = false;
  ForFields(r, [&](const CompactReader::Field& f) {
    switch (f.id) {
      case 1:
        if (f.type != CT::kI32) return false;
        h.type = AsEnum<PageType>(r);
        has_type = true;
        return true;
      case 2:
        if (f.type != CT::kI32) return false;
        h.uncompressed_page_size = r.I32();
        return true;
      case 3:
        if (f.type != CT::kI32) return false;
        h.compressed_page_size = r.I32();
        return true;
      case 4:
        if (f.type != CT::kI32) return false;
        h.crc = r.I32();
        return true;
      case 5:
        if (f.type != CT::kStruct) return false;
        h.data_page_header.emplace();
        ForFields(r, [&](const CompactReader::Field& d) {
          if (d.type != CT::kI32) return false;
          auto& p = *h.data_page_header;
          if (d.id == 1) p.num_values = r.I32();
          else if (d.id == 2) p.encoding = AsEnum<Encoding>(r);
          else if (d.id == 3) p.definition_level_encoding = AsEnum<Encoding>(r);
          else if (d.id == 4) p.repetition_level_encoding = AsEnum<Encoding>(r);
          else return false;
          return true;
        });
        return true;
      case 7:
        if (f.type != CT::kStruct) return false;
        h.dictionary_page_header.emplace();
        ForFields(r, [&](const CompactReader::Field& d) {
          auto& p = *h.dictionary_page_header;
          if (d.id == 1 && d.type == CT::kI32) {
            p.num_values = r.I32();
          } else if (d.id == 2 && d.type == CT::kI32) {
            p.encoding = AsEnum<Encoding>(r);
          } else if (d.id == 3 && (d.type == CT::kTrue || d.type == CT::kFalse)) {
            // The value sits in the field's type, so no byte is read for it; reading one here
            // would eat the next field's header.
            p.is_sorted = r.BoolField(d);
          } else {
            return false;
          }
          return true;
        });
        return true;
      case 8:
        if (f.type != CT::kStruct) return false;
        h.data_page_header_v2.emplace();
        ForFields(r, [&](const CompactReader::Field& d) {
          auto& p = *h.data_page_header_v2;
          if (d.id == 7 && (d.type == CT::kTrue || d.type == CT::kFalse)) {
            p.is_compressed = r.BoolField(d);
            return true;
          }
          if (d.type != CT::kI32) return false;
          if (d.id == 1) p.num_values = r.I32();
          else if (d.id == 2) p.num_nulls = r.I32();
          else if (d.id == 3) p.num_rows = r.I32();
          else if (d.id == 4) p.encoding = AsEnum<Encoding>(r);
          else if (d.id == 5) p.definition_levels_byte_length = r.I32();
          else if (d.id == 6) p.repetition_levels_byte_length = r.I32();
          else return false;
          return true;
        });
        return true;
      default:
        return false;
    }
  });
  if (r.failed()) return Error("parquet: bad page header: " + r.error());
  // The type decides how ReadChunk treats the page, and its default would pass for a data page if
  // absence were not caught.
  if (!has_type) return Error("parquet: a page header without a type");
  *size = r.position();
  return h;
}

// ---- the reader ---------------------------------------------------------------------------

namespace {

// The view has to hold at least four bytes: the indexing is unchecked, and callers compare sizes
// first.
uint32_t LoadLE32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

std::string DottedPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += ".";
    out += p;
  }
  return out;
}

// Walks the pre-order schema list into leaves and row fields.
class SchemaWalk {
 public:
  // The schema is held by reference and the two vectors are filled in place, so the three must
  // outlive the walk.
  SchemaWalk(const std::vector<SchemaElement>& s, std::vector<Leaf>& leaves,
             std::vector<RowField>& fields)
      : s_(s), leaves_(leaves), fields_(fields) {}

  // Element 0 is the root: it contributes its child count but no name and no level, so paths start
  // at its children, which have depth 0.
  Result<void> Run() {
    const auto& root = s_[0];
    const int64_t children = root.num_children.value_or(0);
    pos_ = 1;
    for (int64_t i = 0; i < children; ++i) {
      if (auto r = Node({}, 0, 0, 0); !r) return r;
    }
    // Leftover elements mean that the child counts disagree with the list.
    if (pos_ != s_.size()) {
      return Errorf("parquet: the schema has %d elements but its tree uses %d", s_.size(), pos_);
    }
    return Ok();
  }

 private:
  struct NodeInfo {
    size_t first_leaf;
    size_t leaf_count;
  };

  // One node and its subtree; `depth` is its distance from the root.
  Result<void> Node(std::vector<std::string> path, int16_t def, int16_t rep, int depth) {
    // The path and the two levels arrive as copies, so what this node adds reaches its own subtree
    // and not its siblings. pos_ is shared instead: each call takes one element, and the children
    // follow directly after their parent.
    if (pos_ >= s_.size()) return Error("parquet: the schema tree runs past its elements");
    if (depth > 32) return Error("parquet: the schema is nested too deeply");
    const SchemaElement& e = s_[pos_++];
    path.push_back(e.name);
    const Repetition r = e.repetition_type.value_or(Repetition::kRequired);
    // Levels count the optional and repeated steps on the path: an optional group holding a
    // repeated group with a required leaf gives that leaf max_def 2 and max_rep 1.
    if (r == Repetition::kOptional) ++def;
    if (r == Repetition::kRepeated) {
      ++def;
      ++rep;
    }
    const int64_t children = e.num_children.value_or(0);
    // No node can have more children than the list has elements, so a count beyond that is refused
    // before the loop below uses it.
    if (children < 0 || children > static_cast<int64_t>(s_.size())) {
      return Errorf("parquet: element %q has %d children", e.name, children);
    }
    // Having no children makes a leaf, so a group that is empty and has no type fails here.
    if (children == 0) {
      if (!e.type) return Errorf("parquet: leaf %q has no type", DottedPath(path));
      Leaf l;
      l.path = path;
      l.type = *e.type;
      l.type_length = e.type_length.value_or(0);
      l.max_def = def;
      l.max_rep = rep;
      l.converted = e.converted_type;
      l.unit = e.timestamp_unit;
      // The converted type counts only where the logical type gave no unit.
      if (!l.unit && e.converted_type == ConvertedType::kTimestampMillis) l.unit = TimeUnit::kMillis;
      if (!l.unit && e.converted_type == ConvertedType::kTimestampMicros) l.unit = TimeUnit::kMicros;
      leaves_.push_back(std::move(l));
      // Row fields are leaves without repetition at the top or one group down, such as a or a.b.
      // Deeper or repeated leaves are still in leaves_, where ReadColumn reaches them by index.
      if (depth <= 1 && rep == 0) {
        RowField f;
        f.name = DottedPath(path);
        f.leaf = leaves_.size() - 1;
        fields_.push_back(std::move(f));
      }
      return Ok();
    }
    const size_t first = leaves_.size();
    const size_t first_field = fields_.size();
    for (int64_t i = 0; i < children; ++i) {
      if (auto res = Node(path, def, rep, depth + 1); !res) return res;
    }
    // A map of text: this group (not repeated) holds one repeated group of two leaves.
    if (depth == 0 && r != Repetition::kRepeated && children == 1 && leaves_.size() - first == 2) {
      // These are the two leaves that this subtree has just added, in schema order: the key, then
      // the value.
      const Leaf& k = leaves_[first];
      const Leaf& v = leaves_[first + 1];
      if (k.path.size() == 3 && v.path.size() == 3 && k.max_rep == rep + 1 &&
          v.max_rep == rep + 1 && k.type == Type::kByteArray && v.type == Type::kByteArray) {
        // Fields added by the subtree are dropped, so that the map stands as one field.
        fields_.resize(first_field);
        RowField f;
        f.name = path.back();
        f.is_map = true;
        f.leaf = first;
        f.value_leaf = first + 1;
        // This is the group's own level, 1 for an optional map and 0 for a required one. Take
        // reads a key's level against it: below it the map is null, at it the map is empty, above
        // it there is an entry.
        f.map_def = def;
        fields_.push_back(std::move(f));
      }
    }
    return Ok();
  }

  const std::vector<SchemaElement>& s_;
  std::vector<Leaf>& leaves_;
  std::vector<RowField>& fields_;
  size_t pos_ = 0;
};

int LevelWidth(int64_t max) {
  int w = 0;
  // Counts the bits of max: 1 needs one bit, 2 and 3 need two, and 0 gives width 0.
  while (max > 0) {
    ++w;
    max >>= 1;
  }
  return w;
}

// The RLE/bit-packed hybrid: `count` values of `width` bits into `out`.
Result<void> DecodeHybrid(std::string_view data, int width, int64_t count,
                          std::vector<uint32_t>& out) {
  if (width < 0 || width > 32) return Errorf("parquet: a bit width of %d", width);
  out.reserve(out.size() + static_cast<size_t>(count));
  size_t at = 0;
  int64_t left = count;
  // A repeated value is stored in whole bytes: width 9 takes two, width 0 takes none.
  const size_t value_bytes = (static_cast<size_t>(width) + 7) / 8;
  while (left > 0) {
    if (at >= data.size()) return Error("parquet: levels or indexes end early");
    uint64_t header = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 63 || at >= data.size()) return Error("parquet: a bad run header");
      const auto b = static_cast<uint8_t>(data[at++]);
      header |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    // The lowest header bit picks the form. Header 8 is a run of 4 copies of one value; header 3
    // is one bit-packed group, that is 8 values in width bytes.
    if ((header & 1) == 0) {
      const uint64_t run = header >> 1;
      if (value_bytes > data.size() - at) return Error("parquet: a run value ends early");
      uint32_t v = 0;
      for (size_t i = 0; i < value_bytes; ++i) {
        v |= static_cast<uint32_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
      }
      at += value_bytes;
      // A run may be longer than what is still wanted; the rest of it is dropped.
      const int64_t n = static_cast<int64_t>(std::min<uint64_t>(run, static_cast<uint64_t>(left)));
      out.insert(out.end(), static_cast<size_t>(n), v);
      left -= n;
    } else {
      const uint64_t groups = header >> 1;
      // This comparison by division comes first because groups can be near 2^63, where the product
      // below would wrap around and could pass the second check.
      if (groups > (data.size() - at) / (width == 0 ? 1 : static_cast<size_t>(width)) + 1) {
        return Error("parquet: bit-packed values end early");
      }
      const uint64_t bytes = groups * static_cast<uint64_t>(width);
      if (bytes > data.size() - at) return Error("parquet: bit-packed values end early");
      const uint64_t values = groups * 8;
      const auto* p = reinterpret_cast<const uint8_t*>(data.data() + at);
      // Packed values come in eights, so the last group can carry padding: with 5 values left the
      // loop stops after 5, while the position still moves past the whole group.
      for (uint64_t i = 0; i < values && left > 0; ++i, --left) {
        uint64_t bit = i * static_cast<uint64_t>(width);
        uint32_t v = 0;
        for (int b = 0; b < width; ++b, ++bit) {
          // Bits run from the lowest up, within a byte and within a value: with width 2, the byte
          // 0x1b yields 3, 2, 1, 0.
          if ((p[bit / 8] >> (bit % 8)) & 1) v |= uint32_t{1} << b;
        }
        out.push_back(v);
      }
      at += bytes;
    }
  }
  return Ok();
}

// Room for `n` more, growing geometrically: a chunk's pages append one after another.
template <class T>
void Grow(std::vector<T>& v, size_t n) {
  // Reserving the exact size for each page could copy the whole vector every time. With 100 values
  // in a capacity of 100, room for 10 more makes 200, not 110.
  if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

Result<void> DecodeLevels(std::string_view data, int16_t max, int64_t count,
                          std::vector<int16_t>& out) {
  std::vector<uint32_t> raw;
  if (auto r = DecodeHybrid(data, LevelWidth(max), count, raw); !r) return r;
  Grow(out, raw.size());
  for (uint32_t v : raw) {
    // The width can express more than max: a max of 2 needs two bits, which also hold 3. Later
    // code compares levels with the leaf's maximum and counts on this bound.
    if (v > static_cast<uint32_t>(max)) return Errorf("parquet: a level %d above %d", v, max);
    out.push_back(static_cast<int16_t>(v));
  }
  return Ok();
}

// Decompressed page bytes, held apart so that views into them stay valid however their holder
// moves.
using Page = std::unique_ptr<std::string>;

// The values of a dictionary or of a column chunk's pages: byte arrays are views into the
// chunk's pages or into the file.
struct Values {
  // DecodePlain fills one of the three by physical type: ints takes booleans and both integer
  // widths, floats takes float and double, bytes takes the rest. Nulls have no place here.
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<std::string_view> bytes;
};

// Assembled byte by byte, so the pointer needs no alignment and the host's byte order does not
// matter.
uint32_t Le32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint64_t Le64(const char* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Appends `count` PLAIN values of `leaf` from `data` to `out`.
Result<void> DecodePlain(std::string_view data, const Leaf& leaf, int64_t count, Values& out) {
  const char* p = data.data();
  const size_t size = data.size();
  const auto n = static_cast<size_t>(std::max<int64_t>(count, 0));
  // Whether `n` values of `width` bytes each fit the data.
  auto fits = [&](size_t width) -> Result<void> {
    // Dividing instead of multiplying avoids an overflow for a large count: 10 bytes hold 10 / 4 =
    // 2 values of four bytes, so 3 fail.
    if (n > size / width) return Error("parquet: values end early");
    return Ok();
  };
  switch (leaf.type) {
    case Type::kBoolean: {
      // Booleans are packed eight to a byte, lowest bit first; 9 values need (9 + 7) / 8 = 2
      // bytes.
      if (static_cast<size_t>((count + 7) / 8) > size) return Error("parquet: values end early");
      Grow(out.ints, n);
      for (size_t i = 0; i < n; ++i) {
        out.ints.push_back((static_cast<uint8_t>(p[i / 8]) >> (i % 8)) & 1);
      }
      return Ok();
    }
    case Type::kInt32: {
      if (auto r = fits(4); !r) return r;
      Grow(out.ints, n);
      // The cast to int32_t comes before the widening so that the sign carries over: ff ff ff ff
      // becomes -1, not 4294967295.
      for (size_t i = 0; i < n; ++i) out.ints.push_back(static_cast<int32_t>(Le32(p + 4 * i)));
      return Ok();
    }
    case Type::kInt64: {
      if (auto r = fits(8); !r) return r;
      Grow(out.ints, n);
      for (size_t i = 0; i < n; ++i) out.ints.push_back(static_cast<int64_t>(Le64(p + 8 * i)));
      return Ok();
    }
    case Type::kFloat: {
      if (auto r = fits(4); !r) return r;
      Grow(out.floats, n);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t bits = Le32(p + 4 * i);
        float f = 0;
        std::memcpy(&f, &bits, 4);
        out.floats.push_back(f);
      }
      return Ok();
    }
    case Type::kDouble: {
      if (auto r = fits(8); !r) return r;
      Grow(out.floats, n);
      for (size_t i = 0; i < n; ++i) {
        const uint64_t bits = Le64(p + 8 * i);
        double d = 0;
        std::memcpy(&d, &bits, 8);
        out.floats.push_back(d);
      }
      return Ok();
    }
    case Type::kByteArray: {
      // Each value takes its four-byte length at least.
      if (auto r = fits(4); !r) return r;
      Grow(out.bytes, n);
      size_t at = 0;
      for (size_t i = 0; i < n; ++i) {
        if (size - at < 4) return Error("parquet: values end early");
        const uint32_t len = Le32(p + at);
        at += 4;
        // The position never passes size, so these subtractions cannot wrap; the length is
        // compared with the bytes left rather than added to the position.
        if (len > size - at) return Error("parquet: values end early");
        out.bytes.emplace_back(p + at, len);
        at += len;
      }
      return Ok();
    }
    case Type::kInt96:
    case Type::kFixedLenByteArray: {
      const size_t width = leaf.type == Type::kInt96 ? 12 : static_cast<size_t>(leaf.type_length);
      // Checked before fits is called, which divides by the width.
      if (leaf.type == Type::kFixedLenByteArray && (leaf.type_length <= 0)) {
        return Errorf("parquet: a fixed length of %d", leaf.type_length);
      }
      if (auto r = fits(width); !r) return r;
      Grow(out.bytes, n);
      for (size_t i = 0; i < n; ++i) out.bytes.emplace_back(p + width * i, width);
      return Ok();
    }
  }
  // Reached when the file's type number matches no enumerator.
  return Errorf("parquet: unknown physical type %d", static_cast<int>(leaf.type));
}

}  // namespace

// Returns exactly size plain bytes or an error. An uncompressed page is answered with the input
// view itself, so the result depends on the input's lifetime; a decompressed one is stored in
// pages and the result points there. Callers must keep whichever applies for as long as the view
// is used.
Result<std::string_view> internal::DecompressPage(
    Codec codec, std::string_view in, int64_t size,
    std::vector<std::unique_ptr<std::string>>& pages) {
  if (size < 0 || size > kMaxPageSize) return Errorf("parquet: a page of %d bytes", size);
  auto page = std::make_unique<std::string>();
  switch (codec) {
    case Codec::kUncompressed:
      if (static_cast<int64_t>(in.size()) != size) {
        return Errorf("parquet: a page of %d bytes holds %d", size, in.size());
      }
      return in;
    case Codec::kSnappy: {
      size_t n = 0;
      // The length stored in the snappy data must equal the page header's before memory is taken
      // for it.
      if (!snappy::GetUncompressedLength(in.data(), in.size(), &n) ||
          static_cast<int64_t>(n) != size) {
        return Error("parquet: a bad snappy page");
      }
      bool ok = false;
      // The page's own length, not the room offered (a growing string offers its capacity).
      page->resize_and_overwrite(n, [&](char* out, size_t) {
        ok = snappy::RawUncompress(in.data(), in.size(), out);
        return n;
      });
      if (!ok) return Error("parquet: a bad snappy page");
      break;
    }
    case Codec::kGzip: {
      auto r = GzipReader::Open(in);
      if (!r) return Errorf("parquet: a bad gzip page: %v", r.error());
      auto out = r->ReadAll(static_cast<size_t>(size));
      if (!out) return Errorf("parquet: a bad gzip page: %v", out.error());
      if (static_cast<int64_t>(out->size()) != size) return Error("parquet: a gzip page of the wrong size");
      *page = std::move(*out);
      break;
    }
    case Codec::kZstd: {
      size_t n = 0;
      page->resize_and_overwrite(static_cast<size_t>(size), [&](char* out, size_t) {
        // The result is kept outside the callback because it may be a zstd error code; the string
        // itself gets length 0 in that case, and the code is examined afterwards.
        n = ZSTD_decompress(out, static_cast<size_t>(size), in.data(), in.size());
        return ZSTD_isError(n) ? size_t{0} : std::min(n, static_cast<size_t>(size));
      });
      if (ZSTD_isError(n) || static_cast<int64_t>(n) != size) {
        return Errorf("parquet: a bad zstd page: %s",
                      ZSTD_isError(n) ? ZSTD_getErrorName(n) : "wrong size");
      }
      break;
    }
    default:
      return Errorf("parquet: unsupported compression codec %d", static_cast<int>(codec));
  }
  // The view outlives the move below, which passes on the pointer and leaves the string where it
  // is.
  const std::string_view bytes(*page);
  pages.push_back(std::move(page));
  return bytes;
}

namespace {

// A file mapped read-only: its pages are read as the columns need them and the kernel may drop
// them again, so a large file is never held in memory whole.
class MappedFile {
 public:
  static Result<std::unique_ptr<MappedFile>> Map(const std::string& path, int64_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("%s: cannot open the file: %s", path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // A call to close can overwrite errno, so the cause is saved first.
      const int e = errno;
      ::close(fd);
      return Errorf("%s: cannot read the file: %s", path, std::strerror(e));
    }
    const auto size = static_cast<int64_t>(st.st_size);
    if (size > max_bytes) {
      ::close(fd);
      return Errorf("%s: a file of %d bytes is above %d", path, size, max_bytes);
    }
    auto m = std::unique_ptr<MappedFile>(new MappedFile());
    // mmap refuses a length of 0, so an empty file keeps a null address and bytes() answers an
    // empty view.
    if (size > 0) {
      void* at = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        return Errorf("%s: cannot read the file: %s", path, std::strerror(e));
      }
      m->at_ = at;
      m->size_ = static_cast<size_t>(size);
    }
    ::close(fd);  // the mapping stays valid without the descriptor
    return m;
  }
  // The destructor unmaps, so a copy would unmap the same range twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  std::string_view bytes() const {
    return at_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(at_), size_);
  }

 private:
  MappedFile() = default;
  void* at_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

// The levels and values of one column chunk, with the pages its byte arrays point into.
struct ChunkValues {
  // defs and reps stay empty for a leaf whose maximum level is 0, while levels counts the slots in
  // either case. The values hold no nulls: the optional rows 7, null, 9 give defs 1 0 1, levels 3
  // and ints 7 9.
  std::vector<int16_t> defs;
  std::vector<int16_t> reps;
  int64_t levels = 0;
  Values values;
  std::vector<Page> pages;
};

// Holds the file's bytes, what opening derived from them, and the read position, which is made up
// of group, next_group and rows_left. It must stay in place once data is set, since data can point
// into owned and loaded fields point into fields; the reader therefore holds it through a
// unique_ptr.
struct FileReader::State {
  std::string name;
  // The file's bytes: `owned` for a file handed over in memory, `mapped` for one read from disk.
  std::string owned;
  std::unique_ptr<MappedFile> mapped;
  std::string_view data;
  FileMetaData meta;
  std::vector<Leaf> leaves;
  std::vector<RowField> fields;
  int64_t rows_left = 0;
  size_t next_group = 0;  // the first row group not yet loaded

  Error Fail(const Error& e) const { return Errorf("%s: %v", name, e); }

  Result<const ColumnChunk*> Chunk(size_t group, size_t leaf) const {
    const RowGroup& g = meta.row_groups[group];
    // Matched by path, so a row group may list its columns in another order than the schema.
    for (const auto& c : g.columns) {
      if (c.meta_data && c.meta_data->path_in_schema == leaves[leaf].path) return &c;
    }
    return Errorf("[NextRowGroup] Column not found: %v", DottedPath(leaves[leaf].path));
  }

  // Finds the chunk's byte range, then walks its pages in file order until num_values levels are
  // decoded, appending to one set of vectors. max_levels is the caller's limit: the row count for
  // a plain field, kMaxMapLevels where repetition allows more.
  Result<ChunkValues> ReadChunk(size_t group, size_t leaf_index, int64_t max_levels) const {
    const Leaf& leaf = leaves[leaf_index];
    auto chunk = Chunk(group, leaf_index);
    if (!chunk) return chunk.error();
    const ColumnMetaData& m = *(*chunk)->meta_data;
    // The values are decoded by the leaf's type, and Take picks the vector to read by it as well,
    // so the chunk must agree with the schema.
    if (m.type != leaf.type) return Errorf("parquet: column %q changes its type", DottedPath(leaf.path));
    // The last 8 bytes are the footer length and the magic. OpenState has made sure that the
    // footer fits, so this is at least 4: a file of 1000 bytes with a footer of 200 has its data
    // end at 792.
    const int64_t body_end = static_cast<int64_t>(data.size()) - 8 -
                             static_cast<int64_t>(LoadLE32(std::string_view(data).substr(data.size() - 8, 4)));
    int64_t start = m.data_page_offset;
    // A dictionary page has to be read before the data pages that index it, so the walk begins
    // there when its offset is the lower one; an offset of 0 counts as none.
    if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 &&
        *m.dictionary_page_offset < start) {
      start = *m.dictionary_page_offset;
    }
    if (start < 4 || start >= body_end) {
      return Errorf("parquet: column %q starts at %d, outside the data", DottedPath(leaf.path), start);
    }
    int64_t end = body_end;
    // A size that is zero or too large leaves the end at the footer, and num_values alone then
    // tells where the chunk stops.
    if (m.total_compressed_size > 0 && m.total_compressed_size <= body_end - start) {
      end = start + m.total_compressed_size;
    }
    if (m.num_values < 0 || m.num_values > max_levels) {
      return Errorf("parquet: column %q has %d values, more than %d", DottedPath(leaf.path),
                    m.num_values, max_levels);
    }
    ChunkValues out;
    Values& vals = out.values;
    // A chunk of a usual size takes its values in one allocation; the count the file gives is
    // trusted no further than that.
    if (leaf.max_rep == 0) {
      const auto room = static_cast<size_t>(std::min(m.num_values, kFirstValues));
      if (leaf.type == Type::kBoolean || leaf.type == Type::kInt32 || leaf.type == Type::kInt64) {
        vals.ints.reserve(room);
      } else if (leaf.type == Type::kFloat || leaf.type == Type::kDouble) {
        vals.floats.reserve(room);
      } else {
        vals.bytes.reserve(room);
      }
    }
    Values dict;
    bool has_dict = false;
    int64_t at = start;
    const std::string_view file(data);
    // num_values counts nulls too, so levels and not stored values drive the loop. A page of zero
    // values still moves the position forward, so the loop ends.
    while (out.levels < m.num_values) {
      if (at >= end) return Errorf("parquet: column %q ends before its values", DottedPath(leaf.path));
      size_t header_size = 0;
      auto h = ParsePageHeader(file.substr(static_cast<size_t>(at), static_cast<size_t>(end - at)),
                               &header_size);
      if (!h) return h.error();
      at += static_cast<int64_t>(header_size);
      // Both sizes come from the file and are checked before they size a view or an allocation.
      if (h->compressed_page_size < 0 || h->compressed_page_size > kMaxPageSize ||
          h->uncompressed_page_size < 0 || h->uncompressed_page_size > kMaxPageSize) {
        return Errorf("parquet: a page of %d bytes (%d compressed) is beyond %d",
                      h->uncompressed_page_size, h->compressed_page_size, kMaxPageSize);
      }
      if (h->compressed_page_size > end - at) return Error("parquet: a page runs past its column");
      const std::string_view body =
          file.substr(static_cast<size_t>(at), static_cast<size_t>(h->compressed_page_size));
      at += h->compressed_page_size;
      if (h->type == PageType::kDictionaryPage) {
        if (!h->dictionary_page_header) return Error("parquet: a dictionary page without its header");
        const auto& d = *h->dictionary_page_header;
        // A byte holds at most 8 values, the boolean case, so a count well beyond that is refused
        // before decoding: a page of 10 bytes may claim up to 88.
        if (d.num_values < 0 || d.num_values > int64_t{8} * h->uncompressed_page_size + 8) {
          return Errorf("parquet: a dictionary of %d values", d.num_values);
        }
        auto plain = internal::DecompressPage(m.codec, body, h->uncompressed_page_size, out.pages);
        if (!plain) return plain.error();
        // A later dictionary replaces the earlier one. Byte arrays already taken through the old
        // one stay valid, because they point into its page in out.pages or into the file.
        dict = Values();
        if (auto r = DecodePlain(*plain, leaf, d.num_values, dict); !r) return r.error();
        has_dict = true;
        continue;
      }
      // Index pages and unknown types are passed over; the position already stands behind the
      // body.
      if (h->type != PageType::kDataPage && h->type != PageType::kDataPageV2) continue;
      int32_t num_values = 0;
      Encoding encoding = Encoding::kPlain;
      std::string_view values;
      std::string_view rep_bytes, def_bytes;
      if (h->type == PageType::kDataPage) {
        if (!h->data_page_header) return Error("parquet: a data page without its header");
        num_values = h->data_page_header->num_values;
        encoding = h->data_page_header->encoding;
        auto plain = internal::DecompressPage(m.codec, body, h->uncompressed_page_size, out.pages);
        if (!plain) return plain.error();
        std::string_view rest = *plain;
        // A version 1 page compresses levels and values together: repetition levels, then
        // definition levels, each behind a four-byte length, then the values. A kind whose maximum
        // is 0 is absent, length included. Each call cuts its part off the front, so the order of
        // the two calls below matters.
        auto take_levels = [&](int16_t max, std::string_view& levels) -> Result<void> {
          if (max == 0) return Ok();
          if (rest.size() < 4) return Error("parquet: levels end early");
          const uint32_t n = LoadLE32(rest);
          if (n > rest.size() - 4) return Error("parquet: levels end early");
          levels = rest.substr(4, n);
          rest.remove_prefix(4 + n);
          return Ok();
        };
        if (auto r = take_levels(leaf.max_rep, rep_bytes); !r) return r.error();
        if (auto r = take_levels(leaf.max_def, def_bytes); !r) return r.error();
        values = rest;
      } else {
        if (!h->data_page_header_v2) return Error("parquet: a data page without its header");
        const auto& v2 = *h->data_page_header_v2;
        num_values = v2.num_values;
        encoding = v2.encoding;
        // A version 2 page keeps its levels outside the compression and gives their lengths in the
        // header. The uncompressed size includes them: 100 with 4 bytes of definition levels
        // leaves 96 for the values.
        const int64_t rep_len = v2.repetition_levels_byte_length;
        const int64_t def_len = v2.definition_levels_byte_length;
        if (rep_len < 0 || def_len < 0 || rep_len + def_len > static_cast<int64_t>(body.size()) ||
            rep_len + def_len > h->uncompressed_page_size) {
          return Error("parquet: a v2 page's levels run past the page");
        }
        rep_bytes = body.substr(0, static_cast<size_t>(rep_len));
        def_bytes = body.substr(static_cast<size_t>(rep_len), static_cast<size_t>(def_len));
        const std::string_view packed = body.substr(static_cast<size_t>(rep_len + def_len));
        const int64_t plain_size = h->uncompressed_page_size - rep_len - def_len;
        if (v2.is_compressed.value_or(true)) {
          auto plain = internal::DecompressPage(m.codec, packed, plain_size, out.pages);
          if (!plain) return plain.error();
          values = *plain;
        } else {
          values = packed;
        }
      }
      // Keeps out.levels from passing m.num_values, which was held to max_levels above.
      if (num_values < 0 || num_values > m.num_values - out.levels) {
        return Errorf("parquet: a page of %d values in column %q beyond its %d", num_values,
                      DottedPath(leaf.path), m.num_values);
      }
      if (leaf.max_rep > 0) {
        if (auto r = DecodeLevels(rep_bytes, leaf.max_rep, num_values, out.reps); !r) return r.error();
      }
      int64_t present = num_values;
      if (leaf.max_def > 0) {
        const size_t before = out.defs.size();
        if (auto r = DecodeLevels(def_bytes, leaf.max_def, num_values, out.defs); !r) return r.error();
        present = 0;
        // A slot at max_def has a stored value; a lower level marks a null or empty step on the
        // path. Counting starts at the old size because defs also holds the earlier pages.
        for (size_t i = before; i < out.defs.size(); ++i) present += out.defs[i] == leaf.max_def;
      }
      if (encoding == Encoding::kPlain) {
        if (auto r = DecodePlain(values, leaf, present, vals); !r) return r.error();
      } else if (encoding == Encoding::kPlainDictionary || encoding == Encoding::kRleDictionary) {
        if (!has_dict) return Error("parquet: dictionary indexes without a dictionary");
        if (present > 0 && values.empty()) return Error("parquet: dictionary indexes end early");
        std::vector<uint32_t> idx;
        if (present > 0) {
          // The first byte is the bit width of the indexes, and the runs follow it.
          const int width = static_cast<uint8_t>(values[0]);
          if (auto r = DecodeHybrid(values.substr(1), width, present, idx); !r) return r.error();
        }
        // One vector at most is filled, so the largest size is the dictionary's length; an empty
        // dictionary gives 0, and any index then fails.
        const size_t dict_size = std::max({dict.ints.size(), dict.floats.size(), dict.bytes.size()});
        if (!dict.ints.empty()) Grow(vals.ints, idx.size());
        if (!dict.floats.empty()) Grow(vals.floats, idx.size());
        if (!dict.bytes.empty()) Grow(vals.bytes, idx.size());
        for (uint32_t i : idx) {
          if (i >= dict_size) return Errorf("parquet: dictionary index %d of %d", i, dict_size);
          if (!dict.ints.empty()) vals.ints.push_back(dict.ints[i]);
          if (!dict.floats.empty()) vals.floats.push_back(dict.floats[i]);
          if (!dict.bytes.empty()) vals.bytes.push_back(dict.bytes[i]);
        }
      } else {
        return Errorf("parquet: unsupported value encoding %d in column %q",
                      static_cast<int>(encoding), DottedPath(leaf.path));
      }
      out.levels += num_values;
    }
    return out;
  }

  // One field's columns in one row group, checked so that handing out rows cannot fail, and
  // where the next row starts.
  struct FieldData {
    const RowField* field = nullptr;
    ChunkValues a;  // the leaf, or a map's keys
    ChunkValues b;  // a map's values
    // level counts slots, while the other two count stored values; they drift apart at each null,
    // which moves level alone.
    size_t level = 0, value = 0, value_b = 0;
  };
  struct Group {
    size_t index = 0;
    int64_t rows = 0;
    int64_t next = 0;  // the next row to hand out
    std::vector<FieldData> fields;
  };

  Result<Group> LoadGroup(size_t index, const std::vector<size_t>& wanted) const {
    Group g;
    g.index = index;
    g.rows = meta.row_groups[index].num_rows;
    if (g.rows < 0 || g.rows > kMaxGroupRows) return Errorf("parquet: a row group of %d rows", g.rows);
    for (size_t f : wanted) {
      FieldData d;
      d.field = &fields[f];
      const RowField& field = *d.field;
      // A plain field has one level per row, so the row count bounds it.
      auto a = ReadChunk(index, field.leaf, field.is_map ? kMaxMapLevels : g.rows);
      if (!a) return a.error();
      d.a = std::move(*a);
      const Leaf& la = leaves[field.leaf];
      // Counts the slots that should have a stored value, to be compared with what was decoded.
      // Take indexes the value vectors without a check and relies on the two being equal.
      auto present = [](const ChunkValues& c, const Leaf& l) {
        if (l.max_def == 0) return c.levels;
        int64_t n = 0;
        for (int16_t v : c.defs) n += v == l.max_def;
        return n;
      };
      auto stored = [](const ChunkValues& c) {
        const Values& v = c.values;
        return static_cast<int64_t>(std::max({v.ints.size(), v.floats.size(), v.bytes.size()}));
      };
      if (!field.is_map) {
        if (d.a.levels != g.rows) {
          return Errorf("parquet: column %q has %d values for %d rows", field.name, d.a.levels, g.rows);
        }
        if (present(d.a, la) != stored(d.a)) return Errorf("parquet: column %q loses values", field.name);
      } else {
        auto b = ReadChunk(index, field.value_leaf, kMaxMapLevels);
        if (!b) return b.error();
        d.b = std::move(*b);
        const Leaf& lb = leaves[field.value_leaf];
        // Take walks keys and values with one cursor over the levels, which requires the same
        // repetition levels in both.
        if (d.a.levels != d.b.levels || d.a.reps != d.b.reps) {
          return Errorf("parquet: map %q has keys and values out of step", field.name);
        }
        int64_t starts = 0;
        // A level of 0 starts a row, an empty or null map included: repetition levels 0 1 0 are
        // two rows, the first with two entries.
        for (int16_t r : d.a.reps) starts += r == 0;
        if ((d.a.levels > 0 && d.a.reps.front() != 0) || starts != g.rows) {
          return Errorf("parquet: map %q has entries for %d of %d rows", field.name, starts, g.rows);
        }
        if (present(d.a, la) != static_cast<int64_t>(d.a.values.bytes.size()) ||
            present(d.b, lb) != static_cast<int64_t>(d.b.values.bytes.size())) {
          return Errorf("parquet: map %q loses values", field.name);
        }
      }
      g.fields.push_back(std::move(d));
    }
    return g;
  }

  // The next row's cell of one field (the data was checked when it was loaded); a map's entries
  // are appended to `entries`.
  CellView Take(FieldData& d,
                std::vector<std::pair<std::string_view, std::string_view>>& entries) const {
    CellView c;
    const RowField& field = *d.field;
    const Leaf& la = leaves[field.leaf];
    if (!field.is_map) {
      // With max_def 0 the vector defs is empty and must not be indexed, so that case is tested
      // first.
      const bool present = la.max_def == 0 || d.a.defs[d.level] == la.max_def;
      ++d.level;
      if (!present) return c;
      c.present = true;
      switch (la.type) {
        case Type::kBoolean:
        case Type::kInt32:
        case Type::kInt64:
          c.i = d.a.values.ints[d.value++];
          break;
        case Type::kFloat:
        case Type::kDouble:
          c.d = d.a.values.floats[d.value++];
          break;
        default:
          c.bytes = d.a.values.bytes[d.value++];
          break;
      }
      return c;
    }
    const Leaf& lb = leaves[field.value_leaf];
    const auto levels = static_cast<size_t>(d.a.levels);
    c.first_entry = entries.size();
    bool first = true;
    // The first slot belongs to this row whatever its level; after it, slots with a nonzero
    // repetition level continue the row.
    while (d.level < levels && (first || d.a.reps[d.level] != 0)) {
      first = false;
      const int16_t kdef = la.max_def > 0 ? d.a.defs[d.level] : 0;
      const int16_t vdef = lb.max_def > 0 ? d.b.defs[d.level] : 0;
      ++d.level;
      if (kdef >= field.map_def) c.present = true;       // an empty map is still a map
      if (kdef < field.map_def + 1) continue;            // no entry
      std::string_view key, value;
      // A null key or value has no stored bytes: its cursor stays where it is and the entry gets
      // an empty view.
      if (kdef == la.max_def) key = d.a.values.bytes[d.value++];
      if (vdef == lb.max_def) value = d.b.values.bytes[d.value_b++];
      entries.emplace_back(key, value);
    }
    // The map's entries are given as a start index and a count, since the vector may reallocate
    // while later cells append to it.
    c.entry_count = entries.size() - c.first_entry;
    return c;
  }

  // The next `count` rows' cells of one field into `out`, each cell written whole; a leaf
  // without levels takes its values as they stand.
  void TakeMany(FieldData& d, size_t count, CellView* out,
                std::vector<std::pair<std::string_view, std::string_view>>& entries) const {
    const RowField& field = *d.field;
    const Leaf& la = leaves[field.leaf];
    // Maps and optional leaves need the walk over levels. What follows is for required leaves,
    // where row i is simply the value i places after the cursor.
    if (field.is_map || la.max_def > 0) {
      for (size_t i = 0; i < count; ++i) out[i] = Take(d, entries);
      return;
    }
    const Values& v = d.a.values;
    switch (la.type) {
      case Type::kBoolean:
      case Type::kInt32:
      case Type::kInt64:
        for (size_t i = 0; i < count; ++i) {
          CellView c;
          c.present = true;
          c.i = v.ints[d.value + i];
          out[i] = c;
        }
        break;
      case Type::kFloat:
      case Type::kDouble:
        for (size_t i = 0; i < count; ++i) {
          CellView c;
          c.present = true;
          c.d = v.floats[d.value + i];
          out[i] = c;
        }
        break;
      default:
        for (size_t i = 0; i < count; ++i) {
          CellView c;
          c.present = true;
          c.bytes = v.bytes[d.value + i];
          out[i] = c;
        }
        break;
    }
    d.value += count;
    d.level += count;
  }

  // The next `n` rows: `begin(rows)` once every row group they reach is loaded (nothing fails
  // after it), then `part(group, first, count)` for each stretch of rows in one row group,
  // `first` counting the rows handed out before it; it takes `count` cells of each of the
  // group's fields. The views of the previous read stay valid until `begin`.
  template <class Begin, class Part>
  Result<void> Read(const std::vector<size_t>& wanted, int64_t n, Begin&& begin, Part&& part) {
    for (size_t f : wanted) {
      if (f >= fields.size()) return Fail(Errorf("parquet: no field %d", f));
    }
    // A negative n reads as 0, and a large one stops at the rows the file still has.
    const int64_t want = std::max<int64_t>(0, std::min(n, rows_left));
    // Load every row group the read reaches before handing out a row, so that a failure leaves
    // the position where it was.
    std::vector<Group> fresh;
    std::optional<Group>* current = &group;
    std::vector<std::pair<std::string_view, std::string_view>> skipped;
    if (group && group_fields != wanted) {
      // Other fields than before: the current row group again, from where it stood.
      auto g = LoadGroup(group->index, wanted);
      if (!g) return Fail(g.error());
      // Cells are taken and thrown away to bring the new cursors to the same row; nulls and map
      // entries make their positions impossible to compute from the row number alone.
      for (int64_t r = 0; r < group->next; ++r) {
        for (auto& d : g->fields) (void)Take(d, skipped);
        skipped.clear();
      }
      g->next = group->next;
      fresh.push_back(std::move(*g));
      current = nullptr;
    }
    // Rows already at hand: what is left of the current group, or of its reload.
    int64_t covered = current && *current ? (*current)->rows - (*current)->next
                                          : (fresh.empty() ? 0 : fresh[0].rows - fresh[0].next);
    size_t next = next_group;
    while (covered < want && next < meta.row_groups.size()) {
      // The counter is a local copy, so a failure in the middle leaves next_group alone.
      auto g = LoadGroup(next++, wanted);
      if (!g) return Fail(g.error());
      covered += g->rows;
      fresh.push_back(std::move(*g));
    }
    // From here on nothing fails.
    const int64_t rows = std::min(want, covered);
    begin(rows);
    // The previous read's views end with begin, so the groups that backed them can be freed.
    spent.clear();
    std::optional<Group> at;
    if (current && *current) at = std::move(**current);
    size_t k = 0;
    int64_t done = 0;
    while (done < rows) {
      if (!at || at->next >= at->rows) {
        if (k >= fresh.size()) break;
        // Kept rather than freed: cells handed out by this read can point into the pages of this
        // group.
        if (at) spent.push_back(std::move(*at));
        at = std::move(fresh[k++]);
        continue;
      }
      // With 30 rows left in this group and 50 wanted, part gets 30 rows with first 0, then 20
      // with first 30 from the next group.
      const int64_t count = std::min(rows - done, at->rows - at->next);
      part(*at, static_cast<size_t>(done), static_cast<size_t>(count));
      at->next += count;
      done += count;
    }
    // The unfinished group goes back with its cursors, so the next read goes on in the middle of
    // it without decoding again.
    group = std::move(at);
    group_fields = wanted;
    next_group = next;
    rows_left -= done;
    return Ok();
  }

  std::optional<Group> group;  // the row group being read, once loaded
  std::vector<size_t> group_fields;
  std::vector<Group> spent;  // row groups the last read finished, which its views point into
};

FileReader::FileReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
FileReader::~FileReader() = default;

Result<std::unique_ptr<FileReader>> FileReader::Open(std::string name, std::string data) {
  auto s = std::make_unique<State>();
  s->name = std::move(name);
  s->owned = std::move(data);
  // Taken after the move into the State, because the bytes of a short string lie inside the string
  // object and move along with it.
  s->data = s->owned;
  return OpenState(std::move(s));
}

// Both ways of opening end here. The checks build on each other: the framing gives the footer
// length, the footer gives the metadata, and the schema and row counts are checked from that.
// Errors get the file's name through Fail.
Result<std::unique_ptr<FileReader>> FileReader::OpenState(std::unique_ptr<State> s) {
  const std::string_view file(s->data);
  // 12 bytes are the least a file can have: the magic at both ends and the four-byte footer
  // length.
  if (file.size() < 12 || file.substr(0, 4) != kMagic || file.substr(file.size() - 4) != kMagic) {
    return s->Fail(Error("parquet: not a Parquet file (no PAR1 at both ends)"));
  }
  const uint32_t footer = LoadLE32(file.substr(file.size() - 8, 4));
  // A file of 1000 bytes may have a footer of up to 988 bytes; one of 200 starts at 1000 - 8 - 200
  // = 792.
  if (footer > file.size() - 12) {
    return s->Fail(Errorf("parquet: a footer of %d bytes in a file of %d", footer, file.size()));
  }
  auto meta = ParseFileMetaData(file.substr(file.size() - 8 - footer, footer));
  if (!meta) return s->Fail(meta.error());
  s->meta = std::move(*meta);
  if (auto r = SchemaWalk(s->meta.schema, s->leaves, s->fields).Run(); !r) return s->Fail(r.error());
  int64_t rows = 0;
  for (const auto& g : s->meta.row_groups) {
    // Comparing with what is left of the file's count keeps the running sum from overflowing.
    if (g.num_rows < 0 || g.num_rows > s->meta.num_rows - rows) {
      return s->Fail(Errorf("parquet: the row groups hold more rows than the file's %d",
                            s->meta.num_rows));
    }
    rows += g.num_rows;
  }
  // Read relies on this equality: rows_left starts from the sum, and a read takes as many groups
  // as it needs to cover the rows it was asked for.
  if (rows != s->meta.num_rows) {
    return s->Fail(Errorf("parquet: the row groups hold %d rows, the file says %d", rows,
                          s->meta.num_rows));
  }
  s->rows_left = rows;
  return std::unique_ptr<FileReader>(new FileReader(std::move(s)));
}

Result<std::unique_ptr<FileReader>> FileReader::OpenFile(const std::string& path,
                                                         int64_t max_bytes) {
  auto mapped = MappedFile::Map(path, max_bytes);
  if (!mapped) return std::unexpected(mapped.error());
  auto s = std::make_unique<State>();
  s->name = path;
  s->mapped = std::move(*mapped);
  // The State owns the mapping that this view points into, so the two end together.
  s->data = s->mapped->bytes();
  return OpenState(std::move(s));
}

const std::string& FileReader::name() const { return s_->name; }
const FileMetaData& FileReader::metadata() const { return s_->meta; }
const std::vector<Leaf>& FileReader::leaves() const { return s_->leaves; }
const std::vector<RowField>& FileReader::fields() const { return s_->fields; }
int64_t FileReader::num_rows() const { return s_->meta.num_rows; }
int64_t FileReader::rows_left() const { return s_->rows_left; }

std::optional<size_t> FileReader::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < s_->fields.size(); ++i) {
    // The first match wins if names repeat.
    if (s_->fields[i].name == name) return i;
  }
  return std::nullopt;
}

Result<ColumnValues> FileReader::ReadColumn(size_t row_group, size_t leaf) const {
  if (row_group >= s_->meta.row_groups.size() || leaf >= s_->leaves.size()) {
    return s_->Fail(Error("parquet: no such row group or column"));
  }
  // Any leaf may be asked for, repeated ones included, so the limit is the larger one. The row
  // position is not touched.
  auto r = s_->ReadChunk(row_group, leaf, kMaxMapLevels);
  if (!r) return s_->Fail(r.error());
  ColumnValues out;
  out.defs = std::move(r->defs);
  out.reps = std::move(r->reps);
  out.levels = r->levels;
  out.ints = std::move(r->values.ints);
  out.floats = std::move(r->values.floats);
  out.bytes.reserve(r->values.bytes.size());
  for (std::string_view b : r->values.bytes) out.bytes.emplace_back(b);
  return out;
}

Result<std::vector<std::vector<Cell>>> FileReader::ReadRows(const std::vector<size_t>& fields,
                                                            int64_t n) {
  State& s = *s_;
  std::vector<std::vector<Cell>> rows;
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  // Read reports a failure before it calls begin, so no row has been built when an error is
  // returned.
  auto r = s.Read(
      fields, n, [&](int64_t count) { rows.reserve(static_cast<size_t>(count)); },
      [&](State::Group& g, size_t, size_t count) {
        for (size_t k = 0; k < count; ++k) {
          std::vector<Cell> row;
          row.reserve(g.fields.size());
          for (auto& d : g.fields) {
            const CellView v = s.Take(d, entries);
            Cell& c = row.emplace_back();
            c.present = v.present;
            c.i = v.i;
            c.d = v.d;
            c.bytes = v.bytes;
            for (const auto& [key, value] : entries) c.entries.emplace_back(key, value);
            // The vector is scratch space: cleared after each cell, it holds just the entries of
            // the cell at hand, so first_entry is not needed here.
            entries.clear();
          }
          rows.push_back(std::move(row));
        }
      });
  if (!r) return std::unexpected(r.error());
  return rows;
}

// The cells are views that last until a later read on this reader reaches its begin step. A failed
// read leaves the batch untouched.
Result<void> FileReader::ReadRowViews(const std::vector<size_t>& fields, int64_t n,
                                      RowViews& out) {
  State& s = *s_;
  return s.Read(
      fields, n,
      [&](int64_t count) {
        out.rows = static_cast<size_t>(count);
        out.width = fields.size();
        // Every cell is written whole below: the room of the last batch is reused as it is.
        out.cells.resize(out.rows * out.width);
        // Map cells refer to entries by index, so the list restarts together with the batch.
        out.entries.clear();
      },
      [&](State::Group& g, size_t first, size_t count) {
        for (size_t f = 0; f < g.fields.size(); ++f) {
          // Cells lie field by field, not row by row: in a batch of 10 rows, field 2 with first 4
          // starts at 2 * 10 + 4 = 24.
          s.TakeMany(g.fields[f], count, out.cells.data() + f * out.rows + first, out.entries);
        }
      });
}

}  // namespace fq::codec::parquet
