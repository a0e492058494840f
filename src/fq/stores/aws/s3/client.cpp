/*
 * Talks to the S3 REST interface: objects, listings, multipart uploads, select queries, presigned
 * links and bucket settings. An operation fills a Call; Send turns it into an HTTP request, hands
 * it to svc_ and maps a status outside 2xx to an ApiError. SendRead and SendDiscard sit on top for
 * callers that want the body as text or not at all. Request documents are built and answers read
 * with pugixml. Presigned links bypass Send and are signed with the session's credentials.
 * NewClient must run first, as it sets up the session and service client that the operations
 * share.
 */
#include "fq/stores/aws/s3/client.h"

#include <pugixml.hpp>

#include <mutex>
#include <sstream>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/pools.h"
#include "fq/base/regex.h"
#include "fq/codec/json.h"
#include "fq/net/client.h"
#include "fq/runtime/logger.h"
#include "fq/stores/aws/s3/eventstream.h"
#include "fq/stores/aws/sigv4.h"
#include "fq/stores/crypto.h"
#include "fq/stores/internal/io.h"

namespace fq::stores::aws::s3 {
namespace {

constexpr std::string_view kLabel = "S3";
constexpr std::string_view kXmlns = "http://s3.amazonaws.com/doc/2006-03-01/";
// DeleteObjects takes at most 1000 keys in one request.
constexpr int kBatchDeleteSize = 1000;

// Raw format adds no indentation or line breaks, so the markup alone is sent, without an XML
// declaration. pugixml escapes the values on saving, which lets keys and expressions hold
// ampersands and angle brackets.
std::string XmlText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// The nodes a caller takes from doc point into it, so the caller owns the document and keeps it
// alive while reading. The pointer in the result is that same doc. Just the XML form is checked;
// looking for the right root element is left to the caller.
Result<pugi::xml_document*> LoadXml(pugi::xml_document& doc, std::string_view body,
                                    std::string_view operation) {
  if (!doc.load_buffer(body.data(), body.size())) {
    return Errorf("S3 %s: the answer is not XML", operation);
  }
  return &doc;
}

// Text that does not parse becomes the default WallTime, so an odd date in one entry does not fail
// a whole listing.
WallTime ParseTimeOr(std::string_view text) {
  auto t = codec::ParseTime(text);
  return t ? *t : WallTime{};
}

// Reads the leading digits and stops at the first other character: " 42 " gives 42, "12x" gives
// 12, and "", "abc" or "-5" give 0. No error is reported, so a caller cannot tell a real 0 from
// unreadable text.
int64_t ParseInt(std::string_view text) {
  int64_t v = 0;
  for (char c : ascii::TrimSpace(text)) {
    if (!ascii::IsDigit(c)) return v;
    v = v * 10 + (c - '0');
  }
  return v;
}

// RFC 7231 date of Last-Modified headers.
WallTime ParseHttpDate(std::string_view text) {
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise. A header that is
  // missing or in another form yields the default WallTime.
  std::string s(text);
  if (strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) return WallTime{};
  // timegm reads the fields as UTC, in line with the GMT of the format; mktime would shift the
  // result by the host's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Tells whether the name can stand as one host label in front of the endpoint's host. A dot is
// refused along with capitals and underscores, since a wildcard TLS certificate covers a single
// label: my-logs passes, while my.logs and My-Logs do not and go into the path. An empty name
// fails on its length, so front and back are not reached with an empty view.
bool DnsCompatibleBucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!(ascii::IsLower(c) || ascii::IsDigit(c) || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

// A colon is taken for an IPv6 literal. Otherwise digits and dots alone count as an address, with
// no check of the four-part form; a name such as s3.local is false at its first letter.
bool IsIPHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  for (char c : host) {
    if (!ascii::IsDigit(c) && c != '.') return false;
  }
  return true;
}

ObjectInfo InfoFrom(const net::Headers& h) {
  ObjectInfo info;
  if (std::string cl = h.Get("Content-Length"); !cl.empty()) info.ContentLength = ParseInt(cl);
  info.ContentType = h.Get("Content-Type");
  info.ETag = h.Get("ETag");
  info.LastModified = ParseHttpDate(h.Get("Last-Modified"));
  // HTTP header names carry no case, so they are compared in lower case. The 11 characters of the
  // prefix are cut: X-Amz-Meta-Owner is stored under "owner". When a name occurs twice, the later
  // value stays.
  for (const auto& [name, value] : h.Entries()) {
    std::string lower = ascii::ToLower(name);
    if (lower.starts_with("x-amz-meta-")) info.Metadata[lower.substr(11)] = value;
  }
  return info;
}

// An error reported inside a 200 answer.
Error S3Error(std::string_view operation, std::string code, std::string message) {
  // Built as the same ApiError that Send makes, so ErrorCode and IsBucketNotFound treat a failure
  // found in the body like one found in the status.
  ApiError e;
  e.service = std::string(kLabel);
  e.operation = std::string(operation);
  e.code = std::move(code);
  e.message = std::move(message);
  e.status = 200;
  return MakeApiError(std::move(e));
}

std::string Base64Md5(std::string_view body) { return codec::EncodeBase64(stores::Md5(body)); }

}  // namespace

// One request before it becomes HTTP. Callers fill it with designated initializers, which C++
// accepts in declaration order alone, so moving a field breaks call sites. A null body means none
// was given. The operation name goes to the service client and into error texts.
struct Client::Call {
  std::string method = "GET";
  std::string bucket{};
  std::string key{};
  stores::QueryParams query{};
  net::Headers header{};
  std::shared_ptr<const std::string> body{};
  std::string operation{};
  // Signs a fixed marker in place of the body's SHA-256, which saves hashing a large part or
  // object.
  bool unsigned_payload = false;
  // Set for bucket settings and batch deletes, where S3 asks for a checksum of the body. It has no
  // effect without a body.
  bool content_md5 = false;
};

ListOption WithDelimiter(std::string delimiter) {
  return [d = std::move(delimiter)](ListObjectsRequest& r) { r.Delimiter = d; };
}
ListOption WithMaxKeys(int max_keys) {
  return [max_keys](ListObjectsRequest& r) { r.MaxKeys = max_keys; };
}
ListOption WithStartAfter(std::string key) {
  return [k = std::move(key)](ListObjectsRequest& r) { r.StartAfter = k; };
}

// Writes into the settings from which NewClient makes the session. WithSessionSettings replaces
// the whole settings object, endpoint included, so it must come before this option in the list or
// the endpoint given here is lost.
Option WithEndpoint(model::S3Endpoint endpoint) {
  return [e = std::move(endpoint)](Client& c) { c.session_settings_.Endpoint = e; };
}
Option WithSessionSettings(Settings settings) {
  return [s = std::move(settings)](Client& c) { c.session_settings_ = s; };
}
Option WithMaxDownloadBytes(size_t max_bytes) {
  return [max_bytes](Client& c) { c.max_download_bytes_ = max_bytes; };
}

// The options run on the bare client first, because New reads the settings they change, and the
// service client in turn needs the session. A failure at either step drops the half-built client
// and returns that step's error unchanged.
Result<std::shared_ptr<Client>> Client::NewClient(std::vector<Option> options) {
  auto client = std::shared_ptr<Client>(new Client());
  for (auto& opt : options) opt(*client);
  auto session = New(client->session_settings_, ProcessSessionOptions());
  if (!session) return session.error();
  client->session_ = std::move(*session);
  auto svc = ServiceClient::New(client->session_, {.endpoint_id = "s3", .label = std::string(kLabel)});
  if (!svc) return svc.error();
  client->svc_ = std::move(*svc);
  return client;
}

void Client::Stop() {
  if (svc_) svc_->Stop();
}

// Chooses between two address forms. With endpoint host H, bucket my-logs and key a/b.gz,
// virtual-host style gives host my-logs.H and path /a/b.gz, while path style gives host H and path
// /my-logs/a/b.gz. Path style is used when the session forces it, when the name does not suit a
// host label, or when the endpoint is an IP or localhost, where a bucket subdomain would not
// normally resolve. query must already be encoded, as it is appended untouched.
std::string Client::URLFor(std::string_view bucket, std::string_view key,
                           std::string_view query) const {
  const stores::URL& base = svc_->BaseURL();
  // Trailing slashes of the endpoint's path go, since one is added below and a doubled slash would
  // name another resource.
  std::string path = base.path;
  while (path.ends_with("/")) path.pop_back();
  const bool path_style = session_->ForcePathStyle() || !DnsCompatibleBucket(bucket) ||
                          IsIPHost(base.host) || ascii::EqualFold(base.host, "localhost");
  std::string url;
  if (bucket.empty()) {
    url = base.Origin() + path + "/";
  } else if (path_style) {
    url = base.Origin() + path + "/" + std::string(bucket);
    if (!key.empty()) url += "/" + stores::UriEncode(key, false);
  } else {
    stores::URL host = base;
    host.host = std::string(bucket) + "." + base.host;
    // An empty key leaves the slash at the end, which addresses the bucket itself.
    url = host.Origin() + path + "/" + stores::UriEncode(key, false);
  }
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

namespace {
// Sub-resources without a value are written bare ("?versioning").
std::string QueryText(const stores::QueryParams& params) {
  // The order of the list is kept: "select" without a value and "select-type" with 2 give
  // "select&select-type=2".
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += stores::UriEncode(k, true);
    if (!v.empty()) out += "=" + stores::UriEncode(v, true);
  }
  return out;
}
}  // namespace

// Sends one call. For a 2xx status the answer comes back with its body still open, so the caller
// must read or close it. Other statuses, 3xx included, become an ApiError whose code and message
// come from the XML body. When that body cannot be read or names no code, the failure is still
// reported, with the status and, for some statuses, a code derived from it.
Result<net::Response> Client::Send(const Context& ctx, Call call) const {
  net::Request req;
  req.method = call.method;
  req.url = URLFor(call.bucket, call.key, QueryText(call.query));
  req.header = std::move(call.header);
  req.ctx = ctx;
  if (call.body) {
    // Body and get_body share one immutable string, so a request that has to be sent again gets a
    // fresh reader over the same bytes.
    auto data = call.body;
    req.body = net::StringBody(data);
    req.get_body = [data]() -> Result<std::shared_ptr<net::Body>> { return net::StringBody(data); };
    req.content_length = static_cast<int64_t>(data->size());
    if (call.content_md5) req.header.Set("Content-MD5", Base64Md5(*data));
    req.header.Set("X-Amz-Content-Sha256", call.unsigned_payload ? std::string(kUnsignedPayload)
                                                                 : stores::Sha256Hex(*data));
  } else if (call.method == "PUT" || call.method == "POST") {
    // A PUT or POST without a body, as in CreateBucket or CreateMultipartUpload, still states a
    // length of 0, because a server may answer 411 when the length is missing.
    req.body = net::StringBody(std::string());
    req.get_body = []() -> Result<std::shared_ptr<net::Body>> { return net::StringBody(std::string()); };
    req.content_length = 0;
  }
  auto resp = svc_->Do(std::move(req), call.operation);
  if (!resp) return resp.error();
  if (resp->status_code >= 200 && resp->status_code <= 299) return resp;
  ApiError e;
  e.service = std::string(kLabel);
  e.operation = call.operation;
  e.status = resp->status_code;
  // Taken from the header, so the request id survives an unreadable body.
  e.request_id = resp->header.Get("X-Amz-Request-Id");
  auto text = svc_->ReadBody(*resp, call.operation);
  if (text) {
    XmlErrorFields f = ParseXmlError(*text);
    e.code = std::move(f.code);
    e.message = std::move(f.message);
  }
  if (e.code.empty()) {
    // HEAD answers have no body: the status names the error.
    switch (resp->status_code) {
      // Tells a missing bucket from a missing object. HeadBucket has neither key nor query, so its
      // 404 becomes NoSuchBucket, which the wait in CreateBucket relies on; HeadObject has a key
      // and gets NotFound.
      case 404: e.code = call.key.empty() && call.query.empty() ? "NoSuchBucket" : "NotFound"; break;
      case 403: e.code = "Forbidden"; break;
      case 301: e.code = "PermanentRedirect"; break;
      default: break;
    }
  }
  return MakeApiError(std::move(e));
}

Result<std::string> Client::SendRead(const Context& ctx, Call call) const {
  // Copied before the move below, since ReadBody still needs the name after call has been given
  // away.
  const std::string op = call.operation;
  auto resp = Send(ctx, std::move(call));
  if (!resp) return resp.error();
  return svc_->ReadBody(*resp, op);
}

// The body is read through before it is dropped, so a failure while reading still fails the call.
Result<void> Client::SendDiscard(const Context& ctx, Call call) const {
  auto body = SendRead(ctx, std::move(call));
  if (!body) return body.error();
  return Ok();
}

Result<std::string> Client::DownloadObject(const Context& ctx, std::string_view bucket,
                                           std::string_view key) {
  auto out = GetObject(ctx, bucket, key);
  if (!out) return out.error();
  // The declared size is checked before the body is read, which turns a large object away early.
  // The capped read below applies the limit again, so it does not rest on the header alone. With a
  // limit of 100 bytes a declared 100 passes this check and 101 is refused.
  if (out->Info.ContentLength > static_cast<int64_t>(max_download_bytes_)) {
    (void)out->Body->Close();
    return Errorf("S3 GetObject: object %s/%s of %d bytes is larger than the %d bytes allowed",
                  std::string(bucket), std::string(key), out->Info.ContentLength, max_download_bytes_);
  }
  auto bytes = internal::ReadCapped(*out->Body, max_download_bytes_,
                                    Sprintf("S3 GetObject %s/%s", std::string(bucket), std::string(key)));
  if (!bytes) return bytes.error();
  return bytes;
}

// The body is handed over open and unread: the caller streams it and must close it. Info comes
// from the headers alone, so it is known before the data arrives.
Result<GetObjectOutput> Client::GetObject(const Context& ctx, std::string_view bucket,
                                          std::string_view key) {
  Call call{.bucket = std::string(bucket), .key = std::string(key), .operation = "GetObject"};
  auto resp = Send(ctx, std::move(call));
  if (!resp) return resp.error();
  return GetObjectOutput{InfoFrom(resp->header), resp->body};
}

Result<ObjectInfo> Client::HeadObject(const Context& ctx, std::string_view bucket,
                                      std::string_view key) {
  Call call{.method = "HEAD", .bucket = std::string(bucket), .key = std::string(key),
            .operation = "HeadObject"};
  // A HEAD answer is all headers, so the body is closed unread. For the same reason a missing
  // object has no XML error, and Send names it NotFound from the status.
  auto resp = Send(ctx, std::move(call));
  if (!resp) return resp.error();
  (void)resp->body->Close();
  return InfoFrom(resp->header);
}

Result<void> Client::DeleteObject(std::string_view bucket, std::string_view key) {
  Call call{.method = "DELETE", .bucket = std::string(bucket), .key = std::string(key),
            .operation = "DeleteObject"};
  auto done = SendDiscard(Background(session_->clock()), std::move(call));
  // A bucket that is gone counts as success, as the object is gone with it. S3 also answers
  // success for a key that does not exist, so a repeated delete succeeds.
  if (!done && !IsBucketNotFound(done.error())) return done.error();
  return Ok();
}

// Follows the listing page by page and returns the entries in one vector. MaxKeys bounds a page,
// not the result: with 250 matching keys and MaxKeys 100, three requests are made and 250 entries
// come back. An error on a later page discards what was gathered before.
Result<std::vector<Object>> Client::ListObjects(const Context& ctx, std::string_view bucket,
                                                std::string_view prefix,
                                                const std::vector<ListOption>& options) {
  ListObjectsRequest req;
  // Options run in order, so the last one to set a field wins.
  for (const auto& opt : options) opt(req);
  std::vector<Object> out;
  std::string token;
  while (true) {
    Call call{.bucket = std::string(bucket), .operation = "ListObjectsV2"};
    call.query = {{"list-type", "2"}};
    if (!prefix.empty()) call.query.emplace_back("prefix", std::string(prefix));
    if (!req.Delimiter.empty()) call.query.emplace_back("delimiter", req.Delimiter);
    if (req.MaxKeys > 0) call.query.emplace_back("max-keys", std::to_string(req.MaxKeys));
    if (!req.StartAfter.empty()) call.query.emplace_back("start-after", req.StartAfter);
    if (!token.empty()) call.query.emplace_back("continuation-token", token);
    auto body = SendRead(ctx, std::move(call));
    if (!body) return body.error();
    pugi::xml_document doc;
    if (auto loaded = LoadXml(doc, *body, "ListObjectsV2"); !loaded) return loaded.error();
    pugi::xml_node result = doc.child("ListBucketResult");
    if (!result) return Errorf("S3 ListObjectsV2: the answer has no ListBucketResult");
    bool listed = false;
    for (pugi::xml_node c : result.children("Contents")) {
      listed = true;
      out.push_back({c.child_value("Key"), ParseInt(c.child_value("Size")),
                     ParseTimeOr(c.child_value("LastModified"))});
    }
    // With a delimiter S3 groups deeper keys into CommonPrefixes. They are added when this page
    // holds no object of its own: with prefix logs/ and delimiter /, a page of logs/a/ and logs/b/
    // gives two entries of size 0 and default time, while a page that also lists logs/x.gz gives
    // that one object.
    if (!req.Delimiter.empty() && !listed) {
      for (pugi::xml_node p : result.children("CommonPrefixes")) {
        out.push_back({p.child_value("Prefix"), 0, WallTime{}});
      }
    }
    token = result.child_value("NextContinuationToken");
    // The token is tested along with the flag, because an empty one would ask for the first page
    // again and the loop would not end.
    if (std::string_view(result.child_value("IsTruncated")) != "true" || token.empty()) break;
  }
  return out;
}

// Runs an SQL expression over one gzip-compressed JSON object and hands the result to callback as
// it arrives, without gathering it first. The payload of a Records message is passed on unchanged.
// S3 may split a record between two messages, so the callback has to join the pieces itself.
Result<void> Client::StreamObjectContent(const Context& ctx, std::string_view bucket,
                                         std::string_view key, std::string_view expression,
                                         const SelectCallback& callback) {
  pugi::xml_document doc;
  auto root = doc.append_child("SelectObjectContentRequest");
  // The temporary string supplies the terminator that a string_view may lack. pugixml copies the
  // text, so the temporary may end with the statement.
  root.append_attribute("xmlns") = std::string(kXmlns).c_str();
  root.append_child("Expression").text() = std::string(expression).c_str();
  root.append_child("ExpressionType").text() = "SQL";
  auto input = root.append_child("InputSerialization");
  input.append_child("CompressionType").text() = "GZIP";
  // DOCUMENT lets one JSON value span several lines, where LINES would expect one value per line.
  input.append_child("JSON").append_child("Type").text() = "DOCUMENT";
  root.append_child("OutputSerialization").append_child("JSON").append_child("RecordDelimiter").text() = "\n";
  Call call{.method = "POST", .bucket = std::string(bucket), .key = std::string(key),
            .query = {{"select", ""}, {"select-type", "2"}},
            .body = std::make_shared<const std::string>(XmlText(doc)), .operation = "SelectObjectContent"};
  auto resp = Send(ctx, std::move(call));
  if (!resp) return resp.error();
  // Closes the body whichever return is taken. A failed close is just logged, so it cannot replace
  // the result of the query. Being declared before reader, it runs after reader is destroyed.
  struct Closer {
    const Context& ctx;
    net::Body& body;
    runtime::Logger& logger;
    ~Closer() {
      if (auto closed = body.Close(); !closed) {
        logger.WarnC(ctx, "Faile to close s3 event stream, err: %v", closed.error());
      }
    }
  } closer{ctx, *resp->body, session_->logger()};
  EventStreamReader reader(*resp->body);
  while (true) {
    auto msg = reader.Next();
    if (!msg) return Errorf("failed to read from SelectObjectContent EventStream, %v", msg.error());
    if (!*msg) return Ok();
    const std::string type = (*msg)->Header(":message-type");
    // Failures can arrive as messages after the 200 status. An error keeps its code and text in
    // headers; an exception keeps its type in a header and its text in the payload.
    if (type == "error" || type == "exception") {
      const std::string code = type == "error" ? (*msg)->Header(":error-code") : (*msg)->Header(":exception-type");
      const std::string text = type == "error" ? (*msg)->Header(":error-message") : (*msg)->payload;
      return Errorf("failed to read from SelectObjectContent EventStream, %s: %s", code, text);
    }
    // Events without a branch below, such as Cont or Progress, are skipped and the loop reads on.
    const std::string event = (*msg)->Header(":event-type");
    if (event == "Records") {
      // A callback error ends the streaming at once and leaves the rest of the stream unread,
      // which gives callers a way to stop early.
      if (auto r = callback((*msg)->payload); !r) {
        return Errorf("callback function returned error so terminating streaming events, err: %v", r.error());
      }
    } else if (event == "Stats") {
      session_->logger().DebugC(ctx, "S3 event stream stats: %v", (*msg)->payload);
    } else if (event == "End") {
      return Ok();
    }
  }
}

// Signs locally and sends no request to S3, so a GET link to a missing key is made all the same
// and fails when it is used. Credentials are fetched for each link, which lets the provider renew
// them in between. A link signed with temporary credentials stops working when they expire, even
// if d runs longer.
Result<std::string> Client::Presigned(std::string_view method, std::string_view bucket,
                                      std::string_view key, Duration d) const {
  auto creds = session_->Credentials()->Retrieve(Background(session_->clock()));
  if (!creds) return Errorf("failed to retrieve aws credentials, err: %v", creds.error());
  return Presign(method, URLFor(bucket, key, ""), *creds, "s3", session_->Region(),
                 session_->clock().Now(), d);
}

Result<std::string> Client::GetPresignedPutURL(std::string_view bucket, std::string_view key, Duration d) {
  return Presigned("PUT", bucket, key, d);
}

Result<std::string> Client::GetPresignedGetURL(std::string_view bucket, std::string_view key, Duration d) {
  return Presigned("GET", bucket, key, d);
}

// Lists the prefix, keeps the keys that match at least one pattern and signs a link for each in a
// pool of five workers. No objects under the prefix gives an empty optional; objects without a
// match, or an empty pattern list, give an empty map. One failed link fails the whole call.
Result<std::optional<std::map<std::string, std::string>>> Client::GetPresignedGetURLsWithPrefix(
    const GetPresignedGetURLsInput& input) {
  auto objects = ListObjects(input.Ctx, input.Bucket, input.Prefix);
  if (!objects) {
    return Errorf("failed to list objects in bucket: %s with prefix: %s in S3, err: %v", input.Bucket,
                  input.Prefix, objects.error());
  }
  if (objects->empty()) {
    session_->logger().Warn("There are no objects in bucket: %s with prefix: %s in S3", input.Bucket,
                            input.Prefix);
    return std::optional<std::map<std::string, std::string>>();
  }
  // All patterns are compiled before matching starts, so a bad one fails the call before a link is
  // signed. An empty listing has returned by then, without a look at the patterns.
  std::vector<std::shared_ptr<const Regex>> patterns;
  for (const auto& p : input.SuffixPatterns) {
    auto re = Regex::Compile(p);
    if (!re) {
      return Errorf("failed to compile file pattern %q for bucket: %s with prefix: %s, err: %v", p,
                    input.Bucket, input.Prefix, re.error());
    }
    patterns.push_back(std::move(*re));
  }
  std::vector<std::string> selected;
  for (const auto& o : *objects) {
    for (const auto& re : patterns) {
      if (re->Match(o.FileName)) {
        selected.push_back(o.FileName);
        // One match is enough; going on would add the key again for a second pattern that fits.
        break;
      }
    }
  }
  std::map<std::string, std::string> links;
  // links and errs are filled by the pool's tasks and have a lock each. A task does not hold both,
  // as the scope of errs_mu closes before links_mu is taken.
  std::mutex links_mu, errs_mu;
  std::vector<Error> errs;
  {
    auto pool = workerpool::Pool::NewWorkerPool(5);
    if (!pool) return pool.error();
    // key is captured by value, because the loop variable is gone once the loop moves on. The rest
    // is captured by reference, so Wait has to stay ahead of the end of this scope; links and errs
    // are read after it without a lock.
    for (const auto& key : selected) {
      (*pool)->Execute([&, key] {
        auto link = GetPresignedGetURL(input.Bucket, key, input.ExpiresIn);
        if (!link) {
          std::lock_guard lock(errs_mu);
          errs.push_back(link.error());
        }
        std::string name = key;
        // The map is keyed by the name below the prefix: with prefix logs/app, the key
        // logs/app/1.gz becomes 1.gz, as first the prefix and then the slash left in front are
        // cut.
        if (name.starts_with(input.Prefix)) name.erase(0, input.Prefix.size());
        while (name.starts_with("/")) name.erase(0, 1);
        std::lock_guard lock(links_mu);
        // A failed link puts an empty string here. It does not reach the caller, since the entry
        // in errs turns the result into an error below.
        links[name] = link ? *link : std::string();
      });
    }
    (*pool)->Wait();
  }
  if (!errs.empty()) {
    std::string joined;
    for (const auto& e : errs) joined += (joined.empty() ? "" : "; ") + e.message();
    return Errorf("failed to presign urls for files in bucket: %s for prefix: %s in S3, err: %v",
                  input.Bucket, input.Prefix, joined);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(links));
}

namespace {
// An unset option sends no header at all, which leaves the choice to S3's defaults.
void PutHeaders(net::Headers& h, const PutOptions& options) {
  if (options.ContentType) h.Set("Content-Type", *options.ContentType);
  if (options.ACL) h.Set("X-Amz-Acl", *options.ACL);
}
}  // namespace

// Uploads the object in one request and returns the ETag header, empty when the answer has none. A
// null body uploads an empty object, as Send then states length 0. The answer's body is drained up
// to 65,536 bytes and closed, since a drained connection can be used again.
Result<std::string> Client::PutObject(const Context& ctx, std::string_view bucket,
                                      std::string_view key, std::shared_ptr<const std::string> body,
                                      const PutOptions& options) {
  Call call{.method = "PUT", .bucket = std::string(bucket), .key = std::string(key),
            .body = std::move(body), .operation = "PutObject",
            .unsigned_payload = options.unsigned_payload};
  PutHeaders(call.header, options);
  auto resp = Send(ctx, std::move(call));
  if (!resp) return resp.error();
  (void)net::Discard(*resp->body, 1 << 16);
  (void)resp->body->Close();
  return resp->header.Get("ETag");
}

// Starts an upload and returns the id that UploadPart, CompleteMultipartUpload and
// AbortMultipartUpload need. S3 keeps the parts until one of the last two ends the upload, so a
// caller that gives up should abort. Content type and ACL are set here because the part requests
// carry neither.
Result<std::string> Client::CreateMultipartUpload(const Context& ctx, std::string_view bucket,
                                                  std::string_view key, const PutOptions& options) {
  Call call{.method = "POST", .bucket = std::string(bucket), .key = std::string(key),
            .query = {{"uploads", ""}}, .operation = "CreateMultipartUpload"};
  PutHeaders(call.header, options);
  auto body = SendRead(ctx, std::move(call));
  if (!body) return body.error();
  pugi::xml_document doc;
  if (auto loaded = LoadXml(doc, *body, "CreateMultipartUpload"); !loaded) return loaded.error();
  // On a missing node pugixml returns a null node and then an empty string, so an answer of
  // another shape ends in the error below.
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) return Errorf("S3 CreateMultipartUpload: the answer has no UploadId");
  return id;
}

// Sends one part and returns its ETag, which the caller must keep together with the part number
// for CompleteMultipartUpload. Sending a number again replaces that part. The payload is not
// hashed for the signature.
Result<std::string> Client::UploadPart(const Context& ctx, std::string_view bucket,
                                       std::string_view key, std::string_view upload_id,
                                       int part_number, std::shared_ptr<const std::string> body) {
  Call call{.method = "PUT", .bucket = std::string(bucket), .key = std::string(key),
            .query = {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}},
            .body = std::move(body), .operation = "UploadPart", .unsigned_payload = true};
  auto resp = Send(ctx, std::move(call));
  if (!resp) return resp.error();
  (void)net::Discard(*resp->body, 1 << 16);
  (void)resp->body->Close();
  std::string etag = resp->header.Get("ETag");
  // Unlike in PutObject an empty ETag is an error, because the upload could not be completed
  // without it.
  if (etag.empty()) return Errorf("S3 UploadPart: part %d was answered without an ETag", part_number);
  return etag;
}

