/*
 * Adapts each cloud input's constructor to the one signature the input factory calls. Each lambda
 * captures nothing, wraps the factory view in the input's own runtime interface and returns a
 * tailer, an error or both slots as the constructor filled them. The file tailer options belong to
 * the shared signature and are ignored here.
 */
#include "fq/ingest/cloud/register.h"

#include "fq/ingest/cloud/cloudwatch.h"
#include "fq/ingest/cloud/eventhub.h"
#include "fq/ingest/cloud/pubsub.h"
#include "fq/ingest/cloud/s3sqs.h"
#include "fq/ingest/runtime.h"

namespace fq::ingest::cloud {

TailerFactory S3SqsTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    return NewTailerResult{NewS3SqsTailer(S3SqsRuntimeFrom(std::move(runtime)), deps.ingester, source),
                           std::nullopt};
  };
}

TailerFactory CloudWatchTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    // The one input here that also receives the cursors. Its constructor returns a Result, which
    // is split into the tailer and error slots.
    auto tailer = NewCloudWatchTailer(CloudWatchRuntimeFrom(std::move(runtime)), deps.ingester,
                                      deps.cursors, source);
    if (!tailer) return NewTailerResult{nullptr, tailer.error()};
    return NewTailerResult{*tailer, std::nullopt};
  };
}

TailerFactory PubSubTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    // Credentials are first looked at in Start, so building reports no error. The settings keep
    // their defaults.
    return NewTailerResult{
        NewPubSubTailer(PubSubRuntimeFrom(std::move(runtime)), deps.ingester, source),
        std::nullopt};
  };
}

TailerFactory EventHubTailerFactory() {
  return [](std::shared_ptr<const ingest::FactoryView> runtime, const TailerDeps& deps,
            const model::SourceDef& source, const std::vector<file::TailerOption>&) {
    auto [tailer, err] =
        NewEventHubTailer(EventHubRuntimeFrom(std::move(runtime)), deps.ingester, source);
    return NewTailerResult{std::move(tailer), std::move(err)};
  };
}

}  // namespace fq::ingest::cloud
