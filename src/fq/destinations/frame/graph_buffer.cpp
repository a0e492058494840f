#include "fq/destinations/frame/graph_buffer.h"

namespace fq::destinations::frame {

std::expected<std::optional<output::outputbuffer::Config>, std::string> GraphBufferOf(
    const config::v3::Output& o) {
  if (o.BufferPath.empty()) return std::nullopt;
  output::outputbuffer::Config b;
  b.Path = o.BufferPath;
  b.TTL = o.BufferTTL.value_or(Duration{0});
  b.MaxSize = o.BufferMaxByteSize ? o.BufferMaxByteSize->Bytes() : 0;
  if (b.TTL < Duration::zero()) return std::unexpected("buffer_ttl must not be negative");
  if (b.MaxSize < 0) return std::unexpected("buffer_max_bytesize must not be negative");
  return b;
}

}  // namespace fq::destinations::frame