// Joins the uploaded parts into the object. They are written in the order given and S3 wants
// ascending part numbers, so a caller that uploaded in parallel has to sort them first.
Result<void> Client::CompleteMultipartUpload(const Context& ctx, std::string_view bucket,
                                             std::string_view key, std::string_view upload_id,
                                             const std::vector<CompletedPart>& parts) {
  pugi::xml_document doc;
  auto root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = std::string(kXmlns).c_str();
  for (const auto& p : parts) {
    auto part = root.append_child("Part");
    part.append_child("ETag").text() = p.ETag.c_str();
    part.append_child("PartNumber").text() = p.PartNumber;
  }
  Call call{.method = "POST", .bucket = std::string(bucket), .key = std::string(key),
            .query = {{"uploadId", std::string(upload_id)}},
            .body = std::make_shared<const std::string>(XmlText(doc)),
            .operation = "CompleteMultipartUpload"};
  // S3 can send the 200 while it is still joining the parts, so the body is read to its end and
  // searched for an error instead of being dropped.
  auto body = SendRead(ctx, std::move(call));
  if (!body) return body.error();
  // A failure found after the 200 status arrives as an <Error> document.
  if (XmlErrorFields f = ParseXmlError(*body); !f.code.empty()) {
    return S3Error("CompleteMultipartUpload", f.code, f.message);
  }
  return Ok();
}

