/*
 * Talks to the Kubernetes API server over HTTPS: plain requests for objects, lists, leases and
 * events, and long-lived watch streams. Paths come from CollectionPath and ObjectPath, queries
 * from QueryOf. Request reads a capped answer as text, which the typed methods parse and decode,
 * while OpenStream hands an open body to a StreamWatcher that cuts it into lines and decodes one
 * event per line. Both read the token file anew for each call and turn an answer other than 2xx
 * into a status error. ListAll follows continuation tokens over List, and its ResourceVersion is
 * where a Watch can take over.
 */
#include "fq/platform/kubernetes/client.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/net/http.h"
#include "fq/net/tls.h"
#include "fq/platform/kubernetes/internal/decode.h"

namespace fq::platform::kubernetes {
namespace {

namespace json = internal::json;

// An error answer's body is read this far: enough for any status record.
constexpr size_t kMaxStatusBytes = size_t{1} << 20;

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: cannot be read", path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Reads the whole body, failing once it passes `limit` bytes.
Result<std::string> ReadCapped(net::Body& body, size_t limit, std::string_view what) {
  // Collects what the body gives until a read returns 0. The body stays open; closing it is up to
  // the caller.
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return Errorf("%s: %v", what, n.error());
    if (*n == 0) return out;
    // Tested before appending, so the text held never passes the limit. An answer of exactly
    // `limit` bytes is still accepted.
    if (out.size() + *n > limit) {
      return Errorf("%s: the answer exceeds the %d-byte limit", what, limit);
    }
    out.append(buf, *n);
  }
}

// The status an answer other than 2xx stands for: the server's own record when the body holds
// one, else one made from the status line.
Status StatusOfAnswer(net::Response& response) {
  // Prepared for the case that the body is unusable: unreadable, too long, empty, not a JSON
  // object or not a status record. None of these hides the HTTP code from the caller.
  Status status;
  status.Code = response.status_code;
  auto text = ReadCapped(*response.body, kMaxStatusBytes, "status");
  if (text && !text->empty()) {
    if (auto v = internal::Parse(*text); v && v->is_object()) {
      if (auto s = internal::DecodeStatus(*v)) {
        // A record without a code of its own takes the one of the HTTP answer.
        if (s->Code == 0) s->Code = response.status_code;
        return *s;
      }
    }
  }
  status.Reason = std::string(net::StatusText(response.status_code));
  return status;
}

// Decodes a list answer of any item type; `what` opens the error texts.
template <class T>
Result<ObjectList<T>> DecodeList(std::string_view text, std::string_view what) {
  auto doc = internal::Parse(text);
  if (!doc) return Errorf("%s: %v", what, doc.error());
  const auto* obj = doc->if_object();
  if (obj == nullptr) return Errorf("%s: expected a JSON object", what);
  ObjectList<T> out;
  // Missing or oddly typed metadata is tolerated and leaves both strings empty. An empty Continue
  // then means the last page to ListAll.
  if (auto it = obj->find("metadata"); it != obj->end() && it->value().is_object()) {
    const auto& m = it->value().get_object();
    if (auto rv = m.find("resourceVersion"); rv != m.end() && rv->value().is_string()) {
      out.ResourceVersion = std::string(rv->value().get_string());
    }
    if (auto c = m.find("continue"); c != m.end() && c->value().is_string()) {
      out.Continue = std::string(c->value().get_string());
    }
  }
  // Absent or null items are an empty list, since a server may write an empty list as null.
  if (auto it = obj->find("items"); it != obj->end() && !it->value().is_null()) {
    const auto* items = it->value().if_array();
    if (items == nullptr) return Errorf("%s: items: expected an array", what);
    out.Items.reserve(items->size());
    for (const auto& item : *items) {
      auto decoded = internal::Decode<T>(item);
      // One item that cannot be decoded fails the whole list, so a caller never takes a shortened
      // list for the full one.
      if (!decoded) return Errorf("%s: %v", what, decoded.error());
      out.Items.push_back(std::move(*decoded));
    }
  }
  return out;
}

// Owns the body of a watch and hands out its events one at a time. Bytes from start_ to end_ in
// buf_ are read but not yet passed over, and start_ <= end_ <= capacity_ holds throughout. Events
// are decoded straight from the buffer, so the text of a line must be used before the next
// NextLine call.
template <class T>
class StreamWatcher final : public Watcher<T> {
 public:
  StreamWatcher(std::shared_ptr<net::Body> body, std::string what, size_t max_line)
      : body_(std::move(body)), what_(std::move(what)), max_line_(max_line) {}
  ~StreamWatcher() override { Stop(); }

