/*
 * Turns the framed stream into plain payload bytes, and writes such frames. Read asks ReadHeader
 * for a frame's length whenever left_ is zero, then lets the stream write payload straight into
 * the caller's buffer and lowers left_ by what came. A partly read header and left_ both stay in
 * the object, so after an error of the stream itself a later Read goes on at the same byte.
 */
#include "fq/platform/docker/demux.h"

#include <algorithm>

#include "fq/base/format.h"
#include "fq/net/http.h"

namespace fq::platform::docker {
namespace {

Error DemuxError(std::string text) {
  return Error(std::move(text)).WithDetail(std::make_shared<DemuxErrorDetail>());
}

}  // namespace

bool IsDemuxError(const Error& err) { return err.Find<DemuxErrorDetail>() != nullptr; }

Result<void> StdDemuxer::ReadHeader(bool& clean_end) {
  clean_end = false;
  while (header_have_ < kFrameHeaderSize) {
    auto n = stream_.Read(std::span<char>(reinterpret_cast<char*>(header_) + header_have_,
                                          kFrameHeaderSize - header_have_));
    if (!n) return n.error();
    if (*n == 0) {
      // Ending between two frames is a clean end; after 1 to 7 header bytes it is a truncation.
      if (header_have_ == 0) {
        clean_end = true;
        return Ok();
      }
      return DemuxError("unexpected EOF: the stream ended inside a frame header");
    }
    header_have_ += *n;
  }
  header_have_ = 0;
  const uint8_t kind = header_[0];
  if (kind != 1 && kind != 2) {
    return DemuxError(Sprintf("unrecognized input header: %d", static_cast<int>(kind)));
  }
  // Header bytes 4 to 7 of 0, 0, 1, 2 give 258.
  const uint32_t size = (uint32_t{header_[4]} << 24) | (uint32_t{header_[5]} << 16) |
                        (uint32_t{header_[6]} << 8) | uint32_t{header_[7]};
  if (size > kMaxFramePayload) {
    return DemuxError(
        Sprintf("frame of %d bytes exceeds the limit of %d bytes", size, kMaxFramePayload));
  }
  left_ = size;
  return Ok();
}

Result<size_t> StdDemuxer::Read(std::span<char> out) {
  if (failed_) return failure_;
  if (out.empty()) return size_t{0};
  // A loop, because an empty frame leaves left_ at zero, and returning 0 for it would read as the
  // end of the stream.
  while (left_ == 0) {
    bool clean_end = false;
    auto header = ReadHeader(clean_end);
    if (!header) {
      if (IsDemuxError(header.error())) {
        failed_ = true;
        failure_ = header.error();
      }
      return header.error();
    }
    if (clean_end) return size_t{0};
  }
  // Asking past the frame would hand out the next header as payload.
  const size_t want = std::min<size_t>(out.size(), left_);
  auto n = stream_.Read(out.first(want));
  if (!n) return n.error();
  if (*n == 0) {
    failed_ = true;
    failure_ = DemuxError("unexpected EOF: the stream ended inside a frame");
    return failure_;
  }
  left_ -= static_cast<uint32_t>(*n);
  return *n;
}

void AppendFrame(std::string& out, uint8_t kind, std::string_view payload) {
  const auto size = static_cast<uint32_t>(payload.size());
  const char header[kFrameHeaderSize] = {static_cast<char>(kind),
                                         0,
                                         0,
                                         0,
                                         static_cast<char>((size >> 24) & 0xff),
                                         static_cast<char>((size >> 16) & 0xff),
                                         static_cast<char>((size >> 8) & 0xff),
                                         static_cast<char>(size & 0xff)};
  out.append(header, kFrameHeaderSize);
  out.append(payload);
}

}  // namespace fq::platform::docker
