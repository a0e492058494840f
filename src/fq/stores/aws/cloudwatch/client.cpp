/*
 * Sends and reads CloudWatch Logs data as JSON calls: a lambda writes the request's fields, Call
 * wraps them in an object and sends it, and small helpers pick records out of the answer. Writes
 * go from PutLogEvents to SendWithRepair, which sends the same batch again after correcting the
 * sequence token or creating the group and stream. Reads collect pages until the service offers no
 * further one, waiting on the matching limiter, if set, before each page. Both paths end by
 * reporting start time and error to TrackWithError. The session and service client are set once in
 * New, before its options run.
 */
#include "fq/stores/aws/cloudwatch/client.h"

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/span.h"

namespace fq::stores::aws::cloudwatch {
namespace {

constexpr std::string_view kPrefix = "Logs_20140328.";

// A missing key and a value that is not text both read as "", so callers cannot tell them from an
// empty string. The paging loops rely on this: no token in the answer means an empty token, which
// ends them.
std::string Text(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  if (f == nullptr) return "";
  if (auto t = f->AsText()) return std::string(*t);
  return "";
}
// Integers are tried before floats, so a large integer is not rounded through a double. A float
// loses its fraction (12.9 gives 12); a missing or non-numeric value gives 0.
int64_t Number(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  if (f == nullptr) return 0;
  if (auto n = f->WidenSigned()) return *n;
  if (auto d = f->WidenFloat()) return static_cast<int64_t>(*d);
  return 0;
}

// Each service call passes through here. `fields` runs inside an already open object, so it must
// write only key and value pairs. The operation is passed on twice, bare and with the prefix:
// "GetLogEvents" also goes as "Logs_20140328.GetLogEvents".
Result<Value> Call(const ServiceClient& svc, const Context& ctx, std::string_view op,
                   const std::function<void(codec::JsonWriter&)>& fields) {
  std::string body;
  {
    // The writer works on `body`, so its scope is closed before `body` is moved into the call.
    codec::JsonWriter w(body);
    w.BeginObject();
    fields(w);
    w.EndObject();
  }
  return JsonCall(svc, ctx, std::string(kPrefix) + std::string(op), op, std::move(body));
}

// Null when the key is missing or holds something other than a list. The result belongs to `v`, so
// the page must stay alive while its list is walked.
const ValueList* ListOf(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  return f != nullptr ? f->AsList() : nullptr;
}

LogGroup GroupFrom(const Value& v) {
  LogGroup g;
  g.LogGroupName = Text(v, "logGroupName");
  g.Arn = Text(v, "arn");
  g.CreationTime = Number(v, "creationTime");
  // Set only when the key is present, so a group without a retention setting stays distinct from
  // one whose number reads as 0.
  if (v.Find("retentionInDays") != nullptr) g.RetentionInDays = Number(v, "retentionInDays");
  g.StoredBytes = Number(v, "storedBytes");
  return g;
}

// Fields the answer lacks keep "" or 0, so a time of 0 in a stream record can simply mean that the
// service sent none. Filters see the record in this form.
LogStream StreamFrom(const Value& v) {
  LogStream s;
  s.LogStreamName = Text(v, "logStreamName");
  s.Arn = Text(v, "arn");
  s.CreationTime = Number(v, "creationTime");
  s.FirstEventTimestamp = Number(v, "firstEventTimestamp");
  s.LastEventTimestamp = Number(v, "lastEventTimestamp");
  s.LastIngestionTime = Number(v, "lastIngestionTime");
  s.UploadSequenceToken = Text(v, "uploadSequenceToken");
  s.StoredBytes = Number(v, "storedBytes");
  return s;
}

}  // namespace

// The plus flag adds field names: {Message:hi Timestamp:5 IngestionTime:6} instead of {hi 5 6}.
// Text is appended to `out`, so what is already there stays.
void OutputLogEvent::GoFormat(std::string& out, const FormatSpec& spec) const {
  out += spec.plus ? Sprintf("{Message:%s Timestamp:%d IngestionTime:%d}", Message, Timestamp, IngestionTime)
                   : Sprintf("{%s %d %d}", Message, Timestamp, IngestionTime);
}
void LogGroup::GoFormat(std::string& out, const FormatSpec& spec) const {
  out += spec.plus ? Sprintf("{LogGroupName:%s Arn:%s CreationTime:%d RetentionInDays:%v StoredBytes:%d}",
                             LogGroupName, Arn, CreationTime, RetentionInDays, StoredBytes)
                   : Sprintf("{%s %s %d %v %d}", LogGroupName, Arn, CreationTime, RetentionInDays, StoredBytes);
}
// Prints the record for the debug lines of GetAllStreams. UploadSequenceToken is left out of both
// forms.
void LogStream::GoFormat(std::string& out, const FormatSpec& spec) const {
  out += spec.plus
             ? Sprintf("{LogStreamName:%s Arn:%s CreationTime:%d FirstEventTimestamp:%d "
                       "LastEventTimestamp:%d LastIngestionTime:%d StoredBytes:%d}",
                       LogStreamName, Arn, CreationTime, FirstEventTimestamp, LastEventTimestamp,
                       LastIngestionTime, StoredBytes)
             : Sprintf("{%s %s %d %d %d %d %d}", LogStreamName, Arn, CreationTime, FirstEventTimestamp,
                       LastEventTimestamp, LastIngestionTime, StoredBytes);
}
// The optional fields go through %v, as they may be unset. NextToken is printed too, so the trace
// lines of GetLogEvents show which page was asked for.
void GetLogEventsInput::GoFormat(std::string& out, const FormatSpec& spec) const {
  out += spec.plus
             ? Sprintf(
                   "{EndTime:%v Limit:%v LogGroupName:%s LogStreamName:%s NextToken:%v "
                   "StartFromHead:%v StartTime:%v}",
                   EndTime, Limit, LogGroupName, LogStreamName, NextToken, StartFromHead, StartTime)
             : Sprintf("{%v %v %s %s %v %v %v}", EndTime, Limit, LogGroupName, LogStreamName,
                       NextToken, StartFromHead, StartTime);
}

// Each replacement swaps one byte for one, so the length changes only in the final cut. Different
// names can end up equal: "a:b" and "a_b" both give "a_b", and events for both then go to one
// stream.
std::string FixStreamName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ':' || c == '*') c = '_';
  }
  if (out.size() > 512) out.resize(512);
  return out;
}

