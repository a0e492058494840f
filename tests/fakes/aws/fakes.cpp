/*
 * Answers AWS-style requests from in-memory state that tests set up and inspect through the other
 * methods. The base server passes a request to Serve, which works out the operation, applies any
 * planned failure and then reads or changes the state; OperationOf gives the same operation name
 * to Count. The operation comes from the Action form field, from the X-Amz-Target header, or from
 * method, path and query, depending on the service. Serve and the test-facing methods take the
 * same mu_, so neither sees a half-made change.
 */
#include "fakes/aws/fakes.h"

#include <pugixml.hpp>

#include <sstream>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/http.h"
#include "fq/stores/url.h"

namespace fq::test::aws {
namespace {

// A name that occurs more than once keeps its last value.
std::map<std::string, std::string> Form(std::string_view body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : stores::ParseQuery(body)) out[k] = v;
  return out;
}

// Keeps what follows the last dot, so secretsmanager.GetSecretValue becomes GetSecretValue; a
// value without a dot is returned whole.
std::string Target(const Received& r) {
  std::string t = r.header.Get("X-Amz-Target");
  auto dot = t.rfind('.');
  return dot == std::string::npos ? t : t.substr(dot + 1);
}

// A missing entry and one that is not text both give an empty string, so callers can't tell either
// from an empty value.
std::string Str(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  return f != nullptr && f->AsText() ? std::string(*f->AsText()) : std::string();
}

void JsonAnswer(net::ServerResponse& resp, std::string body) {
  resp.header.Set("Content-Type", "application/x-amz-json-1.1");
  resp.body = std::move(body);
}

// The expected sequence token is written only when the failure carries one, so a test can choose
// whether the client gets a token to retry with.
void JsonFail(net::ServerResponse& resp, const Failure& f) {
  resp.status = f.status;
  resp.header.Set("Content-Type", "application/x-amz-json-1.1");
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("__type");
    w.String(f.code);
    if (f.expected_token) {
      w.Key("expectedSequenceToken");
      w.String(*f.expected_token);
    }
    w.Key("message");
    w.String(f.message);
    w.EndObject();
  }
  resp.body = std::move(out);
}

void XmlFail(net::ServerResponse& resp, const Failure& f) {
  resp.status = f.status;
  resp.header.Set("Content-Type", "text/xml");
  resp.body = XmlError(f.code, f.message);
}

}  // namespace

// ---- STS -----------------------------------------------------------------------------------

std::vector<StsFake::Call> StsFake::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Failures queue up, and each is used by one AssumeRole request in the order added. Other actions
// are rejected before the queue is looked at.
void StsFake::FailNext(Failure f) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(f));
}

std::string StsFake::OperationOf(const Received& r) const { return Form(r.body)["Action"]; }

void StsFake::Serve(const Received& r, net::ServerResponse& resp) {
  auto form = Form(r.body);
  std::lock_guard lock(mu_);
  if (form["Action"] != "AssumeRole") {
    XmlFail(resp, {400, "InvalidAction", "unknown action"});
    return;
  }
  // Recorded ahead of the failure check, so Calls also lists attempts that were answered with an
  // error.
  calls_.push_back({form["RoleArn"], form["ExternalId"], form["RoleSessionName"], form["DurationSeconds"],
                    r.access_key});
  if (!failures_.empty()) {
    XmlFail(resp, failures_.front());
    failures_.pop_front();
    return;
  }
  // One number ties the three credentials together: the third success hands out ASIAFAKE3,
  // assumed-secret-3 and session-token-3.
  ++issued_;
  const std::string id = Sprintf("ASIAFAKE%d", issued_);
  const std::string secret = Sprintf("assumed-secret-%d", issued_);
  const std::string token = Sprintf("session-token-%d", issued_);
  // Puts the new credentials in the shared ring, so that fakes built on the same ring accept
  // requests signed with them.
  keys_->Add(id, secret, token);
  // An omitted duration counts as 900 seconds, which puts the expiry 15 minutes after the fake's
  // clock.
  const auto expires = clock_.Now() + std::chrono::seconds(std::stoll(form["DurationSeconds"].empty() ? "900" : form["DurationSeconds"]));
  resp.header.Set("Content-Type", "text/xml");
  resp.body = Sprintf(
      "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
      "<Credentials><AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
      "<SessionToken>%s</SessionToken><Expiration>%s</Expiration></Credentials>"
      "<AssumedRoleUser><Arn>%s/%s</Arn><AssumedRoleId>AROAFAKE:%s</AssumedRoleId></AssumedRoleUser>"
      "</AssumeRoleResult><ResponseMetadata><RequestId>fake</RequestId></ResponseMetadata></AssumeRoleResponse>",
      id, secret, token, codec::FormatTime(expires), form["RoleArn"], form["RoleSessionName"],
      form["RoleSessionName"]);
}

