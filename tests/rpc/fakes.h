// Service objects for the RPC tests: each method records its request and answers a response
// whose "status" is 7 and whose "host" is "agg-host", or the error or crash the test asks for.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fq/rpc/aggregator.h"
#include "fq/rpc/internal/service.h"

namespace fq::rpc::testing {

struct Call {
  std::string method;
  std::string request;  // the request's text form
};

class Recorder {
 public:
  // Returns an error for the method, or throws, instead of answering.
  std::function<std::optional<Error>(std::string_view method)> fail;
  // Changes the answer after the defaults are set.
  std::function<void(std::string_view method, google::protobuf::Message& response)> customize;

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 protected:
  template <class Response>
  Result<Response> Answer(std::string_view method, const google::protobuf::Message& request) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(method), request.ShortDebugString()});
    }
    if (fail) {
      if (auto err = fail(method)) return std::unexpected(*err);
    }
    Response response;
    const auto* d = response.GetDescriptor();
    if (const auto* f = d->FindFieldByName("status")) {
      response.GetReflection()->SetInt32(&response, f, 7);
    }
    if (const auto* f = d->FindFieldByName("host")) {
      response.GetReflection()->SetString(&response, f, "agg-host");
    }
    if (customize) customize(method, response);
    return response;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

#define FQ_RPC_TEST_ANSWER_V1(M)                                                       \
  Result<v1::M##Response> M(const Context&, const v1::M##Request& request) override {  \
    return Answer<v1::M##Response>(#M, request);                                       \
  }
#define FQ_RPC_TEST_ANSWER_V2(M)                                                       \
  Result<v2::M##Response> M(const Context&, const v2::M##Request& request) override {  \
    return Answer<v2::M##Response>(#M, request);                                       \
  }

class RecordingV1 final : public v1::Aggregator, public Recorder {
 public:
  FQ_RPC_V1_METHODS(FQ_RPC_TEST_ANSWER_V1)
};

class RecordingV2 final : public v2::Aggregator, public Recorder {
 public:
  FQ_RPC_V2_METHODS(FQ_RPC_TEST_ANSWER_V2)
};

#undef FQ_RPC_TEST_ANSWER_V1
#undef FQ_RPC_TEST_ANSWER_V2

}  // namespace fq::rpc::testing