  // Returns one event, an empty optional once the stream has ended, or an error. Blank lines are
  // passed over and do not count as the end.
  Result<std::optional<WatchEvent<T>>> Next() override {
    for (;;) {
      auto line = NextLine();
      if (!line) return std::unexpected(line.error());
      if (!*line) return std::optional<WatchEvent<T>>();
      std::string_view text = ascii::TrimSpace(**line);
      if (text.empty()) continue;
      auto ev = Decode(text);
      if (!ev) return std::unexpected(ev.error());
      return std::optional<WatchEvent<T>>(std::move(*ev));
    }
  }

  void Stop() override {
    // The flag lets a caller stop the watcher early and the destructor call this again without
    // closing the body twice.
    if (body_ && !stopped_) {
      stopped_ = true;
      (void)body_->Close();
    }
  }

 private:
  static constexpr size_t kReadBytes = 64 << 10;

  // The next line without its newline; nothing at the end of the stream. Lines are handed out
  // as views into the buffer, which the body is read into directly; what they used is dropped
  // only before the next read, so that a chunk of many lines is moved once, not once per line.
  // The buffer keeps room beyond its data, so that every line may be parsed in place.
  Result<std::optional<std::string_view>> NextLine() {
    // Only now is the line handed out last given up; until this call its view had to stay intact.
    start_ += consumed_;
    consumed_ = 0;
    // Bytes before `scanned` are known to hold no newline, so a long line arriving in many reads
    // is not searched from its start each time.
    size_t scanned = start_;
    for (;;) {
      const std::string_view data(buf_.get(), end_);
      if (size_t nl = data.find('\n', scanned); nl != std::string_view::npos) {
        // With "ab\ncd" in the buffer and start_ 0, the newline is at 2: the view is "ab",
        // consumed_ becomes 3, and the next call starts at "cd".
        consumed_ = nl + 1 - start_;
        return std::optional<std::string_view>(data.substr(start_, nl - start_));
      }
      scanned = end_;
      // Bounds the memory a line without an end can take: at most one further read is added to a
      // tail within the limit. Nothing is passed over here, so a later call fails the same way.
      if (end_ - start_ > max_line_) {
        return Errorf("watch of %s: an event of more than %d bytes", what_, max_line_);
      }
      if (eof_) {
        if (start_ == end_) return std::optional<std::string_view>();
        // A last line without a newline is still handed out. Its whole length is marked as used,
        // so the next call finds start_ equal to end_ and reports the end.
        consumed_ = end_ - start_;
        return std::optional<std::string_view>(data.substr(start_));
      }
      if (start_ > 0) {
        // The unfinished tail moves to the front, and the areas may overlap, hence memmove. With
        // start_ 60 and end_ 100, 40 bytes move, and end_ and scanned both become 40.
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        scanned -= start_;
        start_ = 0;
      }
      // Must come before the read pointer is taken, since it may replace the buffer. The padding
      // is reserved on top of the read, so it fits even when the read fills its whole span.
      Reserve(end_ + kReadBytes + internal::kWatchLinePadding);
      auto n = body_->Read(std::span<char>(buf_.get() + end_, kReadBytes));
      if (!n) return Errorf("watch of %s: %v", what_, n.error());
      if (*n == 0) {
        // Goes round once more instead of returning, so that a tail left in the buffer is handed
        // out first.
        eof_ = true;
        continue;
      }
      end_ += *n;
      std::memset(buf_.get() + end_, 0, internal::kWatchLinePadding);  // defined bytes to read
    }
  }

  // Grows at least twofold, so the copying stays small in proportion as a line lengthens. It may
  // move the buffer and so ends every view into it; only the end_ bytes in use are copied.
  void Reserve(size_t bytes) {
    if (bytes <= capacity_) return;
    const size_t want = std::max(bytes, 2 * capacity_);
    auto next = std::make_unique_for_overwrite<char[]>(want);
    if (end_ > 0) std::memcpy(next.get(), buf_.get(), end_);
    buf_ = std::move(next);
    capacity_ = want;
  }