// Drops the upload and its stored parts. A part still on its way can be stored after the abort, so
// running UploadPart calls should end first.
Result<void> Client::AbortMultipartUpload(const Context& ctx, std::string_view bucket,
                                          std::string_view key, std::string_view upload_id) {
  Call call{.method = "DELETE", .bucket = std::string(bucket), .key = std::string(key),
            .query = {{"uploadId", std::string(upload_id)}}, .operation = "AbortMultipartUpload"};
  return SendDiscard(ctx, std::move(call));
}

// ---- bucket administration -----------------------------------------------------------------

Result<void> Client::CreateBucket(std::string_view org_id, std::string_view bucket) {
  // The steps run in order: create, wait, tag, encrypt, version, block public access. The first
  // one to fail returns its error and leaves the bucket with what was done before; nothing is
  // rolled back. They run on a background context, as the method takes none from its caller.
  const Context bg = Background(session_->clock());
  if (auto r = SendDiscard(bg, {.method = "PUT", .bucket = std::string(bucket), .operation = "CreateBucket"}); !r) {
    return r;
  }
  // Waits until the bucket answers, as the service makes it visible eventually.
  std::optional<Error> last;
  // At most 20 tries with a 5 second sleep after each miss, so up to 100 seconds of sleeping. A
  // miss is the 404 that Send names NoSuchBucket; another error, a 403 for instance, ends the loop
  // at once and is returned below.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto head = SendDiscard(bg, {.method = "HEAD", .bucket = std::string(bucket), .operation = "HeadBucket"});
    if (head) {
      last.reset();
      break;
    }
    last = head.error();
    if (!IsBucketNotFound(last)) break;
    (void)session_->clock().Sleep(bg, std::chrono::seconds(5));
  }
  if (last) return *last;
  pugi::xml_document doc;
  auto tags = doc.append_child("Tagging").append_child("TagSet");
  // PutBucketTagging replaces the whole tag set, so both tags go into one request.
  for (auto [k, v] : {std::pair<std::string_view, std::string_view>{"type", "customer"},
                      std::pair<std::string_view, std::string_view>{"org", org_id}}) {
    auto tag = tags.append_child("Tag");
    tag.append_child("Key").text() = std::string(k).c_str();
    tag.append_child("Value").text() = std::string(v).c_str();
  }
  if (auto r = SendDiscard(bg, {.method = "PUT", .bucket = std::string(bucket), .query = {{"tagging", ""}},
                                .body = std::make_shared<const std::string>(XmlText(doc)),
                                .operation = "PutBucketTagging", .content_md5 = true});
      !r) {
    return r;
  }
  if (auto r = EnableServerSideEncryption(bucket, std::nullopt); !r) return r;
  if (auto r = EnableBucketVersioning(bucket); !r) return r;
  return PutPublicAccessBlock(bucket);
}

