/*
 * Turns page headers and file metadata into Thrift compact-protocol bytes. Each Serialize overload
 * hands Encode a body that writes the fields of the outer record; Encode supplies the memory
 * buffer, the surrounding struct and the stop byte, and turns exceptions into an error. The small
 * helpers frame one field or list element each, and the Write overloads nest them for the records
 * inside the footer. Field ids go out in rising order, and an absent optional leaves no trace in
 * the output.
 */
#include "fq/codec/parquet/format.h"

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>

#include "fq/base/format.h"

namespace fq::codec::parquet {
namespace {

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using Protocol = TCompactProtocolT<TMemoryBuffer>;
namespace tt = apache::thrift::protocol;

// Field writers: the record-level structure is spelled out per record below.
void I32(Protocol& p, int16_t id, int32_t v) {
  p.writeFieldBegin("", tt::T_I32, id);
  p.writeI32(v);
  p.writeFieldEnd();
}
void I64(Protocol& p, int16_t id, int64_t v) {
  p.writeFieldBegin("", tt::T_I64, id);
  p.writeI64(v);
  p.writeFieldEnd();
}
void I16(Protocol& p, int16_t id, int16_t v) {
  p.writeFieldBegin("", tt::T_I16, id);
  p.writeI16(v);
  p.writeFieldEnd();
}
void Str(Protocol& p, int16_t id, const std::string& v) {
  p.writeFieldBegin("", tt::T_STRING, id);
  p.writeString(v);
  p.writeFieldEnd();
}
template <class E>
void Enum(Protocol& p, int16_t id, E v) {
  I32(p, id, static_cast<int32_t>(v));
}
template <class T, class F>
void List(Protocol& p, int16_t id, TType elem, const std::vector<T>& items, F&& each) {
  p.writeFieldBegin("", tt::T_LIST, id);
  p.writeListBegin(elem, static_cast<uint32_t>(items.size()));
  // The callback must write exactly one value of type elem per item, since the count is already in
  // the list header.
  for (const T& item : items) each(item);
  p.writeListEnd();
  p.writeFieldEnd();
}
template <class F>
void Struct(Protocol& p, int16_t id, F&& body) {
  p.writeFieldBegin("", tt::T_STRUCT, id);
  // The protocol object remembers the last field id of each open struct to write ids as steps, so
  // begin, stop and end have to stay paired. Without the stop byte a reader would take the fields
  // that follow as this struct's own.
  p.writeStructBegin("");
  body();
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeFieldEnd();
}
// A struct as a list element.
template <class F>
void Element(Protocol& p, F&& body) {
  // List elements carry no field header, so this is Struct without writeFieldBegin and
  // writeFieldEnd.
  p.writeStructBegin("");
  body();
  p.writeFieldStop();
  p.writeStructEnd();
}

void Write(Protocol& p, const SchemaElement& e) {
  if (e.type) Enum(p, 1, *e.type);
  if (e.type_length) I32(p, 2, *e.type_length);
  if (e.repetition_type) Enum(p, 3, *e.repetition_type);
  Str(p, 4, e.name);
  if (e.num_children) I32(p, 5, *e.num_children);
  if (e.converted_type) Enum(p, 6, *e.converted_type);
  if (e.timestamp_unit) {
    // LogicalType.TIMESTAMP (8): isAdjustedToUTC (1), unit (2: MILLIS 1, MICROS 2, NANOS 3).
    Struct(p, 10, [&] {
      Struct(p, 8, [&] {
        p.writeFieldBegin("", tt::T_BOOL, 1);
        p.writeBool(true);
        p.writeFieldEnd();
        // The enum's number doubles as the field id of the chosen unit, whose struct is empty. For
        // kMicros the value of field 10 comes out as 8c 11 1c 2c and then four stop bytes, one for
        // each open struct.
        Struct(p, 2, [&] { Struct(p, static_cast<int16_t>(*e.timestamp_unit), [] {}); });
      });
    });
  }
}

void Write(Protocol& p, const ColumnMetaData& m) {
  Enum(p, 1, m.type);
  List(p, 2, tt::T_I32, m.encodings, [&](Encoding e) { p.writeI32(static_cast<int32_t>(e)); });
  List(p, 3, tt::T_STRING, m.path_in_schema, [&](const std::string& s) { p.writeString(s); });
  Enum(p, 4, m.codec);
  I64(p, 5, m.num_values);
  I64(p, 6, m.total_uncompressed_size);
  I64(p, 7, m.total_compressed_size);
  // Ids jump from 7 to 9 because the record declares no field 8.
  I64(p, 9, m.data_page_offset);
  if (m.index_page_offset) I64(p, 10, *m.index_page_offset);
  if (m.dictionary_page_offset) I64(p, 11, *m.dictionary_page_offset);
  if (m.statistics) {
    const Statistics& st = *m.statistics;
    Struct(p, 12, [&] {
      if (st.max) Str(p, 1, *st.max);
      if (st.min) Str(p, 2, *st.min);
      if (st.null_count) I64(p, 3, *st.null_count);
      if (st.max_value) Str(p, 5, *st.max_value);
      if (st.min_value) Str(p, 6, *st.min_value);
    });
  }
}

void Write(Protocol& p, const RowGroup& g) {
  List(p, 1, tt::T_STRUCT, g.columns, [&](const ColumnChunk& c) {
    Element(p, [&] {
      if (c.file_path) Str(p, 1, *c.file_path);
      I64(p, 2, c.file_offset);
      if (c.meta_data) Struct(p, 3, [&] { Write(p, *c.meta_data); });
    });
  });
  I64(p, 2, g.total_byte_size);
  I64(p, 3, g.num_rows);
  if (g.file_offset) I64(p, 5, *g.file_offset);
  if (g.total_compressed_size) I64(p, 6, *g.total_compressed_size);
  if (g.ordinal) I16(p, 7, *g.ordinal);
}

template <class F>
Result<std::string> Encode(F&& body) {
  // Thrift reports its failures by throwing, as does a failed allocation; both become an error
  // Result here, so callers need no handler of their own.
  try {
    auto buffer = std::make_shared<TMemoryBuffer>();
    Protocol p(buffer);
    p.writeStructBegin("");
    body(p);
    p.writeFieldStop();
    p.writeStructEnd();
    return buffer->getBufferAsString();
  } catch (const std::exception& e) {
    return Errorf("parquet: cannot encode the metadata: %s", e.what());
  }
}

}  // namespace

Result<std::string> Serialize(const PageHeader& h) {
  return Encode([&](Protocol& p) {
    Enum(p, 1, h.type);
    I32(p, 2, h.uncompressed_page_size);
    I32(p, 3, h.compressed_page_size);
    if (h.crc) I32(p, 4, *h.crc);
    // The caller fills the sub-header that matches h.type; whichever are set get written.
    // FileReader fails on a data or dictionary page whose matching header is absent.
    if (h.data_page_header) {
      const DataPageHeader& d = *h.data_page_header;
      Struct(p, 5, [&] {
        I32(p, 1, d.num_values);
        Enum(p, 2, d.encoding);
        Enum(p, 3, d.definition_level_encoding);
        Enum(p, 4, d.repetition_level_encoding);
      });
    }
    if (h.dictionary_page_header) {
      const DictionaryPageHeader& d = *h.dictionary_page_header;
      Struct(p, 7, [&] {
        I32(p, 1, d.num_values);
        Enum(p, 2, d.encoding);
        if (d.is_sorted) {
          p.writeFieldBegin("", tt::T_BOOL, 3);
          // writeFieldBegin holds the header of a boolean field back until writeBool, which folds
          // the value into the type: the two calls together produce one byte here.
          p.writeBool(*d.is_sorted);
          p.writeFieldEnd();
        }
      });
    }
    if (h.data_page_header_v2) {
      const DataPageHeaderV2& d = *h.data_page_header_v2;
      Struct(p, 8, [&] {
        I32(p, 1, d.num_values);
        I32(p, 2, d.num_nulls);
        I32(p, 3, d.num_rows);
        Enum(p, 4, d.encoding);
        I32(p, 5, d.definition_levels_byte_length);
        I32(p, 6, d.repetition_levels_byte_length);
        if (d.is_compressed) {
          p.writeFieldBegin("", tt::T_BOOL, 7);
          p.writeBool(*d.is_compressed);
          p.writeFieldEnd();
        }
      });
    }
  });
}

Result<std::string> Serialize(const FileMetaData& m) {
  return Encode([&](Protocol& p) {
    I32(p, 1, m.version);
    List(p, 2, tt::T_STRUCT, m.schema,
         [&](const SchemaElement& e) { Element(p, [&] { Write(p, e); }); });
    I64(p, 3, m.num_rows);
    List(p, 4, tt::T_STRUCT, m.row_groups,
         [&](const RowGroup& g) { Element(p, [&] { Write(p, g); }); });
    if (!m.key_value_metadata.empty()) {
      List(p, 5, tt::T_STRUCT, m.key_value_metadata, [&](const KeyValue& kv) {
        Element(p, [&] {
          Str(p, 1, kv.key);
          if (kv.value) Str(p, 2, *kv.value);
        });
      });
    }
    if (m.created_by) Str(p, 6, *m.created_by);
    if (m.type_defined_column_orders > 0) {
      // ColumnOrder is a union whose field 1 is the empty TypeDefinedOrder.
      std::vector<int> orders(static_cast<size_t>(m.type_defined_column_orders));
      // The integers' values are unused and their number alone matters. Each entry comes out as 1c
      // 00 00: field 1 as a struct, that struct's stop, and the entry's own stop.
      List(p, 7, tt::T_STRUCT, orders, [&](int) { Element(p, [&] { Struct(p, 1, [] {}); }); });
    }
  });
}

}  // namespace fq::codec::parquet
