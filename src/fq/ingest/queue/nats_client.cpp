// The NATS connection on nats.c with the few JetStream management calls the input needs, made
// as plain requests on the JetStream API subjects:
//   $JS.API.CONSUMER.INFO.<stream>.<durable>            load a durable consumer
//   $JS.API.CONSUMER.DURABLE.CREATE.<stream>.<durable>  create it
//   $JS.API.CONSUMER.MSG.NEXT.<stream>.<durable>        pull one message (reply to an inbox)
// and "+ACK" published to a message's reply subject.
#include <nats/nats.h>

#include <chrono>

#include "fq/base/channel.h"
#include "fq/codec/json.h"
#include "fq/ingest/queue/nats.h"

namespace fq::ingest::queue {
namespace {

// The one API error that CreateConsumer accepts on lookup: it means the durable has yet to be
// created.
constexpr int kConsumerNotFound = 10014;
// 1,048,576 bytes; Request refuses a longer answer before parsing it.
constexpr size_t kMaxReplyBytes = size_t{1} << 20;

// nats.c keeps the last error per thread, and it may stem from an earlier call. Its detailed text
// is used only when its status equals s; otherwise the generic text of s is returned.
Error NatsError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text != nullptr && *text != '\0' && last == s) return Error(std::string(text));
  return Error(std::string(natsStatus_GetText(s)));
}

// JetStream's JSON API takes durations as whole nanoseconds: 5 s becomes 5000000000.
int64_t Nanos(Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
// For nats.c timeouts. The cast cuts off fractions, so 300 microseconds would become 0; the lower
// bound makes it 1.
int64_t NatsMillis(Duration d) {
  return std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 1);
}

// Accepts a number however the parser stored it, signed, unsigned or floating, and cuts off a
// fraction. A missing or non-numeric field gives nullopt, which compares unequal to any code.
std::optional<int64_t> IntField(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  if (f == nullptr) return std::nullopt;
  if (auto s = f->WidenSigned()) return *s;
  if (auto u = f->WidenUnsigned()) return static_cast<int64_t>(*u);
  if (auto d = f->WidenFloat()) return static_cast<int64_t>(*d);
  return std::nullopt;
}

// A missing field and one that is not text both read as empty, so callers cannot tell them apart.
std::string TextField(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  if (f == nullptr) return "";
  auto t = f->AsText();
  return t ? std::string(*t) : std::string();
}

// The "Status" of a status message (no messages, request timeout), or empty for a message.
std::string StatusOf(natsMsg* msg) {
  // The header's strings belong to the message, so they are copied into out. The code comes first,
  // as in "408 Request Timeout", which lets NextMsg test the prefix.
  const char* status = nullptr;
  if (natsMsgHeader_Get(msg, "Status", &status) != NATS_OK || status == nullptr) return "";
  std::string out = status;
  const char* description = nullptr;
  if (natsMsgHeader_Get(msg, "Description", &description) == NATS_OK && description != nullptr) {
    out += " ";
    out += description;
  }
  return out;
}

using MsgPtr = std::shared_ptr<natsMsg>;
// From here on the message is destroyed with its last MsgPtr, so early returns need no cleanup.
MsgPtr Own(natsMsg* m) { return MsgPtr(m, &natsMsg_Destroy); }

// A delivered message that can still be acknowledged after its consumer is gone: keep_ holds the
// connection object, and with it the raw nc_. The payload is copied into a vector because Data
// returns a reference to one.
class Message final : public NatsMessage {
 public:
  Message(std::shared_ptr<void> keep, natsConnection* nc, MsgPtr msg)
      : keep_(std::move(keep)), nc_(nc), msg_(std::move(msg)) {
    const char* data = natsMsg_GetData(msg_.get());
    const int len = natsMsg_GetDataLength(msg_.get());
    if (data != nullptr && len > 0) data_.assign(data, data + len);
  }
  Result<void> Ack() override {
    // The reply subject is where the acknowledgment goes; a message without one cannot be
    // acknowledged.
    const char* reply = natsMsg_GetReply(msg_.get());
    if (reply == nullptr || *reply == '\0') return Errorf("nats: message is not bound to a subscription");
    // Ok means that the client library accepted the publish, not that the server has processed the
    // acknowledgment.
    if (natsStatus s = natsConnection_PublishString(nc_, reply, "+ACK"); s != NATS_OK) {
      return NatsError(s);
    }
    return Ok();
  }
  const std::vector<uint8_t>& Data() const override { return data_; }

 private:
  std::shared_ptr<void> keep_;  // the connection
  natsConnection* nc_;
  MsgPtr msg_;
  std::vector<uint8_t> data_;
};