// The limiter is copied into the client, not moved, so one option can be applied to several
// clients, which then share the limiter and its budget. A null limiter leaves the group listing
// unlimited.
Option WithDescribeLogGroupsRateLimiter(std::shared_ptr<RateLimiter> limiter) {
  return [l = std::move(limiter)](Client& c) { c.describe_groups_limiter_ = l; };
}
Option WithDescribeLogStreamsRateLimiter(std::shared_ptr<RateLimiter> limiter) {
  return [l = std::move(limiter)](Client& c) { c.describe_streams_limiter_ = l; };
}
// Counts pages, not calls of GetLogEvents: a read that needs five pages waits on this limiter five
// times.
Option WithGetLogEventsRateLimiter(std::shared_ptr<RateLimiter> limiter) {
  return [l = std::move(limiter)](Client& c) { c.get_events_limiter_ = l; };
}

// Builds the session first, then the service client on top of it; either failure is returned under
// the same message prefix.
Result<std::shared_ptr<Client>> Client::New(Settings settings, bool auto_create,
                                            std::vector<Option> options) {
  // Once the process-wide secret-manager creator is set, these options put it in place of any
  // creator in `settings`.
  auto session = aws::New(std::move(settings), ProcessSessionOptions());
  if (!session) return Errorf("unable to initialize Amazon CloudWatch logs client, err: %v", session.error());
  auto svc = ServiceClient::New(*session, {.endpoint_id = "logs", .label = "CloudWatchLogs"});
  if (!svc) return Errorf("unable to initialize Amazon CloudWatch logs client, err: %v", svc.error());
  // The constructor is private, which rules out make_shared; hence the plain new inside a member
  // function.
  auto client = std::shared_ptr<Client>(new Client());
  client->auto_create_ = auto_create;
  client->session_ = std::move(*session);
  client->svc_ = std::move(*svc);
  // Options come last, so they act on a client whose session and service client are already in
  // place.
  for (auto& opt : options) opt(*client);
  return client;
}

