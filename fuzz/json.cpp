// The JSON reader into fq::Value and the document-tree reader: whatever parses is written back
// and must read again as the same value, and the writer's text must be a fixed point.
#include "fq/codec/json.h"

#include "harness.h"

namespace {

void CheckRoundTrip(std::string_view text, const fq::codec::JsonReadOptions& options) {
  auto v = fq::codec::ParseJson(text, options);
  if (!v) return;
  auto written = fq::codec::ToJson(*v);
  FQ_FUZZ_CHECK(written.has_value(), "a parsed value has no JSON form");
  if (!written) return;
  auto again = fq::codec::ParseJson(*written, options);
  FQ_FUZZ_CHECK(again.has_value(), "the written JSON does not parse");
  if (!again) return;
  // Floats with integral values are written without a fraction, so only the untyped reading
  // (every number a float) gets back the very same value.
  if (!options.keep_integers) {
    FQ_FUZZ_CHECK(*again == *v, "the written JSON reads as another value");
  }
  auto rewritten = fq::codec::ToJson(*again);
  FQ_FUZZ_CHECK(rewritten.has_value(), "a reread value has no JSON form");
  if (!rewritten) return;
  if (!options.keep_integers) {
    FQ_FUZZ_CHECK(*rewritten == *written, "writing is not a fixed point");
  } else {
    // "-0" reads as the integer 0: the texts may differ, the numbers may not.
    auto a = fq::codec::ParseJson(*rewritten);
    auto b = fq::codec::ParseJson(*written);
    FQ_FUZZ_CHECK(a && b && *a == *b, "writing changes the numbers");
  }
}

}  // namespace

FQ_FUZZ_TARGET(json) {
  std::string_view text = fq::fuzz::Text(data, size);
  CheckRoundTrip(text, {});
  CheckRoundTrip(text, {.keep_integers = true});

  auto node = fq::codec::ParseJsonNode(text);
  FQ_FUZZ_CHECK(node.has_value() == fq::codec::ParseJson(text).has_value(),
                "the two JSON readers disagree on whether the text is JSON");
  if (!node) return;
  std::string out;
  {
    fq::codec::JsonWriter w(out);
    fq::codec::WriteJsonNode(w, *node);
  }
  auto reread = fq::codec::ParseJsonNode(out);
  FQ_FUZZ_CHECK(reread.has_value(), "a written document tree does not parse");
}