// ---- Secrets Manager -----------------------------------------------------------------------

void SecretsFake::PutString(std::string id, std::string secret_string) {
  std::lock_guard lock(mu_);
  secrets_[std::move(id)] = {std::move(secret_string), false};
}
// The text is kept and sent exactly as given, so the caller has to supply it in base64 already.
void SecretsFake::PutBinary(std::string id, std::string wire_base64) {
  std::lock_guard lock(mu_);
  secrets_[std::move(id)] = {std::move(wire_base64), true};
}
// For a secret stored with PutBinary this returns the base64 text, not the decoded bytes.
std::optional<std::string> SecretsFake::SecretString(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(id);
  if (it == secrets_.end()) return std::nullopt;
  return it->second.first;
}
// Applies to one request; a second call before that request arrives replaces the first body.
void SecretsFake::AnswerRaw(std::string body) {
  std::lock_guard lock(mu_);
  raw_ = std::move(body);
}

std::string SecretsFake::OperationOf(const Received& r) const { return Target(r); }

void SecretsFake::Serve(const Received& r, net::ServerResponse& resp) {
  std::lock_guard lock(mu_);
  // Comes before the body is parsed and the operation read, so the prepared text can answer any
  // request, even one that is not JSON.
  if (raw_) {
    JsonAnswer(resp, *raw_);
    raw_.reset();
    return;
  }
  auto doc = codec::ParseJson(r.body);
  if (!doc || !doc->IsMap()) {
    JsonFail(resp, {400, "SerializationException", "body is not JSON"});
    return;
  }
  const std::string op = Target(r);
  // CreateSecret carries the identifier under Name, while the other operations use SecretId.
  const std::string id = op == "CreateSecret" ? Str(*doc, "Name") : Str(*doc, "SecretId");
  auto it = secrets_.find(id);
  if (op == "GetSecretValue") {
    if (it == secrets_.end()) {
      JsonFail(resp, {400, "ResourceNotFoundException", "Secrets Manager can't find the specified secret."});
      return;
    }
    std::string out;
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("Name");
    w.String(id);
    w.Key(it->second.second ? "SecretBinary" : "SecretString");
    w.String(it->second.first);
    w.EndObject();
    w.Finish();
    JsonAnswer(resp, out);
  } else if (op == "PutSecretValue") {
    if (it == secrets_.end()) {
      JsonFail(resp, {400, "ResourceNotFoundException", "Secrets Manager can't find the specified secret."});
      return;
    }
    // Replaces the flag along with the text, so a secret that was binary is a string secret from
    // now on.
    it->second = {Str(*doc, "SecretString"), false};
    JsonAnswer(resp, "{\"Name\":\"" + id + "\"}");
  } else if (op == "CreateSecret") {
    if (it != secrets_.end()) {
      JsonFail(resp, {400, "ResourceExistsException", "the secret exists"});
      return;
    }
    secrets_[id] = {Str(*doc, "SecretString"), false};
    JsonAnswer(resp, "{\"Name\":\"" + id + "\"}");
  } else {
    JsonFail(resp, {400, "UnknownOperationException", op});
  }
}

// ---- CloudWatch Logs -----------------------------------------------------------------------

void CloudWatchFake::AddGroup(std::string group) {
  std::lock_guard lock(mu_);
  groups_[std::move(group)];
}
void CloudWatchFake::AddStream(std::string group, std::string stream) {
  std::lock_guard lock(mu_);
  groups_[std::move(group)][std::move(stream)];
}
// The pages are stored apart from the groups: GetLogEvents reads only these, so messages written
// by PutLogEvents don't appear there, and a stream needs no AddStream to have pages.
void CloudWatchFake::SetEventPages(std::string group, std::string stream,
                                   std::vector<std::vector<std::string>> pages) {
  std::lock_guard lock(mu_);
  pages_[group + "/" + stream] = std::move(pages);
}
// Replaces whatever failures were still waiting, and an empty list clears them. Each PutLogEvents
// request uses up one.
void CloudWatchFake::FailPuts(std::vector<Failure> failures) {
  std::lock_guard lock(mu_);
  put_failures_.assign(failures.begin(), failures.end());
}
// An unknown group or stream gives an empty list, just as an empty stream does; HasStream tells
// them apart.
std::vector<std::string> CloudWatchFake::Messages(const std::string& group, const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto g = groups_.find(group);
  if (g == groups_.end()) return {};
  auto s = g->second.find(stream);
  return s == g->second.end() ? std::vector<std::string>{} : s->second;
}
bool CloudWatchFake::HasStream(const std::string& group, const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto g = groups_.find(group);
  return g != groups_.end() && g->second.contains(stream);
}
// Holds one entry for each PutLogEvents request, including those answered with a failure; a
// request without a token adds an empty string.
std::vector<std::string> CloudWatchFake::PutTokens() const {
  std::lock_guard lock(mu_);
  return put_tokens_;
}

