// A fake Elasticsearch on 127.0.0.1: bulk writes with per-document answers, single writes,
// updates, canned search answers per index, index administration, statistics, ingest
// pipelines, lifecycle policies, templates, API keys and cluster information. It keeps every
// request and every stored document; with a key ring it checks SigV4 signatures with aws4.
//
//   ElasticFake es;
//   ASSERT_TRUE(es.Start());
//   es.RefuseWhere([](const Value& doc) { ... return Refusal{400, "mapper_parsing_exception"}; });
//   ... a client writes to es.URL() ...
//   EXPECT_EQ(es.Documents("logs").size(), 3);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/aws/fake_service.h"
#include "fq/base/value.h"

namespace fq::test::elastic {

struct StoredDocument {
  std::string index;
  std::string pipeline;  // from the request's "pipeline" argument
  std::string action;    // "create", "index" ...
  std::string id;
  std::string source;    // the document's JSON line as sent
  Value doc;             // the same, parsed
};

// How the store refuses one document of a bulk request or a single write.
struct Refusal {
  int status = 400;
  std::string type = "mapper_parsing_exception";
  std::string reason = "failed to parse";
  std::string cause_type;
  std::string cause_reason;
};

struct SearchAnswer {
  int status = 200;
  std::string body;
};

class ElasticFake final : public aws::FakeService {
 public:
  // `keys` non-null: every request must carry a SigV4 signature aws4 agrees with.
  explicit ElasticFake(std::shared_ptr<aws::KeyRing> keys = nullptr);
  ~ElasticFake() override;

  std::vector<StoredDocument> Documents(const std::string& index) const;
  // Every document of every index, in arrival order.
  std::vector<StoredDocument> AllDocuments() const;
  // Documents stored since the start, kept or not.
  size_t StoredCount() const;
  // Off: documents are answered and counted but not kept (a benchmark's long runs).
  void KeepDocuments(bool keep);
  // Bulk requests answered (any status).
  size_t BulkRequests() const;

  // Documents for which `refuse` answers are refused with that answer.
  void RefuseWhere(std::function<std::optional<Refusal>(const Value& doc)> refuse);
  // The next `n` bulk requests are answered with `status` and `body` as a whole.
  void FailBulk(int n, int status, std::string body = "{\"error\":\"fake failure\"}");
  // The next `n` bulk requests get an answer with one item fewer than documents.
  void ShortBulkAnswers(int n);
  // While held, bulk and search answers wait until Release.
  void Hold();
  void Release();
  // Answers for searches of `index` ("" for searches of every index), taken in order; when none
  // is queued an empty hit list is answered.
  void QueueSearchAnswer(const std::string& index, int status, std::string body);
  // Searches are answered by `fn` from the index and the body text, before any queued answer;
  // nullopt falls through to those.
  void AnswerSearches(std::function<std::optional<SearchAnswer>(const std::string& index, const std::string& body)> fn);
  // Requests must carry this Authorization value (401 otherwise); empty: anything goes.
  void RequireAuthorization(std::string value);
  void AddIndex(const std::string& name, int64_t size_in_bytes = 0);
  bool HasIndex(const std::string& name) const;
  // Pipelines, policies and templates by name, with the bodies they were put with.
  std::map<std::string, std::string> Pipelines() const;
  std::map<std::string, std::string> Policies() const;
  std::map<std::string, std::string> Templates() const;
  // The live API keys: id -> the create request's body.
  std::map<std::string, std::string> ApiKeys() const;

 protected:
  void Serve(const aws::Received& request, net::ServerResponse& response) override;
  std::string OperationOf(const aws::Received& request) const override;

 private:
  void ServeBulk(const aws::Received& r, const std::string& index, net::ServerResponse& resp);
  void Wait();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fq::test::elastic
