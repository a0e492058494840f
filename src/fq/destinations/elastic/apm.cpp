// The APM intake of the Elasticsearch destination: every body (the metadata line, then the
// trace's events) is posted zlib-compressed and chunked to the server's events intake.
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/gzip.h"
#include "fq/destinations/elastic/elastic.h"
#include "fq/stores/url.h"

namespace fq::destinations::elastic {

// Resolves the path by its segments: "/a//b/../c/." becomes "/a/c". A ".." with nothing before it
// is dropped, a trailing slash is lost, and an empty path gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

// Sets the address and headers that SubmitElasticApmData uses for each post. A non-empty
// apm_endpoint_ is also the switch for the APM path: Convert collects APM bodies, and
// NewPusherWith makes the client, only when it is set.
Result<void> WithElasticAPM(Pusher& p, std::string_view server_url, std::string_view token) {
  auto parsed = stores::ParseURL(server_url, "http");
  if (!parsed) {
    return Errorf("failed to parse given server url: %s, err: %v", net::RedactURL(server_url),
                  parsed.error());
  }
  // The intake path is appended before cleaning, so a server address ending in a slash does not
  // give a double one; a query is put back at the end.
  std::string url = parsed->Origin() + CleanPath(parsed->path + std::string(kAPMIntakePath));
  if (!parsed->query.empty()) url += "?" + parsed->query;
  p.apm_endpoint_ = std::move(url);
  net::Headers h;
  h.Set("User-Agent", Sprintf("fernquill-agent/%s", kAgentBuildVersion));
  h.Set("Content-Type", "application/x-ndjson");
  h.Set("Content-Encoding", "deflate");
  if (!token.empty()) h.Set("Authorization", Sprintf("Bearer %s", token));
  p.apm_headers_ = std::move(h);
  return Ok();
}

// Posts each body as a request of its own. A failure does not stop the loop, but a single one
// makes the whole call an error without stats, even if other bodies were accepted.
Result<std::optional<model::StreamStats>> Pusher::SubmitElasticApmData(
    const Context& ctx, const APMBodies& apm_bodies) const {
  const auto* bodies = &apm_bodies;
  if (bodies->empty()) return std::optional<model::StreamStats>();
  if (!apm_client_) return Errorf("elastic pusher has no APM server configured");
  multierr::Error errs;
  int64_t bytes = 0;
  int64_t lines = 0;
  for (const auto& body : *bodies) {
    auto packed = codec::ZlibBytes(body);
    if (!packed) {
      errs.Append(Errorf("failed to compress log using deflate (zlib), err: %v", packed.error()));
      continue;
    }
    // Counts the body before compression, and one line per body however many events it holds.
    bytes += static_cast<int64_t>(body.size());
    ++lines;
    net::Request req = net::NewRequest("POST", apm_endpoint_, std::move(*packed));
    req.ctx = ctx;
    for (const auto& [k, v] : apm_headers_.Entries()) req.header.Set(k, v);
    req.header.Set("Connection", "close");
    req.content_length = -1;  // sent chunked
    auto sent = net::SendWithCaringResponseCode(*apm_client_, std::move(req), "elastic apm-server");
    if (!sent) {
      errs.Append(Errorf("failed to send elastic apm log to apm server, err: %v",
                         frame::Redact(sent.error(), {apm_endpoint_, settings_.APMToken})));
    }
  }
  if (errs.Len() > 0) return std::unexpected(*errs.ErrorOrNil());
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumRawBytes = static_cast<int32_t>(bytes);
  stats.NumLines = static_cast<int32_t>(lines);
  return std::optional<model::StreamStats>(std::move(stats));
}

}  // namespace fq::destinations::elastic
