/*
 * Writes an Avro object container to a byte sink: a header holding the schema and a sync marker,
 * then blocks of binary records. Parsing a schema yields the value class from which a writer makes
 * its one reusable record value. A record is started, filled through Datum handles that point into
 * that value, then appended, which encodes it into a block held in memory. A full block goes to
 * the sink at once; a last, partly filled one goes out only on Flush, so that call must come
 * before the writer is destroyed.
 */
#include "fq/codec/avro/container.h"

#include <avro.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "fq/base/format.h"

namespace fq::codec::avro {

// The value class is made from the schema, so it is released first. The null checks let a
// half-built pair be destroyed when Parse returns early.
struct Schema::Handles {
  avro_schema_t schema = nullptr;
  avro_value_iface_t* iface = nullptr;
  ~Handles() {
    if (iface != nullptr) avro_value_iface_decref(iface);
    if (schema != nullptr) avro_schema_decref(schema);
  }
};

namespace binary {

// Zigzag coding folds the sign into the lowest bit, so small negative numbers stay short: -3
// becomes 5. Seven bits then go out per byte, lowest group first, with the high bit set on each
// byte but the last: 150 becomes 300, written as AC 02. Ten bytes hold a full 64-bit value.
void PutLong(std::string& out, int64_t v) {
  uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  char buf[10];
  size_t n = 0;
  while (z >= 0x80) {
    buf[n++] = static_cast<char>((z & 0x7f) | 0x80);
    z >>= 7;
  }
  buf[n++] = static_cast<char>(z);
  out.append(buf, n);
}

// The length counts bytes, not characters; an empty text is the single byte 00.
void PutString(std::string& out, std::string_view b) {
  PutLong(out, static_cast<int64_t>(b.size()));
  out.append(b);
}

}  // namespace binary

namespace {

using binary::PutLong;
void PutBytes(std::string& out, std::string_view b) { binary::PutString(out, b); }

// Reads the library's most recent error text, so call it right after the failing call, before
// another one can replace that text.
Error AvroError(std::string_view what) { return Errorf("avro: %s: %s", what, avro_strerror()); }

// The returned pointer is to the caller's `v`, which must outlive the avro-c call it is passed to.
avro_value_t* AsValue(void* iface, void* self, avro_value_t& v) {
  v.iface = static_cast<avro_value_iface_t*>(iface);
  v.self = self;
  return &v;
}

}  // namespace

Schema::Schema(std::string json, std::unique_ptr<Handles> h)
    : json_(std::move(json)), h_(std::move(h)) {}
Schema::~Schema() = default;

Result<std::shared_ptr<const Schema>> Schema::Parse(std::string_view json) {
  auto h = std::make_unique<Handles>();
  avro_schema_error_t unused;
  // Parsed into a handle of its own: a parse that fails may leave it pointing at what it has
  // already released, which the handles must never release again.
  avro_schema_t schema = nullptr;
  if (avro_schema_from_json(json.data(), static_cast<int32_t>(json.size()), &schema, &unused) !=
      0) {
    return AvroError("invalid schema");
  }
  h->schema = schema;
  h->iface = avro_generic_class_from_schema(h->schema);
  if (h->iface == nullptr) return AvroError("cannot make the value class");
  return std::shared_ptr<const Schema>(new Schema(std::string(json), std::move(h)));
}

// The child borrows from the parent value and takes no reference, so it must not be used after the
// writer is gone. It shares the parent's scratch buffer.
Result<Datum> Datum::Field(size_t index) const {
  avro_value_t v, child;
  if (avro_value_get_by_index(AsValue(iface_, self_, v), index, &child, nullptr) != 0) {
    return AvroError(Sprintf("no field %d", index));
  }
  return Datum(child.iface, child.self, scratch_);
}

Result<void> Datum::SetLong(int64_t x) const {
  avro_value_t v;
  if (avro_value_set_long(AsValue(iface_, self_, v), x) != 0) return AvroError("set long");
  return Ok();
}
Result<void> Datum::SetInt(int32_t x) const {
  avro_value_t v;
  if (avro_value_set_int(AsValue(iface_, self_, v), x) != 0) return AvroError("set int");
  return Ok();
}
Result<void> Datum::SetBool(bool x) const {
  avro_value_t v;
  if (avro_value_set_boolean(AsValue(iface_, self_, v), x ? 1 : 0) != 0) {
    return AvroError("set boolean");
  }
  return Ok();
}
Result<void> Datum::SetDouble(double x) const {
  avro_value_t v;
  if (avro_value_set_double(AsValue(iface_, self_, v), x) != 0) return AvroError("set double");
  return Ok();
}
Result<void> Datum::SetString(std::string_view x) const {
  avro_value_t v;
  // avro-c copies a NUL-terminated text whose size counts the NUL; the encoded length does not.
  scratch_->assign(x);
  // For "ab" the size passed is 3, while the encoded record carries length 2.
  if (avro_value_set_string_len(AsValue(iface_, self_, v), scratch_->c_str(), x.size() + 1) != 0) {
    return AvroError("set string");
  }
  return Ok();
}
Result<Datum> Datum::AddEntry(std::string_view key) const {
  avro_value_t v, child;
  scratch_->assign(key);
  // A key already in the map yields its existing entry; the null last argument means the caller is
  // not told which case occurred.
  if (avro_value_add(AsValue(iface_, self_, v), scratch_->c_str(), &child, nullptr, nullptr) !=
      0) {
    return AvroError("add map entry");
  }
  return Datum(child.iface, child.self, scratch_);
}

struct ContainerWriter::State {
  // Not owned: the sink must outlive the writer.
  ByteSink* out = nullptr;
  std::shared_ptr<const Schema> schema;
  int block_records = kDefaultBlockRecords;
  avro_value_t value{};
  bool value_ready = false;
  avro_writer_t writer = nullptr;
  char sync[16] = {};
  std::string block;      // encoded records of the current block
  int block_count = 0;
  // Counts appended records, including those still waiting in the current block.
  int64_t records = 0;
  std::string scratch;
  std::string framed;

