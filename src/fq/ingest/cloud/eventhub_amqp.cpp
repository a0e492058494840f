/*
 * Runs one AMQP connection to an event hub on a thread of its own and hands the events of the
 * partitions asked for to their handlers. A connection counts as usable once the hub has accepted
 * a signed token sent over the "$cbs" links; a timer then renews that token. The calls made from
 * other threads put closures on the connection's work queue and wait on a future, so links,
 * partitions and pending replies are touched on the container's thread alone, while a mutex guards
 * the queue pointer and the connect promise. After a drop, a fresh token is put first and the
 * receivers are then reopened behind their last events. Closing ends the connection and joins the
 * thread.
 */
#include "fq/ingest/cloud/eventhub_amqp.h"

#include <proton/annotation_key.hpp>
#include <proton/codec/decoder.hpp>
#include <proton/codec/encoder.hpp>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/reconnect_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source.hpp>
#include <proton/source_options.hpp>
#include <proton/target.hpp>
#include <proton/ssl.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/runtime/logger.h"
#include "fq/stores/crypto.h"

namespace fq::ingest::cloud::eventhub {
namespace {

// Serves twice in OpenPartition: as the key in the source's filter map and as the descriptor of
// the filter value itself.
constexpr std::string_view kSelectorFilter = "apache.org:selector-filter:string";

// Every byte but the unreserved ones percent-encoded (form encoding of a query value).
std::string QueryEscape(std::string_view s) {
  // Upper-case digits, two per byte: '/' is 0x2F, so c >> 4 gives '2' and c & 15 gives 'F', making
  // "%2F". The loop variable is unsigned so that bytes above 127 index the table correctly.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Turns an AMQP value of whatever type the hub sent into text. An absent property or annotation
// arrives as null and yields "", an integer 4096 yields "4096", and what does not convert to an
// integer falls back to proton's own rendering.
std::string TextOf(const proton::value& v) {
  switch (v.type()) {
    case proton::STRING:
      return proton::get<std::string>(v);
    case proton::SYMBOL:
      return std::string(proton::get<proton::symbol>(v));
    case proton::BINARY: {
      auto b = proton::get<proton::binary>(v);
      return std::string(b.begin(), b.end());
    }
    case proton::NULL_TYPE:
      return "";
    default:
      try {
        return std::to_string(proton::coerce<int64_t>(v));
      } catch (const std::exception&) {
        return proton::to_string(v);
      }
  }
}

}  // namespace

// Cuts the text at ';' into key=value parts. Parts without '=' and unknown keys are skipped, the
// order is free, and the last of a repeated key wins. Endpoint, key name, key and hub must all be
// non-empty.
Result<ConnectionParts> ParseConnectionString(std::string_view conn) {
  ConnectionParts p;
  std::string endpoint;
  while (!conn.empty()) {
    const size_t semi = conn.find(';');
    std::string_view part = conn.substr(0, semi);
    conn = semi == std::string_view::npos ? std::string_view() : conn.substr(semi + 1);
    // The first '=' ends the key, so a value keeps its own: "SharedAccessKey=ab==" gives "ab==".
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "Endpoint") endpoint = std::string(value);
    if (key == "SharedAccessKeyName") p.key_name = std::string(value);
    if (key == "SharedAccessKey") p.key = std::string(value);  // may end in "="
    if (key == "EntityPath") p.hub = std::string(value);
    if (key == "UseDevelopmentEmulator") p.emulator = value == "true" || value == "True";
  }
  auto fail = [](std::string_view what) {
    return Errorf("failed to parse event hub connection string, err: %v",
                  Error(Sprintf("%s is missing", what)));
  };
  if (endpoint.empty()) return fail("Endpoint");
  if (p.key_name.empty()) return fail("SharedAccessKeyName");
  if (p.key.empty()) return fail("SharedAccessKey");
  if (p.hub.empty()) return fail("EntityPath");
  std::string_view host = endpoint;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    host = host.substr(scheme + 3);
  }
  host = host.substr(0, host.find('/'));
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // std::stoi throws both for text that is no number and for one too large for an int; either
    // becomes the same parse error.
    try {
      p.port = std::stoi(std::string(host.substr(colon + 1)));
    } catch (const std::exception&) {
      return Errorf("failed to parse event hub connection string, err: %v",
                    Error(Sprintf("the Endpoint port of %q is not a number", endpoint)));
    }
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail("the Endpoint host");
  p.host = std::string(host);
  // Zero stands for no port given. The defaults are the standard AMQP ports, 5672 plain and 5671
  // over TLS, matching on_container_start, which leaves TLS out for the emulator.
  if (p.port == 0) p.port = p.emulator ? 5672 : 5671;
  return p;
}

