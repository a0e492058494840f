/*
 * Turns JSON arrays of flattened observations, received as HTTP bodies or as lines over TCP, into
 * messages made of fields. The work has two steps: a collector decodes a payload and puts it into
 * the sink together with its byte size and the sender's name, and ConvertToMsgs makes a message
 * from each observation whose fields can be extracted. A payload that does not decode is not put
 * into the sink. When the sink refuses an item, HTTP answers 503 and TCP ends the connection.
 */
#include "fq/base/format.h"
#include "fq/codec/record.h"
#include "fq/ingest/net/line_reader.h"
#include "fq/ingest/net/schema/strategies.h"
#include "fq/net/http_server.h"
#include "fq/net/listener.h"

namespace fq::ingest::net {
namespace {

// A JSON array of flattened observations; anything else (an object, a value of the wrong type
// under a known key) is refused whole.
Result<std::vector<model::FlattenedObservation>> DecodeObservations(std::string_view text) {
  auto node = codec::ParseJsonNode(text);
  if (!node) return node.error();
  if (!node->IsSequence()) {
    return Errorf("json: cannot unmarshal %s into a FlattenedObservation array",
                  node->IsMapping() ? "object" : "value");
  }
  // Sized up front so that each element decodes into the slot with its own index. An empty array
  // gives an empty vector, not an error.
  std::vector<model::FlattenedObservation> out(node->items.size());
  for (size_t i = 0; i < node->items.size(); ++i) {
    if (!node->items[i].IsMapping() && !node->items[i].IsNull()) {
      return Errorf("json: element %d is not an object", i);
    }
    // A new context for each element, so the error tested after Decode belongs to this element
    // alone. The first failure also discards the elements decoded before it.
    codec::DecodeContext ctx(codec::Format::kJson);
    codec::DescriptorOf<model::FlattenedObservation>().Decode(node->items[i], &out[i], ctx);
    if (!ctx.ok()) return ctx.ToError();
  }
  return out;
}

class FlattenedObservationStrategy final : public Strategy {
 public:
  FlattenedObservationStrategy(runtime::Logger& logger, const ListenerSettings& settings,
                               Sink& sink)
      : logger_(logger), settings_(settings), sink_(sink) {}

  // The span points into msgs_, so it holds only until the next call, and calls on one strategy
  // must not overlap.
  std::span<model::Message> ConvertToMsgs(IncomingData& item) override {
    msgs_ = Convert(item);
    return msgs_;
  }

  std::vector<model::Message> Convert(IncomingData& item) {
    std::vector<model::Message> out;
    const size_t n = item.Observations.size();
    // The payload's bytes are split evenly: 1000 bytes with 3 observations give 333 each, and the
    // remainder is dropped. Observations that turn out invalid count in the division too. The test
    // for zero keeps an empty array from dividing by zero.
    const int64_t share = n == 0 ? 0 : item.ObservationsSize / static_cast<int64_t>(n);
    int invalid = 0;
    for (const auto& obs : item.Observations) {
      auto fields = model::FlattenedObsToFieldMap(obs);
      // One bad observation is logged, counted and skipped; the others in the payload still become
      // messages.
      if (!fields) {
        logger_.Warn("Failed to extract fields from http collected observation: %#v, err: %v", obs,
                     fields.error());
        ++invalid;
        continue;
      }
      if (logger_.TraceOn()) logger_.Trace("Got flattened observation with fields: %v", *fields);
      model::Message m;
      m.ID = settings_.GroupName;
      m.Fields = std::move(*fields);
      m.CustomSize = share;
      m.Timestamp = obs.Timestamp;
      out.push_back(std::move(m));
    }
    if (logger_.TraceOn()) {
      logger_.Trace("Received %d observation from host %q. %d of them were invalid", out.size(),
                    item.Host, invalid);
    }
    return out;
  }

  void HTTPCollect(const fq::net::ServerRequest& req, fq::net::ServerResponse& resp) override {
    auto observations = DecodeObservations(req.body);
    if (!observations) {
      logger_.Error("Failed to unmarshal body into FlattenedObservation array, err: %v",
                    Errorf("remote %q: %v", req.remote_addr, observations.error()));
      resp.status = 400;
      return;
    }
    IncomingData item;
    item.Observations = std::move(*observations);
    item.ObservationsSize = static_cast<int64_t>(req.body.size());
    // Over HTTP the host is what the client states in this header; over TCP it is the peer's
    // address.
    item.Host = req.header.Get("X-FQ-Host");
    // 503 tells the client that a well-formed payload was not taken, as opposed to the 400 above
    // for one that cannot be decoded.
    resp.status = sink_.Put(std::move(item)) ? 200 : 503;
  }

  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }

  void TCPCollect(const std::shared_ptr<fq::net::TcpConnection>& conn) override {
    const std::string& remote = conn->RemoteAddr();
    if (logger_.TraceOn()) {
      logger_.Trace("%s is serving connection from remote addr: %s", settings_.Name, remote);
    }
    // A payload line may be as long as a message.
    LineReader reader(*conn, settings_.ReadTimeout, settings_.MaxMessageBytes);
    // Each way out of the loop is a break, so the connection is closed in one place below.
    for (;;) {
      bool cut = false;
      auto line = reader.Next(cut);
      if (!line) {
        // A peer that ends or closes the connection is the normal finish and is not logged as an
        // error.
        if (!line.error().Is(fq::net::ErrEndOfStream()) &&
            !line.error().Is(fq::net::ErrConnectionClosed())) {
          logger_.Error("Failed reading bytes from connection with remote %q on %q, err: %v",
                        remote, settings_.Address, line.error());
        }
        break;
      }
      // A cut line is not a whole JSON array, so it is reported as a size limit hit and the
      // connection ends without decoding it.
      if (cut) {
        sink_.LimitHit("message size", remote);
        break;
      }
      if (logger_.TraceOn()) {
        logger_.Trace("%s got message %q from remote %q", settings_.Name, *line, remote);
      }
      auto observations = DecodeObservations(*line);
      if (!observations) {
        // Lines end at newlines, so the next line is framed as the sender meant: read on.
        logger_.Error("Failed to unmarshal body into FlattenedObservation array, err: %v",
                      Errorf("remote %q: %v", remote, observations.error()));
        if (logger_.TraceOn()) logger_.Trace("Body was: %v", *line);
        continue;
      }
      IncomingData item;
      item.Observations = std::move(*observations);
      // Each line is a payload of its own, so its length alone is what Convert divides among the
      // observations.
      item.ObservationsSize = static_cast<int64_t>(line->size());
      item.Host = remote;
      if (!sink_.Put(std::move(item))) break;
    }
    if (logger_.TraceOn()) {
      logger_.Trace("%s is closing connection with remote addr: %s", settings_.Name, remote);
    }
    conn->Close();
  }

  // Datagrams carry no observations: the socket is not read.
  void UDPCollect(fq::net::UdpSocket&) override {}

 private:
  std::vector<model::Message> msgs_;  // the last item's
  runtime::Logger& logger_;
  // Held by reference, like the logger and the sink: all three must outlive the strategy.
  const ListenerSettings& settings_;
  Sink& sink_;
};

}  // namespace

std::unique_ptr<Strategy> NewFlattenedObservationStrategy(runtime::Logger& logger,
                                                          const ListenerSettings& settings,
                                                          Sink& sink) {
  return std::make_unique<FlattenedObservationStrategy>(logger, settings, sink);
}

}  // namespace fq::ingest::net
