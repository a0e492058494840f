/*
 * Signs and sends requests to one Azure storage account's Blob service and turns its answers into
 * values or errors. Public operations build a path, a query and x-ms headers, then go through
 * Exchange, directly or by way of Send when the answer itself is not needed. Exchange dates, signs
 * and sends the request, reads the answer and attaches a StorageError to a refusal, which
 * EnsureContainer and Upload inspect to accept a container that already exists. NewClient must
 * succeed first, since it sets the account, decoded key, base URL, clock and HTTP client that
 * Exchange relies on.
 */
#include "fq/stores/azure/blob/client.h"

#include <algorithm>
#include <ctime>

#include <pugixml.hpp>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/span.h"
#include "fq/stores/crypto.h"
#include "fq/stores/internal/io.h"

namespace fq::stores::azure::blob {
namespace {

// Formats in UTC, because the text ends in a literal GMT; the Unix epoch gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string RFC1123(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Retries transport failures, 408, 429, 500, 502, 503 and 504, as the service asks clients to.
bool RetryIf(int status, const std::optional<Error>& err) {
  // A transport error is retried whatever the status holds, since no usable answer came back.
  if (err) return true;
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

}  // namespace

Option WithEndpoint(std::string endpoint) {
  return [e = std::move(endpoint)](ClientOptions& o) { o.endpoint = e; };
}
// Holds a reference, not a copy: the clock must outlive the client built with this option.
Option WithClock(Clock& clock) {
  return [&clock](ClientOptions& o) { o.clock = &clock; };
}

// Checks the name and key before building anything, then applies the options and fills in what
// they left unset. The client is returned only once its endpoint has parsed and its HTTP client
// exists.
Result<std::shared_ptr<Client>> Client::NewClient(std::string account_name, std::string account_key,
                                                  std::vector<Option> options) {
  if (account_name.empty()) return Errorf("azure blob: the account name is empty");
  auto key = codec::DecodeStdBase64(account_key, true);
  if (!key) return Errorf("azure blob: the account key is not valid base64, err: %v", key.error());
  auto client = std::shared_ptr<Client>(new Client());
  client->account_ = std::move(account_name);
  client->key_ = std::move(*key);
  for (auto& opt : options) opt(client->options_);
  if (!client->options_.clock) client->options_.clock = &SystemClock();
  // The default logger is not owned here, so the shared pointer gets a deleter that does nothing.
  if (!client->options_.logger) {
    client->options_.logger = std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                               [](runtime::Logger*) {});
  }
  const std::string endpoint = client->options_.endpoint.empty()
                                   ? Sprintf("https://%s.blob.core.windows.net", client->account_)
                                   : client->options_.endpoint;
  auto base = stores::ParseURL(endpoint);
  if (!base) return base.error();
  while (base->path.ends_with("/")) base->path.pop_back();
  client->base_ = std::move(*base);
  // Plain HTTP to another host is reported but still accepted; a loopback host, as an emulator
  // uses, stays silent.
  if (client->base_.scheme == "http" && !stores::IsLoopbackHost(client->base_.host)) {
    client->options_.logger->Warn(
        "azure blob endpoint %s is plain HTTP: signed requests and their data travel unencrypted",
        client->base_.Origin());
  }
  const auto& o = client->options_;
  // The first duration is the budget for all tries and the pauses between them: with the defaults,
  // 60 s * 3 + 1 s * 3 = 183 s. Raising the tries or the timeout raises it in step.
  client->http_ = net::Client::NewClient(
      {"azure-blob", client->account_}, net::DefaultClientNoTimeout(),
      {net::WithLogger(*o.logger),
       net::WithMaxRetry(o.try_timeout * o.max_tries + o.retry_delay * o.max_tries, o.try_timeout,
                         o.retry_delay, o.max_tries, RetryIf)});
  return client;
}

// http_ is still null when NewClient gave up on a bad endpoint and dropped the half-built client.
Client::~Client() {
  if (http_) http_->Stop();
}

// For operations where success alone matters: it discards the status, headers and body and passes
// an error on with its detail intact.
Result<void> Client::Send(const Context& ctx, std::string method, std::string path,
                          std::string query, std::vector<std::pair<std::string, std::string>> headers,
                          std::shared_ptr<const std::string> body, std::string_view operation) {
  auto answer = Exchange(ctx, std::move(method), std::move(path), std::move(query),
                         std::move(headers), std::move(body), operation);
  if (!answer) return std::unexpected(answer.error());
  return Ok();
}

// Expects `path` and `query` already encoded and header names in lower case, as the signing below
// matches and sorts them unchanged. Any 2xx status is success; another status becomes an error
// carrying a StorageError, while a transport failure carries none from here.
Result<Client::Answer> Client::Exchange(const Context& ctx, std::string method, std::string path,
                                        std::string query,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::shared_ptr<const std::string> body,
                                        std::string_view operation) {
  net::Request req;
  req.method = method;
  req.url = base_.Origin() + base_.path + path + (query.empty() ? "" : "?" + query);
  req.ctx = ctx;
  const size_t length = body ? body->size() : 0;
  // get_body builds a new reader over the same shared bytes, so a repeated attempt can start again
  // from the first byte.
  if (body) {
    req.body = net::StringBody(body);
    req.get_body = [body]() -> Result<std::shared_ptr<net::Body>> { return net::StringBody(body); };
  } else {
    req.body = net::StringBody(std::string());
    req.get_body = []() -> Result<std::shared_ptr<net::Body>> { return net::StringBody(std::string()); };
  }
  req.content_length = static_cast<int64_t>(length);
  // Both x-ms headers must be added before the sort and the signature, which cover them.
  headers.emplace_back("x-ms-date", RFC1123(options_.clock->Now()));
  headers.emplace_back("x-ms-version", std::string(kApiVersion));
  // The signature needs the x-ms headers in name order, one "name:value" line each; the service
  // rebuilds the same text and refuses a request whose text differs.
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    req.header.Set(k, v);
    if (k.starts_with("x-ms-")) canonical_headers += k + ":" + std::string(ascii::TrimSpace(v)) + "\n";
  }
  // The resource is the account followed by the URL's path (the emulator's path holds the
  // account once more), then the query parameters sorted by name.
  std::string resource = "/" + account_ + base_.path + path;
  // Each parameter adds a line of its own: "restype=container" on container c of account a gives
  // "/a/c", a line break, then "restype:container".
  auto params = stores::ParseQuery(query);
  std::sort(params.begin(), params.end());
  for (const auto& [k, v] : params) resource += "\n" + ascii::ToLower(k) + ":" + v;
  // The fields stand in a fixed order, and an unused one keeps its empty line, so the count of
  // line breaks matters. Date is empty because x-ms-date replaces it, and a zero length is written
  // as nothing, not as "0".
  const std::string string_to_sign =
      Sprintf("%s\n\n\n%s\n\n%s\n\n\n\n\n\n\n%s%s", method, length > 0 ? std::to_string(length) : "",
              req.header.Get("Content-Type"), canonical_headers, resource);
  // The HMAC takes the decoded key, and its raw bytes are Base64-encoded for the header. Changing
  // a signed header, the path or the query after this point would invalidate it.
  req.header.Set("Authorization",
                 Sprintf("SharedKey %s:%s", account_,
                         codec::EncodeBase64(stores::HmacSha256(key_, string_to_sign))));
  // Taken before `req` is moved away below, and redacted because it ends up in error texts.
  const std::string url = net::RedactURL(req.url);
  auto resp = http_->Do(std::move(req));
  if (!resp) {
    return Errorf("azure blob %s: request to %s failed, err: %v", operation, url, resp.error());
  }
  // The body is read before the status is looked at, but a failed read matters only for a 2xx
  // answer; otherwise the status and the error-code header are what gets reported.
  auto text = internal::ReadCapped(*resp->body, internal::kMaxAnswerBytes,
                                   Sprintf("azure blob %s", operation));
  if (resp->status_code >= 200 && resp->status_code <= 299) {
    if (!text) return std::unexpected(text.error());
    return Answer{resp->status_code, resp->header, std::move(*text)};
  }
  // Kept as a typed detail so callers can test service_code with Find<StorageError>() instead of
  // parsing the message.
  auto detail = std::make_shared<StorageError>();
  detail->status = resp->status_code;
  detail->service_code = resp->header.Get("x-ms-error-code");
  return Error(Sprintf("azure blob %s: status %d, service code %q, url %s", operation,
                       resp->status_code, detail->service_code, url))
      .WithDetail(detail);
}

