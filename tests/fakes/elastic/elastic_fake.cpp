/*
 * Answers Elasticsearch-style HTTP requests from scripted state held in memory. Serve checks the
 * required Authorization value first, then picks a branch from the path segments, and hands bulk
 * bodies to ServeBulk. Tests script refusals, failures and canned answers through setters and read
 * the results back through getters. Both sides share one State guarded by its single mutex, which
 * is not recursive, so Wait and ServeBulk must be entered without it. Hold parks bulk and search
 * requests in Wait until Release, and the destructor releases them before it stops the server.
 */
#include "fakes/elastic/elastic_fake.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/http.h"
#include "fq/stores/url.h"

namespace fq::test::elastic {
namespace {

// Splits before decoding, so an escaped slash stays inside its segment. Empty segments are
// dropped: "/logs//_bulk" gives "logs" and "_bulk", and "/" gives an empty list, which Serve
// treats as the cluster information request.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(net::PercentDecode(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

// The first argument of that name wins. An absent argument and an empty one both come back as "",
// so callers can't tell them apart.
std::string QueryArg(const std::string& query, std::string_view name) {
  for (const auto& [k, v] : stores::ParseQuery(query)) {
    if (k == name) return v;
  }
  return "";
}

// The status appears in the body as well as on the HTTP response, so callers pass the same number
// here and to Json.
std::string ErrorBody(int status, std::string_view type, std::string_view reason) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("error");
    w.BeginObject();
    w.Key("type");
    w.String(type);
    w.Key("reason");
    w.String(reason);
    w.EndObject();
    w.Key("status");
    w.Int(status);
    w.EndObject();
  }
  return out;
}

void Json(net::ServerResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.header.Set("Content-Type", "application/json");
  resp.body = std::move(body);
}

}  // namespace

// Everything here is read and written under mu, since request handlers and the test's own thread
// both use it.
struct ElasticFake::State {
  mutable std::mutex mu;
  std::condition_variable released;
  bool held = false;
  std::vector<StoredDocument> docs;
  bool keep_docs = true;
  size_t stored = 0;
  size_t bulk_requests = 0;
  // One counter numbers both documents and API keys, so ids don't repeat but do skip: a document
  // stored first is "id-1" and a key made next is "key-2".
  int next_id = 0;
  // Called with mu held, so the function must not call back into the fake's own methods, or it
  // deadlocks. The same holds for `answer` below.
  std::function<std::optional<Refusal>(const Value&)> refuse;
  int fail_bulk = 0;
  int fail_status = 500;
  std::string fail_body;
  int short_answers = 0;
  std::map<std::string, std::deque<std::pair<int, std::string>>> searches;
  std::function<std::optional<SearchAnswer>(const std::string&, const std::string&)> answer;
  std::string required_auth;
  std::map<std::string, int64_t> indices;
  std::map<std::string, std::string> pipelines, policies, templates, api_keys;
};

ElasticFake::ElasticFake(std::shared_ptr<aws::KeyRing> keys)
    : FakeService("elastic-fake", std::move(keys)), state_(std::make_unique<State>()) {}

// Release comes first because a handler parked in Wait could not finish while Stop is shutting the
// server down. Stop runs here and not later because handlers use state_, which is destroyed right
// after this body.
ElasticFake::~ElasticFake() {
  Release();
  Stop();
}

// Returns copies made under the lock, so the result is a snapshot that later requests don't
// change.
std::vector<StoredDocument> ElasticFake::Documents(const std::string& index) const {
  std::lock_guard lock(state_->mu);
  std::vector<StoredDocument> out;
  for (const auto& d : state_->docs) {
    if (d.index == index) out.push_back(d);
  }
  return out;
}

std::vector<StoredDocument> ElasticFake::AllDocuments() const {
  std::lock_guard lock(state_->mu);
  return state_->docs;
}

size_t ElasticFake::StoredCount() const {
  std::lock_guard lock(state_->mu);
  return state_->stored;
}

// Switching this off affects later documents only; those already kept stay in the list.
void ElasticFake::KeepDocuments(bool keep) {
  std::lock_guard lock(state_->mu);
  state_->keep_docs = keep;
}

size_t ElasticFake::BulkRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->bulk_requests;
}

void ElasticFake::RefuseWhere(std::function<std::optional<Refusal>(const Value&)> refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse = std::move(refuse);
}

