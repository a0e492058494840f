/*
 * Plays the service's side of AMQP 1.0 on a proton container that runs in its own thread. Clients
 * open links, which on_sender_open sorts into reply links for requests and partition links for
 * events; on_message answers the requests and Flush sends the events as far as credit allows. Test
 * threads change or read the hub's records under `mu`, and reach the open links by queueing work
 * on their connections. Start must have succeeded before Port or ConnectionString give a usable
 * address, and the destructor stops the container and joins the thread.
 */
#include "fakes/queue/eventhub_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <proton/annotation_key.hpp>
#include <proton/codec/decoder.hpp>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source.hpp>
#include <proton/source_options.hpp>
#include <proton/target.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>
#include <set>
#include <thread>

#include "fq/base/format.h"

namespace fq::test::eventhub {
namespace {

// The offset after which the selector "amqp.annotation.x-opt-offset > '<n>'" starts; -1 for
// none or one that does not read.
int64_t AfterOffset(const std::string& filter) {
  // "amqp.annotation.x-opt-offset > '41'" gives 41. Quoted text that is no number makes stoll
  // throw and counts as no offset, as does a filter without quotes.
  const size_t q = filter.find('\'');
  if (q == std::string::npos) return -1;
  const size_t end = filter.find('\'', q + 1);
  try {
    return std::stoll(filter.substr(q + 1, end - q - 1));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

// One object handles both the listener and the connections it accepts. The callbacks run in the
// container's thread; `mu` guards the records they share with the test's threads, from `events` to
// `rejected`.
struct LocalHub::Impl : proton::messaging_handler, proton::listen_handler {
  struct Out {
    proton::sender sender;
    std::string partition;
    int64_t next = 0;  // the next event's index
  };

  std::string hub;
  std::vector<std::string> partition_ids;
  proton::container container{*this};
  std::thread thread;
  // Carries the port from the container's thread to Start: the number listened on, or -1 when
  // listening failed.
  std::promise<int> port_promise;
  std::promise<void> stopped_promise;  // set when the container's run returned
  std::future<void> stopped;
  int port = 0;

  mutable std::mutex mu;
  std::map<std::string, std::vector<std::string>> events;
  std::set<std::string> refused;
  int token_status = 200;
  std::vector<Token> tokens;
  std::vector<Link> links;
  std::map<std::string, int64_t> accepted, rejected;

  // The container's task only.
  std::vector<Out> outs;
  std::map<std::string, proton::sender> reply_links;  // by the client's reply address
  std::vector<proton::connection> conns;

  // listen_handler
  proton::connection_options on_accept(proton::listener&) override {
    // The connection itself needs no credentials: clients present their tokens afterwards, in
    // put-token messages.
    return proton::connection_options()
        .handler(*this)
        .sasl_enabled(true)
        .sasl_allowed_mechs("ANONYMOUS")
        .sasl_allow_insecure_mechs(true);
  }
  void on_open(proton::listener& l) override { port_promise.set_value(l.port()); }
  void on_error(proton::listener&, const std::string&) override { port_promise.set_value(-1); }

  // messaging_handler
  void on_connection_open(proton::connection& c) override {
    conns.push_back(c);
    c.open();
  }

  void on_receiver_open(proton::receiver& r) override { r.open(); }

  // A client that aborts its connection (or one the hub stops) is no fault of the hub: the
  // default handler throws out of the container's run, which then never frees what it holds.
  void on_error(const proton::error_condition&) override {}

  // A link on which the client receives is a sender on this side. The address decides its use: a
  // reply link for the two request nodes, a partition link for a known partition, or a refusal.
  void on_sender_open(proton::sender& s) override {
    const std::string address = s.source().address();
    std::string filter;
    const proton::value value =
        s.source().filters().get(proton::symbol("apache.org:selector-filter:string"));
    if (!value.empty()) {
      try {
        // The filter arrives as a described value, so the decoder steps into it and reads the
        // descriptor before the selector text. A value of another shape is kept in its printed
        // form.
        proton::codec::decoder d(value);
        proton::codec::start st;
        d >> st;
        proton::symbol descriptor;
        d >> descriptor >> filter;
      } catch (const std::exception&) {
        filter = proton::to_string(value);
      }
    }
    {
      // Recorded before the address is judged, so Links() also shows the request nodes and the
      // links that are refused.
      std::lock_guard lock(mu);
      links.push_back({address, filter});
    }
    if (address == "$cbs" || address == "$management") {
      // Requests name this same address in their reply-to, which is how on_message finds the link
      // to answer on.
      reply_links[s.target().address()] = s;
      s.open(proton::sender_options().source(proton::source_options().address(address)));
      return;
    }
    const std::string prefix = hub + "/ConsumerGroups/";
    const size_t parts = address.find("/Partitions/");
    // 12 is the length of "/Partitions/": "hub/ConsumerGroups/g/Partitions/3" gives "3".
    std::string partition = parts == std::string::npos ? "" : address.substr(parts + 12);
    bool known = address.starts_with(prefix) && !partition.empty();
    {
      std::lock_guard lock(mu);
      known = known && events.contains(partition) && !refused.contains(partition);
    }
    if (!known) {
      // As the service does: an attach without a source, then the detach with the reason.
      s.open(proton::sender_options().source(proton::source_options().address("")));
      s.close(proton::error_condition(
          "amqp:not-found", Sprintf("The messaging entity '%s' could not be found.", address)));
      return;
    }
    s.open(proton::sender_options().source(proton::source_options().address(address)));
    // An event's offset is its index, so a filter of > '4' starts at index 5, and no filter (-1)
    // starts at 0.
    outs.push_back({s, partition, AfterOffset(filter) + 1});
    Flush();
  }

  void on_sendable(proton::sender&) override { Flush(); }

  // Sends each open link the events it has not had yet. It runs when a link opens, when credit
  // arrives and after Add, and must stay in the container's thread because it uses `outs` without
  // a lock. Calling it too often does no harm: `next` moves on with each send, so nothing goes out
  // twice.
  void Flush() {
    for (auto& o : outs) {
      if (!o.sender.active()) continue;
      while (o.sender.credit() > 0) {
        std::string body;
        {
          // The body is copied under the lock, since an Add from another thread can move the
          // vector's elements. The lock is gone again before the send.
          std::lock_guard lock(mu);
          const auto& list = events[o.partition];
          // An offset below -1 in the filter would otherwise become a negative index: '-5' gives
          // -4 here.
          if (o.next < 0) o.next = 0;
          if (o.next >= static_cast<int64_t>(list.size())) break;
          body = list[static_cast<size_t>(o.next)];
        }
        proton::message m;
        m.body(proton::binary(body.begin(), body.end()));
        // Both annotations hold the index, the offset as text and the sequence number as an
        // integer. A client that resumes after the offset it saw last therefore gets the next
        // event.
        m.message_annotations().put(proton::annotation_key("x-opt-offset"), std::to_string(o.next));
        m.message_annotations().put(proton::annotation_key("x-opt-sequence-number"), o.next);
        o.sender.send(m);
        ++o.next;
      }
    }
  }

  void on_tracker_accept(proton::tracker& t) override { Count(t, accepted); }
  void on_tracker_reject(proton::tracker& t) override { Count(t, rejected); }
  // The tracker names its link but not the partition, so the partition is looked up through
  // `outs`. An outcome that arrives after the link was dropped from there is not counted.
  void Count(proton::tracker& t, std::map<std::string, int64_t>& counts) {
    for (const auto& o : outs) {
      if (o.sender == t.sender()) {
        std::lock_guard lock(mu);
        ++counts[o.partition];
      }
    }
  }

  void on_sender_close(proton::sender& s) override {
    std::erase_if(outs, [&](const Out& o) { return o.sender == s; });
  }

  // Answers one request. The request's id comes back as the correlation id, by which the client
  // matches the two, and the outcome travels in the "status-code" property. The client has to open
  // its reply link before it asks, since without an active one the answer is dropped.
  void on_message(proton::delivery& d, proton::message& m) override {
    d.accept();
    const std::string to = m.reply_to();
    auto reply_link = reply_links.find(to);
    proton::message answer;
    answer.correlation_id(m.id());
    const std::string operation = proton::get<std::string>(m.properties().get("operation"));
    if (operation == "put-token") {
      int status = 200;
      {
        std::lock_guard lock(mu);
        // The token is recorded whatever status is answered, so a test can see the attempts that
        // were turned away.
        tokens.push_back({proton::get<std::string>(m.properties().get("name")),
                          proton::get<std::string>(m.body())});
        status = token_status;
      }
      answer.properties().put("status-code", int32_t{status});
      answer.properties().put("status-description", status == 200 ? "OK" : "Unauthorized");
    } else if (operation == "READ") {
      answer.properties().put("status-code", int32_t{200});
      std::map<std::string, proton::value> body;
      body["name"] = hub;
      body["partition_ids"] = partition_ids;
      answer.body(body);
    } else {
      answer.properties().put("status-code", int32_t{400});
    }
    if (reply_link != reply_links.end() && reply_link->second.active()) {
      reply_link->second.send(answer);
    }
  }

  // Queues `fn` on the work queue of each active connection, which runs it in the container's
  // thread. With two connections it runs twice, so `fn` has to bear repetition, as Flush does.
  // Without a connection it does not run, and a link opened later catches up through its own
  // Flush.
  void Inject(std::function<void()> fn) {
    std::lock_guard lock(mu);
    for (auto& c : conns) {
      if (c.active()) c.work_queue().add(fn);
    }
  }
};

LocalHub::LocalHub(std::string hub, std::vector<std::string> partitions)
    : impl_(std::make_unique<Impl>()) {
  impl_->hub = std::move(hub);
  impl_->partition_ids = partitions;
  // Creates an empty list for each partition, as on_sender_open takes a partition for known when
  // it has an entry in `events`.
  for (const auto& p : partitions) impl_->events[p];
}

namespace {

// Shuts down the sockets of this process whose local end is 127.0.0.1:`port`: the connections
// the hub accepted on that port.
void ShutDownAccepted(int port) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = e.path().filename().string();
    // Entries whose name is not a number are passed over, and getsockname below rules out
    // descriptors that are not sockets. A client's socket in this same process has the hub's port
    // as its remote end, not its local one, and is left alone.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

LocalHub::~LocalHub() {
  // Without a Start there is no thread, and nothing to stop.
  if (!impl_->thread.joinable()) return;
  impl_->container.stop();
  // The container's stop can miss a connection it was accepting at that moment, and then its
  // run never returns; shutting that connection's socket down lets it finish.
  while (impl_->stopped.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    ShutDownAccepted(impl_->port);
  }
  impl_->thread.join();
}

Result<void> LocalHub::Start(int at) {
  Impl* impl = impl_.get();
  auto port = impl->port_promise.get_future();
  impl->container.listen(Sprintf("127.0.0.1:%d", at), *impl);
  impl->stopped = impl->stopped_promise.get_future();
  impl->thread = std::thread([impl] {
    // An exception that left the thread's function would end the whole test process. The promise
    // is set in either case, because the destructor waits for it before it joins.
    try {
      impl->container.run();
    } catch (const std::exception&) {
    }
    impl->stopped_promise.set_value();
  });
  if (port.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return Errorf("the local hub did not start listening");
  }
  impl->port = port.get();
  if (impl->port <= 0) return Errorf("the local hub could not listen");
  return Ok();
}

int LocalHub::Port() const { return impl_->port; }

std::string LocalHub::ConnectionString(std::string_view key_name, std::string_view key) const {
  return Sprintf(
      "Endpoint=sb://127.0.0.1:%d/;SharedAccessKeyName=%s;SharedAccessKey=%s;EntityPath=%s;"
      "UseDevelopmentEmulator=true",
      impl_->port, key_name, key, impl_->hub);
}

void LocalHub::Add(const std::string& partition, std::string body) {
  {
    // The lock ends with this block because Inject takes the same mutex, which is not recursive:
    // holding it across the call would deadlock.
    std::lock_guard lock(impl_->mu);
    impl_->events[partition].push_back(std::move(body));
  }
  Impl* impl = impl_.get();
  impl->Inject([impl] { impl->Flush(); });
}

void LocalHub::ForceClose() {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->conns) {
    if (!c.active()) continue;
    // The task runs later in the connection's own context, so it holds its own handle on the
    // connection.
    proton::connection conn = c;
    c.work_queue().add([conn]() mutable {
      conn.close(proton::error_condition("amqp:connection:forced", "The connection was closed"));
    });
  }
}

void LocalHub::Refuse(const std::string& partition) {
  std::lock_guard lock(impl_->mu);
  // Looked up when a link opens: links already open to the partition go on receiving.
  impl_->refused.insert(partition);
}

void LocalHub::TokenStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->token_status = status;
}

std::vector<LocalHub::Token> LocalHub::Tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tokens;
}

std::vector<LocalHub::Link> LocalHub::Links() const {
  std::lock_guard lock(impl_->mu);
  return impl_->links;
}

int64_t LocalHub::Accepted(const std::string& partition) const {
  std::lock_guard lock(impl_->mu);
  // Looked up with find, as a partition without any outcome has no entry and counts as 0.
  auto it = impl_->accepted.find(partition);
  return it == impl_->accepted.end() ? 0 : it->second;
}

int64_t LocalHub::Rejected(const std::string& partition) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->rejected.find(partition);
  return it == impl_->rejected.end() ? 0 : it->second;
}

}  // namespace fq::test::eventhub