  Result<WatchEvent<T>> Decode(std::string_view text) {
    // The check in NextLine sees unfinished lines only; a long line whose newline is already in
    // the buffer is caught here.
    if (text.size() > max_line_) {
      return Errorf("watch of %s: an event of more than %d bytes", what_, max_line_);
    }
    // Claiming padding is allowed only because `text` lies in buf_, which keeps kWatchLinePadding
    // bytes beyond its data. Text from elsewhere must not be passed in.
    return decoder_.template Decode<T>(text, what_, /*padded=*/true);
  }

  std::shared_ptr<net::Body> body_;
  const std::string what_;
  const size_t max_line_;
  internal::WatchLineDecoder decoder_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t end_ = 0;       // the bytes read into buf_
  size_t start_ = 0;     // where the line not yet handed out begins
  size_t consumed_ = 0;  // the length of the line handed out last, with its newline
  bool eof_ = false;
  bool stopped_ = false;
};

}  // namespace

// The watcher shares ownership of the body and closes it when stopped or destroyed.
template <class T>
std::unique_ptr<Watcher<T>> NewStreamWatcher(std::shared_ptr<net::Body> body, std::string what,
                                             size_t max_line_bytes) {
  return std::make_unique<StreamWatcher<T>>(std::move(body), std::move(what), max_line_bytes);
}

// With prefix "/api/v1", plural "pods" and namespace "web" this gives
// "/api/v1/namespaces/web/pods". An empty namespace gives "/api/v1/pods", the collection across
// all namespaces, and a resource without namespaces ignores `ns`.
std::string CollectionPath(const Resource& resource, std::string_view ns) {
  std::string out(resource.prefix);
  if (resource.namespaced && !ns.empty()) {
    out += "/namespaces/";
    out += ns;
  }
  out += '/';
  out += resource.plural;
  return out;
}

std::string ObjectPath(const Resource& resource, std::string_view ns, std::string_view name) {
  return CollectionPath(resource, ns) + "/" + std::string(name);
}

// Unset options (empty, zero or false) are left out, which leaves them to the server's defaults. A
// Limit of 500 alone gives "?limit=500"; nothing set gives no "?" at all.
std::string QueryOf(const ListOptions& o, bool watch) {
  std::map<std::string, std::vector<std::string>> q;
  auto put = [&q](const char* key, const std::string& value) {
    if (!value.empty()) q[key].push_back(value);
  };
  put("fieldSelector", o.FieldSelector);
  put("labelSelector", o.LabelSelector);
  put("resourceVersion", o.ResourceVersion);
  put("continue", o.Continue);
  if (o.Limit > 0) put("limit", std::to_string(o.Limit));
  if (o.TimeoutSeconds > 0) put("timeoutSeconds", std::to_string(o.TimeoutSeconds));
  if (o.AllowWatchBookmarks) put("allowWatchBookmarks", "true");
  if (watch) put("watch", "true");
  if (q.empty()) return {};
  return "?" + net::EncodeForm(q);
}

Result<std::shared_ptr<Client>> NewInClusterClient(const InClusterOptions& options) {
  auto config = InClusterConfig(options);
  if (!config) return Errorf("failed to get in-cluster config, err: %w", config.error());
  auto client = Client::New(*config);
  if (!client) return Errorf("failed to obtain K8s API client, err: %w", client.error());
  return client;
}

Result<std::shared_ptr<Client>> Client::New(const RestConfig& config) {
  if (config.Host.empty()) return Error("kubernetes API host is not set");
  // The CA is read once, here; unlike the token, a changed CA file takes effect only with a new
  // client.
  auto pem = ReadFileText(config.CAFile);
  if (!pem) return Errorf("failed to read the cluster CA, err: %v", pem.error());
  auto pool = net::CertPoolFromPEM(*pem);
  if (!pool) return Errorf("failed to read the cluster CA %s, err: %v", config.CAFile, pool.error());
  net::TlsConfig tls = net::DefaultTLSConfig();
  // The cluster's CA replaces the default roots, so a certificate from a public authority is not
  // accepted for the API server.
  tls.root_cas = std::make_shared<const net::CertPool>(std::move(*pool));
  tls.insecure_skip_verify = false;  // never off: the token goes only to the cluster's server
  // Two clients with the same trust: a request must finish within its timeout, whereas a watch
  // stays open for long and would be cut off by one.
  auto requests = net::CustomTLSClient(tls, config.RequestTimeout);
  auto streams = net::CustomTLSClientNoTimeout(tls);
  return std::shared_ptr<Client>(new Client(config, std::move(requests), std::move(streams)));
}

