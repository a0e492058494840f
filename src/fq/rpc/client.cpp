/*
 * Gives both service versions a client whose RPC methods are stamped out by a macro and forward to
 * one shared core. The core works out a URL per method at construction; a call then looks its URL
 * up, posts the serialized request through the HTTPClient it was given and parses the answer.
 * Answers other than 200 go through a decoder that tells errors of the RPC server from those of a
 * proxy in between. Calls change no member, so they need no lock here.
 */
#include "fq/rpc/client.h"

#include <boost/json.hpp>
#include <utility>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/rpc/internal/json.h"
#include "fq/rpc/internal/service.h"
#include "fq/rpc/internal/url.h"

namespace fq::rpc {
namespace {

// Adapter that puts a net::Client behind the HTTPClient interface. It shares ownership, so the
// wrapped client lives at least as long as the adapter.
class NamedClient final : public HTTPClient {
 public:
  explicit NamedClient(std::shared_ptr<const net::Client> c) : c_(std::move(c)) {}
  Result<net::Response> Do(net::Request request) const override {
    return c_->Do(std::move(request));
  }

 private:
  std::shared_ptr<const net::Client> c_;
};

class BaseClient final : public HTTPClient {
 public:
  explicit BaseClient(std::shared_ptr<const net::HttpClient> c) : c_(std::move(c)) {}
  Result<net::Response> Do(net::Request request) const override {
    return c_->Do(std::move(request));
  }

 private:
  std::shared_ptr<const net::HttpClient> c_;
};

// Falls back to a fixed text when the context reports no error, so the wrapped message always has
// a cause.
Error ContextError(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return Error("context canceled");
}

// Exchange returns this from each of its context checks, so a cancelled call reads the same
// whichever step noticed it.
Error Aborted(const Context& ctx) {
  return WrapInternal("aborted because context was done", ContextError(ctx));
}

// Reads at most `limit` bytes; more is an error.
Result<std::string> ReadLimited(net::Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(std::span<char>(buf, sizeof(buf)));
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes marks the end of the body.
    if (*n == 0) return out;
    // Checked before appending, so the buffer never grows past the limit. With a limit of 10, a
    // body of exactly 10 bytes is returned and an 11th byte fails the read.
    if (out.size() + *n > limit) return Errorf("the answer is larger than %d bytes", limit);
    out.append(buf, *n);
  }
}

// The code an intermediary's status stands for.
std::string_view CodeFromIntermediary(int status) {
  if (status >= 300 && status <= 399) return kInternal;
  switch (status) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kBadRoute;
    case 429:
      return kResourceExhausted;
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    // Takes 500 and also successes such as 204, since Exchange treats everything but 200 as an
    // error.
    default:
      return kUnknown;
  }
}

// Keeps the evidence in the metadata: the status as text, a marker that no Twirp server wrote the
// answer, and one entry the caller picks ("location" or "body").
Error FromIntermediary(int status, std::string msg, std::string_view key, std::string value) {
  std::map<std::string, std::string> meta = {
      {"http_error_from_intermediary", "true"},
      {"status_code", std::to_string(status)},
      {std::string(key), std::move(value)},
  };
  return NewTwirpError(CodeFromIntermediary(status), std::move(msg), std::move(meta));
}

struct ErrorBody {
  std::string code, msg;
  std::map<std::string, std::string> meta;
};

// The body as a Twirp error: one JSON object of "code", "msg" and "meta" (text values only);
// anything else is not from a Twirp server.
std::optional<ErrorBody> DecodeErrorBody(std::string_view body) {
  auto first = internal::ParseFirstValue(body);
  if (!first) return std::nullopt;
  // A bare JSON null decodes to an empty error. Its empty code then makes ErrorFromResponse treat
  // the answer as an intermediary's.
  if (first->value.is_null()) return ErrorBody{};
  const auto* obj = first->value.if_object();
  if (obj == nullptr) return std::nullopt;
  ErrorBody out;
  // Accepts a string or null; null leaves the target as it was. Any other type rejects the whole
  // body.
  auto text = [](const boost::json::value& v, std::string& into) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    into = std::string(v.get_string().data(), v.get_string().size());
    return true;
  };
  for (const auto& kv : *obj) {
    const std::string_view key(kv.key().data(), kv.key().size());
    // Keys match without regard to case, so "Code" and "code" fill the same field and the later
    // one wins.
    if (ascii::EqualFold(key, "code")) {
      if (!text(kv.value(), out.code)) return std::nullopt;
    } else if (ascii::EqualFold(key, "msg")) {
      if (!text(kv.value(), out.msg)) return std::nullopt;
    } else if (ascii::EqualFold(key, "meta")) {
      if (kv.value().is_null()) continue;
      const auto* meta = kv.value().if_object();
      if (meta == nullptr) return std::nullopt;
      for (const auto& m : *meta) {
        // Fresh for each entry, so a null value is stored as an empty string: {"a": null} gives an
        // entry "a" with no text.
        std::string v;
        if (!text(m.value(), v)) return std::nullopt;
        out.meta[std::string(m.key().data(), m.key().size())] = std::move(v);
      }
    } else {
      // One unknown key disqualifies the body: {"code": "internal", "error": "x"} is taken as an
      // intermediary's answer, not as a Twirp error.
      return std::nullopt;
    }
  }
  return out;
}