// What a subscription's callback reaches; it lives as long as the connection, so a callback
// that runs late finds it. `open` goes false when the consumer closes, and the callback holds
// `mu` while it hands a message on, so Close waits for a handler that runs.
struct Delivery {
  std::mutex mu;
  bool open = true;
  // Weak, because the connection owns this record through deliveries_; a strong pointer would form
  // a cycle and neither would ever be freed.
  std::weak_ptr<void> keep;  // the connection
  natsConnection* nc = nullptr;
  NatsMessageHandler handler;                  // push consumers
  std::shared_ptr<Channel<MsgPtr>> replies;    // pull consumers

  // Plain C callback, with the record passed as the closure. The message is owned before anything
  // else, so it is freed on each path that drops it.
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* raw, void* closure) {
    auto* d = static_cast<Delivery*>(closure);
    MsgPtr msg = Own(raw);
    // Held during the handler call too, so one consumer hands on one message at a time. A handler
    // must not close its own consumer, as Close takes the same mutex.
    std::lock_guard lock(d->mu);
    if (!d->open) return;
    if (d->replies) {
      (void)d->replies->TrySend(std::move(msg));
      return;
    }
    // Heartbeats and flow-control messages carry a status and no payload to read.
    if (!StatusOf(msg.get()).empty()) return;
    // Fails once the connection object is being destroyed; the message is then dropped
    // unacknowledged.
    auto keep = d->keep.lock();
    if (keep && d->handler) d->handler(std::make_unique<Message>(keep, d->nc, std::move(msg)));
  }
};

// One subscription for the whole life of the consumer. In push mode messages go straight from
// Delivery to the handler; in pull mode NextMsg publishes a request and waits on the replies
// channel that Delivery fills.
class Consumer final : public NatsConsumer {
 public:
  Consumer(std::shared_ptr<void> keep, natsConnection* nc, std::shared_ptr<Delivery> delivery,
           natsSubscription* sub, std::string next_subject, std::string inbox, Duration timeout)
      : keep_(std::move(keep)),
        nc_(nc),
        delivery_(std::move(delivery)),
        sub_(sub),
        next_subject_(std::move(next_subject)),
        inbox_(std::move(inbox)),
        timeout_(timeout) {}
  ~Consumer() override { (void)Close(); }

  Result<void> Close() override {
    std::lock_guard lock(close_mu_);
    // A null sub_ marks a closed consumer, so a repeated Close, such as the destructor's after an
    // explicit one, does nothing.
    if (sub_ == nullptr) return Ok();
    {
      // Taking the mutex waits for a handler that is running, and later callbacks see open as
      // false. The scope ends before the unsubscribe, so a late callback is not held up by it.
      std::lock_guard dl(delivery_->mu);
      delivery_->open = false;
    }
    const natsStatus s = natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
    sub_ = nullptr;
    // A closed connection or an already invalid subscription leaves nothing to undo, so neither
    // counts as a failure.
    if (s != NATS_OK && s != NATS_CONNECTION_CLOSED && s != NATS_INVALID_SUBSCRIPTION) {
      return NatsError(s);
    }
    return Ok();
  }

  Result<std::unique_ptr<NatsMessage>> NextMsg(const Context& ctx) override {
    if (!delivery_->replies) return Errorf("nats: not a pull consumer");
    // A message that came after an earlier pull gave up is read first.
    if (auto late = TakeMessage()) return late;
    // The server ends the request a little before the pass does, with a timeout status.
    const Duration expires = timeout_ - std::min<Duration>(timeout_ / 10, std::chrono::milliseconds(500));
    const std::string body = Sprintf(R"({"batch":1,"expires":%d})", Nanos(expires));
    // The inbox goes along as the reply subject, so the answer reaches the subscription made in
    // CreateConsumer and no new one is needed per pull.
    if (natsStatus s = natsConnection_PublishRequest(nc_, next_subject_.c_str(), inbox_.c_str(),
                                                      body.data(), static_cast<int>(body.size()));
        s != NATS_OK) {
      return NatsError(s);
    }
    while (true) {
      auto reply = delivery_->replies->Receive(ctx);
      // The request may still be open on the server. If its message arrives later, it waits in the
      // channel for the next call.
      if (!reply) return Errorf("nats: timeout");
      if (std::string status = StatusOf(reply->get()); !status.empty()) {
        // Request timeout and no messages both mean that nothing was there to read, so they share
        // the text of a local timeout. Any other status is passed on with its description.
        if (status.starts_with("408") || status.starts_with("404")) return Errorf("nats: timeout");
        return Errorf("nats: %s", status);
      }
      return std::unique_ptr<NatsMessage>(std::make_unique<Message>(keep_, nc_, std::move(*reply)));
    }
  }

