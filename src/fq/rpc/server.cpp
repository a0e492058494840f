/*
 * Answers Twirp POSTs by calling operations on a service object, with one handler template for
 * both versions. The constructor lines up a table of method rows with the service descriptor and
 * throws if one is missing. A request then passes the token, size, path and Content-Type checks,
 * is decoded, runs under a deadline and is encoded in the format it came in; refusals and failures
 * are written by WriteError. After construction the handler changes only its atomic counters.
 * Mount also registers the header check, which repeats the token test and judges the announced
 * length ahead of the body.
 */
#include "fq/rpc/server.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <functional>
#include <stdexcept>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/rpc/internal/json.h"
#include "fq/rpc/internal/service.h"
#include "fq/rpc/internal/url.h"
#include "fq/runtime/logger.h"

namespace fq::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Error messages longer than this reach the client cut.
constexpr size_t kMaxErrorMessageBytes = 1'000'000;

// One method of a version: its name, the request it decodes and the operation it calls.
template <class Service>
struct ServerMethod {
  // Compared exactly with the method names in the descriptor and in request paths.
  std::string name;
  // Points at the generated default instance, which is not owned; New() on it makes an empty
  // request of the right type.
  const Message* request_prototype = nullptr;
  // Hides the concrete request and response types, so rows for different methods fit in one
  // vector.
  std::function<Result<std::unique_ptr<Message>>(Service&, const Context&, const Message&)> call;
};

// Builds a row from a member function pointer; Req and Resp are deduced from its signature, so the
// request prototype cannot disagree with the operation.
template <class Service, class Req, class Resp>
ServerMethod<Service> MakeServerMethod(std::string name,
                                       Result<Resp> (Service::*op)(const Context&, const Req&)) {
  return {std::move(name), &Req::default_instance(),
          [op](Service& service, const Context& ctx,
               const Message& request) -> Result<std::unique_ptr<Message>> {
            // The cast is unchecked. It holds because ServeHTTP creates the request from the
            // prototype in this same row.
            auto answered = (service.*op)(ctx, static_cast<const Req&>(request));
            if (!answered) return std::unexpected(answered.error());
            return std::make_unique<Resp>(std::move(*answered));
          }};
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Only the length leaks: every byte is compared whatever the first difference.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Keeps both indexes in range; a difference in length is already recorded in diff.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // OR only adds bits, so one differing byte keeps diff nonzero to the end.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// The last UTF-8 character boundary at or before `n`.
size_t Utf8Cut(std::string_view s, size_t n) {
  // Keeps s[n] below in range. Bytes of the form 10xxxxxx continue a character, so the loop steps
  // back to its lead byte: cutting the two-byte "é" at 1 gives 0.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string ErrorBodyJSON(std::string_view code, std::string_view msg,
                          const std::map<std::string, std::string>& meta) {
  // The message is cut before it is quoted, so the cut cannot split an escape; the limit counts
  // unescaped bytes and the written text may be longer.
  std::string out = "{\"code\":" + internal::QuoteJSON(code) + ",\"msg\":" +
                    internal::QuoteJSON(msg.substr(0, Utf8Cut(msg, kMaxErrorMessageBytes)));
  if (!meta.empty()) {
    out += ",\"meta\":{";
    bool first = true;
    for (const auto& [k, v] : meta) {
      if (!first) out += ",";
      first = false;
      out += internal::QuoteJSON(k) + ":" + internal::QuoteJSON(v);
    }
    out += "}";
  }
  out += "}";
  return out;
}

// Unset message fields are written as null, as the JSON mapping's "emit defaults" form does.
void AddNulls(const Descriptor* d, boost::json::object& obj, bool camel) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Scalars are left to the printer, which EncodeJSON has asked to write their defaults.
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Must follow the naming EncodeJSON gave the printer. Otherwise find would miss a field that
    // is present and a null would be added under a second name.
    const std::string& key = camel ? f->json_name() : f->name();
    auto it = obj.find(key);
    // Maps are tested first because protobuf reports a map field as repeated too, while its JSON
    // form is an object rather than an array.
    if (f->is_map()) {
      const FieldDescriptor* value = f->message_type()->map_value();
      // Only message values can have unset message fields of their own; a map of scalars needs no
      // visit.
      if (it == obj.end() || value->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (auto* m = it->value().if_object()) {
        for (auto& kv : *m) {
          if (auto* o = kv.value().if_object()) AddNulls(value->message_type(), *o, camel);
        }
      }
    } else if (f->is_repeated()) {
      if (it == obj.end()) continue;
      if (auto* a = it->value().if_array()) {
        for (auto& e : *a) {
          if (auto* o = e.if_object()) AddNulls(f->message_type(), *o, camel);
        }
      }
    } else if (it == obj.end()) {
      // A null is not descended into, so a message type that contains itself ends the recursion
      // here. Adding keys is fine because the loop runs over the descriptor, not over obj.
      obj.emplace(key, nullptr);
    } else if (auto* o = it->value().if_object()) {
      // A message with a string form, such as a Timestamp, fails if_object and stays as printed.
      AddNulls(f->message_type(), *o, camel);
    }
  }
}