// The signature covers the escaped resource, a newline and the expiry, and the very same two
// strings go into the token, so the hub can recompute it. The key is used as the bytes of its
// text, not Base64-decoded. The signature is escaped because Base64 may contain '+', '/' and '='.
std::string SASToken(std::string_view resource, std::string_view key_name, std::string_view key,
                     int64_t expiry_unix) {
  const std::string sr = QueryEscape(resource);
  const std::string se = std::to_string(expiry_unix);
  const std::string sig = codec::EncodeBase64(stores::HmacSha256(key, sr + "\n" + se));
  return Sprintf("SharedAccessSignature sr=%s&sig=%s&se=%s&skn=%s", sr, QueryEscape(sig), se,
                 QueryEscape(key_name));
}

// The comparison is strict, so the event at the given offset does not come again: after "4096" the
// first event is the one behind it. "-1" reads from the start.
std::string OffsetFilter(std::string_view offset) {
  return Sprintf("amqp.annotation.x-opt-offset > '%s'", offset);
}

// The handler of all the container's callbacks and the state they share. Code on other threads
// must go through Inject; wq and connected are the members that need mu.
struct AmqpClient::Impl : proton::messaging_handler {
  // One partition being read, held by shared_ptr because the map, the queued closures and the
  // reopening after a drop all keep it. It outlives its link: a reopened partition gets a new link
  // but keeps its handler and offset.
  struct Partition {
    std::string id;
    EventHandler handler;
    std::promise<Result<void>> opened;
    // Set together with the promise, which throws if it is given a second value; a reopened
    // receiver finds it already true.
    bool settled = false;
    proton::receiver link;
    std::string address;
    std::string offset;  // of the last event handed on
  };

  ClientConfig cfg;
  std::string audience;
  std::string url;
  proton::container container{*this};
  std::thread thread;

  // Owned by the container's task.
  proton::connection conn;
  // Null while there is no connection to queue work on, which makes Inject refuse.
  proton::work_queue* wq = nullptr;
  proton::sender cbs_out, mgmt_out;
  proton::receiver cbs_in, mgmt_in;
  // Requests made before their link has credit; on_sendable sends them in order.
  std::deque<proton::message> cbs_waiting, mgmt_waiting;
  // Keyed by the request's message id, which comes back as the answer's correlation id.
  std::map<std::string, std::function<void(const proton::message&)>> replies;
  std::map<std::string, std::shared_ptr<Partition>> partitions;  // by link name
  uint64_t next_id = 0;
  WallTime token_expiry{};
  bool closing = false;
  proton::connection_options opts;
  bool was_open = false;   // a connection was up once
  bool redialing = false;  // the hub closed it ("amqp:connection:forced"): dial again
  uint64_t generation = 0;  // of the connection the renewal timer belongs to

  std::mutex mu;
  // Holds a promise only until the first connect is decided. The error callbacks read its presence
  // as "never been up" and then fail rather than dial again.
  std::optional<std::promise<Result<void>>> connected;
  std::promise<void> stopped;
  std::atomic<int64_t> tokens_put{0};

  explicit Impl(ClientConfig c) : cfg(std::move(c)) {
    audience = Sprintf("sb://%s/%s", cfg.parts.host, cfg.parts.hub);
    url = Sprintf("%s:%d", cfg.parts.host, cfg.parts.port);
  }

  runtime::Logger& log() { return cfg.logger != nullptr ? *cfg.logger : runtime::GetDefaultLogger(); }

  // Does nothing once the connect is decided, so later failures may call it too. The reset keeps
  // the promise from being set twice.
  void FailConnect(Error err) {
    std::lock_guard lock(mu);
    if (connected) {
      connected->set_value(std::unexpected(std::move(err)));
      connected.reset();
    }
  }