// Maps an answer other than 200 to an error. Redirects are settled from the header alone, before
// the body is read; after that the body decides, and the HTTP status counts only when the body
// holds no Twirp error.
Error ErrorFromResponse(net::Response& resp, size_t limit) {
  const int status = resp.status_code;
  const std::string reason(net::StatusText(status));
  if (status >= 300 && status <= 399) {
    const std::string location = resp.header.Get("Location");
    return FromIntermediary(
        status,
        Sprintf("unexpected HTTP status code %d %q received, Location=%q", status, reason,
                location),
        "location", location);
  }
  auto body = ReadLimited(*resp.body, limit);
  if (!body) return WrapInternal("failed to read server error response body", body.error());
  auto decoded = DecodeErrorBody(*body);
  if (!decoded || decoded->code.empty()) {
    return FromIntermediary(
        status, Sprintf("Error from intermediary with HTTP status code %d %q", status, reason),
        "body", *body);
  }
  // The body has the right shape but an unknown code, so the call fails as internal and the raw
  // body is kept in the metadata.
  if (!IsValidErrorCode(decoded->code)) {
    return NewTwirpError(kInternal,
                         "invalid type returned from server error response: " + decoded->code,
                         {{"body", *body}});
  }
  // The code comes from the body alone: a 503 whose body says "not_found" is reported as
  // not_found.
  return NewTwirpError(decoded->code, std::move(decoded->msg), std::move(decoded->meta));
}

// One version's route table and the exchange every method shares.
class ProtobufCore {
 public:
  // Computes every URL up front and copies the names, so the service description is not needed
  // after construction. A bad base URL raises nothing here; Exchange reports it.
  ProtobufCore(const internal::Service& service, std::string base_url,
               std::shared_ptr<HTTPClient> http, ClientOptions options)
      : http_(std::move(http)), options_(std::move(options)) {
    const std::string base = SanitizeBaseURL(base_url);
    // Only the path goes through CleanPath. The base is joined as it stands, and the slash before
    // the method name is added after cleaning.
    const std::string prefix =
        internal::CleanPath("/" + options_.path_prefix + "/" + service.full_name) + "/";
    for (int i = 0; i < service.descriptor->method_count(); ++i) {
      const auto* m = service.descriptor->method(i);
      routes_.push_back({m->name(), base + prefix + m->name()});
    }
  }

  // Supplies the concrete response type while Exchange works on the base Message. The response is
  // handed out only on success, so a partly parsed one never reaches the caller.
  template <class Response>
  Result<Response> Invoke(std::string_view method, const Context& ctx,
                          const google::protobuf::Message& request) const {
    Response response;
    if (auto done = Exchange(URL(method), ctx, request, response); !done) {
      return std::unexpected(done.error());
    }
    return response;
  }

 private:
  struct Route {
    std::string method;
    std::string url;
  };

  // Returns a reference into the route table, which stays valid because the table is fixed after
  // construction.
  const std::string& URL(std::string_view method) const {
    for (const auto& r : routes_) {
      if (r.method == method) return r.url;
    }
    // Static, so the reference returned for an unknown method does not dangle.
    static const std::string none;
    return none;
  }