// Only the stream name is rewritten; the group name goes out as given. Failures come back after
// they have been traced and tracked.
Result<model::StreamStats> Client::PutLogEvents(const Context& ctx, std::string_view group,
                                                std::string_view stream,
                                                const std::vector<InputLogEvent>& events) {
  // An empty batch succeeds with zero stats, without a request, trace or tracking.
  if (events.empty()) return model::StreamStats{};
  const MonoTime start = ctx.clock().MonotonicNow();
  // The cleaned name is a temporary that lives until this statement ends, which covers the views
  // SendWithRepair holds. Sending and creating use the same cleaned name, so a created stream is
  // the one written to next.
  auto bytes = SendWithRepair(ctx, group, FixStreamName(stream), events);
  std::optional<Error> err;
  if (!bytes) err = bytes.error();
  if (session_->logger().TraceOn()) {
    session_->logger().TraceC(ctx, "Put log events result out: %v, err: %v",
                              bytes ? *bytes : 0, err);
  }
  runtime::TrackWithError(ctx, "CloudWatchLogs.PutLogEvents", start, &err);
  if (!bytes) return bytes.error();
  model::StreamStats stats;
  stats.NumBytes = *bytes;
  return stats;
}

// Sends the whole batch, and on an error it knows how to repair, fixes the cause and sends the
// batch again. Returns the counted bytes, or 0 when the service says it already has the data.
Result<int32_t> Client::SendWithRepair(const Context& ctx, std::string_view group,
                                       std::string_view stream,
                                       const std::vector<InputLogEvent>& events) {
  std::optional<std::string> token;
  std::optional<Error> last;
  // The count starts at 0 and includes the limit, so with kMaxWriteRepairs at 3 there are at most
  // four sends: the first one and three after repairs.
  for (int repairs = 0; repairs <= kMaxWriteRepairs; ++repairs) {
    auto answer = Call(*svc_, ctx, "PutLogEvents", [&](codec::JsonWriter& w) {
      w.Key("logEvents");
      w.BeginArray();
      for (const auto& e : events) {
        w.BeginObject();
        w.Key("message");
        w.String(e.Message);
        w.Key("timestamp");
        w.Int(e.Timestamp);
        w.EndObject();
      }
      w.EndArray();
      w.Key("logGroupName");
      w.String(group);
      w.Key("logStreamName");
      w.String(stream);
      // The first send carries no token; one is added only after the service has named the token
      // it expects.
      if (token) {
        w.Key("sequenceToken");
        w.String(*token);
      }
    });
    if (answer) {
      int32_t n = 0;
      for (const auto& e : events) {
        // Counts message bytes plus 4, skipping empty messages: "abc" and "" together give 7. The
        // sum is formed in unsigned arithmetic, so a huge total wraps instead of overflowing a
        // signed integer.
        if (!e.Message.empty()) n = static_cast<int32_t>(static_cast<uint32_t>(n) + e.Message.size() + 4);
      }
      return n;
    }
    last = answer.error();
    const ApiError* api = FindApiError(*last);
    const std::string code = api != nullptr ? api->code : "";
    // An earlier send already stored this batch, so it counts as success with no new bytes.
    if (code == "DataAlreadyAcceptedException") return 0;
    if (code == "InvalidSequenceTokenException") {
      // The old token is dropped first, so if the error body names no expected token, the next
      // send goes without one. `api` is non-null here, because `code` is empty when no API error
      // was found.
      token.reset();
      if (api->body.IsMap()) {
        if (const Value* t = api->body.Find("expectedSequenceToken"); t && t->AsText()) {
          token = std::string(*t->AsText());
        }
      }
      continue;
    }
    // Without auto_create_ a missing group or stream is a plain error. If creating them fails,
    // that error is returned instead of the one from the write.
    if (code == "ResourceNotFoundException" && auto_create_) {
      if (auto created = CreateGroupAndStream(group, stream); !created) return created.error();
      continue;
    }
    return *last;
  }
  // Reached only when each send ended in a repairable error, so `last` is set.
  return *last;
}

