// Digests and message authentication the signed protocols share (the store clients' and the
// Event Hubs input's).
#pragma once

#include <string>
#include <string_view>

namespace fq::stores {

// The 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);
// The same, as lower-case hexadecimal.
std::string Sha256Hex(std::string_view data);
// The 16-byte MD5 digest (the integrity header some object-store calls require).
std::string Md5(std::string_view data);
// HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HexEncode(std::string_view bytes);

// A SHA-256 digest fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // Lower-case hexadecimal of everything fed so far; the stream is spent afterwards.
  std::string FinishHex();

 private:
  void* ctx_;
};

}  // namespace fq::stores
