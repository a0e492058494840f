// Compression ratios learned from uploads (Avro bytes per compressed byte), per destination
// key: the storage manager estimates a file's compressed size from its raw length with them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace fq::compaction::server {

inline constexpr double kDefaultCompressionRatio = 20;

class CompressionRatios {
 public:
  // A ratio of 0 changes nothing and returns 0; the first sample of a key is stored as it is,
  // later ones are blended as 0.9 x old + 0.1 x new. Returns the ratio now in effect.
  double UpdateCompressionRatio(std::string_view dest_key, double ratio);
  // 20 for a key without an upload yet.
  double GetCompressionRatio(std::string_view dest_key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, double, std::less<>> ratios_;
};

// The table the compactor's stages share.
CompressionRatios& ProcessCompressionRatios();

}  // namespace fq::compaction::server
