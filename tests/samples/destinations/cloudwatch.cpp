/*
 * Registers one log pusher whose repository is swapped for one that accepts each put in memory.
 * The pusher is made when the sample component starts, through the factory passed to NewPusher.
 */
#include "fq/destinations/cloudwatch/cloudwatch.h"

#include "samples/destinations/frame.h"

namespace fq::destinations::cloudwatch {

namespace {

// Takes every put and keeps nothing: the sample never reaches the service.
class DiscardRepository final : public LogRepository {
 public:
  Result<model::StreamStats> PutLogEvents(
      const Context&, std::string_view, std::string_view,
      const std::vector<stores::aws::cloudwatch::InputLogEvent>&) override {
    // Default statistics returned as a success, so a put cannot fail here.
    return model::StreamStats{};
  }
};

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register(
      "cloudwatch_pusher",
      {.minimal = frame::Sample(
           "CloudWatch-Pusher", "log", [](const frame::View& v, const model::Features& f) {
             Settings s;
             s.LogGroupName = "g";
             s.LogStreamName = "s";
             s.Region = "us-west-2";
             return NewPusher(v, f, "sample", s, [](const stores::aws::Settings&, bool) {
               // The result type is spelled out because the factory must yield the LogRepository
               // base, not DiscardRepository.
               return Result<std::shared_ptr<LogRepository>>(std::make_shared<DiscardRepository>());
             });
           })});
}

}  // namespace fq::destinations::cloudwatch
