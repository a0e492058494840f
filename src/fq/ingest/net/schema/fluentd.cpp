/*
 * Serves the Fluentd forward protocol over TCP and turns its events into JSON messages. A
 * connection passes through a handshake if a shared key is set, then loops: read one MessagePack
 * value, decode it, put it into the sink, and acknowledge it if the sender named a chunk.
 * Conversion is a separate step, in which each record gets its time as a field and becomes one
 * line of JSON. HTTP requests and UDP datagrams add nothing to the sink.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/msgpack.h"
#include "fq/ingest/net/schema/forward_codec.h"
#include "fq/ingest/net/schema/strategies.h"
#include "fq/net/http_server.h"
#include "fq/net/listener.h"

namespace fq::ingest::net {
namespace {

using forward::MpValue;
using forward::ReadStatus;

// Bounds the handshake's reads taken together, and each write to the peer, acknowledgements
// included.
constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);
// Used when the settings give no positive time-out, so that a silent peer cannot hold its
// connection for good.
constexpr Duration kDefaultReadTimeout = std::chrono::seconds(60);

// Reads MessagePack values one after another from a connection.
class ValueStream {
 public:
  ValueStream(fq::net::TcpConnection& conn, size_t max_bytes)
      : conn_(conn), max_bytes_(max_bytes) {}

  // The next value, within the connection's read deadline; it points into the stream's buffer
  // until the next call. ErrEndOfStream when the peer closed between two values.
  Result<MpValue> Next() {
    // The value returned last still pointed into these bytes, so they are dropped only now. What
    // follows them is the start of the next value and moves to the front.
    if (consumed_ > 0) {
      buf_.erase(0, consumed_);
      consumed_ = 0;
    }
    for (;;) {
      // want_ is the length the buffer must reach before a parse can get any further. A string
      // with a 5-byte head that announces 1,000,000 bytes sets it to 1,000,005, so the reads in
      // between do not each start a parse.
      if (!buf_.empty() && buf_.size() >= want_) {
        MpValue v;
        std::string err;
        size_t pos = 0;
        // Each attempt starts over at 0 with a fresh value: a half-built one would hold views into
        // a buffer that the next resize may move.
        auto s = forward::ReadValue(buf_, pos, v, max_bytes_, err, &want_);
        if (s == ReadStatus::kOk) {
          consumed_ = pos;
          want_ = 0;
          return v;
        }
        if (s == ReadStatus::kInvalid) return Error(err);
      }
      // Reads grow with what is held, so a large value is parsed again only a few times.
      const size_t old = buf_.size();
      // With up to 4096 bytes held, 4096 more are asked for; with 100,000 held, another 100,000;
      // from 1 MiB on, the step stays at 1 MiB.
      const size_t room = std::max<size_t>(4096, std::min(old, size_t{1} << 20));
      buf_.resize(old + room);
      auto n = conn_.Read(std::span<char>(buf_.data() + old, room), Duration::zero());
      // Trim to what arrived before looking at the error, or the unused room would pass for
      // received bytes and break the test for an empty buffer below.
      buf_.resize(old + (n ? *n : 0));
      if (!n) {
        // An end of stream with bytes held cuts a value short and is an error of its own. With
        // nothing held it is passed on as it is, and Serve takes it for a normal close.
        if (n.error().Is(fq::net::ErrEndOfStream()) && !buf_.empty()) {
          return Errorf("unexpected EOF");
        }
        return n.error();
      }
    }
  }

 private:
  fq::net::TcpConnection& conn_;
  size_t max_bytes_;
  std::string buf_;
  // Length of the last returned value, erased from buf_ at the next call.
  size_t consumed_ = 0;
  // Zero means that no minimum is known and any byte is worth a parse.
  size_t want_ = 0;
};

// Returns empty text when the random source fails; Handshake then refuses the connection rather
// than go on with a predictable nonce.
std::string Nonce() {
  uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof(n)) != 1) return "";
  return std::to_string(n >> 1);  // non-negative 63 bits
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the duration does not tell how
// much of a digest matched. It reads a.size() bytes from both sides, hence the length test first.
bool SameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class FluentdStrategy final : public Strategy {
 public:
  FluentdStrategy(runtime::Logger& logger, const ListenerSettings& settings, Sink& sink,
                  std::string shared_key, std::string hostname)
      : logger_(logger),
        settings_(settings),
        sink_(sink),
        shared_key_(std::move(shared_key)),
        hostname_(std::move(hostname)) {}

  // The next call replaces msgs_, and with it whatever an earlier span pointed to.
  std::span<model::Message> ConvertToMsgs(IncomingData& item) override {
    msgs_ = Convert(item);
    return msgs_;
  }

  std::vector<model::Message> Convert(IncomingData& item) {
    std::vector<model::Message> out;
    if (!item.Forward) return out;
    auto& fwd = *item.Forward;
    if (fwd.Messages.empty()) {
      if (logger_.TraceOn()) logger_.Trace("Fluentd forward message is empty.");
      return out;
    }
    out.reserve(fwd.Messages.size());
    for (auto& entry : fwd.Messages) {
      // This writes into the item's own record, so converting alters the input. The text keeps
      // milliseconds only, while m.Timestamp below keeps the nanoseconds.
      entry.Record.Set("@timestamp", Value::Text(forward::FormatTimestamp(entry.Time)));
      auto json = codec::ToJson(Value(entry.Record));
      if (!json) {
        logger_.Error("Failed to marshal messages, number of messages: %d, err: %v",
                      fwd.Messages.size(), json.error());
        // One record that cannot be written as JSON gives up the whole item, including the entries
        // already converted.
        return {};
      }
      json->push_back('\n');
      if (logger_.TraceOn()) {
        logger_.Trace("%s, the whole message read from fluentd %s", settings_.Name, *json);
      }
      model::Message m;
      m.ID = settings_.SourceName;
      m.Timestamp = entry.Time;
      m.Data.assign(json->begin(), json->end());
      // The sender gives one tag for the whole forward message; each entry gets it.
      m.Fields["tag"] = fwd.Tag;
      out.push_back(std::move(m));
    }
    return out;
  }

  // Forward messages do not come over HTTP; the request is answered 200.
  void HTTPCollect(const fq::net::ServerRequest&, fq::net::ServerResponse& resp) override {
    resp.status = 200;
  }

  Result<void> Start(const Context&) override {
    logger_.Info("FluentdForward input started for %s", settings_.Name);
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    logger_.Info("FluentdForward input stopped for %s", settings_.Name);
    return Ok();
  }

  void TCPCollect(const std::shared_ptr<fq::net::TcpConnection>& conn) override {
    const std::string& remote = conn->RemoteAddr();
    if (logger_.TraceOn()) {
      logger_.Trace("%s is serving connection from remote addr: %s readSize: %d", settings_.Name,
                    remote, settings_.ReadSize);
    }
    // Serve has many early returns; closing after it covers all of them.
    Serve(*conn);
    if (logger_.TraceOn()) {
      logger_.Trace("%s is closing connection with remote addr: %s", settings_.Name, remote);
    }
    conn->Close();
  }

  // The protocol's UDP heartbeat is not answered.
  void UDPCollect(fq::net::UdpSocket&) override {}

 private:
  std::vector<model::Message> msgs_;  // the last item's
  void Serve(fq::net::TcpConnection& conn) {
    const std::string& remote = conn.RemoteAddr();
    // One stream for the whole connection: bytes that arrive right behind the PING are already in
    // its buffer, and a second stream for the messages would lose them.
    ValueStream stream(conn, settings_.MaxMessageBytes);
    if (!shared_key_.empty()) {
      auto [ok, err] = Handshake(conn, stream);
      if (!ok) {
        logger_.Error("%s failed to do server handshake with remote addr: %s, ok: %v, err: %v",
                      settings_.Name, remote, ok, err ? *err : Error("<nil>"));
        return;
      }
    }
    const Duration timeout =
        settings_.ReadTimeout > Duration::zero() ? settings_.ReadTimeout : kDefaultReadTimeout;
    // A connection carries messages until the peer closes it or goes quiet; each message must
    // come whole within the read time-out, however slowly its bytes trickle in.
    for (;;) {
      // On the first pass this also replaces the deadline left over from the handshake.
      conn.SetReadDeadline(timeout);
      auto value = stream.Next();
      if (!value) {
        if (value.error().Is(fq::net::ErrEndOfStream()) ||
            value.error().Is(fq::net::ErrConnectionClosed())) {
          return;
        }
        // The error carries no code, so the size limit is recognised by its text. Reader::Need
        // writes "exceeds the limit" for a value that is too long, Reader::Items "exceed the
        // limit" for too many elements; rewording either there would stop LimitHit from being
        // called.
        if (value.error().message().find("exceeds the limit") != std::string::npos ||
            value.error().message().find("exceed the limit") != std::string::npos) {
          sink_.LimitHit("message size", remote);
        }
        logger_.Error("%s failed to msgpack decode data with remote addr: %s, err: %v",
                      settings_.Name, remote, value.error());
        return;
      }
      if (value->kind != MpValue::Kind::kArray) {
        logger_.Error("%s failed to msgpack decode data with remote addr: %s, err: %v",
                      settings_.Name, remote, Error("message is not an array"));
        return;
      }
      auto message = forward::DecodeMessage(*value, settings_.MaxMessageBytes);
      if (!message) {
        const std::string& text = message.error().message();
        // SizeHint writes this prefix. It only selects the log text: a message that cannot be
        // decoded ends the connection either way.
        if (text.starts_with("failed to convert size to int")) {
          logger_.Error("%s failed to get size from options, err: %v", settings_.Name,
                        message.error());
        } else {
          logger_.Error("%s failed to msgpack decode entries with remote addr: %s, err: %v",
                        settings_.Name, remote, message.error());
        }
        return;
      }
      if (logger_.TraceOn()) {
        logger_.Trace("Tag: %s, Options: %v, Messages: %d", message->Tag,
                      message->Options ? Value(*message->Options) : Value(),
                      message->Messages.size());
      }
      // Copied now because the message is moved into the item before the acknowledgement is built.
      std::string chunk = message->Chunk;
      IncomingData item;
      item.Forward = std::move(*message);
      // Put comes before the acknowledgement, so a chunk that the sink refused is never
      // acknowledged; the connection just ends.
      if (!sink_.Put(std::move(item))) return;
      if (!chunk.empty()) {
        std::string ack;
        if (!codec::AppendMsgPackWire(ack, Value(ValueMap{{"ack", Value::Text(chunk)}}))) return;
        if (auto sent = conn.Write(ack, kHandshakeTimeout); !sent) {
          logger_.Error("%s failed to send ack to remote addr: %s, err: %v", settings_.Name, remote,
                        sent.error());
          return;
        }
      }
    }
  }

  // The server's side of the shared-key handshake: HELO, the client's PING, PONG.
  std::pair<bool, std::optional<Error>> Handshake(fq::net::TcpConnection& conn,
                                                  ValueStream& stream) {
    // The nonce enters both digests below, which ties them to this connection.
    const std::string nonce = Nonce();
    if (nonce.empty()) return {false, Error("no random nonce")};
    std::string helo;
    (void)codec::AppendMsgPackWire(
        helo, Value(ValueList{Value::Text("HELO"), Value(ValueMap{{"nonce", Value::Text(nonce)},
                                                                  {"auth", Value::Text("")},
                                                                  {"keepalive", Value(true)}})}));
    // The whole handshake, not each read of it, is bounded.
    conn.SetReadDeadline(kHandshakeTimeout);
    if (auto sent = conn.Write(helo, kHandshakeTimeout); !sent) return {false, sent.error()};
    auto ping = stream.Next();
    if (!ping) return {false, ping.error()};
    const auto& items = ping->items;
    // The size is tested before any element is touched. The four texts are the type, the client's
    // host name, its salt and its digest; further elements are ignored.
    if (ping->kind != MpValue::Kind::kArray || items.size() < 4 || !items[0].IsText() ||
        items[0].bytes != "PING" || !items[1].IsText() || !items[2].IsText() ||
        !items[3].IsText()) {
      return {false, Error("expected a PING message")};
    }
    const std::string client_host(items[1].bytes);
    const std::string salt(items[2].bytes);
    // The parts are hashed without separators, so both sides must use the same order. The PONG
    // repeats the formula with the server's host name in place of the client's, which shows the
    // client that the server holds the key too.
    const bool ok =
        SameDigest(items[3].bytes, forward::HexSha512({salt, client_host, nonce, shared_key_}));
    std::string pong;
    (void)codec::AppendMsgPackWire(
        pong,
        Value(ValueList{Value::Text("PONG"), Value(ok),
                        Value::Text(ok ? "" : "shared key mismatch"), Value::Text(hostname_),
                        Value::Text(forward::HexSha512({salt, hostname_, nonce, shared_key_}))}));
    // The PONG goes out on a mismatch as well, with the reason in it, before the failure is
    // returned.
    if (auto sent = conn.Write(pong, kHandshakeTimeout); !sent) return {false, sent.error()};
    if (!ok) return {false, Error("shared key mismatch")};
    return {true, std::nullopt};
  }

  runtime::Logger& logger_;
  const ListenerSettings& settings_;
  Sink& sink_;
  const std::string shared_key_;
  const std::string hostname_;
};

}  // namespace

std::unique_ptr<Strategy> NewFluentdStrategy(runtime::Logger& logger,
                                             const ListenerSettings& settings, Sink& sink,
                                             std::string shared_key, std::string hostname) {
  return std::make_unique<FluentdStrategy>(logger, settings, sink, std::move(shared_key),
                                           std::move(hostname));
}

}  // namespace fq::ingest::net