// Lists a page of versions, deletes it in batches and moves on by the markers. No prefix, or an
// empty one, covers the whole bucket. A batch that reports failures ends the walk with an error,
// and versions deleted before that stay deleted.
Result<void> Client::DeleteVersions(std::string_view bucket, std::optional<std::string_view> prefix) {
  const Context bg = Background(session_->clock());
  std::string key_marker, version_marker;
  while (true) {
    Call list{.bucket = std::string(bucket), .query = {{"versions", ""}}, .operation = "ListObjectVersions"};
    if (prefix && !prefix->empty()) list.query.emplace_back("prefix", std::string(*prefix));
    if (!key_marker.empty()) list.query.emplace_back("key-marker", key_marker);
    if (!version_marker.empty()) list.query.emplace_back("version-id-marker", version_marker);
    auto body = SendRead(bg, std::move(list));
    if (!body) return body.error();
    pugi::xml_document doc;
    if (auto loaded = LoadXml(doc, *body, "ListObjectVersions"); !loaded) return loaded.error();
    pugi::xml_node result = doc.child("ListVersionsResult");
    std::vector<std::pair<std::string, std::string>> versions;
    for (pugi::xml_node v : result.children("Version")) {
      versions.emplace_back(v.child_value("Key"), v.child_value("VersionId"));
    }
    // A page without versions ends the walk: delete markers are left in place.
    if (versions.empty()) return Ok();
    // 2,500 versions would go out in batches starting at 0, 1000 and 2000, the last one with 500;
    // std::min keeps the inner loop inside the vector.
    for (size_t start = 0; start < versions.size(); start += kBatchDeleteSize) {
      pugi::xml_document del;
      auto root = del.append_child("Delete");
      root.append_attribute("xmlns") = std::string(kXmlns).c_str();
      // Quiet makes S3 list just the keys that failed, so a result without Error elements means
      // success.
      root.append_child("Quiet").text() = "true";
      for (size_t i = start; i < std::min(versions.size(), start + kBatchDeleteSize); ++i) {
        auto o = root.append_child("Object");
        o.append_child("Key").text() = versions[i].first.c_str();
        // Objects stored without versioning are listed with the id "null". For these, and for an
        // empty id, the entry names the key alone.
        if (!versions[i].second.empty() && versions[i].second != "null") {
          o.append_child("VersionId").text() = versions[i].second.c_str();
        }
      }
      auto answer = SendRead(bg, {.method = "POST", .bucket = std::string(bucket),
                                  .query = {{"delete", ""}},
                                  .body = std::make_shared<const std::string>(XmlText(del)),
                                  .operation = "DeleteObjects", .content_md5 = true});
      if (!answer) return answer.error();
      pugi::xml_document res;
      if (res.load_buffer(answer->data(), answer->size())) {
        // DeleteObjects answers 200 even when single keys fail, so the Error elements have to be
        // read. The detail keeps all of them for IsBucketNotFound and other callers, while the
        // text gives their number and the first one.
        auto detail = std::make_shared<BatchDeleteError>();
        for (pugi::xml_node e : res.child("DeleteResult").children("Error")) {
          detail->errors.push_back(S3Error("DeleteObjects", e.child_value("Code"), e.child_value("Message")));
        }
        if (!detail->errors.empty()) {
          std::string text = Sprintf("S3 DeleteObjects: %d objects of bucket %s were not deleted: %v",
                                     detail->errors.size(), std::string(bucket), detail->errors.front());
          return Error(std::move(text)).WithDetail(detail);
        }
      }
    }
    if (std::string_view(result.child_value("IsTruncated")) != "true") return Ok();
    // Both markers are carried over, since a page can end between two versions of the same key.
    key_marker = result.child_value("NextKeyMarker");
    version_marker = result.child_value("NextVersionIdMarker");
  }
}