  // Releases every caller still waiting. FailConnect comes first so that Connect reports this
  // reason and not the token reply's "status 0". The lock must not be held here, since FailConnect
  // and the token reply take it themselves.
  void FailAll(const std::string& why) {
    FailConnect(Error(why));
    for (auto& [name, p] : partitions) {
      if (!p->settled) {
        p->settled = true;
        p->opened.set_value(Errorf("%s", why));
      }
    }
    for (auto& [id, reply] : replies) {
      proton::message none;
      // Status 0 is no success to any reply, so the made-up answer takes the same path as a
      // refusal by the hub.
      none.properties().put("status-code", int32_t{0});
      none.properties().put("status-description", why);
      reply(none);
    }
    replies.clear();
  }

  // messaging_handler

  void on_container_start(proton::container& c) override {
    // Filled in the member, not a local, because the redial in on_transport_close connects with
    // the same options.
    proton::connection_options& o = opts;
    // The SASL layer carries no identity; the hub authorises the connection by the token put on
    // "$cbs".
    o.handler(*this).sasl_enabled(true).sasl_allowed_mechs("ANONYMOUS").container_id(
        "fernquill-eventhub");
    o.idle_timeout(proton::duration(
        std::chrono::duration_cast<std::chrono::milliseconds>(cfg.idle_timeout).count()));
    // A dropped connection is dialled again (1 s doubling to 60 s); on_connection_open then
    // puts a token and reopens the receivers after their last events.
    o.reconnect(proton::reconnect_options()
                    .delay(proton::duration(1000))
                    .delay_multiplier(2)
                    .max_delay(proton::duration(60000)));
    if (cfg.parts.emulator) {
      o.sasl_allow_insecure_mechs(true);
    } else {
      o.ssl_client_options(proton::ssl_client_options()).virtual_host(cfg.parts.host);
    }
    c.connect(url, o);
  }

  void on_connection_open(proton::connection& c) override {
    // Three cases: the first open; the library's own reconnect, where conn, wq and the timer carry
    // on; and a connection dialled by on_transport_close, for which reconnected() is false but
    // was_open is true.
    if (c.reconnected() || was_open) {
      log().Warn("eventhub %s: connected again", audience);
      if (!c.reconnected()) {
        // A new connection: its own security and management links and renewal timer.
        conn = c;
        {
          std::lock_guard lock(mu);
          wq = &c.work_queue();
        }
        cbs_waiting.clear();
        mgmt_waiting.clear();
        // An empty sender makes the next PartitionIDs call open the management links on the new
        // connection.
        mgmt_out = proton::sender();
        mgmt_in = proton::receiver();
        OpenSecurityLinks(c);
        // Ends the old connection's timer at its next tick; otherwise two would run side by side.
        ++generation;
        Schedule();
      }
      // The receivers the library opened again read from their first offsets: they are
      // closed at once (what they bring is released to the hub), and come back after their
      // last events once the new token is in place.
      std::vector<std::shared_ptr<Partition>> reopen;
      for (auto& [name, p] : partitions) {
        if (p->link && p->link.active()) p->link.close();
        reopen.push_back(p);
      }
      // With the map empty, on_message knows none of the old links and releases what they bring.
      // OpenPartition enters each partition again under a new link name.
      partitions.clear();
      PutToken([this, reopen = std::move(reopen)] {
        for (const auto& p : reopen) {
          OpenPartition(p, OffsetFilter(p->offset.empty() ? "-1" : p->offset));
        }
      });
      return;
    }
    conn = c;
    {
      // Locked because Inject reads wq from other threads.
      std::lock_guard lock(mu);
      wq = &c.work_queue();
    }
    was_open = true;
    // The links come before the token, which is sent on one and answered on the other. Connect
    // returns once that answer is in.
    OpenSecurityLinks(c);
    PutToken();
    Schedule();
  }

  // The target "cbs-reply" is the address PutToken names in reply_to; it leads the answers to this
  // receiver.
  void OpenSecurityLinks(proton::connection& c) {
    cbs_out = c.open_sender("$cbs", proton::sender_options().name("cbs-out"));
    cbs_in = c.open_receiver(
        "$cbs", proton::receiver_options().name("cbs-in").target(
                    proton::target_options().address("cbs-reply")));
  }

