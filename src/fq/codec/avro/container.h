// An Avro object container writer: avro-c parses the schema and encodes the records filled
// through Datum, this writer frames them (the header with the schema and "avro.codec" "null",
// a 16-byte random sync marker, and blocks of a fixed number of records) into a byte sink.
// A caller with a fixed schema may encode its records itself with the binary:: forms and add
// them with AppendEncoded.
//
//   auto schema = avro::Schema::Parse(schema_json);        // once; shared by writers
//   auto w = avro::ContainerWriter::Open(&sink, *schema);  // writes the header
//   avro::Datum r = (*w)->NewRecord();
//   r.Field(0)->SetLong(1700000000000);
//   r.Field(26)->AddEntry("team")->SetString("core");
//   (*w)->Append();   // every 100th record ends a block
//   (*w)->Flush();    // writes the records of an unfinished block
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/codec/compress/sink.h"

namespace fq::codec::avro {

inline constexpr int kDefaultBlockRecords = 100;

// Avro's binary forms, appended to `out`: a long or an int as its zig-zag variable-length
// number, a string or bytes as its length and content. A map is its entry count, the entries
// (key, value) and a 0; an empty map is the 0 alone. A record is its fields in schema order.
namespace binary {
void PutLong(std::string& out, int64_t v);
inline void PutInt(std::string& out, int32_t v) { PutLong(out, v); }
void PutString(std::string& out, std::string_view s);
}  // namespace binary

// A parsed schema with the value class that encodes it.
class Schema {
 public:
  static Result<std::shared_ptr<const Schema>> Parse(std::string_view json);
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  const std::string& json() const { return json_; }

  struct Handles;
  const Handles& handles() const { return *h_; }

 private:
  Schema(std::string json, std::unique_ptr<Handles> h);
  std::string json_;
  std::unique_ptr<Handles> h_;
};

// A place in the record being filled: the record itself, a field, or a map entry's value.
// Valid until the next NewRecord or Append of its writer.
class Datum {
 public:
  Result<Datum> Field(size_t index) const;
  Result<void> SetLong(int64_t v) const;
  Result<void> SetInt(int32_t v) const;
  Result<void> SetBool(bool v) const;
  Result<void> SetDouble(double v) const;
  Result<void> SetString(std::string_view v) const;
  // Adds (or finds) the entry of a map; the datum of its value.
  Result<Datum> AddEntry(std::string_view key) const;

 private:
  friend class ContainerWriter;
  Datum(void* iface, void* self, std::string* scratch)
      : iface_(iface), self_(self), scratch_(scratch) {}
  void* iface_;
  void* self_;
  std::string* scratch_;  // a NUL-terminated copy for avro-c's string setters
};

class ContainerWriter {
 public:
  // Writes the container header into `out`.
  static Result<std::unique_ptr<ContainerWriter>> Open(ByteSink* out,
                                                       std::shared_ptr<const Schema> schema,
                                                       int block_records = kDefaultBlockRecords);
  ~ContainerWriter();
  ContainerWriter(const ContainerWriter&) = delete;
  ContainerWriter& operator=(const ContainerWriter&) = delete;

  // The record to fill for the next Append, emptied.
  Datum NewRecord();
  // Encodes the filled record into the current block; writes the block when it holds
  // `block_records` records. A record that cannot be encoded is not added.
  Result<void> Append();
  // Adds one record already in binary form (see binary::); the caller answers for its shape
  // matching the schema. Ends the block like Append.
  Result<void> AppendEncoded(std::string_view record);
  // Writes the current block when it holds records.
  Result<void> Flush();

  int64_t records() const;

  struct State;

 private:
  explicit ContainerWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace fq::codec::avro