// Empties the bucket first, because S3 refuses to delete one that still holds objects. A missing
// bucket is accepted at both steps, so a second delete, or one that loses a race with another,
// still succeeds.
Result<void> Client::DeleteBucket(std::string_view bucket) {
  if (auto r = DeleteVersions(bucket, std::nullopt); !r && !IsBucketNotFound(r.error())) return r;
  auto done = SendDiscard(Background(session_->clock()),
                          {.method = "DELETE", .bucket = std::string(bucket), .operation = "DeleteBucket"});
  if (!done && !IsBucketNotFound(done.error())) return done;
  return Ok();
}

// An empty prefix reaches DeleteVersions as no filter and so covers the whole bucket. A missing
// bucket counts as success.
Result<void> Client::DeleteBucketPrefix(std::string_view bucket, std::string_view prefix) {
  if (auto r = DeleteVersions(bucket, prefix); !r && !IsBucketNotFound(r.error())) return r;
  return Ok();
}

// The policy is sent as JSON, unlike the XML of the other settings, and replaces the bucket's
// present policy as a whole.
Result<void> Client::SetBucketPolicy(std::string_view bucket, const ValueMap& policy) {
  auto text = codec::ToJson(Value(policy));
  if (!text) return text.error();
  return SendDiscard(Background(session_->clock()),
                     {.method = "PUT", .bucket = std::string(bucket), .query = {{"policy", ""}},
                      .body = std::make_shared<const std::string>(std::move(*text)),
                      .operation = "PutBucketPolicy", .content_md5 = true});
}

