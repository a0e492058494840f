/*
 * Turns a request into AWS Signature Version 4 form, either as an Authorization header or as query
 * parameters of a link. Both routes build a canonical text, hash it into a string to sign, and
 * sign that with a key derived from the secret, date, region and service. Headers or query
 * parameters that the signature covers must be in place before the canonical text is made. The
 * transport signs a copy of each request just before passing it on.
 */
#include "fq/stores/aws/sigv4.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/net/http.h"
#include "fq/stores/crypto.h"
#include "fq/stores/url.h"

namespace fq::stores::aws {
namespace {

using stores::HexEncode;
using stores::HmacSha256;
using stores::Sha256Hex;

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// The signed host has to equal the Host the server receives, and clients leave a scheme's default
// port out of it. An https URL with port 443 gives the bare host, while port 9000 stays.
std::string DefaultPortless(const stores::URL& u) {
  stores::URL copy = u;
  if ((u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80")) {
    copy.port.clear();
  }
  return copy.HostPort();
}

// Removes empty, "." and ".." segments as services other than S3 see the path.
std::string NormalizePath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes path.size() so that the empty segment after a trailing slash ends the loop
  // normally. "/a/./b//../c/" leaves a and c, and a ".." with nothing before it is dropped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    start = slash + 1;
  }
  std::string joined;
  for (auto seg : out) joined.append("/").append(seg);
  // The trailing slash was lost with its empty segment and is put back, so the example ends as
  // "/a/c/". A path that cancels out, such as "/a/..", becomes "/".
  if (joined.empty() || (path.size() > 1 && path.back() == '/')) joined.push_back('/');
  return joined;
}

std::string CanonicalURI(std::string_view path, std::string_view service) {
  if (path.empty() || path == "/") return "/";
  // S3 paths are decoded first so that existing escapes are not escaped twice: "/a%20b" stays
  // "/a%20b", where the other branch gives "/a%2520b". Dot and empty segments are kept, as they
  // can belong to an object key.
  if (service == "s3") return stores::UriEncode(net::PercentDecode(path), false);
  // Every other service signs the path encoded once more.
  return stores::UriEncode(NormalizePath(path), false);
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  for (auto& [k, v] : stores::ParseQuery(query)) {
    params.emplace_back(stores::UriEncode(k, true), stores::UriEncode(v, true));
  }
  // Sorting comes after encoding because the standard orders the encoded names, then the values.
  // "b=2&a=2&a=1" becomes "a=1&a=2&b=2", with repeated names kept.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

// Trims the value and turns each inner run of spaces and tabs into one space, so "  a \t b "
// becomes "a b".
std::string CollapseSpaces(std::string_view v) {
  v = ascii::TrimSpace(v);
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      if (!space) out.push_back(' ');
      space = true;
    } else {
      out.push_back(c);
      space = false;
    }
  }
  return out;
}

// Expects a lower-case name. Headers that fail this test are outside the signature and may change
// on the way without breaking it.
bool SignsHeader(const std::string& lower) {
  return lower == "host" || lower == "content-type" || lower == "content-md5" ||
         lower.starts_with("x-amz-");
}

// Each HMAC result, as raw bytes, is the key of the next step, so the order of date, region and
// service is fixed. The key fits only that one day, region and service.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = HmacSha256("AWS4" + std::string(secret), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

// The scope here must be the same string that the credential field carries, since the server
// rebuilds this text from it.
std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical) {
  return Sprintf("%s\n%s\n%s\n%s", kAlgorithm, amz_date, scope, Sha256Hex(canonical));
}

