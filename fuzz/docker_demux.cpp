// The container engine's multiplexed log stream, read through reads of every size: the
// demultiplexer hands out exactly the payload bytes a plain walk over the frames finds, never
// more than asked, and fails where that walk meets a bad header, an oversized or a cut frame.
#include <string>

#include "chunked_body.h"
#include "fq/platform/docker/demux.h"
#include "harness.h"

namespace {

namespace docker = fq::platform::docker;

struct Expected {
  std::string payload;
  bool fails = false;
};

Expected Walk(std::string_view s) {
  Expected e;
  while (!s.empty()) {
    if (s.size() < docker::kFrameHeaderSize) return {e.payload, true};
    const auto* h = reinterpret_cast<const uint8_t*>(s.data());
    if (h[0] != 1 && h[0] != 2) return {e.payload, true};
    const uint32_t size = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) |
                          (uint32_t{h[6]} << 8) | uint32_t{h[7]};
    if (size > docker::kMaxFramePayload) return {e.payload, true};
    s.remove_prefix(docker::kFrameHeaderSize);
    if (s.size() < size) {
      e.payload.append(s);
      return {e.payload, true};
    }
    e.payload.append(s.substr(0, size));
    s.remove_prefix(size);
  }
  return e;
}

}  // namespace

FQ_FUZZ_TARGET(docker_demux) {
  if (size < 2) return;
  const size_t chunk = data[0] % 17 + 1;
  const size_t out_size = data[1] % 33 + 1;
  std::string_view stream = fq::fuzz::Text(data + 2, size - 2);

  fq::fuzz::ChunkedBody body(stream, chunk);
  docker::StdDemuxer demux(body);
  std::string got;
  std::string buf(out_size, '\0');
  bool failed = false;
  for (size_t reads = 0; reads <= stream.size() + 1; ++reads) {
    auto n = demux.Read(buf);
    if (!n) {
      FQ_FUZZ_CHECK(docker::IsDemuxError(n.error()), "a framing fault is not marked as one");
      auto again = demux.Read(buf);
      FQ_FUZZ_CHECK(!again && again.error().message() == n.error().message(),
                    "a framing fault did not stay");
      failed = true;
      break;
    }
    FQ_FUZZ_CHECK(*n <= buf.size(), "a read handed out more than asked");
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  const Expected want = Walk(stream);
  FQ_FUZZ_CHECK(failed == want.fails, "the demultiplexer and the frame walk disagree on a fault");
  FQ_FUZZ_CHECK(got == want.payload, "the payload differs from the frames'");

  std::string framed;
  docker::AppendFrame(framed, 1 + (data[0] & 1), stream.substr(0, docker::kMaxFramePayload));
  FQ_FUZZ_CHECK(Walk(framed).payload == stream.substr(0, docker::kMaxFramePayload),
                "a written frame does not read back");
}