// Announces new .log and .log.gz objects, whether they came by a plain PUT or a multipart upload.
// There is one configuration per suffix because an S3 filter takes a single suffix. The two do not
// overlap: app.log.gz ends in .log.gz and not in .log, so one object does not raise two messages.
Result<void> Client::ConfigureSNSNotification(std::string_view bucket, std::string_view topic_arn) {
  std::vector<TopicConfiguration> topics;
  for (std::string_view suffix : {".log", ".log.gz"}) {
    topics.push_back({"", std::string(topic_arn),
                      {"s3:ObjectCreated:Put", "s3:ObjectCreated:CompleteMultipartUpload"},
                      {{"suffix", std::string(suffix)}}});
  }
  return SetBucketSNSEventNotificationConfiguration(bucket, topics);
}

// Writes the complete notification configuration. S3 replaces what was there, so queue and
// function targets set elsewhere are dropped, and an empty list clears it all. To add a topic,
// pass the present ones along with it.
Result<void> Client::SetBucketSNSEventNotificationConfiguration(
    std::string_view bucket, const std::vector<TopicConfiguration>& topics) {
  pugi::xml_document doc;
  auto root = doc.append_child("NotificationConfiguration");
  root.append_attribute("xmlns") = std::string(kXmlns).c_str();
  for (const auto& t : topics) {
    auto tc = root.append_child("TopicConfiguration");
    if (!t.Id.empty()) tc.append_child("Id").text() = t.Id.c_str();
    tc.append_child("Topic").text() = t.TopicArn.c_str();
    for (const auto& e : t.Events) tc.append_child("Event").text() = e.c_str();
    // Without rules no Filter is written, and the topic gets the events of all keys.
    if (!t.FilterRules.empty()) {
      auto key = tc.append_child("Filter").append_child("S3Key");
      for (const auto& r : t.FilterRules) {
        auto rule = key.append_child("FilterRule");
        rule.append_child("Name").text() = r.Name.c_str();
        rule.append_child("Value").text() = r.Value.c_str();
      }
    }
  }
  return SendDiscard(Background(session_->clock()),
                     {.method = "PUT", .bucket = std::string(bucket), .query = {{"notification", ""}},
                      .body = std::make_shared<const std::string>(XmlText(doc)),
                      .operation = "PutBucketNotificationConfiguration", .content_md5 = true});
}