// The group must come first, since a stream is created inside it. The calls run on a background
// context rather than the writer's. "Already exists" counts as success for both, which covers a
// group that only lacks the stream and another writer creating them at the same moment.
Result<void> Client::CreateGroupAndStream(std::string_view group, std::string_view stream) {
  const Context bg = Background(session_->clock());
  auto g = Call(*svc_, bg, "CreateLogGroup", [&](codec::JsonWriter& w) {
    w.Key("logGroupName");
    w.String(group);
  });
  if (!g && ErrorCode(g.error()) != "ResourceAlreadyExistsException") return g.error();
  auto s = Call(*svc_, bg, "CreateLogStream", [&](codec::JsonWriter& w) {
    w.Key("logGroupName");
    w.String(group);
    w.Key("logStreamName");
    w.String(stream);
  });
  if (!s && ErrorCode(s.error()) != "ResourceAlreadyExistsException") return s.error();
  return Ok();
}

// Returns all events or an error; events from earlier pages are dropped when a later page fails.
// LogStreamName is sent as given, so a caller whose name was changed by FixStreamName on writing
// must pass the changed name.
Result<std::vector<OutputLogEvent>> Client::GetLogEvents(const Context& ctx, GetLogEventsInput& input) {
  const MonoTime start = ctx.clock().MonotonicNow();
  std::vector<OutputLogEvent> out;
  // A token left in `input` by the caller or an earlier read is discarded, so reading starts at
  // the first page.
  input.NextToken.reset();
  // The loop sits in a lambda called on the spot, so its early returns still reach the tracking
  // below. GetAllStreams and GetAllGroups are built the same way.
  Result<void> done = [&]() -> Result<void> {
    while (true) {
      if (get_events_limiter_) {
        if (auto w = get_events_limiter_->Wait(ctx); !w) {
          return Errorf("reached to rate limit for get log events, err: %v", w.error());
        }
      }
      auto page = Call(*svc_, ctx, "GetLogEvents", [&](codec::JsonWriter& w) {
        w.Key("logGroupName");
        w.String(input.LogGroupName);
        w.Key("logStreamName");
        w.String(input.LogStreamName);
        if (input.StartTime) { w.Key("startTime"); w.Int(*input.StartTime); }
        if (input.EndTime) { w.Key("endTime"); w.Int(*input.EndTime); }
        // Sent with every page, so it bounds one page and not the total number of events returned.
        if (input.Limit) { w.Key("limit"); w.Int(*input.Limit); }
        if (input.StartFromHead) { w.Key("startFromHead"); w.Bool(*input.StartFromHead); }
        if (input.NextToken) { w.Key("nextToken"); w.String(*input.NextToken); }
      });
      if (!page) return page.error();
      if (session_->logger().TraceOn()) {
        session_->logger().TraceC(ctx, "Get log events result for input: %v out: %v, err: %v",
                                  input, *page, nullptr);
      }
      const ValueList* events = ListOf(*page, "events");
      // An answer without an "events" list counts as an empty page and so ends the read.
      const size_t n = events != nullptr ? events->size() : 0;
      if (events != nullptr) {
        for (const Value& e : *events) {
          out.push_back({Text(e, "message"), Number(e, "timestamp"), Number(e, "ingestionTime")});
        }
      }
      const std::string next = Text(*page, "nextForwardToken");
      // An empty page ends the reading: at the end the service keeps returning its last token.
      if (next.empty() || n == 0) return Ok();
      // Written back to the caller's record. When reading ends, it still holds the token of the
      // last page that had both events and a token.
      input.NextToken = next;
    }
  }();
  std::optional<Error> err;
  if (!done) err = done.error();
  runtime::TrackWithError(ctx, "CloudWatchLogs.GetLogEvents", start, &err);
  if (!done) return done.error();
  return out;
}

