/*
 * Decodes Thrift compact-protocol bytes one value at a time from a single position that moves
 * forward through the input. Callers put BeginStruct and EndStruct around a run of BeginField
 * calls and read or Skip each field's value, since the next header is found where the value ends.
 * The fault flag, position, nesting depth and stack of last field ids are shared, and Skip
 * recurses through the same methods, so it keeps the same limits.
 */
#include "fq/codec/parquet/compact.h"

#include <cstring>

#include "fq/base/format.h"

namespace fq::codec::parquet {

// The message takes the position before it jumps to the end of the input, so it names the byte
// where reading stopped. Later calls return at once and leave the first message in place.
void CompactReader::Fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = Sprintf("thrift: %s at byte %d", message, pos_);
  pos_ = data_.size();
}

bool CompactReader::Spend(int64_t n) {
  if (failed_) return false;
  if (n > budget_) {
    Fail(Sprintf("more than the %d records a reader takes", budget_));
    return false;
  }
  budget_ -= n;
  return true;
}

uint8_t CompactReader::NextByte() {
  if (failed_) return 0;
  if (pos_ >= data_.size()) {
    Fail("unexpected end of data");
    return 0;
  }
  return static_cast<uint8_t>(data_[pos_++]);
}

uint64_t CompactReader::Varint() {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const uint8_t b = NextByte();
    if (failed_) return 0;
    // Seven bits a byte, lowest group first, with the top bit set on each byte but the last: ac 02
    // gives 0x2c + (2 << 7) = 300.
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  Fail("a variable-length number is longer than 10 bytes");
  return 0;
}

int64_t CompactReader::Varint64Zigzag() {
  const uint64_t z = Varint();
  // Zigzag keeps small negative numbers short: 3 becomes 1 ^ -1 = -2, and 4 becomes 2 ^ 0 = 2.
  return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
}

void CompactReader::BeginStruct() {
  if (failed_) return;
  if (++depth_ > kMaxDepth) {
    Fail(Sprintf("nesting deeper than %d", kMaxDepth));
    return;
  }
  // Field ids are written as steps from the previous field of the same struct, so each open struct
  // needs its own last id, starting at 0.
  last_ids_.push_back(0);
}

void CompactReader::EndStruct() {
  if (!last_ids_.empty()) last_ids_.pop_back();
  if (depth_ > 0) --depth_;
}

CompactReader::Field CompactReader::BeginField() {
  Field f;
  const uint8_t b = NextByte();
  if (failed_ || b == 0) return f;
  const uint8_t t = b & 0x0f;
  if (!ValidType(t) || t == 0) {
    Fail(Sprintf("unknown field type %d", t));
    return f;
  }
  const uint8_t delta = b >> 4;
  int16_t& last = last_ids_.empty() ? f.id : last_ids_.back();
  // A nonzero high nibble is the step from the last id, otherwise the full id follows: 0x15 after
  // field 3 is field 4 of type 5 (kI32).
  const int16_t id = delta != 0 ? static_cast<int16_t>(last + delta) : I16();
  if (failed_) return f;
  last = id;
  f.stop = false;
  f.id = id;
  f.type = static_cast<CompactType>(t);
  return f;
}

int8_t CompactReader::Byte() { return static_cast<int8_t>(NextByte()); }

double CompactReader::Double() {
  if (failed_) return 0;
  if (data_.size() - pos_ < 8) {
    Fail("unexpected end of data in a double");
    return 0;
  }
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += 8;
  double d = 0;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

std::string_view CompactReader::Binary() {
  const uint64_t n = Varint();
  if (failed_) return {};
  if (n > data_.size() - pos_) {
    Fail(Sprintf("a length of %d bytes is beyond the %d bytes left", n, data_.size() - pos_));
    return {};
  }
  // The view points into the input, which must outlive it.
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

CompactReader::ListHeader CompactReader::BeginList() {
  ListHeader h;
  const uint8_t b = NextByte();
  if (failed_) return h;
  const uint8_t t = b & 0x0f;
  if (!ValidType(t) || t == 0) {
    Fail(Sprintf("unknown list element type %d", t));
    return h;
  }
  uint64_t size = b >> 4;
  // Sizes up to 14 fit the high nibble; 15 announces a varint with the size.
  if (size == 15) size = Varint();
  if (failed_) return h;
  // Every element takes at least one byte.
  if (size > data_.size() - pos_) {
    Fail(Sprintf("a list of %d elements is beyond the %d bytes left", size, data_.size() - pos_));
    return h;
  }
  h.elem = static_cast<CompactType>(t);
  h.size = static_cast<int64_t>(size);
  return h;
}

bool CompactReader::ListBool() { return NextByte() == 1; }

void CompactReader::Skip(CompactType type) {
  if (failed_) return;
  switch (type) {
    case CompactType::kTrue:
    case CompactType::kFalse:
      return;  // in the field header (a list's booleans are read by ListBool)
    case CompactType::kByte:
      NextByte();
      return;
    case CompactType::kI16:
    case CompactType::kI32:
    case CompactType::kI64:
      Varint();
      return;
    case CompactType::kDouble:
      Double();
      return;
    case CompactType::kBinary:
      Binary();
      return;
    case CompactType::kList:
    case CompactType::kSet: {
      if (++depth_ > kMaxDepth) return Fail(Sprintf("nesting deeper than %d", kMaxDepth));
      const ListHeader h = BeginList();
      for (int64_t i = 0; i < h.size && !failed_; ++i) {
        if (h.elem == CompactType::kTrue || h.elem == CompactType::kFalse) {
          ListBool();
        } else {
          Skip(h.elem);
        }
      }
      --depth_;
      return;
    }
    case CompactType::kMap: {
      if (++depth_ > kMaxDepth) return Fail(Sprintf("nesting deeper than %d", kMaxDepth));
      const uint64_t size = Varint();
      if (failed_) return;
      // An empty map is its size byte alone, with no byte of key and value types after it.
      if (size > 0) {
        const uint8_t kv = NextByte();
        const uint8_t k = kv >> 4, v = kv & 0x0f;
        if (!ValidType(k) || !ValidType(v) || k == 0 || v == 0) {
          return Fail(Sprintf("unknown map types %d and %d", k, v));
        }
        // An entry takes at least two bytes, one for the key and one for the value.
        if (size > (data_.size() - pos_) / 2 + 1) {
          return Fail(Sprintf("a map of %d entries is beyond the %d bytes left", size,
                              data_.size() - pos_));
        }
        auto one = [&](uint8_t t) {
          // Inside a map a boolean takes a byte of its own, while Skip reads nothing for one
          // because a struct field carries it in the header.
          if (t == 1 || t == 2) {
            NextByte();
          } else {
            Skip(static_cast<CompactType>(t));
          }
        };
        for (uint64_t i = 0; i < size && !failed_; ++i) {
          one(k);
          one(v);
        }
      }
      --depth_;
      return;
    }
    case CompactType::kStruct: {
      BeginStruct();
      for (Field f = BeginField(); !f.stop && !failed_; f = BeginField()) Skip(f.type);
      EndStruct();
      return;
    }
    case CompactType::kStop:
      return Fail("a stop where a value should be");
  }
  Fail("unknown type");
}

}  // namespace fq::codec::parquet
