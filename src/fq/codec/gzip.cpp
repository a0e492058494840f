/*
 * Decodes a run of gzip members held in memory into one string. Open checks only the first header
 * and keeps a view, so the caller's bytes must outlive the reader. ReadAll inflates through a
 * fixed stack buffer, checking the cap before each append and the header before each further
 * member.
 */
#include "fq/codec/gzip.h"

#include <zlib.h>

#include "fq/base/format.h"

namespace fq::codec {
namespace {

constexpr size_t kHeaderSize = 10;

// The header of the member starting at `data`: "" when it is sound.
std::string HeaderProblem(std::string_view data) {
  if (data.empty()) return "EOF";
  if (data.size() < kHeaderSize) return "unexpected EOF";
  // Where char is signed, 0x8b would read as negative without the cast and never match.
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8) {
    return "gzip: invalid header";
  }
  return "";
}

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  // zlib's internal state points back at its z_stream, and a copy would free that state twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

Result<GzipReader> GzipReader::Open(std::string_view data) {
  if (auto problem = HeaderProblem(data); !problem.empty()) return Error(problem);
  return GzipReader(data);
}

Result<std::string> GzipReader::ReadAll(size_t max_bytes) const {
  Inflater inflater;
  if (!inflater.ok()) return Error("gzip: cannot start the inflater");
  z_stream& z = inflater.z();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_.data()));
  z.avail_in = static_cast<uInt>(data_.size());
  std::string out;
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof(buf) - z.avail_out;
    // out never exceeds max_bytes, so the subtraction cannot wrap: with a cap of 20000, a full
    // first buffer leaves 3616.
    if (produced > max_bytes - out.size()) {
      return Errorf("gzip: decompressed data exceeds the limit of %d bytes", max_bytes);
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) return out;
      // Another member follows; it must be gzip as well.
      std::string_view rest(reinterpret_cast<const char*>(z.next_in), z.avail_in);
      if (auto problem = HeaderProblem(rest); !problem.empty()) return Error(problem);
      // The reset keeps next_in and avail_in, so decoding resumes at the next member.
      if (inflateReset(&z) != Z_OK) return Error("gzip: cannot restart the inflater");
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // A member cut short first returns Z_OK; the next call, with no input left, makes no
      // progress and lands here.
      if (z.avail_in == 0) return Error("unexpected EOF");
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      std::string_view why = z.msg ? z.msg : "corrupt input";
      if (why == "incorrect data check") return Error("gzip: invalid checksum");
      return Errorf("gzip: %s", why);
    }
    return Errorf("gzip: inflate failed (%d)", rc);
  }
}

}  // namespace fq::codec