  void Schedule() {
    // On the connection's own queue: what it sends goes out at once.
    conn.work_queue().schedule(proton::duration(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            cfg.renew_check)
                                            .count()),
                       [this, gen = generation] {
                         // Returning without scheduling again is what stops the timer.
                         if (closing || gen != generation) return;
                         // With a token of one hour and renew_before of five minutes, a new one is
                         // put about 55 minutes after the last, give or take one renew_check.
                         if (cfg.clock->Now() >= token_expiry - cfg.renew_before) PutToken();
                         Schedule();
                       });
  }

  // One counter serves message ids and link names. It has no lock, so call this on the container's
  // thread.
  std::string NextID() { return "fq-" + std::to_string(++next_id); }

  // Signs a token valid for token_ttl from now and files the handling of its answer under the
  // message id. When the hub accepts, then runs, and a waiting Connect is released.
  void PutToken(std::function<void()> then = nullptr) {
    const WallTime expiry = cfg.clock->Now() + cfg.token_ttl;
    const int64_t se =
        std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
    // Renewing is not retried until this one is answered.
    token_expiry = expiry;
    proton::message m;
    const std::string id = NextID();
    m.id(id);
    m.to("$cbs");
    m.reply_to("cbs-reply");
    m.properties().put("operation", "put-token");
    m.properties().put("type", "servicebus.windows.net:sastoken");
    m.properties().put("name", audience);
    m.body(SASToken(audience, cfg.parts.key_name, cfg.parts.key, se));
    replies[id] = [this, then = std::move(then)](const proton::message& answer) {
      const int status = StatusOf(answer);
      if (status == 200 || status == 202) {
        tokens_put.fetch_add(1);
        if (then) then();
        std::lock_guard lock(mu);
        if (connected) {
          connected->set_value(Ok());
          connected.reset();
        }
        return;
      }
      const std::string why =
          Sprintf("the hub refused the token: status %d, %s", status,
                  TextOf(answer.properties().get("status-description")));
      log().Error("eventhub %s: %s", audience, why);
      // Matters for the first token only; at a renewal nobody waits, and the refusal shows in the
      // log alone.
      FailConnect(Error(why));
    };
    Send(cbs_out, cbs_waiting, std::move(m));
  }

  // Accepts either spelling of the status property. A missing or unreadable status becomes 0,
  // which no caller takes for success.
  static int StatusOf(const proton::message& m) {
    proton::value v = m.properties().get("status-code");
    if (v.empty()) v = m.properties().get("statusCode");
    try {
      return v.empty() ? 0 : static_cast<int>(proton::coerce<int64_t>(v));
    } catch (const std::exception&) {
      return 0;
    }
  }

  void Send(proton::sender& s, std::deque<proton::message>& waiting, proton::message m) {
    // A message must also queue when others wait, even if there is credit, or it would overtake
    // them.
    if (s.active() && s.credit() > 0 && waiting.empty()) {
      s.send(m);
      return;
    }
    waiting.push_back(std::move(m));
  }

  void on_sendable(proton::sender& s) override {
    // This client opens two senders, so one that is not cbs_out is the management sender. With
    // credit 1 and two messages waiting, one goes now and the other at the next credit.
    auto& waiting = s == cbs_out ? cbs_waiting : mgmt_waiting;
    while (s.credit() > 0 && !waiting.empty()) {
      s.send(waiting.front());
      waiting.pop_front();
    }
  }

  void on_receiver_open(proton::receiver& r) override {
    // The two reply links are not in the map and need nothing here.
    auto it = partitions.find(r.name());
    if (it == partitions.end()) return;
    // A hub that refuses the link answers without a source, then detaches.
    if (r.source().address().empty()) return;
    if (!it->second->settled) {
      it->second->settled = true;
      it->second->opened.set_value(Ok());
    }
  }

  // Before the link has opened, the error becomes Receive's result; afterwards nobody waits for
  // it, so it is logged.
  void on_receiver_error(proton::receiver& r) override {
    auto it = partitions.find(r.name());
    const std::string why = r.error().what();
    if (it != partitions.end()) {
      if (!it->second->settled) {
        it->second->settled = true;
        it->second->opened.set_value(Errorf("%s", why));
      } else {
        log().Error("eventhub %s: the receiver of partition %s closed, err: %s", audience,
                    it->second->id, why);
      }
      return;
    }
    log().Error("eventhub %s: link %s closed, err: %s", audience, r.name(), why);
  }

  // Answers on the two reply links go to the function filed under their id; anything else is an
  // event for the partition whose link name it came on.
  void on_message(proton::delivery& d, proton::message& m) override {
    proton::receiver r = d.receiver();
    if (r == cbs_in || r == mgmt_in) {
      std::string id;
      try {
        // get throws when the correlation id is not a string. The id then stays empty, which
        // NextID never produces, so no reply matches.
        id = proton::get<std::string>(m.correlation_id());
      } catch (const std::exception&) {
      }
      auto it = replies.find(id);
      if (it != replies.end()) {
        // Taken out of the map before it runs, so a second answer with the same id finds nothing
        // and is merely accepted.
        auto reply = std::move(it->second);
        replies.erase(it);
        reply(m);
      }
      d.accept();
      return;
    }
    auto it = partitions.find(r.name());
    // A link dropped by StopReceiving or by a reconnect may still deliver; releasing hands the
    // event back to the hub.
    if (it == partitions.end()) {
      d.release();
      return;
    }
    Event e;
    e.body = TextOf(m.body());
    e.offset = TextOf(m.message_annotations().get(proton::annotation_key("x-opt-offset")));
    proton::value seq = m.message_annotations().get(proton::annotation_key("x-opt-sequence-number"));
    // A missing or unconvertible number leaves the event's sequence at its default.
    if (!seq.empty()) {
      try {
        e.sequence = proton::coerce<int64_t>(seq);
      } catch (const std::exception&) {
      }
    }
    // Recorded before the handler runs, so an event the handler refuses is not read again after a
    // reconnect either.
    it->second->offset = e.offset;
    // Runs on the container's thread, holding up token renewal and the other partitions meanwhile.
    // A handler must not call Receive or PartitionIDs: they would wait for work that this same
    // thread has to do.
    if (auto handled = it->second->handler(e); handled) {
      d.accept();
    } else {
      d.reject();
    }
  }

  void on_transport_error(proton::transport& t) override {
    const std::string why = t.error().what();
    if (!closing) log().Error("eventhub %s: connection failed, err: %s", audience, why);
    bool first = false;
    {
      // The lock ends with this block because FailAll below takes it again.
      std::lock_guard lock(mu);
      first = connected.has_value();
    }
    // Only a connection that was up once is dialled again.
    if (first || closing) {
      FailAll("connection failed: " + why);
      t.connection().close();
    }
  }

  void on_connection_error(proton::connection& c) override {
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = connected.has_value();
    }
    if (!closing && !first && c.error().name() == "amqp:connection:forced") {
      // The service closes idle or moved connections so: dial again.
      log().Warn("eventhub %s: the hub closed the connection (%s), connecting again", audience,
                 c.error().what());
      // Just marks the intent; the dialling waits for on_transport_close, when the old transport
      // is gone.
      redialing = true;
      return;
    }
    FailAll("connection closed by the hub: " + c.error().what());
  }

  // Either dials anew after a forced close or ends the client: stopping the container lets run()
  // return and the thread finish.
  void on_transport_close(proton::transport&) override {
    if (redialing && !closing) {
      redialing = false;
      {
        std::lock_guard lock(mu);
        // Until the new connection opens, Inject refuses, so calls in between return an error at
        // once instead of queueing on a dead connection.
        wq = nullptr;
      }
      // Scheduled on the container, since the closed connection's queue can no longer run it.
      // Closing is checked again because Close may come within that second.
      container.schedule(proton::duration(1000), [this] {
        if (!closing) container.connect(url, opts);
      });
      return;
    }
    closing = true;
    {
      std::lock_guard lock(mu);
      wq = nullptr;
    }
    container.stop();
  }

  // Operations from other tasks.

  template <class T>
  Result<T> Await(std::future<Result<T>>& f, std::string_view what) {
    // Giving up here leaves the promise alive in the state shared with the container's thread, so
    // a late answer still has somewhere valid to go.
    if (f.wait_for(cfg.timeout) != std::future_status::ready) {
      return Errorf("eventhub %s: %s timed out after %v", audience, what, cfg.timeout);
    }
    return f.get();
  }

  void OpenPartition(const std::shared_ptr<Partition>& p, const std::string& filter) {
    // The counter makes the name unique, such as "p-0-fq-7", so a reopened partition is never
    // confused with its former link. The callbacks look the partition up by this name.
    const std::string name = "p-" + p->id + "-" + NextID();
    partitions[name] = p;
    proton::value described;
    {
      // Encodes an AMQP described value: the descriptor symbol followed by the filter expression
      // as a string.
      proton::codec::encoder enc(described);
      enc << proton::codec::start::described() << proton::symbol(std::string(kSelectorFilter))
          << filter << proton::codec::finish();
    }
    proton::source::filter_map filters;
    filters.put(proton::symbol(std::string(kSelectorFilter)), described);
    // Automatic accepting is off because on_message accepts or rejects each event by the handler's
    // result. The credit window bounds how many events the hub may send ahead.
    p->link = conn.open_receiver(
        p->address, proton::receiver_options()
                        .name(name)
                        .auto_accept(false)
                        .credit_window(cfg.credit)
                        .source(proton::source_options().address(p->address).filters(filters)));
  }

  // False means fn will not run, so the caller must not wait for its promise. The lock is held
  // through add so that wq cannot be cleared between the test and the use.
  bool Inject(std::function<void()> fn) {
    std::lock_guard lock(mu);
    return wq != nullptr && wq->add(std::move(fn));
  }
};