// Takes the request by reference because hashing a one-shot body uses it up. Such a body is read
// into memory, then both `body` and `get_body` are replaced with readers over the same shared
// bytes.
Result<std::string> BodyHash(net::Request& request) {
  if (!request.body && !request.get_body) return std::string(kEmptyPayloadHash);
  if (!request.get_body) {
    auto bytes = net::ReadAll(*request.body);
    if (!bytes) return Errorf("failed to read the request body for signing, err: %v", bytes.error());
    auto data = std::make_shared<const std::string>(std::move(*bytes));
    request.get_body = [data]() -> Result<std::shared_ptr<net::Body>> { return net::StringBody(data); };
    request.body = net::StringBody(data);
    return Sha256Hex(*data);
  }
  // A replayable body is hashed from a fresh reader in 64 KiB chunks, which leaves `request.body`
  // unread for sending and avoids holding the whole content in memory.
  auto fresh = request.get_body();
  if (!fresh) return Errorf("failed to read the request body for signing, err: %v", fresh.error());
  stores::Sha256Stream h;
  char buf[64 * 1024];
  while (true) {
    auto n = (*fresh)->Read(buf);
    if (!n) return Errorf("failed to read the request body for signing, err: %v", n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf, *n));
  }
  (void)(*fresh)->Close();
  return h.FinishHex();
}

class SigningTransport final : public net::Transport {
 public:
  SigningTransport(std::shared_ptr<net::Transport> next, std::shared_ptr<CredentialsProvider> creds,
                   std::string service, std::string region, Clock& clock)
      : next_(std::move(next)),
        creds_(std::move(creds)),
        service_(std::move(service)),
        region_(std::move(region)),
        clock_(clock) {}

  Result<net::Response> RoundTrip(const net::Request& original) override {
    if (!creds_) return next_->RoundTrip(original);
    // Signing changes headers and perhaps the body, so it works on a copy and the caller's headers
    // stay as they were for a later attempt.
    net::Request request = original;
    auto creds = creds_->Retrieve(request.ctx);
    if (!creds) return Errorf("failed to retrieve aws credentials, err: %v", creds.error());
    if (auto signed_ok = SignRequest(request, *creds, service_, region_, clock_.Now()); !signed_ok) {
      return signed_ok.error();
    }
    return next_->RoundTrip(request);
  }
  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

 private:
  std::shared_ptr<net::Transport> next_;
  std::shared_ptr<CredentialsProvider> creds_;
  std::string service_;
  std::string region_;
  // Held by reference: the clock must outlive the transport.
  Clock& clock_;
};

}  // namespace

// Formats in UTC, as the trailing Z promises. The signers take the first eight characters as the
// scope's date, so both come from one instant and cannot disagree around midnight.
std::string AmzDate(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<CanonicalRequest> MakeCanonicalRequest(const net::Request& request, std::string_view service,
                                              std::string_view payload_hash) {
  auto u = stores::ParseURL(request.url);
  if (!u) return u.error();
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_host = false;
  for (const auto& [name, value] : request.header.Entries()) {
    std::string lower = ascii::ToLower(name);
    if (!SignsHeader(lower)) continue;
    has_host = has_host || lower == "host";
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == lower; });
    // Repeated headers are merged into one line, their values joined by commas in the order they
    // were added.
    if (it != headers.end()) {
      it->second += "," + CollapseSpaces(value);
    } else {
      headers.emplace_back(std::move(lower), CollapseSpaces(value));
    }
  }
  // Presign depends on this fallback, as it passes a request with no headers.
  if (!has_host) headers.emplace_back("host", DefaultPortless(*u));
  std::sort(headers.begin(), headers.end());
  CanonicalRequest out;
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers += k;
  }
  // `canonical_headers` already ends in a newline, and the format adds another. That yields the
  // blank line the standard requires before the signed header names, for example
  // "host;x-amz-date".
  out.text = Sprintf("%s\n%s\n%s\n%s\n%s\n%s", request.method, CanonicalURI(u->path, service),
                     CanonicalQuery(u->query), canonical_headers, out.signed_headers, payload_hash);
  return out;
}