Client::Client(RestConfig config, std::shared_ptr<net::HttpClient> requests,
               std::shared_ptr<net::HttpClient> streams)
    : config_(std::move(config)), requests_(std::move(requests)), streams_(std::move(streams)) {}

Client::~Client() = default;

// Read from the file on every call because the kubelet replaces service account tokens while the
// process runs; a cached one would expire.
Result<std::string> Client::Token() const {
  auto text = ReadFileText(config_.TokenFile);
  if (!text) return Errorf("failed to read the service account token, err: %v", text.error());
  // Token files may end in a newline, which must not get into a header value.
  std::string token(ascii::TrimSpace(*text));
  if (token.empty()) return Errorf("the service account token file %s is empty", config_.TokenFile);
  return token;
}

Result<std::string> Client::Request(const Context& ctx, std::string_view method,
                                    std::string_view path_and_query, std::string body) const {
  auto token = Token();
  if (!token) return token.error();
  net::Request req = net::NewRequest(std::string(method), config_.Host + std::string(path_and_query),
                                     std::move(body));
  req.header.Set("Authorization", "Bearer " + *token);
  req.header.Set("Accept", "application/json");
  if (req.body) req.header.Set("Content-Type", "application/json");
  req.ctx = ctx;
  // Built before the request is moved away below, and with the URL redacted because it ends up in
  // error texts.
  const std::string what = Sprintf("%s %s", method, net::RedactURL(req.url));
  auto response = requests_->Do(std::move(req));
  if (!response) return response.error();
  // Closes the body on every way out, after the return value has been read from it.
  struct CloseBody {
    net::Body& body;
    ~CloseBody() { (void)body.Close(); }
  } close{*response->body};
  if (response->status_code < 200 || response->status_code > 299) {
    return MakeStatusError(StatusOfAnswer(*response));
  }
  return ReadCapped(*response->body, config_.MaxListBytes, what);
}

Result<std::shared_ptr<net::Body>> Client::OpenStream(const Context& ctx,
                                                      std::string_view path_and_query) const {
  auto token = Token();
  if (!token) return token.error();
  net::Request req = net::NewRequest("GET", config_.Host + std::string(path_and_query));
  req.header.Set("Authorization", "Bearer " + *token);
  req.header.Set("Accept", "application/json");
  req.ctx = ctx;
  auto response = streams_->Do(std::move(req));
  if (!response) return response.error();
  if (response->status_code < 200 || response->status_code > 299) {
    // The status is read from the body, so closing has to wait until after this.
    Status status = StatusOfAnswer(*response);
    (void)response->body->Close();
    return MakeStatusError(std::move(status));
  }
  // The body is handed over open, and the receiver has to close it; for a watch, StreamWatcher
  // does so.
  return response->body;
}

template <class T>
Result<T> Client::Get(const Context& ctx, const Resource& resource, std::string_view ns,
                      std::string_view name) const {
  auto text = Request(ctx, "GET", ObjectPath(resource, ns, name));
  if (!text) return text.error();
  auto doc = internal::Parse(*text);
  if (!doc) return Errorf("get %s %q: %v", resource.plural, name, doc.error());
  auto decoded = internal::Decode<T>(*doc);
  if (!decoded) return Errorf("get %s %q: %v", resource.plural, name, decoded.error());
  return decoded;
}

// Fetches one page only. When the options set a Limit, the result's Continue tells whether more
// follows.
template <class T>
Result<ObjectList<T>> Client::List(const Context& ctx, const Resource& resource,
                                   std::string_view ns, const ListOptions& options) const {
  auto text = Request(ctx, "GET", CollectionPath(resource, ns) + QueryOf(options, false));
  if (!text) return text.error();
  return DecodeList<T>(*text, Sprintf("list of %s", resource.plural));
}