// Returns topic targets alone; queue and function targets are skipped. Missing elements read as
// empty strings or lists, so a bucket without notifications gives an empty result and not an
// error.
Result<NotificationConfiguration> Client::GetBucketeEventNotifications(std::string_view bucket) {
  auto body = SendRead(Background(session_->clock()),
                       {.bucket = std::string(bucket), .query = {{"notification", ""}},
                        .operation = "GetBucketNotificationConfiguration"});
  if (!body) return body.error();
  pugi::xml_document doc;
  if (auto loaded = LoadXml(doc, *body, "GetBucketNotificationConfiguration"); !loaded) return loaded.error();
  NotificationConfiguration out;
  for (pugi::xml_node tc : doc.child("NotificationConfiguration").children("TopicConfiguration")) {
    TopicConfiguration t{tc.child_value("Id"), tc.child_value("Topic"), {}, {}};
    for (pugi::xml_node e : tc.children("Event")) t.Events.push_back(e.text().get());
    for (pugi::xml_node r : tc.child("Filter").child("S3Key").children("FilterRule")) {
      t.FilterRules.push_back({r.child_value("Name"), r.child_value("Value")});
    }
    out.TopicConfigurations.push_back(std::move(t));
  }
  return out;
}

Result<void> Client::EnableServerSideEncryption(std::string_view bucket,
                                                const std::optional<EncryptionConfiguration>& config) {
  // No config means the default-constructed one, which is what CreateBucket asks for.
  const EncryptionConfiguration c = config.value_or(EncryptionConfiguration{});
  pugi::xml_document doc;
  auto root = doc.append_child("ServerSideEncryptionConfiguration");
  root.append_attribute("xmlns") = std::string(kXmlns).c_str();
  auto by_default = root.append_child("Rule").append_child("ApplyServerSideEncryptionByDefault");
  by_default.append_child("SSEAlgorithm").text() = c.SSEAlgorithm.c_str();
  // Sent when set; with a KMS algorithm and no key id S3 uses the AWS managed key.
  if (!c.KMSMasterKeyID.empty()) by_default.append_child("KMSMasterKeyID").text() = c.KMSMasterKeyID.c_str();
  return SendDiscard(Background(session_->clock()),
                     {.method = "PUT", .bucket = std::string(bucket), .query = {{"encryption", ""}},
                      .body = std::make_shared<const std::string>(XmlText(doc)),
                      .operation = "PutBucketEncryption", .content_md5 = true});
}

