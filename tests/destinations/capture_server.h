// The receiver every HTTP destination test sends to: the shared HTTP receiver (127.0.0.1, a
// free port, scripted answers) with request bodies read back as they were meant, gzip or
// zlib inflated.
//
//   test::CaptureServer server;
//   server.Script({503, 503, 200});
//   ... send to server.URL() ...
//   ASSERT_TRUE(server.WaitFor(3));
//   EXPECT_EQ(server.Body(2), "...");
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fq/codec/gzip.h"
#include "support/http_receiver.h"

namespace fq::test {

class CaptureServer : public HttpReceiver {
 public:
  // The body of the i-th request as sent before its content encoding.
  std::string Body(size_t i) const {
    auto reqs = Requests();
    if (i >= reqs.size()) {
      ADD_FAILURE() << "no request " << i;
      return {};
    }
    const auto& r = reqs[i];
    if (r.header.Get("Content-Encoding") == "gzip") {
      auto reader = codec::GzipReader::Open(r.body);
      if (!reader) {
        ADD_FAILURE() << reader.error().message();
        return {};
      }
      auto plain = reader->ReadAll(64 << 20);
      if (!plain) {
        ADD_FAILURE() << plain.error().message();
        return {};
      }
      return *plain;
    }
    if (r.header.Get("Content-Encoding") == "deflate") {  // the zlib format
      auto plain = codec::InflateZlib(r.body);
      if (!plain) {
        ADD_FAILURE() << plain.error().message();
        return {};
      }
      return *plain;
    }
    return r.body;
  }
  net::ServerRequest Request(size_t i) const {
    auto reqs = Requests();
    if (i >= reqs.size()) {
      ADD_FAILURE() << "no request " << i;
      return {};
    }
    return reqs[i];
  }
};

}  // namespace fq::test
