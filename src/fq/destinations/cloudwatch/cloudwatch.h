// The log-stream destination: the log lines of each source go to one stream of one group,
// resolved per source when the batch is sent (from the settings, the source's labels, or the
// container task it runs in). Only log lines go out; alerts and health are accepted and dropped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/stores/aws/cloudwatch/client.h"

namespace fq::destinations::cloudwatch {

// Bytes of one event's message at most.
inline constexpr size_t kMaxMessageBytes = 250'000;
// The Name every destination of the type reports.
inline constexpr std::string_view kName = "CloudWatch-Pusher";
inline constexpr std::string_view kECSTaskARNLabelKey = "labels.com.amazonaws.ecs.task-arn";

struct DestinationConf {
  std::string LogGroupName;
  std::string LogStreamName;
  std::string LogStreamPrefix;
  bool AllowLabelOverride = false;
  bool AutoConfigure = false;

  // The group and stream of a source: `suffix` is its name, `labels` its custom tags.
  std::pair<std::string, std::string> Resolve(std::string_view suffix,
                                              const std::map<std::string, std::string>& labels,
                                              runtime::Logger* logger = nullptr) const;
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

struct Settings {
  std::string LogGroupName;
  std::string LogStreamName;
  std::string LogStreamPrefix;
  bool AllowLabelOverride = false;
  bool AutoConfigure = false;
  bool AutoCreate = false;
  std::string Region;
  std::string AWSKeyID;
  std::string AWSSecretKey;
  std::string RoleARN;
  std::string ExternalID;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

// What the destination needs of the log service: one put of events to a group and stream.
class LogRepository {
 public:
  virtual ~LogRepository() = default;
  virtual Result<model::StreamStats> PutLogEvents(
      const Context& ctx, std::string_view group, std::string_view stream,
      const std::vector<stores::aws::cloudwatch::InputLogEvent>& events) = 0;
};

// Makes the repository from the connection settings and the auto-create flag.
using RepositoryFactory = std::function<Result<std::shared_ptr<LogRepository>>(
    const stores::aws::Settings& settings, bool auto_create)>;
// The service's client as the repository.
Result<std::shared_ptr<LogRepository>> CreateUploadRepo(const stores::aws::Settings& settings,
                                                        bool auto_create);

// The send data of one source within a batch.
struct Input {
  std::map<std::string, std::string> Labels;
  std::vector<stores::aws::cloudwatch::InputLogEvent> Events;
};
using Inputs = std::map<std::string, Input>;  // by source name

class Pusher final : public frame::Destination<Inputs, Settings> {
 public:
  explicit Pusher(const Made& made);
  // One request of the batch's log events by source; none when none is a log.
  Result<std::vector<output::Converted<Inputs>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // A put per source; the puts that failed are the send's error.
  output::SendOutcome Send(const Context& ctx, const Inputs& inputs) override;

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(const frame::View&, const model::Features&,
                                                   std::string_view, const Settings&,
                                                   const RepositoryFactory&);
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;

  DestinationConf conf_;
  std::shared_ptr<LogRepository> repo_;
};

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings,
                                          const RepositoryFactory& factory = CreateUploadRepo);

}  // namespace fq::destinations::cloudwatch