std::string CloudWatchFake::OperationOf(const Received& r) const { return Target(r); }

void CloudWatchFake::Serve(const Received& r, net::ServerResponse& resp) {
  std::lock_guard lock(mu_);
  auto doc = codec::ParseJson(r.body, {.keep_integers = true});
  if (!doc || !doc->IsMap()) {
    JsonFail(resp, {400, "SerializationException", "body is not JSON"});
    return;
  }
  const std::string op = Target(r);
  const std::string group = Str(*doc, "logGroupName");
  const std::string stream = Str(*doc, "logStreamName");
  const std::string token = Str(*doc, "nextToken");
  // The paging token is a decimal position: an item index for the Describe operations and a page
  // index for GetLogEvents. Without a token the listing starts at 0.
  size_t start = token.empty() ? 0 : std::stoul(token);
  if (op == "PutLogEvents") {
    // Noted before a planned failure is applied, so a test can compare the token of the first
    // attempt with that of the retry.
    put_tokens_.push_back(Str(*doc, "sequenceToken"));
    if (!put_failures_.empty()) {
      Failure f = put_failures_.front();
      put_failures_.pop_front();
      JsonFail(resp, f);
      return;
    }
    auto g = groups_.find(group);
    // Group and stream must both exist; a put never creates them, so a client has to call the
    // create operations first.
    if (g == groups_.end() || !g->second.contains(stream)) {
      JsonFail(resp, {400, "ResourceNotFoundException", "The specified log group does not exist."});
      return;
    }
    if (const Value* events = doc->Find("logEvents"); events && events->AsList()) {
      // Only the message text is kept, in the order of the request; the events' timestamps are
      // dropped.
      for (const Value& e : *events->AsList()) g->second[stream].push_back(Str(e, "message"));
    }
    JsonAnswer(resp, "{\"nextSequenceToken\":\"next\"}");
  } else if (op == "CreateLogGroup") {
    if (groups_.contains(group)) {
      JsonFail(resp, {400, "ResourceAlreadyExistsException", "The specified log group already exists"});
      return;
    }
    groups_[group];
    JsonAnswer(resp, "");
  } else if (op == "CreateLogStream") {
    auto g = groups_.find(group);
    if (g == groups_.end()) {
      JsonFail(resp, {400, "ResourceNotFoundException", "The specified log group does not exist."});
      return;
    }
    if (g->second.contains(stream)) {
      JsonFail(resp, {400, "ResourceAlreadyExistsException", "The specified log stream already exists"});
      return;
    }
    g->second[stream];
    JsonAnswer(resp, "");
  } else if (op == "DescribeLogGroups" || op == "DescribeLogStreams") {
    std::vector<std::string> names;
    if (op == "DescribeLogGroups") {
      for (const auto& [name, streams] : groups_) names.push_back(name);
    } else {
      auto g = groups_.find(group);
      if (g == groups_.end()) {
        JsonFail(resp, {400, "ResourceNotFoundException", "The specified log group does not exist."});
        return;
      }
      for (const auto& [name, events] : g->second) names.push_back(name);
    }
    std::string out;
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key(op == "DescribeLogGroups" ? "logGroups" : "logStreams");
    w.BeginArray();
    // With a page size of 2 and five names, the first answer has items 0 and 1 and token "2", the
    // next has 2 and 3 and token "4", and the last has item 4 and no token.
    for (size_t i = start; i < names.size() && i < start + page_size_; ++i) {
      w.BeginObject();
      w.Key(op == "DescribeLogGroups" ? "logGroupName" : "logStreamName");
      w.String(names[i]);
      w.Key("creationTime");
      w.Int(1700000000000 + static_cast<int64_t>(i));
      w.EndObject();
    }
    w.EndArray();
    // The strict comparison leaves the token out when the page ends exactly at the last name, so
    // the client isn't sent after an empty page.
    if (start + page_size_ < names.size()) {
      w.Key("nextToken");
      w.String(std::to_string(start + page_size_));
    }
    w.EndObject();
    w.Finish();
    JsonAnswer(resp, out);
  } else if (op == "GetLogEvents") {
    // A stream without pages gets an empty list here and is answered with no events instead of an
    // error.
    const auto& pages = pages_[group + "/" + stream];
    std::string out;
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("events");
    w.BeginArray();
    if (start < pages.size()) {
      for (const auto& m : pages[start]) {
        w.BeginObject();
        w.Key("message");
        w.String(m);
        w.Key("timestamp");
        w.Int(1700000000000);
        w.EndObject();
      }
    }
    w.EndArray();
    w.Key("nextForwardToken");
    // The token stops growing at the page count: with two pages, starts 0, 1 and 2 return "1", "2"
    // and "2". Getting back the token it sent tells the client that it has reached the end.
    w.String(std::to_string(std::min(start + 1, pages.size())));
    w.EndObject();
    w.Finish();
    JsonAnswer(resp, out);
  } else {
    JsonFail(resp, {400, "UnknownOperationException", op});
  }
}