Result<std::string> Gzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window, 32 KiB; adding 16 asks zlib for a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Errorf("failed to start gzip");
  }
  // The bound depends on the stream's settings, so it is asked for after the init. Room for the
  // worst case lets a single deflate call finish.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Runs before rc is judged, so the stream's memory is freed on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Errorf("failed to gzip the descriptor");
  return out;
}

// Inside the class, Service is the operations interface of one version; internal::Service is the
// record describing it.
template <class Service>
class GenericServer final : public TwirpServer {
 public:
  GenericServer(const internal::Service& info, std::shared_ptr<Service> service,
                std::vector<ServerMethod<Service>> methods, ServerOptions options)
      : info_(info), service_(std::move(service)), options_(std::move(options)) {
    if (!options_.logger) {
      // The default logger is not owned here, so the shared_ptr gets a deleter that does nothing.
      options_.logger = std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                         [](runtime::Logger*) {});
    }
    // An empty prefix means the default one, not routes at the root.
    if (options_.path_prefix.empty()) options_.path_prefix = std::string(kDefaultPathPrefix);
    // The routes are the descriptor's methods; each must have its operation.
    for (int i = 0; i < info_.descriptor->method_count(); ++i) {
      const auto* m = info_.descriptor->method(i);
      // Rows end up in descriptor order, whatever order they were passed in; a row the descriptor
      // does not name is dropped.
      auto it = std::find_if(methods.begin(), methods.end(),
                             [&](const auto& row) { return row.name == m->name(); });
      if (it == methods.end() ||
          it->request_prototype->GetDescriptor() != m->input_type()) {
        // Thrown while the server is being built, so a mismatch between schema and operations
        // shows at startup rather than on a call.
        throw std::logic_error("aggregator server has no operation for " + m->full_name());
      }
      methods_.push_back(std::move(*it));
    }
    // CleanPath merges doubled slashes, so "/twirp" gives "/twirp/aggregator.Aggregator" for v1.
    // It also strips a trailing slash, which is why one is added afterwards.
    path_prefix_ = internal::CleanPath("/" + options_.path_prefix + "/" + info_.full_name) + "/";
  }

  std::string PathPrefix() const override { return path_prefix_; }
  std::string ProtocGenTwirpVersion() const override { return std::string(kTwirpVersion); }

  bool CheckHeaders(const net::ServerRequest& head, net::ServerResponse& refusal) override {
    if (!Authorized(head)) {
      // `requests` is raised only in ServeHTTP, so a refusal here shows up in its own counter
      // alone.
      stats_.unauthenticated.fetch_add(1, std::memory_order_relaxed);
      WriteError(refusal, NewTwirpError(kUnauthenticated, "missing or invalid bearer token"));
      return false;
    }
    const std::string length = head.header.Get("Content-Length");
    if (!length.empty()) {
      uint64_t n = 0;
      const auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      // Only a complete number above the limit is refused here; a length equal to it passes. A
      // missing or unreadable length also passes, and ServeHTTP measures the body itself.
      if (ec == std::errc{} && ptr == length.data() + length.size() &&
          n > options_.max_body_bytes) {
        RefuseTooLarge(refusal, n);
        return false;
      }
    }
    return true;
  }

  void ServeHTTP(const net::ServerRequest& req, net::ServerResponse& resp) override {
    stats_.requests.fetch_add(1, std::memory_order_relaxed);
    // Repeated here so that a caller going straight to ServeHTTP, without CheckHeaders, meets the
    // same test.
    if (!Authorized(req)) {
      stats_.unauthenticated.fetch_add(1, std::memory_order_relaxed);
      return WriteError(resp, NewTwirpError(kUnauthenticated, "missing or invalid bearer token"));
    }
    if (req.body.size() > options_.max_body_bytes) return RefuseTooLarge(resp, req.body.size());

    // Decoding comes before splitting, so an escaped slash (%2F) separates segments like a plain
    // one.
    const std::string path = internal::PercentDecode(req.path);
    if (req.method != "POST") {
      return BadRoute(resp, req, path,
                      Sprintf("unsupported method %q (only POST is allowed)", req.method));
    }
    const auto [prefix, service, method_name] = ParseTwirpPath(path);
    // Tested before the prefix, so the message about a wrong prefix appears only when the service
    // name is right.
    if (service != info_.full_name) {
      return BadRoute(resp, req, path, Sprintf("no handler for path %q", path));
    }
    if (prefix != options_.path_prefix) {
      return BadRoute(resp, req, path,
                      Sprintf("invalid path prefix %q, expected %q, on path %q", prefix,
                              options_.path_prefix, path));
    }
    const ServerMethod<Service>* method = Find(method_name);
    if (method == nullptr) {
      return BadRoute(resp, req, path, Sprintf("no handler for path %q", path));
    }
    const std::string raw_type = req.header.Get("Content-Type");
    // Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" becomes
    // "application/json". Without a ';' find returns npos and the whole value is kept.
    const std::string type = ascii::ToLower(
        ascii::TrimSpace(std::string_view(raw_type).substr(0, raw_type.find(';'))));
    bool json = false;
    if (type == kContentTypeJSON) {
      json = true;
    } else if (type != kContentTypeProtobuf) {
      return BadRoute(resp, req, path, Sprintf("unexpected Content-Type: %q", raw_type));
    }

    // Each request gets its own message; the shared prototype is only read.
    std::unique_ptr<Message> request(method->request_prototype->New());
    if (json) {
      // Finds where the first value ends, because protobuf's parser rejects trailing text: of
      // `{"a":1}x` only the first 7 bytes are passed on.
      auto first = internal::ParseFirstValue(req.body);
      google::protobuf::util::JsonParseOptions parse;
      // A field this schema does not know is skipped, so a client with a newer schema is still
      // served.
      parse.ignore_unknown_fields = true;
      if (!first || !google::protobuf::util::JsonStringToMessage(
                         req.body.substr(0, first->length), request.get(), parse)
                         .ok()) {
        stats_.malformed.fetch_add(1, std::memory_order_relaxed);
        return WriteError(resp, NewTwirpError(kMalformed, "the json request could not be decoded"));
      }
    } else if (!request->ParseFromString(req.body)) {
      stats_.malformed.fetch_add(1, std::memory_order_relaxed);
      return WriteError(resp,
                        NewTwirpError(kMalformed, "the protobuf request could not be decoded"));
    }

    // Declared outside the try because it is read after it. The null placeholder is never used:
    // the call replaces it, or an exception returns.
    Result<std::unique_ptr<Message>> answered = std::unique_ptr<Message>();
    try {
      // The operation learns of the deadline only through ctx; this thread waits until the call
      // returns.
      auto [ctx, cancel] = WithTimeout(Background(), options_.request_timeout);
      answered = method->call(*service_, ctx, *request);
      cancel();
    } catch (const std::exception& e) {
      return Panicked(resp, method->name, e.what());
    } catch (...) {
      // Catches what does not derive from std::exception and so has no text to log.
      return Panicked(resp, method->name, "unknown exception");
    }
    if (!answered) {
      stats_.failed.fetch_add(1, std::memory_order_relaxed);
      return WriteError(resp, answered.error());
    }

    std::string body;
    if (json) {
      // The first * opens the Result, the second the pointer, which is not null because
      // MakeServerMethod allocates every successful answer.
      auto encoded = EncodeJSON(**answered);
      if (!encoded) return WriteError(resp, encoded.error());
      body = std::move(*encoded);
    } else if (!(*answered)->SerializeToString(&body)) {
      return WriteError(resp, WrapInternal("failed to marshal proto response",
                                           Error("proto: cannot marshal the response")));
    }
    // Set only once encoding has succeeded, so a failed encode leaves the response to WriteError.
    resp.status = 200;
    resp.header.Set("Content-Type", json ? kContentTypeJSON : kContentTypeProtobuf);
    resp.body = std::move(body);
  }

  std::pair<std::string, int> ServiceDescriptor() const override {
    google::protobuf::FileDescriptorProto file;
    // Rebuilt and compressed on every call. If Gzip fails the string is empty, while the index is
    // still given.
    info_.descriptor->file()->CopyTo(&file);
    std::string raw;
    file.SerializeToString(&raw);
    auto gz = Gzip(raw);
    return {gz ? std::move(*gz) : std::string(), info_.descriptor->index()};
  }

  ServerStats Stats() const override {
    ServerStats s;
    // The counters are loaded one by one, so totals taken under load may come from slightly
    // different moments.
    s.requests = stats_.requests.load();
    s.unauthenticated = stats_.unauthenticated.load();
    s.too_large = stats_.too_large.load();
    s.bad_route = stats_.bad_route.load();
    s.malformed = stats_.malformed.load();
    s.failed = stats_.failed.load();
    s.panics = stats_.panics.load();
    return s;
  }

 private:
  // Each counter stands alone and orders no other data, so the increments can use relaxed atomics.
  struct Counters {
    std::atomic<uint64_t> requests{0}, unauthenticated{0}, too_large{0}, bad_route{0},
        malformed{0}, failed{0}, panics{0};
  };

  struct TwirpPath {
    std::string prefix, service, method;
  };

  // Works from the end: "/twirp/aggregator.Aggregator/Ping" splits into "", "twirp",
  // "aggregator.Aggregator" and "Ping". The last two are service and method, and joining the rest
  // restores "/twirp" with its leading slash. With fewer than two parts all fields are empty, and
  // the service check then refuses the path.
  static TwirpPath ParseTwirpPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    for (;;) {
      const size_t j = path.find('/', i);
      parts.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    if (parts.size() < 2) return {};
    TwirpPath out;
    out.method = std::string(parts.back());
    out.service = std::string(parts[parts.size() - 2]);
    for (size_t k = 0; k + 2 < parts.size(); ++k) {
      if (k > 0) out.prefix += "/";
      out.prefix += parts[k];
    }
    return out;
  }

  // Returns a pointer into methods_, or null for an unknown name; it stays valid because the
  // vector does not change after construction.
  const ServerMethod<Service>* Find(std::string_view name) const {
    for (const auto& m : methods_) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

  bool Authorized(const net::ServerRequest& req) const {
    if (options_.bearer_token.empty()) return true;
    // The whole header value is compared, so the case of "Bearer" and the single space must match
    // exactly.
    return ConstantTimeEquals(req.header.Get("Authorization"), "Bearer " + options_.bearer_token);
  }

  // `size` is the announced length when called from CheckHeaders and the measured one from
  // ServeHTTP.
  void RefuseTooLarge(net::ServerResponse& resp, uint64_t size) {
    stats_.too_large.fetch_add(1, std::memory_order_relaxed);
    WriteError(resp, NewTwirpError(kResourceExhausted,
                                   Sprintf("the request body of %d bytes is larger than %d bytes",
                                           size, options_.max_body_bytes)));
    // Must follow WriteError, which sets the status that belongs to the error code.
    resp.status = 413;
  }

  void BadRoute(net::ServerResponse& resp, const net::ServerRequest& req, const std::string& path,
                std::string msg) {
    stats_.bad_route.fetch_add(1, std::memory_order_relaxed);
    // The metadata holds the HTTP method and the decoded path, separated by a space.
    WriteError(resp, NewTwirpError(kBadRoute, std::move(msg),
                                   {{"twirp_invalid_route", req.method + " " + path}}));
  }

  void Panicked(net::ServerResponse& resp, const std::string& method, std::string_view what) {
    stats_.panics.fetch_add(1, std::memory_order_relaxed);
    // The exception's text goes to the log only; the client gets a fixed message.
    options_.logger->Error("%s of %s panicked with err: %s", method, info_.full_name, what);
    // Drops whatever was set on the response before. It has to precede close_connection, which it
    // would otherwise reset.
    resp = net::ServerResponse{};
    WriteError(resp, NewTwirpError(kInternal, "Internal service panic"));
    // The crash may have left the connection's request half handled: it is not reused.
    resp.close_connection = true;
  }

  static void WriteError(net::ServerResponse& resp, const Error& err) {
    std::string code, msg;
    std::map<std::string, std::string> meta;
    if (const TwirpError* t = AsTwirpError(err)) {
      code = t->code;
      msg = t->msg;
      meta = t->meta;
    } else {
      // An error that carries no Twirp code is sent as internal, with its own message.
      code = std::string(kInternal);
      msg = err.message();
      meta["cause"] = "fq::Error";
    }
    const int status = ServerHTTPStatusFromErrorCode(code);
    // A code for which the lookup gives 0 is answered with 500.
    resp.status = status == 0 ? 500 : status;
    resp.header.Set("Content-Type", kContentTypeJSON);
    resp.body = ErrorBodyJSON(code, msg, meta);
  }

  Result<std::string> EncodeJSON(const Message& message) const {
    google::protobuf::util::JsonPrintOptions print;
    print.always_print_primitive_fields = !options_.json_skip_defaults;
    print.preserve_proto_field_names = !options_.json_camel_case;
    std::string out;
    if (auto st = google::protobuf::util::MessageToJsonString(message, &out, print); !st.ok()) {
      return WrapInternal("failed to marshal json response", Error(std::string(st.message())));
    }
    // Nulls would put back the very fields this option leaves out, so the printer's text is final.
    if (options_.json_skip_defaults) return out;
    boost::system::error_code ec;
    boost::json::value tree = boost::json::parse(out, ec);
    // If the text cannot be walked as an object it is returned as printed, without nulls.
    if (ec || !tree.is_object()) return out;
    // Protobuf prints 64-bit integers as JSON strings, so they pass through the parsed tree
    // without losing digits.
    AddNulls(message.GetDescriptor(), tree.as_object(), options_.json_camel_case);
    return internal::WriteJSON(tree);
  }

  // Held by reference, so it must outlive the server; the factories below pass static records.
  const internal::Service& info_;
  std::shared_ptr<Service> service_;
  ServerOptions options_;
  std::vector<ServerMethod<Service>> methods_;
  std::string path_prefix_;
  Counters stats_;
};

}  // namespace