  // This body runs before the members are destroyed, so the value is released while `schema` still
  // holds its class.
  ~State() {
    if (value_ready) avro_value_decref(&value);
    if (writer != nullptr) avro_writer_free(writer);
  }

  // A block is the record count, the byte size, the records and the sync marker. Three records of
  // 20 bytes in total begin with 06 28. An empty block writes nothing, so a repeated Flush is
  // harmless.
  Result<void> WriteBlock() {
    if (block_count == 0) return Ok();
    framed.clear();
    PutLong(framed, block_count);
    PutLong(framed, static_cast<int64_t>(block.size()));
    if (auto r = out->Write(framed); !r) return r;
    if (auto r = out->Write(block); !r) return r;
    if (auto r = out->Write(std::string_view(sync, sizeof(sync))); !r) return r;
    block.clear();
    block_count = 0;
    return Ok();
  }
};

ContainerWriter::ContainerWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
ContainerWriter::~ContainerWriter() = default;

Result<std::unique_ptr<ContainerWriter>> ContainerWriter::Open(
    ByteSink* out, std::shared_ptr<const Schema> schema, int block_records) {
  if (schema == nullptr) return Error("avro: no schema");
  auto s = std::make_unique<State>();
  s->out = out;
  s->schema = std::move(schema);
  // Zero or a negative count selects the default; 1 writes each record as its own block.
  s->block_records = block_records > 0 ? block_records : kDefaultBlockRecords;
  if (avro_generic_value_new(s->schema->handles().iface, &s->value) != 0) {
    return AvroError("cannot make a record value");
  }
  s->value_ready = true;
  // The encoder starts without a buffer; Append points it at the block before each write.
  s->writer = avro_writer_memory(nullptr, 0);
  if (s->writer == nullptr) return AvroError("cannot make the encoder");
  // The sync marker separates blocks; it comes from the system's cryptographic random source.
  size_t got = 0;
  while (got < sizeof(s->sync)) {
    // The call may deliver fewer bytes than asked for or be interrupted by a signal, hence the
    // loop.
    const ssize_t n = getrandom(s->sync + got, sizeof(s->sync) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("avro: cannot read random bytes for the sync marker: %s", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string header("Obj\x01", 4);
  // The metadata is an Avro map: a count of two entries, the key and value pairs, then a zero
  // count that ends it.
  PutLong(header, 2);
  PutBytes(header, "avro.schema");
  PutBytes(header, s->schema->json());
  PutBytes(header, "avro.codec");
  PutBytes(header, "null");
  PutLong(header, 0);
  header.append(s->sync, sizeof(s->sync));
  if (auto r = out->Write(header); !r) return r.error();
  return std::unique_ptr<ContainerWriter>(new ContainerWriter(std::move(s)));
}

// There is one value per writer, so this clears the previous record; append that one first and do
// not keep its Datums.
Datum ContainerWriter::NewRecord() {
  avro_value_reset(&s_->value);
  return Datum(s_->value.iface, s_->value.self, &s_->scratch);
}

Result<void> ContainerWriter::Append() {
  State& s = *s_;
  size_t size = 0;
  if (avro_value_sizeof(&s.value, &size) != 0) return AvroError("cannot size the record");
  const size_t at = s.block.size();
  // Growing the block may move its memory, so the encoder's destination is set anew for each
  // record, after the resize.
  s.block.resize(at + size);
  avro_writer_memory_set_dest(s.writer, s.block.data() + at, static_cast<int64_t>(size));
  if (avro_value_write(s.writer, &s.value) != 0) {
    // Drops the partly written bytes, leaving the block and both counts as they were before this
    // record.
    s.block.resize(at);
    return AvroError("cannot encode the record");
  }
  ++s.block_count;
  ++s.records;
  if (s.block_count >= s.block_records) return s.WriteBlock();
  return Ok();
}

// The bytes must be exactly one record, already in the binary encoding of this writer's schema,
// since they are copied as they stand and counted as one.
Result<void> ContainerWriter::AppendEncoded(std::string_view record) {
  State& s = *s_;
  s.block.append(record);
  ++s.block_count;
  ++s.records;
  if (s.block_count >= s.block_records) return s.WriteBlock();
  return Ok();
}

Result<void> ContainerWriter::Flush() { return s_->WriteBlock(); }

int64_t ContainerWriter::records() const { return s_->records; }

}  // namespace fq::codec::avro