 private:
  // Throws away leftover statuses of earlier pulls, which would otherwise end the new one early,
  // and returns the first real message, or null once the channel is empty.
  std::unique_ptr<NatsMessage> TakeMessage() {
    while (auto reply = delivery_->replies->TryReceive()) {
      if (StatusOf(reply->get()).empty()) return std::make_unique<Message>(keep_, nc_, std::move(*reply));
    }
    return nullptr;
  }

  std::shared_ptr<void> keep_;  // the connection
  natsConnection* nc_;
  std::shared_ptr<Delivery> delivery_;
  std::mutex close_mu_;
  natsSubscription* sub_;
  std::string next_subject_;
  std::string inbox_;
  Duration timeout_;
};

// Owns the nats.c connection, its options and the Delivery records. Consumers and messages hold
// shared pointers to it, so it is destroyed only after the last of them. It must itself live in a
// shared_ptr, since CreateConsumer calls shared_from_this.
class Connection final : public NatsConnection,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(natsConnection* nc, natsOptions* opts, Duration timeout)
      : nc_(nc), opts_(opts), timeout_(timeout) {}
  // The connection goes before its options. deliveries_ is released after this body, so the
  // closures outlast the connection that calls them.
  ~Connection() override {
    Close();
    natsConnection_Destroy(nc_);
    natsOptions_Destroy(opts_);
  }

  // Closes without freeing, so a late Ack or Close gets an error status instead of a dangling
  // pointer.
  void Close() override { natsConnection_Close(nc_); }

  // Looks the durable up, subscribes, and creates the durable only if the lookup did not find it.
  // An existing one keeps its server-side settings: ack_wait and the policies in the options apply
  // on creation alone.
  Result<std::shared_ptr<NatsConsumer>> CreateConsumer(const NatsConsumerOptions& o,
                                                       NatsMessageHandler handler) override {
    const std::string& durable = o.subject;
    auto info = Request(Sprintf("$JS.API.CONSUMER.INFO.%s.%s", o.stream, durable), "");
    if (!info) return Errorf("failed to load or create consumer, err: %v", info.error());
    std::string deliver_subject;
    bool exists = false;
    if (const Value* err = info->Find("error"); err != nullptr) {
      // An error without a usable err_code is also unequal here and so fails the call.
      if (IntField(*err, "err_code") != kConsumerNotFound) {
        return Errorf("failed to load or create consumer, err: %v", ApiError(*err));
      }
    } else {
      exists = true;
      if (const Value* config = info->Find("config"); config != nullptr) {
        deliver_subject = TextField(*config, "deliver_subject");
      }
      // A deliver_subject is what makes a consumer a push consumer. A durable of the other kind is
      // refused, since the chosen way of reading would never get its messages.
      if (o.push && deliver_subject.empty()) {
        return Errorf("failed to load or create consumer, err: %v",
                      Error(Sprintf("consumer %q is a pull consumer", durable)));
      }
      if (!o.push && !deliver_subject.empty()) {
        return Errorf("failed to load or create consumer, err: %v",
                      Error(Sprintf("consumer %q is a push consumer", durable)));
      }
    }

    auto delivery = std::make_shared<Delivery>();
    delivery->nc = nc_;
    delivery->keep = weak_from_this();
    std::string inbox = NewInbox();
    if (o.push) {
      delivery->handler = std::move(handler);
      // An existing push consumer keeps delivering to its own subject: listen there.
      if (exists) inbox = deliver_subject;
    } else {
      // A channel instead of a handler marks pull mode for both OnMessage and NextMsg.
      delivery->replies = std::make_shared<Channel<MsgPtr>>(64);
    }
    natsSubscription* sub = nullptr;
    // Subscribes before the durable is created, because a new push consumer may start sending at
    // once and nobody would be listening yet. The closure is a bare pointer: the local shared_ptr
    // covers it until deliveries_ does.
    if (natsStatus s = natsConnection_Subscribe(&sub, nc_, inbox.c_str(), &Delivery::OnMessage,
                                                delivery.get());
        s != NATS_OK) {
      if (o.push) return Errorf("failed to subscribe for push mode, err: %v", NatsError(s));
      return Errorf("failed to load or create consumer, err: %v", NatsError(s));
    }
    {
      std::lock_guard lock(deliveries_mu_);
      // Records stay until the connection ends, even for closed consumers, because a callback may
      // still hold the pointer.
      deliveries_.push_back(delivery);
    }
    // Built before the create request so that each error return below unsubscribes through its
    // destructor.
    auto consumer = std::make_shared<Consumer>(
        shared_from_this(), nc_, delivery, sub, Sprintf("$JS.API.CONSUMER.MSG.NEXT.%s.%s", o.stream, durable), inbox,
        o.timeout);
    if (!exists) {
      // With "all", a new durable starts at the oldest message the stream still has.
      ValueMap config{{"durable_name", Value(durable)},
                      {"filter_subject", Value(o.subject)},
                      {"deliver_policy", Value("all")},
                      {"replay_policy", Value("instant")},
                      {"ack_policy", Value(o.disable_acks ? "none" : "explicit")}};
      // Without acknowledgments there is nothing to wait for, so the field is left out.
      if (!o.disable_acks) config.Set("ack_wait", Value::Int64(Nanos(o.ack_wait)));
      if (o.push) {
        config.Set("deliver_subject", Value(inbox));
        config.Set("sample_freq", Value("100%"));
      }
      auto body = codec::ToJson(Value(ValueMap{{"stream_name", Value(o.stream)},
                                               {"config", Value(std::move(config))}}));
      if (!body) return Errorf("failed to load or create consumer, err: %v", body.error());
      auto created =
          Request(Sprintf("$JS.API.CONSUMER.DURABLE.CREATE.%s.%s", o.stream, durable), *body);
      if (!created) return Errorf("failed to load or create consumer, err: %v", created.error());
      // The request itself can succeed while the API refuses it; the refusal comes as an "error"
      // object in the answer.
      if (const Value* err = created->Find("error"); err != nullptr) {
        return Errorf("failed to load or create consumer, err: %v", ApiError(*err));
      }
    }
    return std::shared_ptr<NatsConsumer>(std::move(consumer));
  }

 private:
  static Error ApiError(const Value& err) {
    std::string description = TextField(err, "description");
    if (description.empty()) return Error(std::string(kUnknownError));
    return Error(Sprintf("nats: %s", description));
  }
  static constexpr std::string_view kUnknownError = "unknown JetStream Error";

  std::string NewInbox() {
    natsInbox* inbox = nullptr;
    natsInbox_Create(&inbox);
    // Copied so that the library's buffer can be freed here. A failed create gives an empty
    // string, which nats.c refuses as a subject when subscribing.
    std::string out = inbox != nullptr ? inbox : "";
    natsInbox_Destroy(inbox);
    return out;
  }

  // Sends one API call and blocks until the answer or the timeout. Success promises only a JSON
  // object; callers look for "error" in it themselves.
  Result<Value> Request(const std::string& subject, const std::string& body) {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), body.data(),
                                          static_cast<int>(body.size()), NatsMillis(timeout_));
    // Nobody listens on the API subject, which is how a server without JetStream shows itself.
    if (s == NATS_NO_RESPONDERS) return Errorf("nats: jetstream not enabled");
    if (s != NATS_OK) return NatsError(s);
    MsgPtr owned = Own(reply);
    const char* data = natsMsg_GetData(reply);
    const int len = natsMsg_GetDataLength(reply);
    if (len < 0 || static_cast<size_t>(len) > kMaxReplyBytes) {
      return Errorf("nats: the answer of %s is too large", subject);
    }
    auto parsed = codec::ParseJson(std::string_view(data == nullptr ? "" : data, static_cast<size_t>(len)));
    if (!parsed || !parsed->IsMap()) {
      return Errorf("nats: the answer of %s is not a JSON object", subject);
    }
    return *parsed;
  }

  natsConnection* nc_;
  natsOptions* opts_;
  Duration timeout_;
  std::mutex deliveries_mu_;
  std::vector<std::shared_ptr<Delivery>> deliveries_;
};

