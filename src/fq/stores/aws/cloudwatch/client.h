// The CloudWatch Logs client of one region: writes with repair of sequence tokens, missing
// groups and streams and duplicate batches; complete paging of events, streams and groups with
// named filters; an optional rate limiter before every page request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/model/store_records.h"
#include "fq/stores/aws/builder.h"
#include "fq/stores/aws/cloudwatch/limiter.h"
#include "fq/stores/aws/session.h"

namespace fq::stores::aws::cloudwatch {

// The repairs one write makes at most before it returns the last error.
inline constexpr int kMaxWriteRepairs = 3;

struct InputLogEvent {
  std::string Message;
  int64_t Timestamp = 0;  // Unix milliseconds
};

struct OutputLogEvent {
  std::string Message;
  int64_t Timestamp = 0;
  int64_t IngestionTime = 0;
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

struct LogGroup {
  std::string LogGroupName;
  std::string Arn;
  int64_t CreationTime = 0;
  std::optional<int64_t> RetentionInDays;
  int64_t StoredBytes = 0;
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

struct LogStream {
  std::string LogStreamName;
  std::string Arn;
  int64_t CreationTime = 0;
  int64_t FirstEventTimestamp = 0;
  int64_t LastEventTimestamp = 0;
  int64_t LastIngestionTime = 0;
  std::string UploadSequenceToken;
  int64_t StoredBytes = 0;
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

struct GetLogEventsInput {
  std::string LogGroupName;
  std::string LogStreamName;
  std::optional<int64_t> StartTime;
  std::optional<int64_t> EndTime;
  std::optional<int64_t> Limit;
  std::optional<bool> StartFromHead;
  std::optional<std::string> NextToken;
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

class GroupFilter {
 public:
  virtual ~GroupFilter() = default;
  virtual bool Match(const LogGroup& group) const = 0;
  virtual std::string Name() const = 0;
};
class StreamFilter {
 public:
  virtual ~StreamFilter() = default;
  virtual bool Match(const LogStream& stream) const = 0;
  virtual std::string Name() const = 0;
};

// ":" and "*" become "_", then the name is cut to 512 bytes.
std::string FixStreamName(std::string_view name);

class Client;
using Option = std::function<void(Client&)>;
Option WithDescribeLogGroupsRateLimiter(std::shared_ptr<RateLimiter> limiter);
Option WithDescribeLogStreamsRateLimiter(std::shared_ptr<RateLimiter> limiter);
Option WithGetLogEventsRateLimiter(std::shared_ptr<RateLimiter> limiter);

class Client {
 public:
  // "unable to initialize Amazon CloudWatch logs client, err: %v".
  static Result<std::shared_ptr<Client>> New(Settings settings, bool auto_create,
                                             std::vector<Option> options = {});

  // One request for all events in the caller's order; NumBytes is the messages' bytes plus 4
  // each (0 for a batch the service had already accepted).
  Result<model::StreamStats> PutLogEvents(const Context& ctx, std::string_view group,
                                          std::string_view stream,
                                          const std::vector<InputLogEvent>& events);
  // Every event the request selects, over all pages; `input`'s token is updated in place.
  Result<std::vector<OutputLogEvent>> GetLogEvents(const Context& ctx, GetLogEventsInput& input);
  Result<std::vector<LogStream>> GetAllStreams(
      const Context& ctx, std::string_view group,
      const std::vector<std::shared_ptr<const StreamFilter>>& filters);
  Result<std::vector<LogGroup>> GetAllGroups(
      const Context& ctx, const std::vector<std::shared_ptr<const GroupFilter>>& filters);

  const Session& session() const { return *session_; }

  std::shared_ptr<RateLimiter> describe_groups_limiter_;
  std::shared_ptr<RateLimiter> describe_streams_limiter_;
  std::shared_ptr<RateLimiter> get_events_limiter_;

 private:
  Client() = default;
  Result<int32_t> SendWithRepair(const Context& ctx, std::string_view group, std::string_view stream,
                                 const std::vector<InputLogEvent>& events);
  Result<void> CreateGroupAndStream(std::string_view group, std::string_view stream);

  bool auto_create_ = false;
  std::shared_ptr<Session> session_;
  std::shared_ptr<ServiceClient> svc_;
};

}  // namespace fq::stores::aws::cloudwatch
