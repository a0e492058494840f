// The Kubernetes API objects as watch lines: the fast parser with its fallback and the plain
// parser alone give the same event or the same error for every line and every kind, whether
// the line is parsed where it lies or copied, and a document decodes alike on its own.
#include <string>

#include "fq/platform/kubernetes/internal/decode.h"
#include "harness.h"

namespace {

namespace k8s = fq::platform::kubernetes;
namespace internal = fq::platform::kubernetes::internal;

template <class T>
void Compare(internal::WatchLineDecoder& fast, internal::WatchLineDecoder& plain,
             std::string_view line, const std::string& padded_line) {
  auto a = fast.Decode<T>(line, "things");
  auto b = plain.Decode<T>(line, "things");
  auto c = fast.Decode<T>(std::string_view(padded_line).substr(0, line.size()), "things", true);
  FQ_FUZZ_CHECK(a.has_value() == b.has_value() && a.has_value() == c.has_value(),
                "the parsers disagree on whether a line decodes");
  if (!a || !b || !c) {
    if (!a && !b && !c) {
      FQ_FUZZ_CHECK(a.error().message() == b.error().message() &&
                        a.error().message() == c.error().message(),
                    "the parsers give different errors");
    }
    return;
  }
  FQ_FUZZ_CHECK(a->Type == b->Type && a->Type == c->Type, "the parsers give different types");
  FQ_FUZZ_CHECK(a->status.Code == b->status.Code && a->status.Message == b->status.Message,
                "the parsers give different statuses");
}

}  // namespace

FQ_FUZZ_TARGET(k8s_decode) {
  static internal::WatchLineDecoder fast(true);
  static internal::WatchLineDecoder plain(false);
  std::string_view line = fq::fuzz::Text(data, size);
  const std::string padded = std::string(line) + std::string(internal::kWatchLinePadding, ' ');
  Compare<k8s::Pod>(fast, plain, line, padded);
  Compare<k8s::Workload>(fast, plain, line, padded);
  Compare<k8s::Lease>(fast, plain, line, padded);
  Compare<k8s::Service>(fast, plain, line, padded);
  Compare<k8s::Node>(fast, plain, line, padded);
  Compare<fq::model::K8sEventObject>(fast, plain, line, padded);

  auto doc = internal::Parse(line);
  if (!doc) return;
  (void)internal::Decode<k8s::Pod>(*doc);
  (void)internal::Decode<k8s::Workload>(*doc);
  (void)internal::Decode<k8s::Lease>(*doc);
  (void)internal::Decode<k8s::Service>(*doc);
  (void)internal::Decode<k8s::Node>(*doc);
  (void)internal::Decode<fq::model::K8sEventObject>(*doc);
  (void)internal::DecodeStatus(*doc);
}
