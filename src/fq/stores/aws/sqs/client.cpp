/*
 * Receives and deletes queue messages by sending form-style parameters through QueryCall and
 * reading the XML answer. Each operation checks the call's own error first, then lets a shared
 * helper parse the body and find the result element. The rows under that element are copied into
 * plain structs, so nothing returned refers to the parsed document.
 */
#include "fq/stores/aws/sqs/client.h"

#include <pugixml.hpp>

#include "fq/base/format.h"

namespace fq::stores::aws::sqs {
namespace {
constexpr std::string_view kVersion = "2012-11-05";

// The caller supplies `doc` because the returned node is only a handle into it and is valid as
// long as the document lives. A missing response element is an error, but a missing result element
// gives a null node, which has no children.
Result<pugi::xml_node> Result_(pugi::xml_document& doc, std::string_view body, const char* response,
                               const char* result, std::string_view op) {
  if (!doc.load_buffer(body.data(), body.size())) return Errorf("SQS %s: the answer is not XML", op);
  pugi::xml_node root = doc.child(response);
  if (!root) return Errorf("SQS %s: the answer has no %s", op, response);
  return root.child(result);
}
}  // namespace

Result<std::shared_ptr<Client>> Client::New(Settings settings) {
  auto session = aws::New(std::move(settings));
  if (!session) return Errorf("failed to create aws session: %v", session.error());
  // The service client is made before the session pointer is moved into the client below, as the
  // move leaves the local one empty.
  auto svc = ServiceClient::New(*session, {.endpoint_id = "sqs", .label = "SQS"});
  if (!svc) return Errorf("failed to create aws session: %v", svc.error());
  auto client = std::shared_ptr<Client>(new Client());
  client->session_ = std::move(*session);
  client->svc_ = std::move(*svc);
  return client;
}

Result<std::vector<Message>> Client::ReceiveMessage(const Context& ctx, std::string_view queue_url,
                                                    int max_messages) {
  auto body = QueryCall(*svc_, ctx, "ReceiveMessage", kVersion,
                        {{"QueueUrl", std::string(queue_url)},
                         {"MaxNumberOfMessages", std::to_string(max_messages)}});
  if (!body) return body.error();
  pugi::xml_document doc;
  auto result = Result_(doc, *body, "ReceiveMessageResponse", "ReceiveMessageResult", "ReceiveMessage");
  if (!result) return result.error();
  std::vector<Message> out;
  // An answer without messages skips the loop and gives an empty vector, not an error. A child
  // element that is absent reads as an empty string.
  for (pugi::xml_node m : result->children("Message")) {
    out.push_back({m.child_value("MessageId"), m.child_value("ReceiptHandle"), m.child_value("Body")});
  }
  return out;
}

Result<std::vector<DeleteFailure>> Client::DeleteMessageBatch(
    const Context& ctx, std::string_view queue_url, const std::vector<DeleteEntry>& entries) {
  stores::QueryParams params{{"QueueUrl", std::string(queue_url)}};
  for (size_t i = 0; i < entries.size(); ++i) {
    // The query API numbers list entries from 1, so two entries are sent as
    // DeleteMessageBatchRequestEntry.1 and .2. They all go in one call without splitting, so the
    // caller keeps the batch within the size the service accepts.
    params.emplace_back(Sprintf("DeleteMessageBatchRequestEntry.%d.Id", i + 1), entries[i].Id);
    params.emplace_back(Sprintf("DeleteMessageBatchRequestEntry.%d.ReceiptHandle", i + 1),
                        entries[i].ReceiptHandle);
  }
  auto body = QueryCall(*svc_, ctx, "DeleteMessageBatch", kVersion, params);
  if (!body) return body.error();
  pugi::xml_document doc;
  auto result = Result_(doc, *body, "DeleteMessageBatchResponse", "DeleteMessageBatchResult",
                        "DeleteMessageBatch");
  if (!result) return result.error();
  std::vector<DeleteFailure> failed;
  for (pugi::xml_node e : result->children("BatchResultErrorEntry")) {
    failed.push_back({e.child_value("Id"), e.child_value("Code"), e.child_value("Message")});
  }
  return failed;
}

}  // namespace fq::stores::aws::sqs
