// The binary event stream of object-select answers, read through reads of every size: a
// stream either gives frames or an error and then nothing more, and every frame it gives
// encodes to a frame that reads back to the same headers and payload.
#include <string>

#include "chunked_body.h"
#include "fq/stores/aws/s3/eventstream.h"
#include "harness.h"

namespace s3 = fq::stores::aws::s3;

FQ_FUZZ_TARGET(s3_eventstream) {
  if (size < 1) return;
  const size_t chunk = data[0] % 23 + 1;
  std::string_view stream = fq::fuzz::Text(data + 1, size - 1);
  fq::fuzz::ChunkedBody body(stream, chunk);
  // Small enough that the size limit is met too.
  s3::EventStreamReader reader(body, 4096);
  for (int i = 0; i < 256; ++i) {
    auto next = reader.Next();
    if (!next || !next->has_value()) break;
    const s3::EventMessage& m = **next;
    std::string wire = s3::EncodeEventMessage(m);
    fq::fuzz::ChunkedBody again_body(wire, 1 << 20);
    s3::EventStreamReader again(again_body, wire.size());
    auto back = again.Next();
    FQ_FUZZ_CHECK(back && back->has_value(), "an encoded frame does not read");
    if (!back || !back->has_value()) return;
    FQ_FUZZ_CHECK((**back).headers == m.headers && (**back).payload == m.payload,
                  "an encoded frame reads back different");
  }
}
