// Syslog over TCP: a stream cut into frames (octet-counted or split at line feeds) frames the
// same whether it arrives at once or in chunks, and every frame parses into parts whose
// copied form and in-place form render the same line, the time inside its range.
#include <chrono>
#include <string>
#include <vector>

#include "fq/ingest/net/syslog/parse.h"
#include "harness.h"

namespace {

namespace syslog = fq::ingest::net::syslog;

struct Framed {
  std::vector<std::string> messages;
  bool refused = false;
};

// The frames of `stream` as a connection reads them, in reads of `chunk` bytes.
Framed FrameAll(std::string_view stream, size_t chunk, size_t max_bytes) {
  const syslog::Splitter splitter;
  Framed out;
  std::string buf;
  size_t start = 0;
  size_t fed = 0;
  for (;;) {
    const bool at_end = fed == stream.size();
    for (;;) {
      auto f = syslog::NextFrame(std::string_view(buf).substr(start), at_end, splitter, max_bytes);
      if (f.status == syslog::Frame::Status::kNeedMore) break;
      if (f.status == syslog::Frame::Status::kRefused) {
        out.refused = true;
        return out;
      }
      if (f.consumed == 0 || f.consumed > buf.size() - start) {
        FQ_FUZZ_CHECK(false, "a frame consumed nothing or more than there is");
        return out;
      }
      out.messages.emplace_back(f.message);
      start += f.consumed;
    }
    if (at_end) return out;
    const size_t n = std::min(chunk, stream.size() - fed);
    buf.append(stream.substr(fed, n));
    fed += n;
  }
}

}  // namespace

FQ_FUZZ_TARGET(syslog) {
  if (size < 1) return;
  const size_t chunk = data[0] % 13 + 1;
  std::string_view stream = fq::fuzz::Text(data + 1, size - 1);
  constexpr size_t kMax = 512;

  const Framed whole = FrameAll(stream, stream.size() + 1, kMax);
  const Framed chunked = FrameAll(stream, chunk, kMax);
  FQ_FUZZ_CHECK(whole.refused == chunked.refused && whole.messages == chunked.messages,
                "framing depends on how the stream was read");

  const fq::WallTime now{std::chrono::seconds(1'709'374'831)};
  syslog::LineRenderer renderer;
  for (const std::string& m : whole.messages) {
    FQ_FUZZ_CHECK(m.size() <= kMax, "a frame is larger than the limit");
    const syslog::Parts owned = syslog::Parse(m, now);
    const syslog::PartsView view = syslog::ParseInPlace(m, now);
    if (owned.timestamp) {
      FQ_FUZZ_CHECK(owned.timestamp->nanos >= 0 && owned.timestamp->nanos < 1'000'000'000,
                    "the time's nanoseconds are out of range");
      (void)syslog::FormatTime(*owned.timestamp);
    }
    std::string line;
    renderer.Append(view, line);
    FQ_FUZZ_CHECK(line == syslog::Render(owned), "the in-place parts render differently");
  }
}
