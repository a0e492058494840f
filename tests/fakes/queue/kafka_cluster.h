// A cluster of brokers inside the process, for the component sample and the tests: it answers
// producers and consumers on its own addresses and keeps what they write.
//
//   auto cluster = MockCluster::New(1);
//   cluster->CreateTopic("logs");
//   settings.Endpoint = cluster->Bootstraps();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::test::kafka {

class MockCluster {
 public:
  static Result<std::unique_ptr<MockCluster>> New(int brokers);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "host:port,host:port" of the brokers.
  std::string Bootstraps() const;
  Result<void> CreateTopic(std::string_view topic, int partitions = 1);
  // The values written to partition 0 of `topic`, read until `want` arrive or `wait` passes.
  Result<std::vector<std::string>> Read(std::string_view topic, size_t want, Duration wait) const;

 private:
  struct Handles;
  explicit MockCluster(std::unique_ptr<Handles> h);
  std::unique_ptr<Handles> h_;
};

}  // namespace fq::test::kafka
