#include "fq/destinations/port/wire.h"

#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/item/default_item.h"
#include "fq/net/client.h"

namespace fq::destinations::port {
namespace {

Value ItemWireValue(const item::Item& it) {
  const ValueMap* data = it.GetData();
  return data == nullptr ? Value() : Value::Map(*data);
}

// Sends an encoded payload over a pooled connection or as one POST.
class Transport {
 public:
  Transport(TCPConnectioner* tcp, HTTPRequester* http, bool is_tcp)
      : tcp_(tcp), http_(http), is_tcp_(is_tcp) {}

  template <class Write>
  Result<std::optional<model::StreamStats>> Send(const Context& ctx, size_t entries,
                                                 const Write& write) {
    if (is_tcp_) {
      auto conn = tcp_->GetConn();
      if (!conn) return conn.error();
      ConnWriter w(**conn, ctx);
      return WriteData(w, entries, write);
    }
    return SubmitHTTP(ctx, entries, write, http_->HeaderParams(), http_->Endpoint(),
                      [this](net::Request r) { return http_->Do(std::move(r)); });
  }

  bool is_tcp() const { return is_tcp_; }

  // Over TCP: the payloads `encode` takes, on one pooled connection. `held` gives the bytes of a
  // payload that holds its wire form already, with its statistics; `encode` appends any other
  // payload's bytes to the buffer and returns its statistics, or nothing for a payload that is
  // to be sent on its own (the batch stops before it). Buffered bytes go in one write; held
  // bytes are written as they are, never copied.
  template <class P, class Held, class Encode>
  output::BatchOutcome SendBatch(const Context& ctx, std::span<const P* const> payloads,
                                 const Held& held, const Encode& encode) {
    // Past this size the rest are left for their own sends rather than buffered.
    constexpr size_t kMaxBatchBytes = 1 << 20;
    output::BatchOutcome out;
    output::CloserBuffer buffer;
    // What is written, in order: held bytes, or a range of the buffer.
    struct Piece {
      std::string_view held;
      bool in_buffer = false;
      size_t begin = 0;
      size_t end = 0;
    };
    std::vector<Piece> pieces;
    std::vector<size_t> ends;  // the bytes written once each payload is
    std::vector<std::optional<model::StreamStats>> stats;
    size_t total = 0;
    for (const P* p : payloads) {
      if (total >= kMaxBatchBytes) break;
      if (auto bytes = held(*p)) {
        if (!bytes->first.empty()) pieces.push_back(Piece{bytes->first});
        total += bytes->first.size();
        stats.push_back(std::move(bytes->second));
        ends.push_back(total);
        continue;
      }
      const size_t before = buffer.Buffer.size();
      std::optional<std::optional<model::StreamStats>> one = encode(*p, buffer);
      if (!one) {
        buffer.Buffer.resize(before);
        break;
      }
      const size_t after = buffer.Buffer.size();
      if (after > before) {
        if (!pieces.empty() && pieces.back().in_buffer && pieces.back().end == before) {
          pieces.back().end = after;
        } else {
          pieces.push_back(Piece{{}, true, before, after});
        }
      }
      total += after - before;
      stats.push_back(std::move(*one));
      ends.push_back(total);
    }
    if (stats.empty()) return out;
    if (total > 0) {
      auto conn = tcp_->GetConn();
      if (!conn) {
        out.Err = conn.error();
        return out;
      }
      size_t sent = 0;
      for (const Piece& piece : pieces) {
        const std::string_view bytes =
            piece.in_buffer
                ? std::string_view(buffer.Buffer).substr(piece.begin, piece.end - piece.begin)
                : piece.held;
        size_t piece_sent = 0;
        auto written = (*conn)->Write(bytes, piece_sent, ctx);
        sent += piece_sent;
        if (!written) {
          (*conn)->MarkUnusable();
          (*conn)->Close();
          // What reached the socket whole counts as sent, as it would have on its own.
          for (size_t i = 0; i < ends.size() && ends[i] <= sent; ++i) {
            out.Sent.push_back(std::move(stats[i]));
          }
          out.Err = written.error();
          return out;
        }
      }
      (*conn)->Close();
    }
    out.Sent = std::move(stats);
    return out;
  }

  static std::optional<model::StreamStats> Stats(int64_t bytes, size_t entries) {
    model::StreamStats s;
    s.NumBytes = static_cast<int32_t>(bytes);
    s.NumLines = static_cast<int32_t>(entries);
    return s;
  }