// Replaces the earlier script instead of adding to it: a call with n = 2 while one failure is
// still left gives two failures, not three.
void ElasticFake::FailBulk(int n, int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->fail_bulk = n;
  state_->fail_status = status;
  state_->fail_body = std::move(body);
}

void ElasticFake::ShortBulkAnswers(int n) {
  std::lock_guard lock(state_->mu);
  state_->short_answers = n;
}

void ElasticFake::Hold() {
  std::lock_guard lock(state_->mu);
  state_->held = true;
}

// Clears the flag under the lock, so a thread between testing it and going to sleep in Wait can't
// miss the change. Every parked request is woken, not just one.
void ElasticFake::Release() {
  {
    std::lock_guard lock(state_->mu);
    state_->held = false;
  }
  state_->released.notify_all();
}

// Locks mu itself, so the caller must not hold it. The flag is tested again on each wake-up: if
// Hold is called again before a waiter gets the lock, that waiter goes on waiting.
void ElasticFake::Wait() {
  std::unique_lock lock(state_->mu);
  state_->released.wait(lock, [&] { return !state_->held; });
}

void ElasticFake::AnswerSearches(std::function<std::optional<SearchAnswer>(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(state_->mu);
  state_->answer = std::move(fn);
}

void ElasticFake::QueueSearchAnswer(const std::string& index, int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->searches[index].emplace_back(status, std::move(body));
}

void ElasticFake::RequireAuthorization(std::string value) {
  std::lock_guard lock(state_->mu);
  state_->required_auth = std::move(value);
}

void ElasticFake::AddIndex(const std::string& name, int64_t size_in_bytes) {
  std::lock_guard lock(state_->mu);
  state_->indices[name] = size_in_bytes;
}

bool ElasticFake::HasIndex(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  return state_->indices.contains(name);
}

std::map<std::string, std::string> ElasticFake::Pipelines() const {
  std::lock_guard lock(state_->mu);
  return state_->pipelines;
}
std::map<std::string, std::string> ElasticFake::Policies() const {
  std::lock_guard lock(state_->mu);
  return state_->policies;
}
std::map<std::string, std::string> ElasticFake::Templates() const {
  std::lock_guard lock(state_->mu);
  return state_->templates;
}
std::map<std::string, std::string> ElasticFake::ApiKeys() const {
  std::lock_guard lock(state_->mu);
  return state_->api_keys;
}

// Names the operation from the path. The underscore words are looked for in every segment before
// the first segment is considered, so "/logs/_stats/store" is "stats" and "/_bulk" is "bulk". A
// plain "PUT /logs" matches none of them and becomes "index.put".
std::string ElasticFake::OperationOf(const aws::Received& r) const {
  auto seg = Segments(r.path);
  if (seg.empty()) return "info";
  for (const char* op : {"_bulk", "_search", "_doc", "_update", "_stats"}) {
    // Skips the leading underscore.
    if (std::find(seg.begin(), seg.end(), op) != seg.end()) return std::string(op + 1);
  }
  if (seg[0] == "_ingest") return "pipeline";
  if (seg[0] == "_ilm") return "policy";
  if (seg[0] == "_template") return "template";
  if (seg[0] == "_security") return r.method == "DELETE" ? "invalidate_api_key" : "create_api_key";
  return "index." + ascii::ToLower(r.method);
}

// Works in two passes: the whole body is parsed into `pending` first, and only then is anything
// stored. A malformed line therefore rejects the request with nothing kept from the lines before
// it.
void ElasticFake::ServeBulk(const aws::Received& r, const std::string& url_index, net::ServerResponse& resp) {
  {
    std::lock_guard lock(state_->mu);
    // Counted before anything can fail or wait, so a test can watch BulkRequests to learn that a
    // held request has arrived.
    ++state_->bulk_requests;
    // A scripted failure is used up before the body is read, so even a malformed request consumes
    // one, and it is answered at once even while the fake is held.
    if (state_->fail_bulk > 0) {
      --state_->fail_bulk;
      Json(resp, state_->fail_status, state_->fail_body);
      return;
    }
  }
  struct Pending {
    StoredDocument doc;
  };
  std::vector<Pending> pending;
  std::vector<std::string> lines;
  size_t start = 0;
  // The newline that ends the body adds no empty line: "a\nb\n" and "a\nb" both give two lines.
  while (start < r.body.size()) {
    size_t nl = r.body.find('\n', start);
    if (nl == std::string::npos) nl = r.body.size();
    lines.push_back(r.body.substr(start, nl - start));
    start = nl + 1;
  }
  const std::string pipeline = QueryArg(r.query, "pipeline");
  // `i` stands on an action line at the top of each round; the document line is skipped by the
  // extra ++i below. With an action, its document and then a bad action, the second round starts
  // at i = 2 and reports line [3].
  for (size_t i = 0; i < lines.size(); ++i) {
    auto action = codec::ParseJson(lines[i]);
    const bool ok_action = action && action->IsMap() && action->AsMap()->size() == 1;
    std::string name = ok_action ? action->AsMap()->begin()->first : "";
    if (!ok_action || (name != "create" && name != "index" && name != "update" && name != "delete")) {
      Json(resp, 400,
           ErrorBody(400, "illegal_argument_exception",
                     Sprintf("Malformed action/metadata line [%d], expected one of create, index, update, delete", i + 1)));
      return;
    }
    StoredDocument d;
    d.action = name;
    d.index = url_index;
    d.pipeline = pipeline;
    // The action's own "_index" wins over the index in the URL: an item naming "other" in a
    // request to "/logs/_bulk" goes to "other".
    if (const Value* meta = &action->AsMap()->begin()->second; meta->IsMap()) {
      if (const Value* idx = meta->Find("_index"); idx && idx->AsText()) d.index = std::string(*idx->AsText());
    }
    // A delete has no document line, so its source stays empty and the next line is read as an
    // action.
    if (name != "delete") {
      if (i + 1 >= lines.size()) {
        Json(resp, 400, ErrorBody(400, "illegal_argument_exception",
                                  Sprintf("The bulk request has no document after the action on line [%d]", i + 1)));
        return;
      }
      auto doc = codec::ParseJson(lines[i + 1]);
      if (!doc || !doc->IsMap()) {
        Json(resp, 400, ErrorBody(400, "mapper_parsing_exception",
                                  Sprintf("failed to parse the document on line [%d]", i + 2)));
        return;
      }
      // The line is kept as sent, so for an update it includes whatever wraps the partial
      // document. RefuseWhere's function sees the same whole object.
      d.source = lines[i + 1];
      d.doc = std::move(*doc);
      ++i;
    }
    pending.push_back({std::move(d)});
  }
  // Waits after parsing and before locking: Wait takes mu itself, and nothing from a held request
  // shows up in Documents until Release.
  Wait();
  std::string out;
  {
    std::lock_guard lock(state_->mu);
    const bool shorten = state_->short_answers > 0;
    // One short answer is used up here even when the body held no items at all.
    if (shorten) --state_->short_answers;
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("took");
    w.Int(1);
    bool errors = false;
    // The items are built in a string of their own because `errors` is known only after the last
    // one, yet it is written ahead of them in the answer.
    std::string items;
    {
      codec::JsonWriter iw(items);
      iw.BeginArray();
      // Leaves out the last item. With three documents, two are answered, and the third is neither
      // stored nor counted because the loop never reaches it.
      const size_t answered = shorten && !pending.empty() ? pending.size() - 1 : pending.size();
      for (size_t i = 0; i < answered; ++i) {
        auto& d = pending[i].doc;
        // A refused document gets no id, is not stored and doesn't stop the others. The HTTP
        // status stays 200, so a client must look at "errors" and each item's status.
        std::optional<Refusal> refused = state_->refuse ? state_->refuse(d.doc) : std::nullopt;
        iw.BeginObject();
        iw.Key(d.action);
        iw.BeginObject();
        iw.Key("_index");
        iw.String(d.index);
        if (refused) {
          errors = true;
          iw.Key("status");
          iw.Int(refused->status);
          iw.Key("error");
          iw.BeginObject();
          iw.Key("type");
          iw.String(refused->type);
          iw.Key("reason");
          iw.String(refused->reason);
          if (!refused->cause_type.empty()) {
            iw.Key("caused_by");
            iw.BeginObject();
            iw.Key("type");
            iw.String(refused->cause_type);
            iw.Key("reason");
            iw.String(refused->cause_reason);
            iw.EndObject();
          }
          iw.EndObject();
        } else {
          d.id = Sprintf("id-%d", ++state_->next_id);
          iw.Key("_id");
          iw.String(d.id);
          iw.Key("_version");
          iw.Int(1);
          iw.Key("result");
          iw.String("created");
          iw.Key("_shards");
          iw.BeginObject();
          iw.Key("total");
          iw.Int(2);
          iw.Key("successful");
          iw.Int(1);
          iw.Key("failed");
          iw.Int(0);
          iw.EndObject();
          iw.Key("_seq_no");
          iw.Int(state_->next_id);
          iw.Key("_primary_term");
          iw.Int(1);
          iw.Key("status");
          iw.Int(201);
          // Counts the document whether or not it is kept, so StoredCount can be larger than the
          // list AllDocuments returns.
          ++state_->stored;
          if (state_->keep_docs) state_->docs.push_back(d);
        }
        iw.EndObject();
        iw.EndObject();
      }
      iw.EndArray();
    }
    w.Key("errors");
    w.Bool(errors);
    w.Key("items");
    w.Raw(items);
    w.EndObject();
  }
  Json(resp, 200, std::move(out));
}

void ElasticFake::Serve(const aws::Received& r, net::ServerResponse& resp) {
  {
    // This block ends before the routing below, as ServeBulk, Wait and the later branches each
    // lock mu for themselves.
    std::lock_guard lock(state_->mu);
    if (!state_->required_auth.empty() && r.header.Get("Authorization") != state_->required_auth) {
      Json(resp, 401, ErrorBody(401, "security_exception", "missing authentication credentials"));
      return;
    }
  }
  auto seg = Segments(r.path);
  const std::string& m = r.method;
  if (seg.empty()) {
    Json(resp, 200,
         "{\"name\":\"fake-node\",\"cluster_name\":\"fq-fake\",\"version\":{\"number\":\"7.17.0\"},"
         "\"tagline\":\"You Know, for Search\"}");
    return;
  }
  if (seg.back() == "_bulk" && m == "POST") {
    // "/logs/_bulk" passes "logs" as the default index; a bare "/_bulk" passes "" and relies on
    // each action's "_index".
    ServeBulk(r, seg.size() == 2 ? seg[0] : "", resp);
    return;
  }
  if (seg.back() == "_search") {
    // Waits before taking the lock, and before choosing an answer, so an answer queued during the
    // hold can still be used.
    Wait();
    const std::string index = seg.size() == 2 ? seg[0] : "";
    std::lock_guard lock(state_->mu);
    if (state_->answer) {
      if (auto a = state_->answer(index, r.body); a) {
        Json(resp, a->status, a->body);
        return;
      }
    }
    // Looking up an index with no queue creates an empty one, which leads to the empty hit list
    // just below.
    auto& queue = state_->searches[index];
    if (queue.empty()) {
      Json(resp, 200, "{\"hits\":{\"hits\":[]}}");
      return;
    }
    // The pair is moved into locals before pop_front destroys the element it came from.
    auto [status, body] = std::move(queue.front());
    queue.pop_front();
    Json(resp, status, std::move(body));
    return;
  }
  // Stores the body under the last path segment, so "/_ilm/policy/p" is kept as "p", and a second
  // PUT replaces the first. It locks mu itself, so it must be called without the lock.
  auto put_named = [&](std::map<std::string, std::string>& store) {
    if (m != "PUT" || seg.size() < 2) {
      Json(resp, 405, ErrorBody(405, "method_not_allowed", "unsupported"));
      return;
    }
    if (auto doc = codec::ParseJson(r.body); !doc || !doc->IsMap()) {
      Json(resp, 400, ErrorBody(400, "parse_exception", "request body is required to be an object"));
      return;
    }
    std::lock_guard lock(state_->mu);
    store[seg.back()] = r.body;
    Json(resp, 200, "{\"acknowledged\":true}");
  };
  if (seg[0] == "_ingest") return put_named(state_->pipelines);
  if (seg[0] == "_ilm") return put_named(state_->policies);
  if (seg[0] == "_template") return put_named(state_->templates);
  if (seg[0] == "_security") {
    auto doc = codec::ParseJson(r.body);
    if (!doc || !doc->IsMap()) {
      Json(resp, 400, ErrorBody(400, "parse_exception", "request body is required"));
      return;
    }
    std::lock_guard lock(state_->mu);
    if (m == "PUT" || m == "POST") {
      const std::string id = Sprintf("key-%d", ++state_->next_id);
      state_->api_keys[id] = r.body;
      const Value* name = doc->Find("name");
      std::string out;
      {
        codec::JsonWriter w(out);
        w.BeginObject();
        w.Key("id");
        w.String(id);
        w.Key("name");
        w.String(name && name->AsText() ? *name->AsText() : "");
        w.Key("api_key");
        w.String("secret-" + id);
        w.EndObject();
      }
      Json(resp, 200, std::move(out));
      return;
    }
    // The id to invalidate comes from the body, not the path. A missing or non-text id becomes "",
    // which matches no key, as ids start with "key-", and so gives the 404.
    const Value* id = doc->Find("id");
    const std::string key = id && id->AsText() ? std::string(*id->AsText()) : "";
    if (state_->api_keys.erase(key) == 0) {
      Json(resp, 404, ErrorBody(404, "resource_not_found_exception", "no such api key"));
      return;
    }
    Json(resp, 200, Sprintf("{\"invalidated_api_keys\":[\"%s\"],\"error_count\":0}", key));
    return;
  }
  if (seg.size() >= 2 && (seg[1] == "_doc" || seg[1] == "_update")) {
    auto doc = codec::ParseJson(r.body);
    if (!doc || !doc->IsMap()) {
      Json(resp, 400, ErrorBody(400, "mapper_parsing_exception", "failed to parse"));
      return;
    }
    std::lock_guard lock(state_->mu);
    // Single writes go through the same refusal function as bulk items, but here a refusal becomes
    // the status of the whole response.
    std::optional<Refusal> refused = state_->refuse ? state_->refuse(*doc) : std::nullopt;
    if (refused) {
      Json(resp, refused->status, ErrorBody(refused->status, refused->type, refused->reason));
      return;
    }
    StoredDocument d;
    d.index = seg[0];
    d.pipeline = QueryArg(r.query, "pipeline");
    d.action = seg[1] == "_doc" ? "index" : "update";
    // An update takes its id from the path, so "/logs/_update/7" records "7"; a "_doc" write is
    // numbered from the shared counter.
    d.id = seg[1] == "_doc" ? Sprintf("id-%d", ++state_->next_id) : (seg.size() > 2 ? seg[2] : "");
    d.source = r.body;
    d.doc = std::move(*doc);
    ++state_->stored;
    if (state_->keep_docs) state_->docs.push_back(d);
    Json(resp, seg[1] == "_doc" ? 201 : 200,
         Sprintf("{\"_index\":\"%s\",\"_id\":\"%s\",\"result\":\"%s\"}", d.index, d.id,
                 seg[1] == "_doc" ? "created" : "updated"));
    return;
  }
  // Needs a metric segment after "_stats", as in "/logs/_stats/store". The size given to AddIndex
  // is reported for both byte counts.
  if (seg.size() == 3 && seg[1] == "_stats") {
    std::lock_guard lock(state_->mu);
    auto it = state_->indices.find(seg[0]);
    if (it == state_->indices.end()) {
      Json(resp, 404, ErrorBody(404, "index_not_found_exception", "no such index [" + seg[0] + "]"));
      return;
    }
    Json(resp, 200,
         Sprintf("{\"indices\":{\"%s\":{\"uuid\":\"uuid-%s\",\"total\":{\"store\":{\"size_in_bytes\":%d,"
                 "\"total_data_set_size_in_bytes\":%d,\"reserved_in_bytes\":0}}}}}",
                 seg[0], seg[0], it->second, it->second));
    return;
  }
  // Only HEAD, PUT and DELETE return from here; other methods on a bare index fall through to the
  // 400 at the end. Writing a document doesn't add its index here, so HEAD finds only those made
  // by PUT or AddIndex.
  if (seg.size() == 1) {
    std::lock_guard lock(state_->mu);
    const bool exists = state_->indices.contains(seg[0]);
    if (m == "HEAD") {
      resp.status = exists ? 200 : 404;
      return;
    }
    if (m == "PUT") {
      if (exists) {
        Json(resp, 400, ErrorBody(400, "resource_already_exists_exception",
                                  "index [" + seg[0] + "] already exists"));
        return;
      }
      state_->indices[seg[0]] = 0;
      Json(resp, 200, Sprintf("{\"acknowledged\":true,\"index\":\"%s\"}", seg[0]));
      return;
    }
    if (m == "DELETE") {
      if (!exists) {
        Json(resp, 404, ErrorBody(404, "index_not_found_exception", "no such index [" + seg[0] + "]"));
        return;
      }
      state_->indices.erase(seg[0]);
      Json(resp, 200, "{\"acknowledged\":true}");
      return;
    }
  }
  Json(resp, 400, ErrorBody(400, "illegal_argument_exception", "unsupported request " + m + " " + r.path));
}

}  // namespace fq::test::elastic