// ---- EC2 -----------------------------------------------------------------------------------

void Ec2Fake::SetRegions(std::vector<RegionInfo> regions) {
  std::lock_guard lock(mu_);
  regions_ = std::move(regions);
}
// Replaces all tags of the resource; nothing is merged.
void Ec2Fake::SetTags(std::string resource, std::vector<std::pair<std::string, std::string>> tags) {
  std::lock_guard lock(mu_);
  tags_[std::move(resource)] = std::move(tags);
}
// The queue is checked before the action, so a failure hits the next request whatever it asks for.
void Ec2Fake::FailNext(Failure f) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(f));
}
std::map<std::string, std::string> Ec2Fake::LastForm() const {
  std::lock_guard lock(mu_);
  return last_form_;
}

std::string Ec2Fake::OperationOf(const Received& r) const { return Form(r.body)["Action"]; }

void Ec2Fake::Serve(const Received& r, net::ServerResponse& resp) {
  std::lock_guard lock(mu_);
  // Kept before failures are applied, so LastForm also shows a request that was refused.
  last_form_ = Form(r.body);
  if (!failures_.empty()) {
    Failure f = failures_.front();
    failures_.pop_front();
    resp.status = f.status;
    resp.body = Sprintf("<Response><Errors><Error><Code>%s</Code><Message>%s</Message></Error></Errors>"
                        "<RequestID>fake</RequestID></Response>", f.code, f.message);
    return;
  }
  resp.header.Set("Content-Type", "text/xml");
  const std::string action = last_form_["Action"];
  if (action == "DescribeRegions") {
    std::vector<std::string> wanted;
    // Filter values are numbered from 1 and reading stops at the first gap. Testing with contains
    // keeps the loop from adding entries to the stored form.
    for (int i = 1; last_form_.contains(Sprintf("Filter.1.Value.%d", i)); ++i) {
      wanted.push_back(last_form_[Sprintf("Filter.1.Value.%d", i)]);
    }
    std::string items;
    for (const auto& reg : regions_) {
      // Only a first filter named opt-in-status has an effect; with any other name, or with no
      // filter, all regions are listed. That filter without values matches no region.
      if (last_form_["Filter.1.Name"] == "opt-in-status" &&
          std::find(wanted.begin(), wanted.end(), reg.status) == wanted.end()) {
        continue;
      }
      items += Sprintf("<item><regionName>%s</regionName><regionEndpoint>ec2.%s.amazonaws.com</regionEndpoint>"
                       "<optInStatus>%s</optInStatus></item>", reg.name, reg.name, reg.status);
    }
    resp.body = "<DescribeRegionsResponse><requestId>fake</requestId><regionInfo>" + items +
                "</regionInfo></DescribeRegionsResponse>";
  } else if (action == "DescribeTags") {
    std::string items;
    // The first value of the first filter is taken as the resource id, without looking at the
    // filter's name. A resource with no tags gives an empty tagSet.
    const std::string id = last_form_["Filter.1.Value.1"];
    for (const auto& [k, v] : tags_[id]) {
      items += Sprintf("<item><resourceId>%s</resourceId><resourceType>instance</resourceType>"
                       "<key>%s</key><value>%s</value></item>", id, k, v);
    }
    resp.body = "<DescribeTagsResponse><requestId>fake</requestId><tagSet>" + items + "</tagSet></DescribeTagsResponse>";
  } else {
    resp.status = 400;
    resp.body = "<Response><Errors><Error><Code>InvalidAction</Code><Message>unknown</Message></Error></Errors></Response>";
  }
}

