/*
 * Builds Twirp errors and maps their codes to HTTP statuses. One constant table decides both
 * whether a code is known and which status it gets, so a code without a row there counts as
 * invalid. A built error carries the structured detail next to a flat text, and AsTwirpError finds
 * that detail again from the fq::Error.
 */
#include "fq/rpc/twirp.h"

#include <array>
#include <memory>
#include <utility>

namespace fq::rpc {
namespace {

struct CodeStatus {
  std::string_view code;
  int status;
};

constexpr std::array<CodeStatus, 18> kCodes = {{
    {kCanceled, 408},
    {kUnknown, 500},
    {kInvalidArgument, 400},
    {kMalformed, 400},
    {kDeadlineExceeded, 408},
    {kNotFound, 404},
    {kBadRoute, 404},
    {kAlreadyExists, 409},
    {kPermissionDenied, 403},
    {kUnauthenticated, 401},
    {kResourceExhausted, 429},
    {kFailedPrecondition, 412},
    {kAborted, 409},
    {kOutOfRange, 400},
    {kUnimplemented, 501},
    {kInternal, 500},
    {kUnavailable, 503},
    {kDataLoss, 500},
}};

}  // namespace

bool IsValidErrorCode(std::string_view code) { return ServerHTTPStatusFromErrorCode(code) != 0; }

int ServerHTTPStatusFromErrorCode(std::string_view code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return c.status;
  }
  return 0;
}

Error NewTwirpError(std::string_view code, std::string msg, std::map<std::string, std::string> meta,
                    std::optional<Error> cause) {
  auto detail = std::make_shared<TwirpError>();
  detail->code = std::string(code);
  detail->msg = std::move(msg);
  detail->meta = std::move(meta);
  // Formatted from the detail's fields, because msg has already been moved into it.
  std::string text = Sprintf("twirp error %s: %s", detail->code, detail->msg);
  Error err = cause ? Error(std::move(text), *cause) : Error(std::move(text));
  return err.WithDetail(std::move(detail));
}

// With prefix "load" and a cause reading "disk full", the text becomes "twirp error internal:
// load: disk full".
Error WrapInternal(std::string_view prefix, const Error& cause) {
  return NewTwirpError(kInternal, Sprintf("%s: %s", prefix, cause.message()), {}, cause);
}

const TwirpError* AsTwirpError(const Error& err) { return err.Find<TwirpError>(); }

}  // namespace fq::rpc