  // The order of steps decides which error a caller sees: serializing comes first, then the
  // context, the URL and its scheme, and only then the network.
  Result<void> Exchange(const std::string& url, const Context& ctx,
                        const google::protobuf::Message& request,
                        google::protobuf::Message& response) const {
    std::string body;
    if (!request.SerializeToString(&body)) {
      return WrapInternal("failed to marshal proto request",
                          Error(Sprintf("proto: cannot marshal %s", request.GetTypeName())));
    }
    // A context that is already done ends the call before anything is sent.
    if (ctx.IsDone()) return Aborted(ctx);
    if (auto valid = internal::CheckURIReference(url); !valid) {
      return WrapInternal("could not build request", valid.error());
    }
    net::Request req = net::NewRequest("POST", url, std::move(body));
    req.ctx = ctx;
    req.header.Set("Accept", kContentTypeProtobuf);
    req.header.Set("Content-Type", kContentTypeProtobuf);
    req.header.Set("Twirp-Version", kTwirpVersion);
    if (!options_.bearer_token.empty()) {
      req.header.Set("Authorization", "Bearer " + options_.bearer_token);
    }
    const std::string scheme = ascii::ToLower(internal::SchemeOf(url));
    if (scheme != "http" && scheme != "https") {
      return WrapInternal("failed to do request",
                          Error(Sprintf("unsupported protocol scheme %q", scheme)));
    }
    auto resp = http_->Do(std::move(req));
    if (!resp) return WrapInternal("failed to do request", resp.error());
    // Closes the body on every return below. It is declared after resp, so it is destroyed first
    // and its reference is still valid then.
    struct Closer {
      net::Response& r;
      ~Closer() { (void)r.body->Close(); }
    } closer{*resp};
    // A context that ended during the request outranks whatever status came back. When Do itself
    // fails, the line above has already returned its error.
    if (ctx.IsDone()) return Aborted(ctx);
    if (resp->status_code != 200) {
      return std::unexpected(ErrorFromResponse(*resp, options_.max_response_bytes));
    }
    auto bytes = ReadLimited(*resp->body, options_.max_response_bytes);
    if (!bytes) return WrapInternal("failed to read response body", bytes.error());
    // Checked again because reading the body may take long; a complete answer is still dropped
    // when the context ended meanwhile.
    if (ctx.IsDone()) return Aborted(ctx);
    if (!response.ParseFromString(*bytes)) {
      return WrapInternal("failed to unmarshal proto response",
                          Error("proto: cannot parse invalid wire-format data"));
    }
    return Ok();
  }

  std::shared_ptr<HTTPClient> http_;
  ClientOptions options_;
  std::vector<Route> routes_;
};

}  // namespace

std::shared_ptr<HTTPClient> WrapClient(std::shared_ptr<const net::Client> client) {
  return std::make_shared<NamedClient>(std::move(client));
}

std::shared_ptr<HTTPClient> WrapClient(std::shared_ptr<const net::HttpClient> client) {
  return std::make_shared<BaseClient>(std::move(client));
}

// Only adds a scheme and never fails: text that does not parse comes back unchanged, for Exchange
// to refuse at call time.
std::string SanitizeBaseURL(std::string_view base_url) {
  if (!internal::CheckURIReference(base_url)) return std::string(base_url);
  if (!internal::SchemeOf(base_url).empty()) return std::string(base_url);
  // A network-path reference ("//host:1") keeps its slashes; anything else names the host.
  if (base_url.starts_with("//")) return "http:" + std::string(base_url);
  return "http://" + std::string(base_url);
}

}  // namespace fq::rpc

namespace fq::rpc::v1 {
namespace {

class ProtobufClient final : public Aggregator {
 public:
  ProtobufClient(std::string base_url, std::shared_ptr<HTTPClient> http, ClientOptions options)
      : core_(internal::V1Service(), std::move(base_url), std::move(http), std::move(options)) {}

// For M = Ping this defines Ping, taking a PingRequest and returning a PingResponse. #M makes the
// string "Ping", the key into the route table, so names in the method list must equal those in the
// service descriptor.
#define FQ_RPC_CLIENT_METHOD(M)                                                          \
  Result<M##Response> M(const Context& ctx, const M##Request& request) override {        \
    return core_.Invoke<M##Response>(#M, ctx, request);                                  \
  }
  FQ_RPC_V1_METHODS(FQ_RPC_CLIENT_METHOD)

 private:
  ProtobufCore core_;
};

}  // namespace

std::shared_ptr<Aggregator> NewAggregatorProtobufClient(std::string base_url,
                                                        std::shared_ptr<HTTPClient> http,
                                                        ClientOptions options) {
  return std::make_shared<ProtobufClient>(std::move(base_url), std::move(http),
                                          std::move(options));
}

}  // namespace fq::rpc::v1

namespace fq::rpc::v2 {
namespace {

class ProtobufClient final : public Aggregator {
 public:
  ProtobufClient(std::string base_url, std::shared_ptr<HTTPClient> http, ClientOptions options)
      : core_(internal::V2Service(), std::move(base_url), std::move(http), std::move(options)) {}

  // Macros ignore namespaces, so the v1 definition is reused; the message types resolve to those
  // visible in this namespace.
  FQ_RPC_V2_METHODS(FQ_RPC_CLIENT_METHOD)
#undef FQ_RPC_CLIENT_METHOD

 private:
  ProtobufCore core_;
};

}  // namespace

std::shared_ptr<Aggregator> NewAggregatorProtobufClient(std::string base_url,
                                                        std::shared_ptr<HTTPClient> http,
                                                        ClientOptions options) {
  return std::make_shared<ProtobufClient>(std::move(base_url), std::move(http),
                                          std::move(options));
}

}  // namespace fq::rpc::v2
