// The forward protocol's MessagePack side: a stream is read message by message, a value cut
// short asks for more (never is taken as malformed, never reads past what it was given), and
// every message decodes in its mode into entries whose times print and whose options give a
// size hint within its bound.
#include <string>

#include "fq/ingest/net/schema/forward_codec.h"
#include "harness.h"

namespace forward = fq::ingest::net::forward;

FQ_FUZZ_TARGET(forward) {
  if (size < 1) return;
  const size_t cut = data[0];
  std::string_view stream = fq::fuzz::Text(data + 1, size - 1);
  constexpr size_t kMax = 1 << 16;

  size_t pos = 0;
  for (int i = 0; i < 16 && pos < stream.size(); ++i) {
    const size_t at = pos;
    forward::MpValue v;
    std::string err;
    size_t want = 0;
    const auto status = forward::ReadValue(stream, pos, v, kMax, err, &want);
    if (status != forward::ReadStatus::kOk) {
      FQ_FUZZ_CHECK(pos == at, "a read that took no value moved");
      if (status == forward::ReadStatus::kNeedMore) {
        FQ_FUZZ_CHECK(want > stream.size(), "a value cut short asks for what it has");
      }
      break;
    }
    FQ_FUZZ_CHECK(pos > at && pos <= stream.size(), "a read took no bytes or too many");
    // The same value cut short before its end is only incomplete.
    if (const size_t len = pos - at; cut < len) {
      forward::MpValue part;
      size_t part_pos = 0;
      std::string part_err;
      size_t part_want = 0;
      const auto part_status = forward::ReadValue(stream.substr(at, cut), part_pos, part, kMax,
                                                  part_err, &part_want);
      FQ_FUZZ_CHECK(part_status == forward::ReadStatus::kNeedMore,
                    "a value cut short is not incomplete");
      FQ_FUZZ_CHECK(part_want > cut && part_want <= len, "a cut value asks for the wrong size");
    }

    (void)forward::ToValue(v);
    (void)forward::EventTime(v);
    auto message = forward::DecodeMessage(v, kMax);
    if (!message) continue;
    for (const auto& entry : message->Messages) (void)forward::FormatTimestamp(entry.Time);
    if (message->Options) {
      auto hint = forward::SizeHint(*message->Options);
      FQ_FUZZ_CHECK(!hint || *hint <= 65536, "a size hint beyond its bound");
    }
  }
}