Result<std::unique_ptr<AmqpClient>> AmqpClient::Connect(ClientConfig config) {
  if (config.clock == nullptr) config.clock = &SystemClock();
  auto impl = std::make_unique<Impl>(std::move(config));
  std::future<Result<void>> ready;
  {
    std::lock_guard lock(impl->mu);
    // In place before the thread starts, so that even an immediate failure finds the promise.
    impl->connected.emplace();
    ready = impl->connected->get_future();
  }
  // Otherwise the container would stop with its last connection, before the redial scheduled in
  // on_transport_close could run.
  impl->container.auto_stop(false);
  // Stays valid after impl is moved into the client below, since moving a unique_ptr does not move
  // the object.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    // An exception leaving a thread's function would end the process; caught here, it is logged
    // and wakes a Connect still waiting.
    try {
      raw->container.run();
    } catch (const std::exception& e) {
      raw->log().Error("eventhub %s: the AMQP task ended, err: %s", raw->audience, e.what());
      raw->FailConnect(Errorf("the AMQP task ended: %s", e.what()));
    }
  });
  std::unique_ptr<AmqpClient> client(new AmqpClient(std::move(impl)));
  auto connected = raw->Await(ready, "connecting");
  if (!connected) {
    (void)client->Close();
    return std::unexpected(connected.error());
  }
  return client;
}