// ---- SQS -----------------------------------------------------------------------------------

std::string SqsFake::Send(std::string queue_url, std::string body) {
  std::lock_guard lock(mu_);
  std::string id = Sprintf("msg-%d", ++next_);
  queues_[std::move(queue_url)].push_back({id, std::move(body), "", false});
  return id;
}
// Makes received but undeleted messages available again, as if their visibility timeout had run
// out. An old receipt stays valid until the message is received again.
void SqsFake::Redeliver() {
  std::lock_guard lock(mu_);
  for (auto& [url, msgs] : queues_) {
    for (auto& m : msgs) m.in_flight = false;
  }
}
// Holds one failure per action: it is used up by the next request for that action, and setting it
// again before then replaces it.
void SqsFake::FailNext(std::string action, Failure f) {
  std::lock_guard lock(mu_);
  failures_[std::move(action)] = std::move(f);
}
// Messages in flight are counted too, since they stay in the queue until they are deleted.
size_t SqsFake::Pending(const std::string& queue_url) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(queue_url);
  return it == queues_.end() ? 0 : it->second.size();
}
std::vector<std::string> SqsFake::Deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

// Waiting releases mu_, which Serve needs in order to delete. Returns true at once if n deletions
// have already happened, and false if the bound passes first. The count runs over all queues.
bool SqsFake::WaitDeleted(size_t n, std::chrono::seconds bound) const {
  std::unique_lock lock(mu_);
  return deleted_cv_.wait_for(lock, bound, [&] { return deleted_.size() >= n; });
}

std::string SqsFake::OperationOf(const Received& r) const { return Form(r.body)["Action"]; }

void SqsFake::Serve(const Received& r, net::ServerResponse& resp) {
  std::lock_guard lock(mu_);
  auto form = Form(r.body);
  const std::string action = form["Action"];
  if (auto f = failures_.find(action); f != failures_.end()) {
    resp.status = f->second.status;
    resp.body = Sprintf("<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code><Message>%s</Message>"
                        "</Error><RequestId>fake</RequestId></ErrorResponse>", f->second.code, f->second.message);
    // Erased only after the response is built, because f points into the map and is invalid
    // afterwards.
    failures_.erase(f);
    return;
  }
  resp.header.Set("Content-Type", "text/xml");
  // An unknown URL creates an empty queue, so receiving from it succeeds with no messages.
  auto& queue = queues_[form["QueueUrl"]];
  // Message bodies are often JSON or XML themselves, and unescaped markup would break the answer
  // around them.
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '&') out += "&amp;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
    return out;
  };
  if (action == "ReceiveMessage") {
    // One message is returned when the request gives no maximum. The answer is sent at once even
    // if the queue has nothing to offer; no wait time is honoured.
    int max = form.contains("MaxNumberOfMessages") ? std::stoi(form["MaxNumberOfMessages"]) : 1;
    std::string items;
    for (auto& m : queue) {
      if (max == 0) break;
      if (m.in_flight) continue;
      m.in_flight = true;
      // Each delivery gets a new receipt, which makes the one from an earlier delivery useless for
      // deleting.
      m.receipt = Sprintf("rh-%s-%d", m.id, ++next_);
      --max;
      items += Sprintf("<Message><MessageId>%s</MessageId><ReceiptHandle>%s</ReceiptHandle>"
                       "<MD5OfBody>x</MD5OfBody><Body>%s</Body></Message>", m.id, m.receipt, escape(m.body));
    }
    resp.body = "<ReceiveMessageResponse><ReceiveMessageResult>" + items +
                "</ReceiveMessageResult><ResponseMetadata><RequestId>fake</RequestId></ResponseMetadata>"
                "</ReceiveMessageResponse>";
  } else if (action == "DeleteMessageBatch") {
    std::string items;
    // Entries are numbered from 1 and handled one by one, so a single answer can mix deletions and
    // errors.
    for (int i = 1; form.contains(Sprintf("DeleteMessageBatchRequestEntry.%d.Id", i)); ++i) {
      const std::string id = form[Sprintf("DeleteMessageBatchRequestEntry.%d.Id", i)];
      const std::string rh = form[Sprintf("DeleteMessageBatchRequestEntry.%d.ReceiptHandle", i)];
      auto it = std::find_if(queue.begin(), queue.end(), [&](const Msg& m) { return m.receipt == rh; });
      // Reached when the message is already deleted or has been delivered again under a newer
      // receipt.
      if (it == queue.end()) {
        items += Sprintf("<BatchResultErrorEntry><Id>%s</Id><Code>ReceiptHandleIsInvalid</Code>"
                         "<Message>gone</Message><SenderFault>true</SenderFault></BatchResultErrorEntry>", id);
        continue;
      }
      // The id is copied before the erase, which invalidates the iterator.
      deleted_.push_back(it->id);
      deleted_cv_.notify_all();
      queue.erase(it);
      items += Sprintf("<DeleteMessageBatchResultEntry><Id>%s</Id></DeleteMessageBatchResultEntry>", id);
    }
    resp.body = "<DeleteMessageBatchResponse><DeleteMessageBatchResult>" + items +
                "</DeleteMessageBatchResult></DeleteMessageBatchResponse>";
  } else {
    resp.status = 400;
    resp.body = "<ErrorResponse><Error><Code>InvalidAction</Code><Message>unknown</Message></Error></ErrorResponse>";
  }
}