namespace {

std::string BlobPath(std::string_view container, std::string_view key) {
  return "/" + stores::UriEncode(container, false) + "/" + stores::UriEncode(key, false);
}

}  // namespace

// Creates first and treats "already exists" as success, so there is no gap between a check and the
// creation in which another client could interfere.
Result<void> Client::EnsureContainer(const Context& ctx, std::string_view container) {
  auto created = CreateContainer(ctx, container);
  if (created) return Ok();
  const auto* storage = created.error().Find<StorageError>();
  if (storage != nullptr && storage->service_code == "ContainerAlreadyExists") return Ok();
  return created;
}

// Holds the whole blob in memory, and Exchange reads it under the internal::kMaxAnswerBytes cap.
Result<std::string> Client::Download(const Context& ctx, std::string_view container,
                                     std::string_view key) {
  auto answer = Exchange(ctx, "GET", BlobPath(container, key), "", {}, nullptr, "Download");
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

// Checks all metadata before sending, so an invalid entry leaves the stored blob untouched.
Result<void> Client::Put(const Context& ctx, std::string_view container, std::string_view key,
                         std::string data, std::string_view lease_id,
                         const std::map<std::string, std::string>& metadata) {
  std::vector<std::pair<std::string, std::string>> headers{{"x-ms-blob-type", "BlockBlob"}};
  if (!lease_id.empty()) headers.emplace_back("x-ms-lease-id", std::string(lease_id));
  for (const auto& [name, value] : metadata) {
    // "owner_1" passes, "Owner" and "my-key" do not. Lower case also matters to the signature,
    // since Exchange does not change the case of header names.
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!valid) return Errorf("azure blob Put: invalid metadata name %q", name);
    // A line break would end the header line early and split the line that is signed.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Errorf("azure blob Put: the value of metadata %q holds a line break", name);
    }
    headers.emplace_back("x-ms-meta-" + name, value);
  }
  return Send(ctx, "PUT", BlobPath(container, key), "", std::move(headers),
              std::make_shared<const std::string>(std::move(data)), "Put");
}