AmqpClient::AmqpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A joinable std::thread must not be destroyed, so the thread is joined here unless Close already
// did it.
AmqpClient::~AmqpClient() { (void)Close(); }

// Blocks until the hub opens the link, refuses it or the time limit passes. The address reads like
// "hub/ConsumerGroups/$Default/Partitions/0". An empty offset starts at the beginning of the
// stream.
Result<void> AmqpClient::Receive(const std::string& consumer_group, const std::string& partition,
                                 const std::string& offset, EventHandler handler) {
  auto p = std::make_shared<Impl::Partition>();
  p->id = partition;
  p->handler = std::move(handler);
  p->offset = offset;
  auto opened = p->opened.get_future();
  Impl* impl = impl_.get();
  const std::string address =
      Sprintf("%s/ConsumerGroups/%s/Partitions/%s", impl->cfg.parts.hub, consumer_group, partition);
  const std::string filter = OffsetFilter(offset.empty() ? "-1" : offset);
  p->address = address;
  const bool injected = impl->Inject([impl, p, filter] {
    // Closing may begin after the closure was queued; settling the promise here spares the caller
    // the full timeout.
    if (impl->closing) {
      p->settled = true;
      p->opened.set_value(Errorf("the client is closed"));
      return;
    }
    impl->OpenPartition(p, filter);
  });
  if (!injected) return Errorf("the client is closed");
  return impl->Await(opened, "opening partition " + partition);
}