// Lists the streams of one group and keeps those that all filters accept; with no filters every
// stream is kept. Filter pointers are used unchecked and must not be null.
Result<std::vector<LogStream>> Client::GetAllStreams(
    const Context& ctx, std::string_view group,
    const std::vector<std::shared_ptr<const StreamFilter>>& filters) {
  const MonoTime start = ctx.clock().MonotonicNow();
  std::vector<LogStream> out;
  Result<void> done = [&]() -> Result<void> {
    std::string token;
    do {
      if (describe_streams_limiter_) {
        if (auto w = describe_streams_limiter_->Wait(ctx); !w) {
          return Errorf("reached to rate limit for describe log streams, err: %v", w.error());
        }
      }
      auto page = Call(*svc_, Background(session_->clock()), "DescribeLogStreams", [&](codec::JsonWriter& w) {
        w.Key("logGroupName");
        w.String(group);
        // The first request has no token, and the key is then left out rather than sent empty.
        if (!token.empty()) { w.Key("nextToken"); w.String(token); }
      });
      if (!page) return page.error();
      if (session_->logger().TraceOn()) {
        session_->logger().TraceC(ctx, "Get log events result for groupName: %s out: %v, err: %v",
                                  std::string(group), *page, nullptr);
      }
      // A page without streams adds nothing but does not end the listing; unlike in GetLogEvents,
      // only a missing token does.
      if (const ValueList* streams = ListOf(*page, "logStreams")) {
        for (const Value& v : *streams) {
          LogStream s = StreamFrom(v);
          bool keep = true;
          for (const auto& f : filters) {
            // The first filter that refuses decides, and later ones are not asked. The debug line
            // prints `s`, so the record is moved into `out` only after the filters are done.
            if (!f->Match(s)) {
              session_->logger().DebugC(ctx, "Stream %s will not be added because it has been filtered out by %s filter. Stream: %+v.",
                                        s.LogStreamName, f->Name(), s);
              keep = false;
              break;
            }
          }
          if (keep) out.push_back(std::move(s));
        }
      }
      token = Text(*page, "nextToken");
    } while (!token.empty());
    return Ok();
  }();
  std::optional<Error> err;
  if (!done) err = done.error();
  runtime::TrackWithError(ctx, "CloudWatchLogs.GetAllStreams", start, &err);
  if (!done) return done.error();
  return out;
}

// Same paging and filtering as GetAllStreams, but over all groups the service returns, with the
// group limiter. An error on a later page discards the groups already collected.
Result<std::vector<LogGroup>> Client::GetAllGroups(
    const Context& ctx, const std::vector<std::shared_ptr<const GroupFilter>>& filters) {
  const MonoTime start = ctx.clock().MonotonicNow();
  std::vector<LogGroup> out;
  Result<void> done = [&]() -> Result<void> {
    std::string token;
    do {
      if (describe_groups_limiter_) {
        if (auto w = describe_groups_limiter_->Wait(ctx); !w) {
          return Errorf("reached to rate limit for describe log groups, err: %v", w.error());
        }
      }
      auto page = Call(*svc_, Background(session_->clock()), "DescribeLogGroups", [&](codec::JsonWriter& w) {
        if (!token.empty()) { w.Key("nextToken"); w.String(token); }
      });
      if (!page) return page.error();
      if (session_->logger().TraceOn()) {
        session_->logger().TraceC(ctx, "Get all log groups out: %v", *page);
      }
      if (const ValueList* groups = ListOf(*page, "logGroups")) {
        for (const Value& v : *groups) {
          LogGroup g = GroupFrom(v);
          bool keep = true;
          for (const auto& f : filters) {
            if (!f->Match(g)) {
              session_->logger().DebugC(ctx, "Log group %s will not be added because it has been filtered out by %s filter. Log group: %+v.",
                                        g.LogGroupName, f->Name(), g);
              keep = false;
              break;
            }
          }
          if (keep) out.push_back(std::move(g));
        }
      }
      // The token from this page asks for the next one; an answer without a token ends the loop.
      token = Text(*page, "nextToken");
    } while (!token.empty());
    return Ok();
  }();
  std::optional<Error> err;
  if (!done) err = done.error();
  runtime::TrackWithError(ctx, "CloudWatchLogs.GetAllGroups", start, &err);
  if (!done) return done.error();
  return out;
}

}  // namespace fq::stores::aws::cloudwatch
