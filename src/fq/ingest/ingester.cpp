/*
 * Builds a source's ingester and passes its messages on to the queue. Outside aggregator mode
 * Factory::Create makes a DefaultIngester, files it in the stop register and returns the same
 * shared object. Ingest sends each message to the queue, and Stop only flips a flag that Ingest
 * does not read.
 */
#include "fq/ingest/ingester.h"

#include "fq/base/format.h"
#include "fq/base/multierr.h"

namespace fq::ingest {

// The name is built from wf_name_ because workflow_name has been moved from by then, which relies
// on wf_name_ being declared before name_. Source "app" and workflow "w1" give
// "app-w1-DefaultIngester".
DefaultIngester::DefaultIngester(runtime::Logger& logger, std::string workflow_name,
                                 std::shared_ptr<model::MessageChannel> dest,
                                 const model::SourceDef& source)
    : logger_(logger),
      wf_name_(std::move(workflow_name)),
      dest_(std::move(dest)),
      name_(Sprintf("%s-%s-DefaultIngester", source.Name(), wf_name_)) {
  logger_.Debug("Ingester %s is created", name_);
}

void DefaultIngester::Ingest(const model::Message& message) {
  // A closed queue drops the line undelivered: its input keeps its position before it.
  if (!dest_->Send(Context(), message) && message.Ack) message.Ack->Abandon();
}

Result<void> DefaultIngester::Stop(const Context&) {
  bool expected = true;
  // The exchange succeeds for one caller only, so a repeated or concurrent Stop logs nothing more.
  if (running_.compare_exchange_strong(expected, false)) {
    logger_.Debug("Ingester %s is stopping", name_);
    logger_.Debug("Ingester %s stopped", name_);
  }
  multierr::Error errs;
  return errs.AsResult();
}

std::shared_ptr<DefaultIngester> NewDefaultIngester(runtime::Logger& logger,
                                                    std::string workflow_name,
                                                    std::shared_ptr<model::MessageChannel> dest,
                                                    const model::SourceDef& source) {
  return std::make_shared<DefaultIngester>(logger, std::move(workflow_name), std::move(dest),
                                           source);
}

Factory::Factory(std::shared_ptr<const IngesterRuntime> runtime,
                 runtime::StopRegister& stop_register)
    : r_(std::move(runtime)), sr_(stop_register) {}

Result<std::shared_ptr<model::Ingester>> Factory::Create(
    std::string_view workflow_name, std::shared_ptr<model::MessageChannel> messages,
    const model::SourceDef& source) {
  // The no-op ingester is not put in the stop register, as it is no Stopper, and the queue passed
  // in goes unused.
  if (r_->GetAgentMode() == model::kAgentModeAggregator) {
    return std::shared_ptr<model::Ingester>(std::make_shared<NoOpIngester>());
  }
  auto ingester =
      NewDefaultIngester(r_->Logger(), std::string(workflow_name), std::move(messages), source);
  sr_.Add(ingester);
  return std::shared_ptr<model::Ingester>(ingester);
}

}  // namespace fq::ingest
