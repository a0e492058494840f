// The SQS client: receives messages of a queue and deletes them in batches, over the query API
// with XML answers, on a session from the store clients' builder.
//
//   auto sqs = sqs::Client::New(settings);
//   auto messages = (*sqs)->ReceiveMessage(ctx, queue_url, 1);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/stores/aws/builder.h"
#include "fq/stores/aws/session.h"

namespace fq::stores::aws::sqs {

struct Message {
  std::string MessageId;
  std::string ReceiptHandle;
  std::string Body;
};

struct DeleteEntry {
  std::string Id;
  std::string ReceiptHandle;
};

struct DeleteFailure {
  std::string Id;
  std::string Code;
  std::string Message;
};

class Client {
 public:
  // "failed to create aws session: %v".
  static Result<std::shared_ptr<Client>> New(Settings settings);

  // At most `max_messages` messages; the queue's own wait time and visibility timeout apply.
  Result<std::vector<Message>> ReceiveMessage(const Context& ctx, std::string_view queue_url,
                                              int max_messages);
  // The entries the service could not delete (the call itself succeeded).
  Result<std::vector<DeleteFailure>> DeleteMessageBatch(const Context& ctx,
                                                        std::string_view queue_url,
                                                        const std::vector<DeleteEntry>& entries);

 private:
  Client() = default;
  std::shared_ptr<Session> session_;
  std::shared_ptr<ServiceClient> svc_;
};

}  // namespace fq::stores::aws::sqs
