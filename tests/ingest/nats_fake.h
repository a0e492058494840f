// An in-test NATS server on 127.0.0.1: the text protocol (INFO, CONNECT, PING/PONG, SUB, UNSUB,
// PUB, MSG, HMSG) with a small JetStream: streams, durable consumers created or loaded through
// "$JS.API.CONSUMER.INFO" and "$JS.API.CONSUMER.DURABLE.CREATE", pulls through
// "$JS.API.CONSUMER.MSG.NEXT" (held until a message comes), pushes to a consumer's deliver
// subject, and acknowledgments on "$JS.ACK" reply subjects, which it records.
//
//   NatsFake server;
//   ASSERT_TRUE(server.Start());
//   server.AddStream("logs", {"app.>"});
//   server.Publish("app.one", "hello");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/value.h"
#include "fq/codec/json.h"

namespace fq::test {

// Accepts clients on a loopback port and serves each on a thread of its own, which cuts the byte
// stream into commands and hands publishes to one dispatcher. The dispatcher answers consumer
// requests, records acknowledgments, or stores the message and sends it to the pull or
// subscription that waits for it. Streams, consumers, subscriptions and acknowledgments share one
// mutex, and the methods ending in Locked expect it held. Tests reach the same state through the
// public methods, whose waits sleep on a condition variable that the server threads signal. Start
// must come before URL(), which needs the port.
class NatsFake {
 public:
  NatsFake() = default;
  NatsFake(const NatsFake&) = delete;
  ~NatsFake() { Shutdown(); }

