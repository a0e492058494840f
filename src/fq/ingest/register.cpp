/*
 * Fills a tailer registry with one factory per type name, so that a source's type can select what
 * builds its reader. Two Kubernetes builders are plain functions defined here; the other factories
 * come from calls made during registration.
 */
#include "fq/ingest/register.h"

#include "fq/ingest/cloud/register.h"
#include "fq/ingest/k8s/event_input.h"
#include "fq/ingest/k8s/traffic_input.h"
#include "fq/ingest/local/factories.h"
#include "fq/ingest/net/factory.h"
#include "fq/ingest/otlp/register.h"
#include "fq/ingest/queue/register.h"
#include "fq/ingest/runtime.h"

namespace fq::ingest {
namespace {

NewTailerResult BuildEventTailer(std::shared_ptr<const FactoryView> runtime, const TailerDeps& deps,
                                 const model::SourceDef& source,
                                 const std::vector<file::TailerOption>&) {
  return NewTailerResult{
      k8s::NewEventTailer(k8s::EventInputRuntimeFrom(std::move(runtime)), deps.ingester, source),
      std::nullopt};
}

NewTailerResult BuildTrafficTailer(std::shared_ptr<const FactoryView> runtime, const TailerDeps& deps,
                                   const model::SourceDef& source,
                                   const std::vector<file::TailerOption>&) {
  // Only the health manager and the logger are passed on, so this function's share of the runtime
  // ends on return.
  return NewTailerResult{
      k8s::NewTrafficTailer(runtime->GetHealthManager(), runtime->Logger(), deps.ingester, source),
      std::nullopt};
}

}  // namespace

// The first failed registration ends the run and its error is returned. Nothing here takes back
// the types added before it, so after an error the table may be partly filled.
Result<void> Register(TailerRegistry& registry) {
  // Each pass calls FileTailerFactory() again, so the three names get a factory value each.
  for (const char* type : {"File", "K8s", "ECS"}) {
    if (auto r = registry.Register(type, FileTailerFactory()); !r) return r;
  }
  if (auto r = registry.Register("K8sEvent", BuildEventTailer); !r) return r;
  if (auto r = registry.Register("otlp", otlp::OTLPTailerFactory()); !r) return r;
  if (auto r = registry.Register("kafka", queue::KafkaTailerFactory()); !r) return r;
  if (auto r = registry.Register("nats", queue::NatsTailerFactory()); !r) return r;
  if (auto r = registry.Register("pubsub", cloud::PubSubTailerFactory()); !r) return r;
  if (auto r = registry.Register("cloudwatch", cloud::CloudWatchTailerFactory()); !r) return r;
  if (auto r = registry.Register("s3_sqs", cloud::S3SqsTailerFactory()); !r) return r;
  if (auto r = registry.Register("eventhub", cloud::EventHubTailerFactory()); !r) return r;
  if (auto r = registry.Register("Port", net::SyslogTailerFactory()); !r) return r;
  // The registered name is not an argument of the factory, so a port tailer can tell "tcp" from
  // "udp" only by the source it is given.
  for (const char* type : {"tcp", "udp", "http", "fluentd", "fqportcollector"})
    if (auto r = registry.Register(type, net::PortTailerFactory()); !r) return r;
  if (auto r = registry.Register("Docker", local::DockerTailerFactory()); !r) return r;
  if (auto r = registry.Register("Exec", local::ExecTailerFactory()); !r) return r;
  if (auto r = registry.Register("Demo", local::DemoTailerFactory()); !r) return r;
  if (auto r = registry.Register("WinEvent", local::EventLogTailerFactory()); !r) return r;
  // Reached only when all the earlier types were accepted, so this last result stands for the
  // whole table.
  return registry.Register("K8sTraffic", BuildTrafficTailer);
}

}  // namespace fq::ingest
