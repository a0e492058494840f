// AWS Signature Version 4: the canonical request, header signing of each request and query
// presigning of links.
//
//   aws::SignRequest(request, creds, "s3", "us-west-2", clock.Now());   // sets Authorization
//   auto link = aws::Presign("GET", url, creds, "s3", "us-west-2", now, 15min);
#pragma once

#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/net/http.h"
#include "fq/stores/aws/credentials.h"

namespace fq::stores::aws {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of no bytes: the payload hash of a request without a body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "20240101T000000Z"
std::string AmzDate(WallTime t);

// Signs `request` for `service` in `region` at `now`: sets X-Amz-Date, X-Amz-Security-Token
// (when the credentials have one) and Authorization. The payload hash is the request's
// X-Amz-Content-Sha256 header when set (UNSIGNED-PAYLOAD for streamed bodies), else the hash of
// its replayable body, else the empty hash; service "s3" always sends the header. Signed
// headers: host, content-type, content-md5 and every x-amz-* header.
Result<void> SignRequest(net::Request& request, const Credentials& creds, std::string_view service,
                         std::string_view region, WallTime now);

// The URL with the signature in its query (X-Amz-Algorithm ... X-Amz-Signature), valid for
// `expires` (at most 7 days); only the host header is signed and the payload is unsigned.
Result<std::string> Presign(std::string_view method, std::string_view url, const Credentials& creds,
                            std::string_view service, std::string_view region, WallTime now,
                            Duration expires);

// The canonical request text of a request as the signer forms it (for tests and debugging).
struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
};
Result<CanonicalRequest> MakeCanonicalRequest(const net::Request& request, std::string_view service,
                                              std::string_view payload_hash);

// Signs every attempt that passes through it with the credentials `creds` gives at that moment
// and the clock's current time, so retries carry fresh signatures. A null provider sends
// requests unsigned.
std::shared_ptr<net::Transport> NewSigningTransport(std::shared_ptr<net::Transport> next,
                                                    std::shared_ptr<CredentialsProvider> creds,
                                                    std::string service, std::string region,
                                                    Clock& clock);

}  // namespace fq::stores::aws