// Follows the listing page by page until the service gives no further marker. An error on a later
// page discards the pages already gathered, so the caller never gets a partial list.
Result<std::vector<BlobItem>> Client::List(const Context& ctx, std::string_view container,
                                           std::string_view prefix) {
  std::vector<BlobItem> out;
  std::string marker;
  do {
    stores::QueryParams params{{"comp", "list"},
                               {"include", "metadata"},
                               {"prefix", std::string(prefix)},
                               {"restype", "container"}};
    // The first request has no marker; each later one repeats the query with the marker of the
    // page before.
    if (!marker.empty()) params.emplace_back("marker", marker);
    auto answer = Exchange(ctx, "GET", "/" + stores::UriEncode(container, false),
                           stores::EncodeQuery(params), {}, nullptr, "List");
    if (!answer) return std::unexpected(answer.error());
    pugi::xml_document doc;
    if (!doc.load_buffer(answer->body.data(), answer->body.size())) {
      return Errorf("azure blob List: the answer is not XML");
    }
    const pugi::xml_node root = doc.child("EnumerationResults");
    if (!root) return Errorf("azure blob List: the answer holds no EnumerationResults");
    for (pugi::xml_node b : root.child("Blobs").children("Blob")) {
      BlobItem item;
      // pugixml gives an empty string for a missing element, so an absent Name or LeaseState
      // leaves the field empty rather than failing.
      item.name = b.child_value("Name");
      item.lease_state = b.child("Properties").child_value("LeaseState");
      for (pugi::xml_node m : b.child("Metadata").children()) {
        // Lower-cased to match the names Put accepts, so metadata written there is found under the
        // same key.
        item.metadata[ascii::ToLower(m.name())] = m.child_value();
      }
      out.push_back(std::move(item));
    }
    // A missing or empty NextMarker marks the last page and ends the loop.
    marker = root.child_value("NextMarker");
  } while (!marker.empty());
  return out;
}

