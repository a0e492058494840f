/*
 * Stores and reads health entries through an ElasticClient, timing the public operations other
 * than Stop. Writes and plain searches pass straight to the client. The searches for the latest
 * rows share one path: LatestBody writes an aggregation request, RawSearch sends it, and
 * DecodeLatest turns the buckets into rows by name. The aggregation names "result" and "lasts" are
 * written in the first step and looked up in the last, so they have to change together.
 */
#include "fq/stores/health/repo.h"

#include "fq/codec/json.h"
#include "fq/codec/node.h"
#include "fq/model/core.h"
#include "fq/net/http.h"
#include "fq/runtime/span.h"
#include "fq/stores/elastic/client.h"
#include "fq/stores/internal/io.h"

namespace fq::stores::health {

namespace {

constexpr int64_t kDefaultTermsSize = 10000;
constexpr int64_t kMaxTermsSize = 65536;
// Used both as the number of hits asked for and as the limit when decoding, so the two cannot
// drift apart.
constexpr int64_t kRowsPerName = 3;

// Reports an operation that has already run: `r` is evaluated by the caller, which therefore has
// to read `start` before making the call. The error is copied for the tracker, and the result is
// handed back unchanged.
template <class T>
Result<T> Tracked(const Context& ctx, runtime::SpanName span, MonoTime start, Result<T> r) {
  std::optional<Error> err;
  if (!r) err = r.error();
  runtime::TrackWithError(ctx, span, start, &err);
  return r;
}

// Treats a JSON null like a missing member, and gives null for a node that is not an object.
// Callers can thus walk down the answer with one test per level.
const codec::Node* Member(const codec::Node& n, std::string_view key) {
  if (!n.IsMapping()) return nullptr;
  const codec::Node* m = n.Find(key);
  return m == nullptr || m->IsNull() ? nullptr : m;
}

// Builds a request that filters by exact terms and a time range, groups the matches by name and
// takes the newest rows of each group. Nothing is scored, as all conditions sit under "filter".
std::string LatestBody(const model::HealthQuery& query, bool by_tag_and_conf) {
  // Holds pointers into `query` instead of copies, which is fine as the list does not outlive this
  // call.
  std::vector<std::pair<const char*, const std::string*>> terms{{"org_id", &query.OrgID}};
  if (by_tag_and_conf) {
    terms.emplace_back("conf_id", &query.ConfigID);
    terms.emplace_back("tag", &query.Tag);
  }
  terms.emplace_back("host", &query.Host);
  std::string body;
  codec::JsonWriter w(body);
  w.BeginObject();
  w.Key("size");
  // No plain hits are wanted; the rows come back inside the aggregation.
  w.Int(0);
  w.Key("query");
  w.BeginObject();
  w.Key("bool");
  w.BeginObject();
  w.Key("filter");
  w.BeginArray();
  w.BeginObject();
  w.Key("bool");
  w.BeginObject();
  w.Key("must");
  w.BeginArray();
  for (const auto& [field, value] : terms) {
    w.BeginObject();
    w.Key("term");
    w.BeginObject();
    w.Key(field);
    w.String(*value);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.BeginObject();
  w.Key("range");
  w.BeginObject();
  w.Key("timestamp");
  w.BeginObject();
  w.Key("gte");
  // The range includes From and excludes To. With 1000 and 2000, entries at 1000 and 1999 match
  // and one at 2000 does not, so adjoining ranges never return the same entry twice.
  w.Int(elastic::UnixMillis(query.From));
  w.Key("lt");
  w.Int(elastic::UnixMillis(query.To));
  w.Key("format");
  w.String("epoch_millis");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.Key("aggs");
  w.BeginObject();
  w.Key("result");
  w.BeginObject();
  w.Key("terms");
  w.BeginObject();
  w.Key("field");
  w.String("name");
  w.Key("size");
  // Limits the number of names, not of rows: each name brings its own top hits.
  w.Int(getQuerySize(query.Size));
  w.EndObject();
  w.Key("aggs");
  w.BeginObject();
  w.Key("lasts");
  w.BeginObject();
  w.Key("top_hits");
  w.BeginObject();
  w.Key("size");
  w.Int(kRowsPerName);
  w.Key("sort");
  w.BeginArray();
  w.BeginObject();
  w.Key("timestamp");
  w.BeginObject();
  w.Key("order");
  w.String("desc");
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return body;
}

// A missing or null level gives an empty map, because a search without matches is not a failure.
// Buckets that are not a list, or a key that is not a scalar, are errors.
Result<RowsByName> DecodeLatest(std::string_view text, bool all_components) {
  auto root = codec::ParseJsonNode(text);
  if (!root) return std::unexpected(root.error());
  RowsByName out;
  const codec::Node* aggs = Member(*root, "aggregations");
  const codec::Node* result = aggs != nullptr ? Member(*aggs, "result") : nullptr;
  const codec::Node* buckets = result != nullptr ? Member(*result, "buckets") : nullptr;
  if (buckets == nullptr) return out;
  if (!buckets->IsSequence()) return Errorf("aggregations.result.buckets is not a list");
  const auto& components = model::HealthComponents();
  for (const auto& b : buckets->items) {
    const codec::Node* key = Member(b, "key");
    if (key != nullptr && !key->IsScalar()) return Errorf("a bucket key is not a text");
    std::vector<model::HealthEntry> rows;
    if (const codec::Node* lasts = Member(b, "lasts")) {
      // A top_hits result wraps its rows in the same "hits" object as a whole search answer, so
      // the search decoder is reused for it.
      auto hits = elastic::DecodeSearchHealthResponse(*lasts);
      if (!hits) return std::unexpected(hits.error());
      for (auto& e : hits->Health()) {
        // Only kept rows count towards the limit. The component filter runs after the store has
        // picked its three hits, so a name can end up with fewer: if one of three is of another
        // component, two remain.
        if (static_cast<int64_t>(rows.size()) == kRowsPerName) break;
        if (!all_components && !components.contains(e.Component)) continue;
        rows.push_back(std::move(e));
      }
    }
    // Names whose rows were all filtered out are left out of the map. A bucket without a key goes
    // under the empty name, and a repeated key replaces the earlier rows.
    if (!rows.empty()) out[key != nullptr ? key->text : std::string()] = std::move(rows);
  }
  return out;
}

}  // namespace

// Gives 10000 for 0 or a negative size, 65536 for 70000, and leaves 500 as it is.
int64_t getQuerySize(int64_t size) {
  if (size > kMaxTermsSize) return kMaxTermsSize;
  if (size <= 0) return kDefaultTermsSize;
  return size;
}

DefaultRepo::DefaultRepo(std::string name, std::shared_ptr<ElasticClient> client)
    : name_(std::move(name)), cl_(std::move(client)) {}

std::shared_ptr<DefaultRepo> NewRepo(std::string name, std::shared_ptr<ElasticClient> client) {
  return std::make_shared<DefaultRepo>(std::move(name), std::move(client));
}

Result<void> DefaultRepo::Stop() { return cl_->Stop(); }

Result<void> DefaultRepo::BulkWriteHealthEntries(const Context& ctx, const std::vector<model::HealthEntry>& entries,
                                                 elastic::FailureCallback on_failure,
                                                 elastic::SuccessCallback on_success) {
  const MonoTime start = ctx.clock().MonotonicNow();
  return Tracked(ctx, "HealthRepo.BulkWriteHealthEntries", start,
                 cl_->BulkWriteHealthEntries(ctx, entries, std::move(on_failure), std::move(on_success)));
}

Result<void> DefaultRepo::WriteHealthEntry(const Context& ctx, const model::HealthEntry& entry) {
  const MonoTime start = ctx.clock().MonotonicNow();
  return Tracked(ctx, "HealthRepo.WriteHealthEntry", start, cl_->WriteHealthEntry(ctx, entry));
}

// Asks the bulk indexer's statistics whether any rows are still pending.
Result<bool> DefaultRepo::AreHealthsFlushed(const Context& ctx) {
  const MonoTime start = ctx.clock().MonotonicNow();
  auto stats = cl_->BulkHealthStats();
  Result<bool> r = true;
  if (!stats) {
    // With the indexer disabled `r` keeps its initial true, as nothing can be waiting. Any other
    // error is passed on.
    if (!stats.error().Is(elastic::ErrHealthBulkIndexerDisabled())) r = std::unexpected(stats.error());
  } else {
    r = stats->Settled();
  }
  return Tracked(ctx, "HealthRepo.AreHealthsFlushed", start, std::move(r));
}

// Returns the entries only; the sort values of the last hit are dropped, so a caller cannot page
// on from here.
Result<std::vector<model::HealthEntry>> DefaultRepo::Get(const Context& ctx, const model::HealthQuery& query,
                                                         const std::string& index) {
  const MonoTime start = ctx.clock().MonotonicNow();
  auto found = cl_->SearchHealth(ctx, index, elastic::NewHealthSearchRequest(query));
  Result<std::vector<model::HealthEntry>> r =
      found ? Result<std::vector<model::HealthEntry>>(std::move(found->Entries))
            : Result<std::vector<model::HealthEntry>>(std::unexpected(found.error()));
  return Tracked(ctx, "HealthRepo.Get", start, std::move(r));
}

// Untimed itself, since its two public callers do the tracking under their own names.
Result<RowsByName> DefaultRepo::Latest(const Context& ctx, const model::HealthQuery& query, const std::string& index,
                                       bool all_components, bool by_tag_and_conf) {
  auto stream = cl_->RawSearch(ctx, index, LatestBody(query, by_tag_and_conf));
  if (!stream) return std::unexpected(stream.error());
  // Reading stops at a fixed limit, so a huge answer cannot fill the memory. The stream is closed
  // before the outcome is checked, which covers a failed read too.
  auto text = internal::ReadCapped(**stream, elastic::kDefaultMaxAnswerBytes, Sprintf("search of index %s", index));
  (void)(*stream)->Close();
  if (!text) return Errorf("unable decode search response, err: %v", text.error());
  auto rows = DecodeLatest(*text, all_components);
  if (!rows) return Errorf("unable decode search response, err: %v", rows.error());
  return rows;
}

// Matches on organisation and host only; the configuration and tag in `query` are ignored.
Result<RowsByName> DefaultRepo::GetByHost(const Context& ctx, const model::HealthQuery& query,
                                          const std::string& index, bool all_components) {
  const MonoTime start = ctx.clock().MonotonicNow();
  return Tracked(ctx, "HealthRepo.GetByHost", start, Latest(ctx, query, index, all_components, false));
}

// Also requires the configuration and the tag to match. Empty values are still sent as terms, so
// they do not widen the search.
Result<RowsByName> DefaultRepo::GetByHostTagAndConfID(const Context& ctx, const model::HealthQuery& query,
                                                      const std::string& index, bool all_components) {
  const MonoTime start = ctx.clock().MonotonicNow();
  return Tracked(ctx, "HealthRepo.GetByHostTagAndConfID", start, Latest(ctx, query, index, all_components, true));
}

}  // namespace fq::stores::health
