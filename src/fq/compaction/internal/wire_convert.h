// Between the generated messages and the stream's own records (for the compaction sources that
// speak gRPC).
#pragma once

#include "fq/compaction/wire.h"

namespace proto {
class CompactRequest;
class Destination;
}  // namespace proto

namespace fq::compaction::internal {

Destination FromProto(const ::proto::Destination& d);
void ToProto(const Destination& d, ::proto::Destination* out);
// Takes the group data out of `in` rather than copying it.
Request FromProto(::proto::CompactRequest& in);
void ToProto(const Request& r, ::proto::CompactRequest* out);

// The "authorization" metadata value of a token.
std::string BearerValue(std::string_view token);
// Compares in time independent of where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace fq::compaction::internal