Result<std::string> Client::AcquireLease(const Context& ctx, std::string_view container,
                                         std::string_view key, Duration duration,
                                         std::string_view proposed_id) {
  // Fractions of a second are cut off, so 15.9 s asks for 15; the range is not checked here and is
  // left to the service.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  std::vector<std::pair<std::string, std::string>> headers{
      {"x-ms-lease-action", "acquire"}, {"x-ms-lease-duration", std::to_string(secs)}};
  if (!proposed_id.empty()) headers.emplace_back("x-ms-proposed-lease-id", std::string(proposed_id));
  auto answer = Exchange(ctx, "PUT", BlobPath(container, key), "comp=lease", std::move(headers),
                         nullptr, "AcquireLease");
  if (!answer) return std::unexpected(answer.error());
  std::string id = answer->header.Get("x-ms-lease-id");
  // Without an id the caller could neither renew nor release the lease, so a success answer
  // lacking one counts as a failure.
  if (id.empty()) return Errorf("azure blob AcquireLease: the answer names no lease id");
  return id;
}

// Needs the id that AcquireLease returned.
Result<void> Client::RenewLease(const Context& ctx, std::string_view container,
                                std::string_view key, std::string_view lease_id) {
  return Send(ctx, "PUT", BlobPath(container, key), "comp=lease",
              {{"x-ms-lease-action", "renew"}, {"x-ms-lease-id", std::string(lease_id)}}, nullptr,
              "RenewLease");
}

Result<void> Client::ReleaseLease(const Context& ctx, std::string_view container,
                                  std::string_view key, std::string_view lease_id) {
  return Send(ctx, "PUT", BlobPath(container, key), "comp=lease",
              {{"x-ms-lease-action", "release"}, {"x-ms-lease-id", std::string(lease_id)}},
              nullptr, "ReleaseLease");
}

// Sends no lease id, so a caller that does not hold the lease can end it; a break period of 0
// leaves no waiting time.
Result<void> Client::BreakLease(const Context& ctx, std::string_view container,
                                std::string_view key) {
  return Send(ctx, "PUT", BlobPath(container, key), "comp=lease",
              {{"x-ms-lease-action", "break"}, {"x-ms-lease-break-period", "0"}}, nullptr,
              "BreakLease");
}

// Reports an existing container as an error; EnsureContainer and Upload decide that this is
// acceptable.
Result<void> Client::CreateContainer(const Context& ctx, std::string_view container) {
  return Send(ctx, "PUT", "/" + stores::UriEncode(container, false), "restype=container", {},
              nullptr, "CreateContainer");
}

// The work runs in a lambda called on the spot, so each early return still reaches the tracking
// below. Compression comes first, and a failure there sends no request.
Result<void> Client::Upload(const Context& ctx, const Input& input) {
  const MonoTime start = ctx.clock().MonotonicNow();
  Result<void> done = [&]() -> Result<void> {
    // Null Data uploads an empty blob.
    std::shared_ptr<const std::string> body =
        input.Data ? input.Data : std::make_shared<const std::string>();
    // The packed copy is built whole in memory, and the key is used as given, with no suffix
    // added.
    if (input.Compressed) {
      auto packed = internal::GzipNamed(*body, internal::kGzipName, options_.clock->Now());
      if (!packed) return packed.error();
      body = std::make_shared<const std::string>(std::move(*packed));
    }
    if (input.AutoCreateContainer) {
      auto created = CreateContainer(ctx, input.Container);
      if (!created) {
        const auto* storage = created.error().Find<StorageError>();
        // Another kind of failure (no answer at all) is left for the upload to report.
        if (storage != nullptr && storage->service_code != "ContainerAlreadyExists") {
          return created.error();
        }
      }
    }
    return Send(
        ctx, "PUT",
        "/" + stores::UriEncode(input.Container, false) + "/" + stores::UriEncode(input.Key, false),
        "", {{"x-ms-blob-type", "BlockBlob"}}, body, "Upload");
  }();
  // Tracking takes a pointer to an optional error, so the result is copied into that form; an
  // empty optional means success.
  std::optional<Error> err;
  if (!done) err = done.error();
  runtime::TrackWithError(ctx, "uploader.Upload", start, &err);
  return done;
}

}  // namespace fq::stores::azure::blob
