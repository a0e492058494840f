// A hub on a loopback port speaking the service's side of AMQP 1.0 as the Event Hubs input
// uses it: the claims-based-security node "$cbs" (put-token, recorded), the management node
// "$management" (the partition ids), and partition links
// "<hub>/ConsumerGroups/<group>/Partitions/<id>" sending the events after the link's offset
// filter. The input's component sample and its tests run against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/error.h"

namespace fq::test::eventhub {

class LocalHub {
 public:
  struct Token {
    std::string name;  // the audience
    std::string token;
  };
  struct Link {
    std::string address;
    std::string filter;  // the selector text, "" without one
  };

  LocalHub(std::string hub, std::vector<std::string> partitions);
  ~LocalHub();
  LocalHub(const LocalHub&) = delete;
  LocalHub& operator=(const LocalHub&) = delete;

  // Listens on `port` of 127.0.0.1 (a free one for 0).
  Result<void> Start(int port = 0);
  int Port() const;
  // "Endpoint=sb://127.0.0.1:<port>/;SharedAccessKeyName=...;...;UseDevelopmentEmulator=true".
  std::string ConnectionString(std::string_view key_name = "listen",
                               std::string_view key = "c2VjcmV0") const;

  // Appends an event to a partition (its offset is its index); open links get it at once.
  void Add(const std::string& partition, std::string body);
  // Refuses links to the partition (the hub's "not found").
  void Refuse(const std::string& partition);
  // Closes every connection as the service does when it moves or drops idle ones
  // ("amqp:connection:forced").
  void ForceClose();
  // Answers put-token with this status from now on.
  void TokenStatus(int status);

  std::vector<Token> Tokens() const;
  std::vector<Link> Links() const;
  // Events of the partition the receivers accepted, and those they rejected.
  int64_t Accepted(const std::string& partition) const;
  int64_t Rejected(const std::string& partition) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fq::test::eventhub