  // On false the socket may still be open. Shutdown closes it, and skips the join because no
  // accept thread was started.
  bool Start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the kernel picks a free one and several servers can run
    // side by side.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    if (::listen(listen_fd_, 16) != 0) return false;
    // The bound address is read back to learn which port was picked; INFO and URL() report it.
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the accept loop and the connection threads read listen_fd_ and port_
    // without a lock.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  // Closes every connection and the listener.
  void Shutdown() {
    // A test may shut the server down before the destructor does. The -1 stored below makes the
    // second call return here, as does a server that was not started.
    if (listen_fd_ < 0) return;
    // Set before the socket is shut down: the accept that fails as a result must find the flag
    // set, or the loop would go round again.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept loop
    // Closed once the loop has left: it reads the descriptor, whose number could otherwise be
    // given to another socket meanwhile.
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::vector<std::thread> threads;
    {
      // The accept thread is joined, so no connection can be added any more and this pass reaches
      // each one left. Shutting a socket down ends its thread's recv, and that thread closes the
      // descriptor itself in Drop.
      std::lock_guard lock(mu_);
      for (auto& [id, c] : conns_) ::shutdown(c->fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    // Joined with mu_ released, since each ending thread takes it in Drop; holding it here would
    // deadlock.
    for (auto& t : threads) t.join();
  }

  std::string URL() const { return Sprintf("nats://127.0.0.1:%d", port_); }

  // Naming a stream again replaces its subjects and keeps its messages. A message published before
  // its stream is added is not stored.
  void AddStream(const std::string& name, std::vector<std::string> subjects) {
    std::lock_guard lock(mu_);
    streams_[name].subjects = std::move(subjects);
  }

  // Stores a message in the stream that takes its subject and delivers what waits for it.
  void Publish(const std::string& subject, const std::string& data) {
    std::lock_guard lock(mu_);
    StoreLocked(subject, data);
  }

  // What the client asked for when it created the consumer. Here only filter and deliver_subject
  // steer delivery; the acknowledgment settings, sample_freq and deliver_policy are recorded for
  // tests to check, so no message is sent again when ack_wait passes.
  struct ConsumerState {
    std::string stream, durable, filter, ack_policy, deliver_subject;
    int64_t ack_wait = 0;
    std::string sample_freq;
    std::string deliver_policy;
  };
  std::optional<ConsumerState> Consumer(const std::string& stream, const std::string& durable) {
    std::lock_guard lock(mu_);
    auto it = consumers_.find({stream, durable});
    if (it == consumers_.end()) return std::nullopt;
    return it->second.state;
  }
  // Sorted by stream and then by name, the order of the map's keys, not by creation.
  std::vector<std::string> ConsumerNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [key, c] : consumers_) out.push_back(key.second);
    return out;
  }
  // The stream sequences acknowledged on a consumer, in order.
  std::vector<uint64_t> Acks(const std::string& durable) {
    std::lock_guard lock(mu_);
    return acks_[durable];
  }
  size_t AckCount() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [d, a] : acks_) n += a.size();
    return n;
  }
  // Waits for `n` acknowledgments in all.
  bool WaitAcks(size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // The count runs over all consumers since the server started, so a test that uses two
    // consumers in turn waits for 1 and then for 2.
    return cv_.wait_for(lock, bound, [&] {
      size_t got = 0;
      for (const auto& [d, a] : acks_) got += a.size();
      return got >= n;
    });
  }
  // Waits until `n` pulls are held for a consumer (it asked and nothing was there).
  bool WaitPulls(const std::string& durable, size_t n,
                 std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      for (const auto& [key, c] : consumers_) {
        // Pulls already answered have left the list, so this counts the ones held at this moment.
        if (key.second == durable && c.waiting.size() >= n) return true;
      }
      return false;
    });
  }
  // Waits until `n` clients are connected.
  bool WaitConnections(size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // An exact count, so 0 waits for the last client to go. Drop removes the connection before it
    // signals.
    return cv_.wait_for(lock, bound, [&] { return conns_.size() == n; });
  }
  // Every subscription subject that a client holds now.
  std::multiset<std::string> Subscriptions() {
    std::lock_guard lock(mu_);
    std::multiset<std::string> out;
    for (const auto& [id, c] : conns_) {
      for (const auto& [sid, subject] : c->subs) out.insert(subject);
    }
    return out;
  }

 private:
  // mu_ guards subs and left, while write_mu guards writes to the socket. Where both are needed
  // mu_ is taken first, and WriteAll takes no further lock, so the order cannot turn round.
  struct Conn {
    int fd = -1;
    int id = 0;
    std::map<std::string, std::string> subs;  // sid -> subject
    std::map<std::string, int> left;          // sid -> messages before it ends (auto-unsubscribe)
    std::mutex write_mu;
  };
  struct Stored {
    uint64_t seq;
    std::string subject, data;
  };
  struct Stream {
    std::vector<std::string> subjects;
    std::vector<Stored> messages;
  };
  struct Waiting {
    int conn;
    std::string reply;
  };
  // Outlives the client that created it: a restarted client finds the consumer under the same name
  // and goes on at `next`.
  struct ConsumerData {
    ConsumerState state;
    size_t next = 0;        // index of the next message of the stream to look at
    uint64_t delivered = 0;  // consumer sequence
    std::vector<Waiting> waiting;
  };

  // Compares token by token. "*" stands for one token and ">" for one or more at the end: "app.>"
  // takes "app.one" and "app.one.two" but not "app". Without a ">" both must have the same number
  // of tokens.
  static bool Match(const std::string& pattern, const std::string& subject) {
    auto split = [](const std::string& s) {
      std::vector<std::string> out;
      std::stringstream ss(s);
      std::string t;
      while (std::getline(ss, t, '.')) out.push_back(t);
      return out;
    };
    auto p = split(pattern), s = split(subject);
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == ">") return i < s.size();
      if (i >= s.size()) return false;
      if (p[i] != "*" && p[i] != s[i]) return false;
    }
    return p.size() == s.size();
  }

  void AcceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      auto conn = std::make_shared<Conn>();
      conn->fd = fd;
      // Ids start at 1, which leaves 0 free to mean every connection in SendLocked.
      conn->id = ++next_conn_;
      conns_[conn->id] = conn;
      // Registered under the same lock as the connection, so Shutdown finds both. The thread holds
      // its own share of the Conn, which stays alive after Drop takes it out of the map.
      threads_.emplace_back([this, conn] { Serve(conn); });
    }
  }

  static void WriteAll(Conn& c, const std::string& bytes) {
    // A PONG from the connection's own thread and a message from another client's thread can meet
    // here; the lock keeps one frame from landing inside the other.
    std::lock_guard lock(c.write_mu);
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. The error is dropped, as the reading thread notices the closed
      // connection itself.
      ssize_t n = ::send(c.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void Serve(std::shared_ptr<Conn> conn) {
    WriteAll(*conn, Sprintf("INFO {\"server_id\":\"fake\",\"server_name\":\"fake\",\"version\":"
                            "\"2.10.0\",\"proto\":1,\"go\":\"go1\",\"host\":\"127.0.0.1\",\"port\":"
                            "%d,\"headers\":true,\"max_payload\":1048576,\"jetstream\":true}\r\n",
                            port_));
    std::string buf;
    char chunk[4096];
    while (true) {
      size_t eol;
      // One recv may bring half a line or several commands, so bytes gather in buf and whatever
      // follows the line stays there for the next round.
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        ssize_t n = ::recv(conn->fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return Drop(conn);
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      std::vector<std::string> words;
      {
        std::stringstream ss(line);
        std::string w;
        while (ss >> w) words.push_back(w);
      }
      if (words.empty()) continue;
      std::string op = words[0];
      for (auto& ch : op) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (op == "PING") {
        WriteAll(*conn, "PONG\r\n");
      } else if (op == "SUB" && words.size() >= 3) {
        std::lock_guard lock(mu_);
        // The sid is the last word, with or without a queue group before it. The group is not
        // kept, so each of its members gets the message.
        conn->subs[words.back()] = words[1];
        // Messages stored while nobody listened on a deliver subject are waiting for this
        // subscription.
        DeliverPushLocked();
      } else if (op == "UNSUB" && words.size() >= 2) {
        std::lock_guard lock(mu_);
        if (words.size() >= 3 && std::stoi(words[2]) > 0) {
          // With a count the subscription stays until that many more messages have been sent to
          // it; SendLocked counts down and removes it.
          conn->left[words[1]] = std::stoi(words[2]);
        } else {
          conn->subs.erase(words[1]);
        }
      } else if ((op == "PUB" || op == "HPUB") && words.size() >= 3) {
        // The last number is the size of headers and payload together. "HPUB s r 12 17" has five
        // words, so the reply is "r", the headers take 12 bytes and the payload the other 5.
        const size_t total = std::stoul(words.back());
        const size_t headers = op == "HPUB" ? std::stoul(words[words.size() - 2]) : 0;
        std::string reply;
        if ((op == "PUB" && words.size() == 4) || (op == "HPUB" && words.size() == 5)) {
          reply = words[2];
        }
        // Read by length, not up to a line end, since a payload may hold "\r\n" itself. The 2 is
        // the line end after it.
        while (buf.size() < total + 2) {
          ssize_t n = ::recv(conn->fd, chunk, sizeof(chunk), 0);
          if (n <= 0) return Drop(conn);
          buf.append(chunk, static_cast<size_t>(n));
        }
        std::string payload = buf.substr(headers, total - headers);
        buf.erase(0, total + 2);
        OnPublish(*conn, words[1], reply, payload);
      }
      // CONNECT and PONG need no answer.
    }
  }

  void Drop(const std::shared_ptr<Conn>& conn) {
    // Closing and removing happen under one lock, so neither SendLocked nor Shutdown can reach a
    // descriptor number that is already closed and perhaps reused.
    std::lock_guard lock(mu_);
    ::close(conn->fd);
    conns_.erase(conn->id);
    cv_.notify_all();
    for (auto& [key, c] : consumers_) {
      // A pull left behind would take the next message and send it nowhere, and a restarted client
      // would miss it.
      std::erase_if(c.waiting, [&](const Waiting& w) { return w.conn == conn->id; });
    }
  }

  // Sends to every subscription of `subject`; `status` makes it a status message.
  void SendLocked(const std::string& subject, const std::string& reply, const std::string& data,
                  const std::string& status = "", int only_conn = 0) {
    for (const auto& [id, c] : conns_) {
      if (only_conn != 0 && id != only_conn) continue;
      std::vector<std::string> ended;
      for (const auto& [sid, pattern] : c->subs) {
        if (!Match(pattern, subject)) continue;
        // The count covers the message being sent: with 1 left it drops to 0 and this message is
        // still delivered as the last.
        if (auto l = c->left.find(sid); l != c->left.end() && --l->second <= 0) {
          ended.push_back(sid);
          c->left.erase(l);
        }
        std::string head = subject + " " + sid + (reply.empty() ? "" : " " + reply);
        if (status.empty()) {
          WriteAll(*c, Sprintf("MSG %s %d\r\n", head, data.size()) + data + "\r\n");
        } else {
          // The status line is the whole header block. For "404 No Messages" it is 28 bytes, so
          // with no data both sizes in the HMSG line are 28.
          const std::string hdr = "NATS/1.0 " + status + "\r\n\r\n";
          WriteAll(*c, Sprintf("HMSG %s %d %d\r\n", head, hdr.size(), hdr.size() + data.size()) +
                           hdr + data + "\r\n");
        }
      }
      // Removed after the loop, because erasing from subs while walking it would invalidate the
      // iterator.
      for (const auto& sid : ended) c->subs.erase(sid);
    }
  }

  void Reply(Conn& conn, const std::string& reply, const Value& body) {
    // A request without a reply subject still takes effect, but there is nowhere to answer.
    if (reply.empty()) return;
    auto json = codec::ToJson(body);
    SendLocked(reply, "", json ? *json : "{}", "", conn.id);
  }

  static Value ApiError(int code, int err_code, const std::string& description) {
    return Value(ValueMap{{"error", Value(ValueMap{{"code", Value::Int64(code)},
                                                   {"err_code", Value::Int64(err_code)},
                                                   {"description", Value(description)}})}});
  }

  Value InfoOf(const ConsumerData& c) {
    ValueMap config{{"durable_name", Value(c.state.durable)},
                    {"filter_subject", Value(c.state.filter)},
                    {"ack_policy", Value(c.state.ack_policy)}};
    // The key is left out for a pull consumer, so a client can tell the two kinds apart by its
    // presence.
    if (!c.state.deliver_subject.empty()) {
      config.Set("deliver_subject", Value(c.state.deliver_subject));
    }
    return Value(ValueMap{{"type", Value("io.nats.jetstream.api.v1.consumer_info_response")},
                          {"stream_name", Value(c.state.stream)},
                          {"name", Value(c.state.durable)},
                          {"config", Value(std::move(config))}});
  }

  static std::vector<std::string> Tokens(const std::string& subject) {
    std::vector<std::string> out;
    std::stringstream ss(subject);
    std::string t;
    while (std::getline(ss, t, '.')) out.push_back(t);
    return out;
  }

  void OnPublish(Conn& conn, const std::string& subject, const std::string& reply,
                 const std::string& payload) {
    std::lock_guard lock(mu_);
    auto t = Tokens(subject);
    auto text = [](const Value& v, std::string_view k) {
      const Value* f = v.Find(k);
      auto s = f != nullptr ? f->AsText() : std::nullopt;
      return s ? std::string(*s) : std::string();
    };
    // Six tokens put the stream at index 4 and the consumer at 5. A name with a dot in it gives
    // more tokens, matches no request form and is treated as an ordinary publish.
    if (subject.starts_with("$JS.API.CONSUMER.INFO.") && t.size() == 6) {
      if (!streams_.contains(t[4])) return Reply(conn, reply, ApiError(404, 10059, "stream not found"));
      auto it = consumers_.find({t[4], t[5]});
      if (it == consumers_.end()) {
        return Reply(conn, reply, ApiError(404, 10014, "consumer not found"));
      }
      return Reply(conn, reply, InfoOf(it->second));
    }
    if (subject.starts_with("$JS.API.CONSUMER.DURABLE.CREATE.") && t.size() == 7) {
      if (!streams_.contains(t[5])) return Reply(conn, reply, ApiError(404, 10059, "stream not found"));
      auto body = codec::ParseJson(payload);
      const Value* config = body ? body->Find("config") : nullptr;
      if (config == nullptr) return Reply(conn, reply, ApiError(400, 10025, "bad request"));
      ConsumerData c;
      c.state.stream = t[5];
      c.state.durable = t[6];
      c.state.filter = text(*config, "filter_subject");
      c.state.ack_policy = text(*config, "ack_policy");
      c.state.deliver_subject = text(*config, "deliver_subject");
      c.state.sample_freq = text(*config, "sample_freq");
      c.state.deliver_policy = text(*config, "deliver_policy");
      if (const Value* w = config->Find("ack_wait"); w != nullptr) {
        if (auto i = w->WidenSigned()) c.state.ack_wait = *i;
        else if (auto u = w->WidenUnsigned()) c.state.ack_wait = static_cast<int64_t>(*u);
        else if (auto d = w->WidenFloat()) c.state.ack_wait = static_cast<int64_t>(*d);
      }
      // An existing consumer is kept as it is: emplace changes nothing, and the answer describes
      // the old configuration, not the one just sent.
      auto [it, added] = consumers_.emplace(std::make_pair(t[5], t[6]), std::move(c));
      Reply(conn, reply, InfoOf(it->second));
      DeliverPushLocked();
      return;
    }
    if (subject.starts_with("$JS.API.CONSUMER.MSG.NEXT.") && t.size() == 7) {
      auto it = consumers_.find({t[5], t[6]});
      if (it == consumers_.end()) {
        SendLocked(reply, "", "", "404 No Messages", conn.id);
        return;
      }
      // The request body is not read, so each pull asks for one message and does not expire.
      // Queued first and served next, it is answered at once if a message is there and otherwise
      // held.
      it->second.waiting.push_back({conn.id, reply});
      DeliverPullLocked(it->second);
      cv_.notify_all();
      return;
    }
    if (subject.starts_with("$JS.ACK.")) {
      // $JS.ACK.<stream>.<durable>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>
      if (t.size() >= 9) acks_[t[3]].push_back(std::stoull(t[5]));
      cv_.notify_all();
      return;
    }
    StoreLocked(subject, payload);
  }

  void StoreLocked(const std::string& subject, const std::string& data) {
    for (auto& [name, s] : streams_) {
      for (const auto& pattern : s.subjects) {
        if (Match(pattern, subject)) {
          // One counter numbers the messages of all streams, so the sequences of a filtered
          // consumer have gaps.
          s.messages.push_back({++seq_, subject, data});
          for (auto& [key, c] : consumers_) {
            if (key.first == name) DeliverPullLocked(c);
          }
          DeliverPushLocked();
          return;
        }
      }
    }
    SendLocked(subject, "", data);  // core NATS
  }

  // The next message for the consumer, or null.
  const Stored* NextLocked(ConsumerData& c) {
    auto& msgs = streams_[c.state.stream].messages;
    while (c.next < msgs.size()) {
      // The index moves past messages the filter refuses as well, and does not go back. With
      // app-one, app-two, app-one stored, a consumer of app-one gets the first and then the third.
      const Stored& m = msgs[c.next++];
      if (c.state.filter.empty() || Match(c.state.filter, m.subject)) return &m;
    }
    return nullptr;
  }

  std::string AckSubject(ConsumerData& c, const Stored& m) {
    // Call once per delivery, as it advances the consumer sequence. The second delivery of
    // app-one, for stream sequence 3, gives "$JS.ACK.logs.app-one.1.3.2.0.0", from which OnPublish
    // takes the 3.
    ++c.delivered;
    return Sprintf("$JS.ACK.%s.%s.1.%d.%d.0.0", c.state.stream, c.state.durable, m.seq,
                   c.delivered);
  }

  void DeliverPullLocked(ConsumerData& c) {
    while (!c.waiting.empty()) {
      // Asked for only when a pull is waiting, since NextLocked uses the message up. Pulls are
      // answered in the order they came.
      const Stored* m = NextLocked(c);
      if (m == nullptr) return;
      Waiting w = c.waiting.front();
      c.waiting.erase(c.waiting.begin());
      SendLocked(w.reply, AckSubject(c, *m), m->data, "", w.conn);
    }
  }

  void DeliverPushLocked() {
    for (auto& [key, c] : consumers_) {
      if (c.state.deliver_subject.empty()) continue;
      bool listened = false;
      for (const auto& [id, conn] : conns_) {
        for (const auto& [sid, pattern] : conn->subs) {
          if (Match(pattern, c.state.deliver_subject)) listened = true;
        }
      }
      // Without a listener the messages must stay unread in the stream, because NextLocked would
      // pass them and the send would reach nobody.
      if (!listened) continue;
      while (const Stored* m = NextLocked(c)) {
        SendLocked(c.state.deliver_subject, AckSubject(c, *m), m->data);
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int next_conn_ = 0;
  std::map<int, std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::map<std::string, Stream> streams_;
  std::map<std::pair<std::string, std::string>, ConsumerData> consumers_;
  std::map<std::string, std::vector<uint64_t>> acks_;
  uint64_t seq_ = 0;
};

}  // namespace fq::test