template <class T>
Result<ObjectList<T>> Client::ListAll(const Context& ctx, const Resource& resource,
                                      std::string_view ns, ListOptions options) const {
  // A continuation left over from the caller would start the listing in the middle.
  options.Continue.clear();
  ObjectList<T> all;
  bool first = true;
  for (;;) {
    auto page = List<T>(ctx, resource, ns, options);
    if (!page) {
      // An expired continuation: the snapshot is gone, so read the whole list in one answer.
      if (!first && IsGone(page.error())) {
        // With a Limit of 500 and 1200 objects, a token that expires before the third page throws
        // away the 1000 gathered. Joining them to newer pages would mix two snapshots, so the
        // single full answer replaces them, with its own ResourceVersion. A first page that fails
        // this way used no token, and its error is returned.
        options.Limit = 0;
        options.Continue.clear();
        return List<T>(ctx, resource, ns, options);
      }
      return page.error();
    }
    // Later pages continue the first page's snapshot, so its version stands for the whole list.
    if (first) all.ResourceVersion = page->ResourceVersion;
    first = false;
    std::move(page->Items.begin(), page->Items.end(), std::back_inserter(all.Items));
    if (page->Continue.empty()) return all;
    options.Continue = page->Continue;
  }
}

template <class T>
Result<std::unique_ptr<Watcher<T>>> Client::Watch(const Context& ctx, const Resource& resource,
                                                  std::string_view ns, ListOptions options) const {
  // Paging belongs to lists and is dropped for a watch; the selectors and the ResourceVersion to
  // start from stay.
  options.Continue.clear();
  options.Limit = 0;
  auto body = OpenStream(ctx, CollectionPath(resource, ns) + QueryOf(options, true));
  if (!body) return body.error();
  return NewStreamWatcher<T>(std::move(*body), std::string(resource.plural),
                             config_.MaxWatchLineBytes);
}

// The namespace in the path comes from the lease itself. The result is decoded from the server's
// answer, so it carries what the server filled in.
Result<Lease> Client::CreateLease(const Context& ctx, const Lease& lease) const {
  auto text = Request(ctx, "POST", CollectionPath(kLeases, lease.Metadata.Namespace),
                      internal::EncodeLease(lease));
  if (!text) return text.error();
  auto doc = internal::Parse(*text);
  if (!doc) return Errorf("create lease %q: %v", lease.Metadata.Name, doc.error());
  return internal::Decode<Lease>(*doc);
}

// A PUT replaces the stored object, so `lease` must hold every field that is to remain.
Result<Lease> Client::UpdateLease(const Context& ctx, const Lease& lease) const {
  auto text = Request(ctx, "PUT", ObjectPath(kLeases, lease.Metadata.Namespace, lease.Metadata.Name),
                      internal::EncodeLease(lease));
  if (!text) return text.error();
  auto doc = internal::Parse(*text);
  if (!doc) return Errorf("update lease %q: %v", lease.Metadata.Name, doc.error());
  return internal::Decode<Lease>(*doc);
}

Result<model::K8sEventObject> Client::CreateEvent(const Context& ctx, const NewEvent& event) const {
  auto text = Request(ctx, "POST", CollectionPath(kEvents, event.Namespace),
                      internal::EncodeEvent(event));
  if (!text) return text.error();
  auto doc = internal::Parse(*text);
  if (!doc) return Errorf("create event %q: %v", event.Name, doc.error());
  return internal::Decode<model::K8sEventObject>(*doc);
}

// The member templates are defined here and not in a header, so each type that callers use must be
// instantiated explicitly, or linking fails.
#define FQ_K8S_INSTANTIATE(T)                                                                  \
  template std::unique_ptr<Watcher<T>> NewStreamWatcher<T>(std::shared_ptr<net::Body>,         \
                                                           std::string, size_t);               \
  template Result<T> Client::Get<T>(const Context&, const Resource&, std::string_view,         \
                                    std::string_view) const;                                   \
  template Result<ObjectList<T>> Client::List<T>(const Context&, const Resource&,              \
                                                 std::string_view, const ListOptions&) const;  \
  template Result<ObjectList<T>> Client::ListAll<T>(const Context&, const Resource&,           \
                                                    std::string_view, ListOptions) const;      \
  template Result<std::unique_ptr<Watcher<T>>> Client::Watch<T>(                               \
      const Context&, const Resource&, std::string_view, ListOptions) const;

// A further type needs a line here, and both internal::Decode and the watch decoder must be able
// to handle it.
FQ_K8S_INSTANTIATE(Pod)
FQ_K8S_INSTANTIATE(Workload)
FQ_K8S_INSTANTIATE(Lease)
FQ_K8S_INSTANTIATE(Service)
FQ_K8S_INSTANTIATE(Node)
FQ_K8S_INSTANTIATE(model::K8sEventObject)

#undef FQ_K8S_INSTANTIATE

}  // namespace fq::platform::kubernetes