void Mount(net::HttpServer& http, std::shared_ptr<TwirpServer> server) {
  const std::string prefix = server->PathPrefix();
  // Handlers are registered for any method, so that ServeHTTP can answer a GET with a Twirp error.
  // Each lambda holds a shared_ptr, which keeps the server alive as long as the handlers exist.
  http.Handle(
      "", prefix,
      [server](const net::ServerRequest& req, net::ServerResponse& resp) {
        server->ServeHTTP(req, resp);
      },
      [server](const net::ServerRequest& head, net::ServerResponse& refusal) {
        return server->CheckHeaders(head, refusal);
      });
}

}  // namespace fq::rpc

namespace fq::rpc::v1 {

std::shared_ptr<TwirpServer> NewAggregatorServer(std::shared_ptr<Aggregator> service,
                                                 ServerOptions options) {
  std::vector<ServerMethod<Aggregator>> methods;
// #M yields the name matched against the descriptor, and Aggregator resolves in the namespace
// where the macro is expanded, so the same macro serves v2 below.
#define FQ_RPC_SERVER_METHOD(M) methods.push_back(MakeServerMethod(#M, &Aggregator::M));
  // Adds one row per listed method. A method the schema has but the list lacks makes the
  // constructor throw.
  FQ_RPC_V1_METHODS(FQ_RPC_SERVER_METHOD)
  return std::make_shared<GenericServer<Aggregator>>(internal::V1Service(), std::move(service),
                                                     std::move(methods), std::move(options));
}

}  // namespace fq::rpc::v1

namespace fq::rpc::v2 {

std::shared_ptr<TwirpServer> NewAggregatorServer(std::shared_ptr<Aggregator> service,
                                                 ServerOptions options) {
  std::vector<ServerMethod<Aggregator>> methods;
  // Here &Aggregator::M names v2's operations; the macro is dropped after this last use.
  FQ_RPC_V2_METHODS(FQ_RPC_SERVER_METHOD)
#undef FQ_RPC_SERVER_METHOD
  return std::make_shared<GenericServer<Aggregator>>(internal::V2Service(), std::move(service),
                                                     std::move(methods), std::move(options));
}

}  // namespace fq::rpc::v2
