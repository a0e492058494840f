// The structured-ingest destination: each observation group becomes one payload (a block of
// source tags and the group's events), posted in a request of its own; the requests of one
// batch go out in parallel.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"

namespace fq::destinations::humio {

struct Settings {
  std::string Token;
  std::string Endpoint;  // the base URL
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

// The group's properties, and the configuration and the run that sent them.
struct Tags : frame::GroupProperties {
  std::string ConfID;
  std::string Tag;
};

struct Event {
  std::string Timestamp;
  // Sorted by name; text or number values.
  std::map<std::string, Value> Attributes;
  std::string RawString;
};

struct Payload {
  Tags tags;
  std::vector<Event> Events;
};
using Payloads = std::vector<Payload>;
// One request's body, encoded when the batch was converted, and the data type of its events
// (a group's log type, "metric" or "alert"): a body counts as one line of that type.
struct Body {
  std::shared_ptr<const std::string> bytes;
  std::string type;
};
// The request bodies of one send.
using Bodies = std::vector<Body>;

// The JSON array of the one payload, as one request's body.
Result<std::string> Encode(const Payload& p);

class Pusher final : public frame::Destination<Bodies, Settings> {
 public:
  explicit Pusher(const Made& made);
  // One request of a body per group with something to send, its lines a body each by data
  // type; none when no group has.
  Result<std::vector<output::Converted<Bodies>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // A POST per body, a few at a time. When some bodies fail, only they are left to send again
  // (with a line each), and the others count as sent.
  output::SendOutcome Send(const Context& ctx, const Bodies& bodies) override;
  // Observations left out because a number of theirs has no JSON form.
  int64_t Unencodable() const { return unencodable_.load(); }

 private:
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Tags TagsOf(const model::ObservationAttributes& a) const;

  std::string conf_id_;
  std::string url_;
  frame::SizeHint body_size_;
  mutable std::atomic<int64_t> unencodable_{0};
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::humio