Result<void> SignRequest(net::Request& request, const Credentials& creds, std::string_view service,
                         std::string_view region, WallTime now) {
  if (!creds.HasKeys()) return Errorf("cannot sign the request: the credentials have no keys");
  auto u = stores::ParseURL(request.url);
  if (!u) return u.error();
  const std::string amz_date = AmzDate(now);
  const std::string date = amz_date.substr(0, 8);
  request.header.Del("Authorization");
  // These headers are set before the canonical request is built, because the signature covers
  // them.
  request.header.Set("Host", DefaultPortless(*u));
  request.header.Set("X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty()) {
    request.header.Set("X-Amz-Security-Token", creds.SessionToken);
  } else {
    // A token left from earlier credentials would otherwise be signed and sent along with keys it
    // does not belong to.
    request.header.Del("X-Amz-Security-Token");
  }
  // A preset value is used as it stands and the body is not read, which is how a streamed body
  // goes out unsigned.
  std::string payload = request.header.Get("X-Amz-Content-Sha256");
  if (payload.empty()) {
    auto hashed = BodyHash(request);
    if (!hashed) return hashed.error();
    payload = std::move(*hashed);
    // Must precede MakeCanonicalRequest, since this is an x-amz- header and has to be signed too.
    if (service == "s3") request.header.Set("X-Amz-Content-Sha256", payload);
  }
  auto canonical = MakeCanonicalRequest(request, service, payload);
  if (!canonical) return canonical.error();
  const std::string scope = Sprintf("%s/%s/%s/aws4_request", date, region, service);
  const std::string signature = HexEncode(HmacSha256(SigningKey(creds.SecretAccessKey, date, region, service),
                                                     StringToSign(amz_date, scope, canonical->text)));
  request.header.Set("Authorization",
                     Sprintf("%s Credential=%s/%s, SignedHeaders=%s, Signature=%s", kAlgorithm,
                             creds.AccessKeyID, scope, canonical->signed_headers, signature));
  return Ok();
}

Result<std::string> Presign(std::string_view method, std::string_view url, const Credentials& creds,
                            std::string_view service, std::string_view region, WallTime now,
                            Duration expires) {
  if (!creds.HasKeys()) return Errorf("cannot presign the request: the credentials have no keys");
  // Fractions of a second are cut off: 1500ms counts as 1, while 500ms becomes 0 and is refused.
  // The upper limit is 604800 seconds.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(expires).count();
  if (secs < 1 || secs > 7 * 24 * 3600) {
    return Errorf("presigned link validity %v is outside 1s to 168h", expires);
  }
  auto u = stores::ParseURL(url);
  if (!u) return u.error();
  const std::string amz_date = AmzDate(now);
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = Sprintf("%s/%s/%s/aws4_request", date, region, service);
  stores::QueryParams params = stores::ParseQuery(u->query);
  params.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  params.emplace_back("X-Amz-Credential", creds.AccessKeyID + "/" + scope);
  params.emplace_back("X-Amz-Date", amz_date);
  params.emplace_back("X-Amz-Expires", std::to_string(secs));
  if (!creds.SessionToken.empty()) params.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  params.emplace_back("X-Amz-SignedHeaders", "host");
  // The order of parameters in the link is free, as CanonicalQuery sorts them again when the text
  // to sign is made.
  u->query = stores::EncodeQuery(params);
  net::Request req;
  req.method = std::string(method);
  req.url = u->Origin() + u->path + "?" + u->query;
  auto canonical = MakeCanonicalRequest(req, service, kUnsignedPayload);
  if (!canonical) return canonical.error();
  const std::string signature = HexEncode(HmacSha256(SigningKey(creds.SecretAccessKey, date, region, service),
                                                     StringToSign(amz_date, scope, canonical->text)));
  // The signature is appended last because it cannot cover itself; the parameters before it are
  // all signed.
  return req.url + "&X-Amz-Signature=" + signature;
}

std::shared_ptr<net::Transport> NewSigningTransport(std::shared_ptr<net::Transport> next,
                                                    std::shared_ptr<CredentialsProvider> creds,
                                                    std::string service, std::string region,
                                                    Clock& clock) {
  return std::make_shared<SigningTransport>(std::move(next), std::move(creds), std::move(service),
                                            std::move(region), clock);
}

}  // namespace fq::stores::aws
