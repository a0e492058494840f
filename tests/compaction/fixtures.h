// Shared pieces of the compaction tests: records, a container block reader, recording fakes of
// the stages' contracts, and a bounded wait for an outcome of another task.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/compaction/server/records.h"
#include "support/eventually.h"

namespace fq::compaction::testing {

inline model::ArchiveLogPayload Payload(int i) {
  model::ArchiveLogPayload p;
  p.Timestamp = 1700000000000 + i;
  p.Tag = "prod";
  p.Host = "h1";
  p.Raw = Sprintf("line %d", i);
  p.Length = static_cast<int64_t>(p.Raw.size());
  p.OrgID = "org-1";
  return p;
}

inline std::vector<Record> Payloads(int from, int n) {
  std::vector<Record> out;
  for (int i = from; i < from + n; ++i) out.emplace_back(Payload(i));
  return out;
}

// Reads one zigzag varint, seven bits per byte with the lowest group first, and moves at past it.
// The bytes C8 01 give 72 + 128 = 200, which decodes to 100. Input that ends early yields the bits
// read so far, with no error.
inline int64_t ReadAvroLong(std::string_view data, size_t& at) {
  uint64_t z = 0;
  int shift = 0;
  while (at < data.size()) {
    const auto b = static_cast<unsigned char>(data[at++]);
    z |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  // The lowest bit holds the sign: 200 becomes 100 ^ 0 = 100, and 1 becomes 0 ^ -1 = -1.
  return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
}

// The record counts of an object container's blocks.
inline std::vector<int64_t> BlockCounts(std::string_view file) {
  // Skips the container's four magic bytes; the header's metadata map follows.
  size_t at = 4;
  for (int64_t n = ReadAvroLong(file, at); n != 0; n = ReadAvroLong(file, at)) {
    // An entry is a key and a value, both length-prefixed, hence n * 2 skips. The right side of +=
    // is evaluated first, so at already stands behind the length when the length is added.
    for (int64_t i = 0; i < n * 2; ++i) at += ReadAvroLong(file, at);
  }
  at += 16;
  std::vector<int64_t> counts;
  while (at < file.size()) {
    counts.push_back(ReadAvroLong(file, at));
    // Skips the block's data by its byte size, plus the 16-byte sync marker, so no record is
    // decoded.
    at += ReadAvroLong(file, at) + 16;
  }
  return counts;
}

using ::fq::test::Eventually;

inline constexpr std::string_view kKey = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";

class RecordingUploads final : public server::UploadManager {
 public:
  void Upload(server::UploadItem item) override { (void)items.Send(Context(), std::move(item)); }
  // The next item that carries a file.
  std::optional<server::UploadItem> NextFile() {
    // The 30 seconds start anew for each item; those without a file are taken out of the channel
    // and dropped.
    for (;;) {
      auto item = items.ReceiveFor(std::chrono::seconds(30));
      if (!item) return std::nullopt;
      if (item->uploadFile) return *item;
    }
  }
  Channel<server::UploadItem> items{10000};
};

class RecordingCheckpoint final : public server::Checkpointer {
 public:
  void Add(std::vector<server::FileItem> list) override {
    std::lock_guard lock(mu);
    adds.push_back(std::move(list));
  }
  void Remove(std::vector<server::FileItem> list) override {
    std::lock_guard lock(mu);
    removes.push_back(std::move(list));
  }
  // Returns a reference without taking the lock, so last must be filled before other threads use
  // the fake.
  const std::vector<server::FileItem>& GetLastCheckpoint() const override { return last; }
  size_t AddCount() const {
    std::lock_guard lock(mu);
    return adds.size();
  }
  // Copies under the lock, so the caller can inspect the result while further calls arrive.
  std::vector<std::vector<server::FileItem>> Adds() const {
    std::lock_guard lock(mu);
    return adds;
  }
  std::vector<std::vector<server::FileItem>> Removes() const {
    std::lock_guard lock(mu);
    return removes;
  }

  mutable std::mutex mu;
  std::vector<std::vector<server::FileItem>> adds;
  std::vector<std::vector<server::FileItem>> removes;
  std::vector<server::FileItem> last;
};

}  // namespace fq::compaction::testing