// Once on, versioning can be suspended but not removed, and overwritten or deleted objects stay
// behind as versions, which DeleteVersions has to clear.
Result<void> Client::EnableBucketVersioning(std::string_view bucket) {
  pugi::xml_document doc;
  auto root = doc.append_child("VersioningConfiguration");
  root.append_attribute("xmlns") = std::string(kXmlns).c_str();
  root.append_child("Status").text() = "Enabled";
  return SendDiscard(Background(session_->clock()),
                     {.method = "PUT", .bucket = std::string(bucket), .query = {{"versioning", ""}},
                      .body = std::make_shared<const std::string>(XmlText(doc)),
                      .operation = "PutBucketVersioning", .content_md5 = true});
}

// The request replaces the whole block, so all four switches are written together.
// IsPublicAccessBlockEnabled checks the same names, and the two lists must stay alike.
Result<void> Client::PutPublicAccessBlock(std::string_view bucket) {
  pugi::xml_document doc;
  auto root = doc.append_child("PublicAccessBlockConfiguration");
  root.append_attribute("xmlns") = std::string(kXmlns).c_str();
  for (const char* name : {"BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy", "RestrictPublicBuckets"}) {
    root.append_child(name).text() = "true";
  }
  return SendDiscard(Background(session_->clock()),
                     {.method = "PUT", .bucket = std::string(bucket), .query = {{"publicAccessBlock", ""}},
                      .body = std::make_shared<const std::string>(XmlText(doc)),
                      .operation = "PutPublicAccessBlock", .content_md5 = true});
}

// A successful answer means that a configuration exists; its content is not looked at, so the
// algorithm is not told. S3 reports a missing configuration as an error with a code of its own,
// which becomes false. Other errors, such as denied access, are passed on instead of being read as
// "off".
Result<bool> Client::IsServerSideEncryptionEnabled(std::string_view bucket) {
  auto body = SendRead(Background(session_->clock()),
                       {.bucket = std::string(bucket), .query = {{"encryption", ""}},
                        .operation = "GetBucketEncryption"});
  if (body) return true;
  if (ErrorCode(body.error()) == "ServerSideEncryptionConfigurationNotFoundError") return false;
  return body.error();
}

Result<bool> Client::IsVersioningEnabled(std::string_view bucket) {
  auto body = SendRead(Background(session_->clock()),
                       {.bucket = std::string(bucket), .query = {{"versioning", ""}},
                        .operation = "GetBucketVersioning"});
  if (!body) return body.error();
  pugi::xml_document doc;
  if (auto loaded = LoadXml(doc, *body, "GetBucketVersioning"); !loaded) return loaded.error();
  // A bucket that never had versioning answers without a Status, which reads as an empty string
  // and gives false, as does Suspended.
  return std::string_view(doc.child("VersioningConfiguration").child_value("Status")) == "Enabled";
}

Result<bool> Client::IsPublicAccessBlockEnabled(std::string_view bucket) {
  auto body = SendRead(Background(session_->clock()),
                       {.bucket = std::string(bucket), .query = {{"publicAccessBlock", ""}},
                        .operation = "GetPublicAccessBlock"});
  if (!body) {
    if (ErrorCode(body.error()) == "NoSuchPublicAccessBlockConfiguration") return false;
    return body.error();
  }
  pugi::xml_document doc;
  if (auto loaded = LoadXml(doc, *body, "GetPublicAccessBlock"); !loaded) return loaded.error();
  pugi::xml_node root = doc.child("PublicAccessBlockConfiguration");
  // True needs all four switches; a missing element reads as empty and counts as off.
  for (const char* name : {"BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy", "RestrictPublicBuckets"}) {
    if (std::string_view(root.child_value(name)) != "true") return false;
  }
  return true;
}

// Writes one rule for the prefix and replaces the bucket's whole lifecycle configuration, so rules
// for other prefixes are dropped. A count of 0 leaves its action out: 30, 0 and 7 expire objects
// after 30 days and drop unfinished uploads after 7, with no action for noncurrent versions. At
// least one count must be nonzero, as S3 refuses a rule without an action.
Result<void> Client::PutBucketLifecycleConfiguration(std::string_view bucket, std::string_view prefix,
                                                     int64_t expiration_days,
                                                     int64_t noncurrent_expiration_days,
                                                     int64_t abort_incomplete_days) {
  pugi::xml_document doc;
  auto root = doc.append_child("LifecycleConfiguration");
  root.append_attribute("xmlns") = std::string(kXmlns).c_str();
  auto rule = root.append_child("Rule");
  rule.append_child("Filter").append_child("Prefix").text() = std::string(prefix).c_str();
  rule.append_child("Status").text() = "Enabled";
  if (expiration_days != 0) {
    rule.append_child("Expiration").append_child("Days").text() = static_cast<long long>(expiration_days);
  }
  if (noncurrent_expiration_days != 0) {
    rule.append_child("NoncurrentVersionExpiration").append_child("NoncurrentDays").text() =
        static_cast<long long>(noncurrent_expiration_days);
  }
  if (abort_incomplete_days != 0) {
    rule.append_child("AbortIncompleteMultipartUpload").append_child("DaysAfterInitiation").text() =
        static_cast<long long>(abort_incomplete_days);
  }
  return SendDiscard(Background(session_->clock()),
                     {.method = "PUT", .bucket = std::string(bucket), .query = {{"lifecycle", ""}},
                      .body = std::make_shared<const std::string>(XmlText(doc)),
                      .operation = "PutBucketLifecycleConfiguration", .content_md5 = true});
}

// Removes the bucket's lifecycle rules altogether, including those that were set by other means.
Result<void> Client::DeleteBucketLifecycle(std::string_view bucket) {
  return SendDiscard(Background(session_->clock()),
                     {.method = "DELETE", .bucket = std::string(bucket), .query = {{"lifecycle", ""}},
                      .operation = "DeleteBucketLifecycle"});
}

// Takes an optional so that CreateBucket can pass its last error as it is; none gives false. The
// code must be NoSuchBucket: the NotFound that Send gives for a missing object does not count. A
// batch error counts when it holds exactly one error and that one qualifies; with two or more the
// answer is false.
bool IsBucketNotFound(const std::optional<Error>& err) {
  if (!err) return false;
  if (const ApiError* e = FindApiError(*err); e != nullptr && e->code == "NoSuchBucket") return true;
  if (const auto* batch = err->Find<BatchDeleteError>(); batch != nullptr && batch->errors.size() == 1) {
    return IsBucketNotFound(batch->errors.front());
  }
  return false;
}

}  // namespace fq::stores::aws::s3