// The closure is the logger given to the connect function, so that logger must outlive the
// connection.
void OnAsyncError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
  static_cast<runtime::Logger*>(closure)->Warn(
      "Obtained NATS error during connection, err: %v", NatsError(err));
}

}  // namespace

NatsConnect LibraryNatsConnect() {
  return [](const std::string& url, Duration timeout,
            runtime::Logger& logger) -> Result<std::shared_ptr<NatsConnection>> {
    natsOptions* opts = nullptr;
    // Each step runs only while s is NATS_OK, so s keeps the first failure and the check after the
    // connect covers them all.
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
    // Each request uses a subscription of its own instead of one shared by all requests.
    if (s == NATS_OK) s = natsOptions_UseOldRequestStyle(opts, true);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &OnAsyncError, &logger);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts, NatsMillis(timeout));
    // One attempt: the input retries nothing at start, and a stopped agent must not hang.
    if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, false, nullptr, nullptr);
    natsConnection* nc = nullptr;
    if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
    if (s != NATS_OK) {
      // The text is read before the destroy call, which could change the library's last error.
      Error err = NatsError(s);
      natsOptions_Destroy(opts);
      return Errorf("failed to connect nats, err: %v", err);
    }
    // Connection takes over nc and opts and frees both in its destructor.
    return std::shared_ptr<NatsConnection>(std::make_shared<Connection>(nc, opts, timeout));
  };
}

}  // namespace fq::ingest::queue