// ---- instance metadata ---------------------------------------------------------------------

void ImdsFake::Set(std::string path, std::string value) {
  std::lock_guard lock(mu_);
  values_[std::move(path)] = std::move(value);
}
// Makes the next metadata read fail with 401, even with the current token. That refusal clears the
// flag; issuing a new token does not.
void ImdsFake::ExpireToken() {
  std::lock_guard lock(mu_);
  expire_ = true;
}
int ImdsFake::TokensIssued() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

std::string ImdsFake::OperationOf(const Received& r) const { return r.method + " " + r.path; }

// Plays the session-token flow: a PUT hands out a token, and a metadata GET must present it.
void ImdsFake::Serve(const Received& r, net::ServerResponse& resp) {
  std::lock_guard lock(mu_);
  if (r.method == "PUT" && r.path == "/latest/api/token") {
    // The lifetime header has to be there, but its value is not used, so tokens never expire by
    // time.
    if (r.header.Get("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      resp.status = 400;
      return;
    }
    ++tokens_;
    resp.body = Sprintf("token-%d", tokens_);
    return;
  }
  if (r.method != "GET" || !r.path.starts_with("/latest/meta-data/")) {
    resp.status = 405;
    return;
  }
  // Only the newest token matches: once token-2 is issued, token-1 is refused.
  if (r.header.Get("X-aws-ec2-metadata-token") != Sprintf("token-%d", tokens_) || expire_) {
    expire_ = false;
    resp.status = 401;
    return;
  }
  auto it = values_.find(r.path.substr(std::string_view("/latest/meta-data/").size()));
  if (it == values_.end()) {
    resp.status = 404;
    return;
  }
  resp.body = it->second;
}

// ---- S3 administration ---------------------------------------------------------------------

void S3AdminFake::AddBucket(std::string name) {
  std::lock_guard lock(mu_);
  buckets_[std::move(name)];
}
// Creates the bucket if needed and overwrites an object with the same key.
void S3AdminFake::AddObject(std::string bucket, std::string key, std::string body) {
  std::lock_guard lock(mu_);
  buckets_[std::move(bucket)].objects[std::move(key)] = std::move(body);
}
// Versions are a separate list of key and version id pairs, so adding one doesn't create an object
// to GET.
void S3AdminFake::AddVersion(std::string bucket, std::string key, std::string version) {
  std::lock_guard lock(mu_);
  buckets_[std::move(bucket)].versions.emplace_back(std::move(key), std::move(version));
}
// Serve returns the body unchanged for a GET of the subresource, so the name must be one from
// kSubresources to have an effect.
void S3AdminFake::SetConfig(std::string bucket, std::string subresource, std::string body) {
  std::lock_guard lock(mu_);
  buckets_[std::move(bucket)].config[std::move(subresource)] = std::move(body);
}
// Returns a copy, so a test can examine it while the server goes on working.
std::optional<S3AdminFake::Bucket> S3AdminFake::GetBucket(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(name);
  if (it == buckets_.end()) return std::nullopt;
  return it->second;
}
// Stays in force for all later requests with this operation. The name must be spelled as
// OperationOf returns it, such as "GET tagging" or "UploadPart".
void S3AdminFake::Fail(std::string operation, Failure f) {
  std::lock_guard lock(mu_);
  failures_[std::move(operation)] = std::move(f);
}
void S3AdminFake::SetSelectAnswer(std::string frames) {
  std::lock_guard lock(mu_);
  select_ = std::move(frames);
}

namespace {
struct S3Path {
  std::string bucket, key;
};
// Expects a path-style address with its leading slash: "/b/dir/a.txt" gives bucket b and key
// dir/a.txt, and "/b" gives an empty key, which marks a request on the bucket itself.
S3Path SplitPath(std::string_view path) {
  std::string p = net::PercentDecode(path.substr(1));
  auto slash = p.find('/');
  if (slash == std::string::npos) return {p, ""};
  return {p.substr(0, slash), p.substr(slash + 1)};
}
std::map<std::string, std::string> QueryMap(std::string_view q) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : stores::ParseQuery(q)) out[k] = v;
  return out;
}
// Both OperationOf and Serve go through this list, so a name added here gets PUT, GET and DELETE
// support at once, with NoSuchConfiguration as the answer while it is unset.
constexpr const char* kSubresources[] = {"tagging", "encryption", "versioning", "publicAccessBlock",
                                         "policy", "notification", "lifecycle"};
}  // namespace

