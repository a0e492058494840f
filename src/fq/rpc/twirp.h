// The Twirp protocol's error model, shared by the aggregator RPC client and server: a code from
// the protocol's table, a message and text metadata. An fq::Error carries it as a detail, and
// its text reads "twirp error <code>: <msg>".
//
//   Error err = TwirpErrorf(kNotFound, "no bundle for %s", key);
//   if (const TwirpError* t = AsTwirpError(err)) log(t->code, t->msg);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/format.h"

namespace fq::rpc {

// The protocol's error codes.
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kMalformed = "malformed";
inline constexpr std::string_view kDeadlineExceeded = "deadline_exceeded";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kBadRoute = "bad_route";
inline constexpr std::string_view kAlreadyExists = "already_exists";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kUnauthenticated = "unauthenticated";
inline constexpr std::string_view kResourceExhausted = "resource_exhausted";
inline constexpr std::string_view kFailedPrecondition = "failed_precondition";
inline constexpr std::string_view kAborted = "aborted";
inline constexpr std::string_view kOutOfRange = "out_of_range";
inline constexpr std::string_view kUnimplemented = "unimplemented";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kDataLoss = "dataloss";

// The protocol version both sides announce.
inline constexpr std::string_view kTwirpVersion = "v8.1.2";
inline constexpr std::string_view kDefaultPathPrefix = "/twirp";
inline constexpr std::string_view kContentTypeProtobuf = "application/protobuf";
inline constexpr std::string_view kContentTypeJSON = "application/json";

// What a Twirp error carries on the wire.
struct TwirpError final : ErrorDetail {
  std::string code;
  std::string msg;
  std::map<std::string, std::string> meta;
};

// Whether `code` is in the protocol's table.
bool IsValidErrorCode(std::string_view code);
// The HTTP status a server answers a code with; 0 for a code outside the table.
int ServerHTTPStatusFromErrorCode(std::string_view code);

// A Twirp error as an fq::Error; `cause` (optional) is kept for logs, never sent.
Error NewTwirpError(std::string_view code, std::string msg,
                    std::map<std::string, std::string> meta = {},
                    std::optional<Error> cause = std::nullopt);

template <class... A>
Error TwirpErrorf(std::string_view code, std::string_view format, const A&... args) {
  return NewTwirpError(code, Sprintf(format, args...));
}

// An "internal" error whose message is `prefix`, ": " and the cause's text, the cause kept.
Error WrapInternal(std::string_view prefix, const Error& cause);

// The Twirp error along `err`'s wrap chain, or nullptr.
const TwirpError* AsTwirpError(const Error& err);

}  // namespace fq::rpc
