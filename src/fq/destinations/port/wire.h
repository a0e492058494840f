// How port requests go out, in either generation: over a pooled connection or as one POST, in
// the configured encoding. Items and flattened records are encoded by the encoder (one list, or
// one value per entry with object streaming); raw lines end in a newline each over TCP and are
// joined by newlines in a POST; Fluentd groups go over TCP only, one forward message each.
//
//   Wire wire(&pusher, &pusher, /*is_tcp=*/true, encoder.get(), /*object_streaming=*/false);
//   auto stats = wire.Send(ctx, request);   // ctx ends a write the receiver does not take
#pragma once

#include <optional>
#include <span>
#include <string>

#include "fq/base/context.h"
#include "fq/destinations/port/request.h"
#include "fq/destinations/port/strategy.h"
#include "fq/model/store_records.h"
#include "fq/output/streamer.h"

namespace fq::destinations::port {

// The base schema's wire form of a list of items, written to `w` (one value per item with
// `object_streaming`, else one list); the bytes written.
Result<int64_t> WriteItems(const ItemList& items, output::Writer& w,
                           const encoder::Encoder& encoder, bool object_streaming);
// The items' JSON wire form appended to `out`: one object a line with `object_streaming`, else
// one list and a line feed.
Result<void> AppendItemsJson(std::string& out, std::span<const item::Item* const> items,
                             bool object_streaming);

class Wire {
 public:
  // `encoder` may be null when only raw lines are sent; `logger` null: the process-wide one.
  Wire(TCPConnectioner* tcp, HTTPRequester* http, bool is_tcp, const encoder::Encoder* encoder,
       bool object_streaming, runtime::Logger* logger = nullptr);

  // What reached the receiver; nothing for a request with no entries (nothing is sent).
  Result<std::optional<model::StreamStats>> Send(const Context& ctx, const PortRequest& request);
  // Several requests over TCP in one write, each encoded exactly as Send encodes it; the batch
  // stops before any request other than items, which goes on its own.
  output::BatchOutcome SendMany(const Context& ctx, std::span<const PortRequest* const> requests);

  bool is_tcp() const { return is_tcp_; }

 private:
  Result<std::optional<model::StreamStats>> SendLines(const Context& ctx, const RawEntries& lines);
  Result<std::optional<model::StreamStats>> SendFluentd(const Context& ctx,
                                                        const FluentdEntries& groups);

  TCPConnectioner* tcp_;
  HTTPRequester* http_;
  bool is_tcp_;
  const encoder::Encoder* encoder_;
  bool object_streaming_;
  runtime::Logger* logger_;
};

}  // namespace fq::destinations::port