// The query parameters are tested in a fixed order and the first match decides; the plain "bucket"
// and "object" names are what remains.
std::string S3AdminFake::OperationOf(const Received& r) const {
  auto [bucket, key] = SplitPath(r.path);
  auto q = QueryMap(r.query);
  if (key.empty()) {
    for (const char* sub : kSubresources) {
      if (q.contains(sub)) return r.method + " " + sub;
    }
    if (q.contains("versions")) return "ListObjectVersions";
    if (q.contains("delete")) return "DeleteObjects";
    if (q.contains("list-type")) return "ListObjectsV2";
    return r.method + " bucket";
  }
  if (q.contains("uploads")) return "CreateMultipartUpload";
  // Must come before the uploadId test, because a part upload carries both parameters and would
  // otherwise be taken for a completion.
  if (q.contains("partNumber")) return "UploadPart";
  if (q.contains("uploadId")) return r.method == "DELETE" ? "AbortMultipartUpload" : "CompleteMultipartUpload";
  if (q.contains("select")) return "SelectObjectContent";
  return r.method + " object";
}

void S3AdminFake::Serve(const Received& r, net::ServerResponse& resp) {
  const std::string op = OperationOf(r);
  auto [bucket, key] = SplitPath(r.path);
  auto q = QueryMap(r.query);
  std::lock_guard lock(mu_);
  resp.header.Set("Content-Type", "application/xml");
  // Looked up before the bucket, so a planned failure works for a bucket that doesn't exist. The
  // entry is not erased here.
  if (auto f = failures_.find(op); f != failures_.end()) {
    resp.status = f->second.status;
    resp.body = Sprintf("<Error><Code>%s</Code><Message>%s</Message></Error>", f->second.code, f->second.message);
    return;
  }
  auto fail = [&](int status, std::string_view code) {
    resp.status = status;
    resp.body = Sprintf("<Error><Code>%s</Code><Message>%s</Message><RequestId>fake</RequestId></Error>",
                        std::string(code), std::string(code));
  };
  // Handled before the lookup, which would reject a bucket that is yet to be created. An existing
  // bucket keeps its contents.
  if (op == "PUT bucket") {
    buckets_[bucket];
    return;
  }
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) {
    // An answer to HEAD has no body, so the status alone has to tell that the bucket is missing.
    if (r.method == "HEAD") {
      resp.status = 404;
      return;
    }
    fail(404, "NoSuchBucket");
    return;
  }
  Bucket& bk = b->second;
  for (const char* sub : kSubresources) {
    if (op == std::string("PUT ") + sub) {
      // Only the presence of the header is tested, not whether it matches the body; policy is
      // exempt.
      if (r.header.Get("Content-MD5").empty() && std::string_view(sub) != "policy") {
        fail(400, "InvalidRequest");  // the service requires the integrity header
        return;
      }
      bk.config[sub] = r.body;
      return;
    }
    // Removing a configuration that was never set also succeeds with 204.
    if (op == std::string("DELETE ") + sub) {
      bk.config.erase(sub);
      resp.status = 204;
      return;
    }
    if (op == std::string("GET ") + sub) {
      auto c = bk.config.find(sub);
      // What an unset configuration looks like depends on its kind: versioning and notification
      // answer with an empty document and success, while the others give a 404 with an error code.
      if (c == bk.config.end()) {
        if (std::string_view(sub) == "encryption") return fail(404, "ServerSideEncryptionConfigurationNotFoundError");
        if (std::string_view(sub) == "publicAccessBlock") return fail(404, "NoSuchPublicAccessBlockConfiguration");
        if (std::string_view(sub) == "versioning") {
          resp.body = "<VersioningConfiguration/>";
          return;
        }
        if (std::string_view(sub) == "notification") {
          resp.body = "<NotificationConfiguration/>";
          return;
        }
        return fail(404, "NoSuchConfiguration");
      }
      resp.body = c->second;
      return;
    }
  }
  if (op == "HEAD bucket") return;
  if (op == "DELETE bucket") {
    // Leftover versions block the deletion as well as objects do, so a client has to clear both
    // first.
    if (!bk.objects.empty() || !bk.versions.empty()) return fail(409, "BucketNotEmpty");
    buckets_.erase(b);
    resp.status = 204;
    return;
  }
  if (op == "ListObjectVersions") {
    std::string items;
    for (const auto& [k, v] : bk.versions) {
      items += Sprintf("<Version><Key>%s</Key><VersionId>%s</VersionId></Version>", k, v);
    }
    resp.body = "<ListVersionsResult><IsTruncated>false</IsTruncated>" + items + "</ListVersionsResult>";
    return;
  }
  if (op == "DeleteObjects") {
    pugi::xml_document doc;
    doc.load_buffer(r.body.data(), r.body.size());
    for (pugi::xml_node o : doc.child("Delete").children("Object")) {
      const std::string k = o.child_value("Key"), v = o.child_value("VersionId");
      // Removes just the named version, while the next line drops the object under that key
      // whatever version was named. An entry without a VersionId reads as an empty string.
      std::erase_if(bk.versions, [&](const auto& e) { return e.first == k && e.second == v; });
      bk.objects.erase(k);
    }
    resp.body = "<DeleteResult/>";
    return;
  }
  if (op == "ListObjectsV2") {
    // A request without a prefix gets an empty one, which matches every key. The listing is always
    // complete in one answer.
    const std::string prefix = q["prefix"];
    std::string items;
    for (const auto& [k, v] : bk.objects) {
      if (!k.starts_with(prefix)) continue;
      items += Sprintf("<Contents><Key>%s</Key><Size>%d</Size><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>",
                       k, v.size());
    }
    resp.body = "<ListBucketResult><IsTruncated>false</IsTruncated>" + items + "</ListBucketResult>";
    return;
  }
  if (op == "CreateMultipartUpload") {
    // Multipart requests are only counted: the upload id is fixed, part bodies are not kept, and
    // completing an upload stores no object.
    ++started;
    resp.body = "<InitiateMultipartUploadResult><UploadId>upload-1</UploadId></InitiateMultipartUploadResult>";
    return;
  }
  if (op == "UploadPart") {
    // The tag is made from the part number, so part 3 gets "etag-3" and a test can tell which part
    // a tag belongs to.
    resp.header.Set("ETag", "\"etag-" + q["partNumber"] + "\"");
    return;
  }
  if (op == "CompleteMultipartUpload") {
    ++completed;
    resp.body = "<CompleteMultipartUploadResult/>";
    return;
  }
  if (op == "AbortMultipartUpload") {
    ++aborted;
    resp.status = 204;
    return;
  }
  if (op == "SelectObjectContent") {
    resp.header.Set("Content-Type", "application/octet-stream");
    resp.body = select_;
    return;
  }
  if (op == "PUT object") {
    bk.objects[key] = r.body;
    resp.header.Set("ETag", "\"object\"");
    return;
  }
  if (op == "GET object" || op == "HEAD object") {
    auto o = bk.objects.find(key);
    if (o == bk.objects.end()) return fail(404, "NoSuchKey");
    // HEAD shares the lookup and the 404 with GET but leaves the body empty.
    if (op == "GET object") resp.body = o->second;
    return;
  }
  if (op == "DELETE object") {
    // Erasing a key that isn't there does nothing and is still answered with 204.
    bk.objects.erase(key);
    resp.status = 204;
    return;
  }
  // Reached by requests on an existing bucket whose operation matched none of the branches, such
  // as "POST object".
  fail(400, "NotImplemented");
}

// ---- scripted answers ----------------------------------------------------------------------

void ScriptedFake::Script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  answers_.assign(answers.begin(), answers.end());
}

std::string ScriptedFake::OperationOf(const Received& r) const { return r.method + " " + r.path; }

// Answers are used in order and the last one repeats: a script of A and B gives A, B, B and so on.
// Without a script the response keeps its defaults.
void ScriptedFake::Serve(const Received&, net::ServerResponse& resp) {
  std::lock_guard lock(mu_);
  if (answers_.empty()) return;
  // Copied because pop_front destroys the element while its fields are still needed below.
  const Answer a = answers_.front();
  if (answers_.size() > 1) answers_.pop_front();
  resp.status = a.status;
  if (!a.content_type.empty()) resp.header.Set("Content-Type", a.content_type);
  resp.body = a.body;
}

}  // namespace fq::test::aws