// Returns without waiting, so the handler may still be called until the closure has run. The
// search goes by partition id because link names carry a generated suffix.
void AmqpClient::StopReceiving(const std::string& partition) {
  Impl* impl = impl_.get();
  (void)impl->Inject([impl, partition] {
    for (auto it = impl->partitions.begin(); it != impl->partitions.end();) {
      if (it->second->id == partition) {
        if (it->second->link) it->second->link.close();
        it = impl->partitions.erase(it);
      } else {
        ++it;
      }
    }
  });
}

Result<std::vector<std::string>> AmqpClient::PartitionIDs() {
  // Shared with the reply, which may come after this call has timed out and returned.
  auto done = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
  auto future = done->get_future();
  Impl* impl = impl_.get();
  const bool injected = impl->Inject([impl, done] {
    // Opened at the first request and kept for the next ones; the request itself waits in
    // mgmt_waiting until the link has credit.
    if (!impl->mgmt_out) {
      impl->mgmt_out = impl->conn.open_sender("$management", proton::sender_options().name("mgmt-out"));
      impl->mgmt_in = impl->conn.open_receiver(
          "$management", proton::receiver_options().name("mgmt-in").target(
                             proton::target_options().address("mgmt-reply")));
    }
    proton::message m;
    const std::string id = impl->NextID();
    m.id(id);
    m.to("$management");
    m.reply_to("mgmt-reply");
    m.properties().put("operation", "READ");
    m.properties().put("type", "com.microsoft:eventhub");
    m.properties().put("name", impl->cfg.parts.hub);
    impl->replies[id] = [done](const proton::message& answer) {
      const int status = Impl::StatusOf(answer);
      if (status != 200) {
        done->set_value(Errorf("the hub's management node answered %d: %s", status,
                               TextOf(answer.properties().get("status-description"))));
        return;
      }
      // A body or list of another type makes get throw, which becomes an error for the caller
      // instead of escaping into the container's thread.
      try {
        auto body = proton::get<std::map<std::string, proton::value>>(answer.body());
        auto it = body.find("partition_ids");
        if (it == body.end()) {
          done->set_value(Errorf("the hub's management answer has no partition_ids"));
          return;
        }
        done->set_value(proton::get<std::vector<std::string>>(it->second));
      } catch (const std::exception& e) {
        done->set_value(Errorf("the hub's management answer does not read: %s", e.what()));
      }
    };
    impl->Send(impl->mgmt_out, impl->mgmt_waiting, std::move(m));
  });
  if (!injected) return Errorf("the client is closed");
  return impl->Await(future, "reading the partitions");
}

// Asks the connection to close, waits up to the time limit for the thread to end, then stops the
// container by force. A second call finds the thread joined and returns Ok.
Result<void> AmqpClient::Close() {
  if (!impl_ || !impl_->thread.joinable()) return Ok();
  Impl* impl = impl_.get();
  const bool injected = impl->Inject([impl] {
    // Set before the close so that the callbacks it triggers neither dial again nor renew the
    // token.
    impl->closing = true;
    if (impl->conn) impl->conn.close();
  });
  // Without a connection, as between a forced close and the redial, there is nothing to close and
  // the container is stopped directly.
  if (!injected) impl->container.stop();
  // The hub answers the close; a hub that does not is not waited for beyond the step's limit.
  auto deadline = std::chrono::steady_clock::now() + impl->cfg.timeout;
  bool stopped_by_force = false;
  {
    // std::thread has no join with a time limit, so another task joins and its future is waited
    // on. After the forced stop that join must still finish before Impl may be destroyed.
    auto joined = std::async(std::launch::async, [impl] { impl->thread.join(); });
    if (joined.wait_until(deadline) != std::future_status::ready) {
      stopped_by_force = true;
      impl->container.stop();
      joined.wait();
    }
  }
  {
    std::lock_guard lock(impl->mu);
    // From here on Inject refuses, and Receive and PartitionIDs report a closed client.
    impl->wq = nullptr;
  }
  // Tells of an unclean goodbye only; the thread has ended in this case too.
  if (stopped_by_force) return Errorf("eventhub %s: the hub did not answer the close", impl->audience);
  return Ok();
}

int64_t AmqpClient::TokensPut() const { return impl_->tokens_put.load(); }

const std::string& AmqpClient::audience() const { return impl_->audience; }

}  // namespace fq::ingest::cloud::eventhub