 private:
  TCPConnectioner* tcp_;
  HTTPRequester* http_;
  bool is_tcp_;
};

template <class List>
Result<void> AppendJson(std::string& out, const List& items, bool object_streaming) {
  // One writer for the batch: the text grows by doubling, not once per item.
  codec::JsonWriter w(out);  // sets the text's length when it ends
  if (!object_streaming) w.BeginArray();
  for (const auto& it : items) {
    item::WriteItemJsonOf(w, *it);
    if (!w.ok()) return std::unexpected(*w.error());
    if (object_streaming) w.Between('\n');
  }
  if (!object_streaming) {
    w.EndArray();
    w.Between('\n');
  }
  return Ok();
}

// A forward message: [tag, [[time, record], ...]].
Value FluentdMessage(const FluentdLogs& g) {
  ValueList logs;
  logs.reserve(g.Logs.size());
  for (const auto& l : g.Logs) {
    logs.push_back(Value::List({Value::Int64(l.Timestamp), Value::Map(l.Data)}));
  }
  return Value::List({Value(g.Tag), Value::List(std::move(logs))});
}

}  // namespace

Result<void> AppendItemsJson(std::string& out, std::span<const item::Item* const> items,
                             bool object_streaming) {
  return AppendJson(out, items, object_streaming);
}

Result<int64_t> WriteItems(const ItemList& items, output::Writer& w,
                           const encoder::Encoder& encoder, bool object_streaming) {
  output::CountingWriter counter(w);
  if (encoder.DataFormat() == "json") {
    // Every item's JSON form is written straight into one buffer the thread keeps.
    thread_local std::string out;
    out.clear();
    if (auto written = AppendJson(out, items, object_streaming); !written) {
      return std::unexpected(written.error());
    }
    auto n = counter.Write(out);
    // A rare huge batch does not leave its buffer with the thread.
    if (out.capacity() > (size_t{1} << 22)) std::string().swap(out);
    if (!n) return n.error();
    return counter.Count;
  }
  auto stream = encoder.GetEncoder(counter);
  if (object_streaming) {
    for (const auto& it : items) {
      const Value v = ItemWireValue(*it);
      if (auto r = stream->Encode(encoder::Of(v)); !r) return r.error();
    }
    return counter.Count;
  }
  ValueList list;
  list.reserve(items.size());
  for (const auto& it : items) list.push_back(ItemWireValue(*it));
  const Value v = Value::List(std::move(list));
  if (auto r = stream->Encode(encoder::Of(v)); !r) return r.error();
  return counter.Count;
}

Wire::Wire(TCPConnectioner* tcp, HTTPRequester* http, bool is_tcp, const encoder::Encoder* encoder,
           bool object_streaming, runtime::Logger* logger)
    : tcp_(tcp),
      http_(http),
      is_tcp_(is_tcp),
      encoder_(encoder),
      object_streaming_(object_streaming),
      logger_(logger != nullptr ? logger : &runtime::GetDefaultLogger()) {}

Result<std::optional<model::StreamStats>> Wire::Send(const Context& ctx,
                                                     const PortRequest& request) {
  Transport transport(tcp_, http_, is_tcp_);
  if (const auto* encoded = std::get_if<EncodedItems>(&request)) {
    if (encoded->count == 0) return std::optional<model::StreamStats>{};
    return transport.Send(ctx, encoded->count, [&](output::Writer& w) -> Result<void> {
      auto n = w.Write(encoded->bytes);
      if (!n) return n.error();
      return Ok();
    });
  }
  if (const auto* items = std::get_if<ItemList>(&request)) {
    if (items->empty()) return std::optional<model::StreamStats>{};
    if (encoder_ == nullptr) return MarkNonRetryable(Errorf("no encoder for items"));
    return transport.Send(ctx, items->size(), [&](output::Writer& w) -> Result<void> {
      auto n = WriteItems(*items, w, *encoder_, object_streaming_);
      if (!n) return n.error();
      return Ok();
    });
  }
  if (const auto* lines = std::get_if<RawEntries>(&request)) return SendLines(ctx, *lines);
  if (const auto* groups = std::get_if<FluentdEntries>(&request)) {
    return SendFluentd(ctx, *groups);
  }
  const auto& entries = std::get<FlattenedEntries>(request);
  if (entries.empty()) return std::optional<model::StreamStats>{};
  if (encoder_ == nullptr) return MarkNonRetryable(Errorf("no encoder for flattened observations"));
  if (!is_tcp_ && logger_->TraceOn()) {
    logger_->Trace("Pushing %d entries as flattened observation %s",
                   static_cast<int>(entries.size()), net::RedactURL(http_->Endpoint()));
  }
  return transport.Send(ctx, entries.size(), [&](output::Writer& w) -> Result<void> {
    auto stream = encoder_->GetEncoder(w);
    if (object_streaming_) {
      for (const auto& e : entries) {
        if (auto r = stream->Encode(encoder::Of(e)); !r) return r;
      }
      return Ok();
    }
    return stream->Encode(encoder::Of(std::span<const model::FlattenedObservation>(entries)));
  });
}

Result<std::optional<model::StreamStats>> Wire::SendLines(const Context& ctx,
                                                          const RawEntries& lines) {
  if (lines.empty()) return std::optional<model::StreamStats>{};
  if (is_tcp_) {
    std::string body;
    for (const auto& l : lines) {
      body += l;
      body.push_back('\n');
    }
    auto conn = tcp_->GetConn();
    if (!conn) return conn.error();
    // Given up when the send's context ends: a stop does not wait on a receiver that never
    // reads.
    size_t sent = 0;
    auto written = (*conn)->Write(body, sent, ctx);
    if (!written) {
      (*conn)->MarkUnusable();
      (*conn)->Close();
      return written.error();
    }
    (*conn)->Close();
    return Transport::Stats(static_cast<int64_t>(body.size()), lines.size());
  }
  if (logger_->TraceOn()) {
    logger_->Trace("Pushing %d entries to %s", static_cast<int>(lines.size()),
                   net::RedactURL(http_->Endpoint()));
  }
  // The status is checked like every other HTTP submission: a 401 or 500 is no delivery.
  return SubmitHTTP(
      ctx, lines.size(),
      [&lines](output::Writer& w) -> Result<void> {
        std::string body;
        for (size_t i = 0; i < lines.size(); ++i) {
          if (i > 0) body.push_back('\n');
          body += lines[i];
        }
        auto n = w.Write(body);
        if (!n) return n.error();
        return Ok();
      },
      http_->HeaderParams(), http_->Endpoint(),
      [this](net::Request r) { return http_->Do(std::move(r)); }, logger_);
}

Result<std::optional<model::StreamStats>> Wire::SendFluentd(const Context& ctx,
                                                            const FluentdEntries& groups) {
  if (groups.empty()) return std::optional<model::StreamStats>{};
  if (encoder_ == nullptr) return MarkNonRetryable(Errorf("no encoder for fluentd messages"));
  // A forward message goes over TCP whatever else is configured: without a host and port the
  // connection cannot be had, and each group says so.
  multierr::Error errs;
  int64_t bytes = 0;
  for (const auto& g : groups) {
    if (g.Logs.empty() || (g.sent && g.sent->load())) continue;
    const Value message = FluentdMessage(g);
    auto conn = tcp_->GetConn();
    if (!conn) {
      errs.Append(Errorf("failed to get conn, err: %v", conn.error()));
      continue;
    }
    // Given up when the send's context ends (see SendLines).
    struct ConnW final : output::Writer {
      net::PooledConn& c;
      const Context& ctx;
      ConnW(net::PooledConn& c, const Context& ctx) : c(c), ctx(ctx) {}
      Result<size_t> Write(std::string_view b) override {
        size_t sent = 0;
        return c.Write(b, sent, ctx);
      }
    } w(**conn, ctx);
    output::CountingWriter counter(w);
    auto stream = encoder_->GetEncoder(counter);
    if (auto r = stream->Encode(encoder::Of(message)); !r) {
      if (logger_->TraceOn()) {
        logger_->Trace(
            "Connection will be marked as unusable to not to use it anymore because of a network "
            "problem");
      }
      (*conn)->MarkUnusable();
      (*conn)->Close();
      errs.Append(r.error());
      continue;
    }
    if (logger_->TraceOn()) {
      logger_->TraceC(ctx, "%d size of bytes and %d num of messages streamed successfully",
                      counter.Count, static_cast<int>(g.Logs.size()));
    }
    (*conn)->Close();
    if (g.sent) g.sent->store(true);
    bytes += counter.Count;
  }
  if (auto err = errs.ErrorOrNil()) return *err;
  return Transport::Stats(bytes, groups.size());
}

output::BatchOutcome Wire::SendMany(const Context& ctx,
                                    std::span<const PortRequest* const> requests) {
  Transport transport(tcp_, http_, is_tcp_);
  return transport.SendBatch(
      ctx, requests,
      [](const PortRequest& p)
          -> std::optional<std::pair<std::string_view, std::optional<model::StreamStats>>> {
        const auto* encoded = std::get_if<EncodedItems>(&p);
        if (encoded == nullptr) return std::nullopt;
        if (encoded->count == 0) return std::make_pair(std::string_view(), std::nullopt);
        return std::make_pair(
            std::string_view(encoded->bytes),
            Transport::Stats(static_cast<int64_t>(encoded->bytes.size()), encoded->count));
      },
      [this](const PortRequest& p,
             output::Writer& w) -> std::optional<std::optional<model::StreamStats>> {
        const auto* items = std::get_if<ItemList>(&p);
        if (items == nullptr || encoder_ == nullptr) return std::nullopt;
        if (items->empty()) return std::optional<model::StreamStats>{};
        auto n = WriteItems(*items, w, *encoder_, object_streaming_);
        if (!n) return std::nullopt;
        return Transport::Stats(*n, items->size());
      });
}

}  // namespace fq::destinations::port
