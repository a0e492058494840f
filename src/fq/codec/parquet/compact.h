// A reader of the Thrift compact protocol over bytes that come from outside: every length and
// count is bounded by the bytes left, nesting is bounded, and the first fault is kept (the
// reader then answers zeros) so that callers check once at the end.
//
//   CompactReader r(bytes);
//   for (auto f = r.BeginField(); !f.stop; f = r.BeginField()) {
//     if (f.id == 1 && f.type == CompactType::kI32) x = r.I32(); else r.Skip(f.type);
//   }
//   if (r.failed()) return r.error();
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq::codec::parquet {

enum class CompactType : uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

class CompactReader {
 public:
  static constexpr int kMaxDepth = 32;

  explicit CompactReader(std::string_view data) : data_(data) {}

  struct Field {
    bool stop = true;
    int16_t id = 0;
    CompactType type = CompactType::kStop;
  };
  struct ListHeader {
    CompactType elem = CompactType::kStop;
    int64_t size = 0;
  };

  // The fields of one struct: BeginStruct, then BeginField until it answers stop, then
  // EndStruct. A boolean field's value is in its type (BoolField reads it).
  void BeginStruct();
  void EndStruct();
  Field BeginField();
  bool BoolField(const Field& f) const { return f.type == CompactType::kTrue; }

  int8_t Byte();
  int16_t I16() { return static_cast<int16_t>(Varint64Zigzag()); }
  int32_t I32() { return static_cast<int32_t>(Varint64Zigzag()); }
  int64_t I64() { return Varint64Zigzag(); }
  double Double();
  std::string_view Binary();
  std::string String() { return std::string(Binary()); }
  ListHeader BeginList();
  // A boolean element of a list.
  bool ListBool();

  // Passes over a value of `type`, whatever it holds.
  void Skip(CompactType type);

  // Records read into memory are counted against a budget (a record in one byte can take far
  // more memory): Spend fails the reader once `n` more would exceed it.
  void SetBudget(int64_t entries) { budget_ = entries; }
  bool Spend(int64_t n);

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  size_t position() const { return pos_; }
  void Fail(std::string message);

 private:
  uint64_t Varint();
  int64_t Varint64Zigzag();
  uint8_t NextByte();
  bool ValidType(uint8_t t) const { return t <= static_cast<uint8_t>(CompactType::kStruct); }

  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
  std::vector<int16_t> last_ids_;  // the last field id of each open struct
  int depth_ = 0;
  int64_t budget_ = std::numeric_limits<int64_t>::max();
};

}  // namespace fq::codec::parquet
