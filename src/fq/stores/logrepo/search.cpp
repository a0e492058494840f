// Document searches, term aggregations, the caller-given aggregation queries and findings.
#include <cstdlib>

#include "fq/codec/json.h"
#include "fq/codec/node.h"
#include "fq/net/http.h"
#include "fq/stores/elastic/client.h"
#include "fq/stores/internal/io.h"
#include "fq/stores/logrepo/frame.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::stores::logrepo {

using elastic::SearchOption;
using elastic::SearchRequest;
using internal::Frame;
using internal::Marshal;

namespace {

// Passed to Frame in the position where Get and GetMetric pass query.OrgID. The methods that use
// it read no org ID themselves, so their frames carry this fixed label instead.
constexpr const char* kBatchJob = "batchjob";

// Pages of a search until one is short, empty, unsorted or (unless `all_pages`) the first.
template <class Fetch, class Append>
Result<void> Pages(SearchRequest& req, int64_t size, bool all_pages, Fetch fetch, Append append) {
  // Paging works by sort cursor: each round copies the last page's sort values into
  // req.SearchAfter, so the caller's request is changed in place. With size 1000 and 2250 matches
  // the pages hold 1000, 1000 and 250, and the third ends the loop because 250 < 1000. With
  // exactly 2000 matches a third, empty page is fetched before it stops.
  for (;;) {
    auto page = fetch(req);
    if (!page) return std::unexpected(page.error());
    // append may move the items out of the page, so it has to report the count itself. It must
    // leave LastSort alone, which is read after it returns.
    const size_t got = append(*page);
    // The test for zero items matters when size is 0 or negative, since got < size is then never
    // true. A request with aggregations stops after one page whatever all_pages says, and an empty
    // LastSort leaves no cursor to continue from.
    const bool stop = static_cast<int64_t>(got) < size || req.Aggs != nullptr || got == 0 ||
                      page->LastSort.empty() || !all_pages;
    if (stop) return Ok();
    req.SearchAfter = page->LastSort;
  }
}

// Every page's `member` list, in order, closing the frame with the outcome.
template <class Item, class Page, class Fetch>
Result<std::vector<Item>> Collect(Frame& f, SearchRequest& req, int64_t size, bool all_pages, Fetch fetch,
                                  std::vector<Item> Page::*member) {
  // Expects an open frame and closes it once on either path: Fail on an error, which drops the
  // items gathered so far, or Done after the last page. Callers return the result directly and
  // must not close the frame again.
  std::vector<Item> out;
  auto r = Pages(req, size, all_pages, fetch, [&](Page& page) {
    auto& got = page.*member;
    // Only the elements are moved, not the vector, so got.size() still gives the page's item count
    // for the stop test in Pages.
    for (auto& item : got) out.push_back(std::move(item));
    return got.size();
  });
  if (!r) return f.Fail<std::vector<Item>>(r.error());
  f.Done(std::nullopt);
  return out;
}

}  // namespace

// Reads on past the first page regardless of query.ConsumeAllPages, and does not apply
// query.CustomFilterSort as Get does. It uses Pages directly because Collect gathers a single
// list, while this also needs the total.
Result<std::pair<std::vector<elastic::Log>, int64_t>> DefaultRepo::GetWithTotalCount(const Context& ctx,
                                                                                     const model::LogQuery& query,
                                                                                     const std::string& index) {
  Frame f(ctx, "LogRepo.GetWithTotalCount", nullptr, "");
  auto req = elastic::NewSearchRequest(query, {elastic::WithTrackTotalHits()});
  f.Built(req);
  std::pair<std::vector<elastic::Log>, int64_t> out;
  auto r = Pages(
      req, query.Size, true, [&](const SearchRequest& q) { return cl_->SearchLog(ctx, index, q); },
      [&](elastic::SearchLogResult& page) {
        // Each page overwrites the total, so the value returned is the one reported by the last
        // page fetched.
        out.second = page.Total;
        for (auto& l : page.Logs) out.first.push_back(std::move(l));
        return page.Logs.size();
      });
  if (!r) return f.Fail<std::pair<std::vector<elastic::Log>, int64_t>>(r.error());
  f.Done(std::nullopt);
  return out;
}

namespace {

// Returns an empty list when no custom order is set, which lets callers append their own options
// or pass it on as it is.
std::vector<SearchOption> FilterOrder(const model::LogQuery& query) {
  std::vector<SearchOption> o;
  if (!query.CustomFilterSort.empty()) o.push_back(elastic::WithCustomFilterOrder(query.CustomFilterSort));
  return o;
}

}  // namespace

// query.ConsumeAllPages decides whether paging goes past the first page; when it is false, one
// page at most comes back.
Result<std::vector<elastic::Log>> DefaultRepo::Get(const Context& ctx, const model::LogQuery& query,
                                                   const std::string& index) {
  Frame f(ctx, "LogRepo.Get", "Get", query.OrgID);
  auto req = elastic::NewSearchRequest(query, FilterOrder(query));
  f.Built(req);
  return Collect(
      f, req, query.Size, query.ConsumeAllPages,
      [&](const SearchRequest& q) { return cl_->SearchLog(ctx, index, q); }, &elastic::SearchLogResult::Logs);
}

// Logs and metadata grow in two lists with no link between them. Entry i of one belongs to entry i
// of the other only as long as each page delivers both in the same order and length. The stop test
// counts logs alone.
Result<std::pair<std::vector<elastic::Log>, std::vector<elastic::LogMetadata>>> DefaultRepo::GetWithLogMetadata(
    const Context& ctx, const model::LogQuery& query, const std::string& index) {
  using Out = std::pair<std::vector<elastic::Log>, std::vector<elastic::LogMetadata>>;
  Frame f(ctx, "LogRepo.GetWithLogMetadata", "GetWithLogMetadata", query.OrgID);
  auto options = FilterOrder(query);
  options.push_back(elastic::WithTimestampEndRange());
  auto req = elastic::NewSearchRequest(query, options);
  f.Built(req);
  Out out;
  auto r = Pages(
      req, query.Size, query.ConsumeAllPages, [&](const SearchRequest& q) { return cl_->SearchLog(ctx, index, q); },
      [&](elastic::SearchLogResult& page) {
        for (auto& l : page.Logs) out.first.push_back(std::move(l));
        for (auto& m : page.Metadata) out.second.push_back(std::move(m));
        return page.Logs.size();
      });
  if (!r) return f.Fail<Out>(r.error());
  f.Done(std::nullopt);
  return out;
}

// Differs from Get in two ways: the timestamp-end option is added, and paging continues even when
// query.ConsumeAllPages is false.
Result<std::vector<elastic::Log>> DefaultRepo::GetWithTimestampEndRange(const Context& ctx,
                                                                        const model::LogQuery& query,
                                                                        const std::string& index) {
  Frame f(ctx, "LogRepo.GetWithTimestampEndRange", "GetWithTimestampEndRange", query.OrgID);
  auto options = FilterOrder(query);
  options.push_back(elastic::WithTimestampEndRange());
  auto req = elastic::NewSearchRequest(query, options);
  f.Built(req);
  return Collect(
      f, req, query.Size, true, [&](const SearchRequest& q) { return cl_->SearchLog(ctx, index, q); },
      &elastic::SearchLogResult::Logs);
}

// The caller's options go to the request builder unchanged. If they put an aggregation on the
// request, Pages stops after the first page.
Result<std::vector<elastic::Metric>> DefaultRepo::GetMetric(const Context& ctx, const model::MetricElasticQuery& query,
                                                            const std::string& index,
                                                            const std::vector<SearchOption>& options) {
  Frame f(ctx, "LogRepo.GetMetric", "GetMetric", query.OrgID);
  auto req = elastic::NewMetricSearchRequest(query, options);
  f.Built(req);
  return Collect(
      f, req, query.Size, true, [&](const SearchRequest& q) { return cl_->SearchMetric(ctx, index, q); },
      &elastic::SearchMetricResult::Metrics);
}

Result<std::vector<model::HealthEntry>> DefaultRepo::GetHealthRecords(const Context& ctx,
                                                                      const model::HealthQuery& query,
                                                                      const std::string& index) {
  Frame f(ctx, "LogRepo.GetHealthRecords", "GetHealthRecords", kBatchJob);
  auto req = elastic::NewHealthSearchRequest(query);
  f.Built(req);
  return Collect(
      f, req, query.Size, true, [&](const SearchRequest& q) { return cl_->SearchHealth(ctx, index, q); },
      &elastic::SearchHealthResult::Entries);
}

// Makes one aggregate call without paging. Only the bucket keys are kept, in the order the client
// returns them.
Result<std::vector<std::string>> DefaultRepo::GetTermAggregation(const Context& ctx, const model::LogQuery& query,
                                                                 const std::string& index, const std::string& field) {
  using Out = std::vector<std::string>;
  Frame f(ctx, "LogRepo.GetTermAggregation", "GetTermAggregation", kBatchJob);
  auto req = elastic::NewSearchRequest(query, {elastic::WithTermAgg(field, 1000, false)});
  f.Built(req);
  auto body = Marshal(req);
  if (!body) return f.Fail<Out>(body.error());
  auto pairs = cl_->Aggregate(ctx, index, *body);
  // A client error is prefixed with the method name, whereas a failure to serialise the request is
  // passed on as it stands.
  if (!pairs) return f.Fail<Out>(Errorf("GetTermAggregation client err: %v", pairs.error()));
  Out keys;
  for (const auto& kv : *pairs) keys.push_back(kv.Key);
  f.Done(std::nullopt);
  return keys;
}

Result<std::vector<std::map<std::string, std::string>>> DefaultRepo::GetMultiTermAggregation(
    const Context& ctx, const model::LogQuery& query, const std::string& index,
    const std::vector<std::string>& fields) {
  using Out = std::vector<std::map<std::string, std::string>>;
  // Checked before the frame exists, so this error has no frame to close. GetTermAggregation
  // covers the single-field case.
  if (fields.size() < 2) return Errorf("method GetMultiTermAggregation requires at least 2 aggFields");
  Frame f(ctx, "LogRepo.GetMultiTermsAggregation", "GetMultiTermAggregation", kBatchJob);
  auto req = elastic::NewSearchRequest(query, {elastic::WithMultiTermsAgg(fields)});
  f.Built(req);
  auto body = Marshal(req);
  if (!body) return f.Fail<Out>(body.error());
  // The client gets the field names separately from the body, so the list given here has to be the
  // one the request was built with.
  auto rows = cl_->AggregateMultiTerms(ctx, index, fields, *body);
  if (!rows) return f.Fail<Out>(Errorf("GetMultiTermAggregation client err: %v", rows.error()));
  f.Done(std::nullopt);
  return std::move(*rows);
}

// mode picks the aggregation: 0 and 1 give plain terms on the field, 2 and above give terms with a
// sum, using query.Size and query.Sort. options is copied first, so the caller's list stays as it
// was.
Result<model::DistinctDimensionResults> DefaultRepo::GetDimensionTermAggregation(
    const Context& ctx, const model::MetricElasticQuery& query, const std::string& index, const std::string& field,
    uint8_t mode, const std::vector<SearchOption>& options) {
  using Out = model::DistinctDimensionResults;
  Frame f(ctx, "LogRepo.GetDimensionTermAggregation", "GetDimensionTermAggregation", query.OrgID);
  std::vector<SearchOption> all = options;
  // Added only when the terms are taken over metric_name; for other fields the caller's options
  // stand without it.
  if (field == "metric_name") all.push_back(elastic::WithNegativeFilters({{"stat_type", ""}}));
  if (mode < 2) {
    all.push_back(elastic::WithTermAgg(field, 1000, false));
  } else {
    all.push_back(elastic::WithTermAndSumAgg(field, query.Size));
    all.push_back(elastic::WithValueSort(query.Sort));
  }
  auto req = elastic::NewMetricSearchRequest(query, all);
  // Must follow the construction of the request, which is given the whole query. A size of 0 asks
  // Elasticsearch for aggregation results without hits. The sum aggregation is unaffected, as it
  // took its size from query.Size.
  req.Size = 0;
  f.Built(req);
  auto body = Marshal(req);
  if (!body) return f.Fail<Out>(body.error());
  auto dims = cl_->AggregateMetric(ctx, index, *body);
  if (!dims) return f.Fail<Out>(Errorf("GetDimensionTermAggregation client err: %v", dims.error()));
  f.Done(std::nullopt);
  return std::move(*dims);
}

Result<std::vector<model::SumHistory>> DefaultRepo::GetDateHistogramWithRuntimeMappings(
    const Context& ctx, const std::string& index, const std::string& interval, const model::LogQuery& query,
    const std::vector<std::string>& group_by, const std::string& runtime_field, bool skip_empty) {
  using Out = std::vector<model::SumHistory>;
  Frame f(ctx, "LogRepo.GetDateHistogramWithRuntimeMappings", "GetDateHistogramWithRuntimeMappings", query.OrgID);
  // The frame is already open at this point, so the early exit has to go through Fail, with
  // NoTrace called before it.
  if (group_by.empty()) {
    f.NoTrace();
    return f.Fail<Out>(Error("specify at least one groupby field"));
  }
  // The group_by fields are joined into one runtime field and the terms aggregation then runs on
  // that field by name, so both options must be given the same runtime_field. Grouping by host and
  // tag thus yields one term per combination, not two nested levels.
  auto req = elastic::NewSearchRequest(
      query, {elastic::WithRuntimeFieldConcat({{runtime_field, group_by}}, "keyword"),
              elastic::WithSumHistogram(query.From, query.To, interval, skip_empty),
              elastic::WithTermAgg(runtime_field, query.Size, true)});
  req.Size = 0;
  f.Built(req);
  auto body = req.Reader();
  if (!body) return f.Fail<Out>(body.error());
  return f.Finish(cl_->GetDateHistogramWithRuntimeMappings(ctx, index, *body));
}

Result<int64_t> DefaultRepo::GetCardinality(const Context& ctx, const model::LogQuery& query,
                                            const std::string& index, const std::string& field) {
  Frame f(ctx, "LogRepo.GetCardinality", "GetCardinality", kBatchJob);
  auto req = elastic::NewSearchRequest(query, {elastic::WithCardinalityAgg(field)});
  f.Built(req);
  auto body = Marshal(req);
  // A serialisation failure is turned into the same Result type as the client call, so both
  // outcomes pass through the tracking and Finish below.
  Result<int64_t> r = body ? cl_->GetCardinality(ctx, index, *body) : Result<int64_t>(std::unexpected(body.error()));
  // Holds a copy of the error for the tracking call, which leaves r whole to be moved into Finish.
  std::optional<Error> err;
  if (!r) err = r.error();
  runtime::TrackWithError(ctx, "LogRepo.GetCardinality", f.start(), &err);
  return f.Finish(std::move(r));
}

// The body stream is returned unread and without a frame. Reading and closing it is left to the
// caller, as ReadRaw does for the methods below.
Result<std::shared_ptr<net::Body>> DefaultRepo::RawSearch(const Context& ctx, const std::string& index,
                                                          const std::string& body) {
  return cl_->RawSearch(ctx, index, body);
}

// ---- caller-given aggregation queries ----

namespace {

using codec::Node;

// Declares var in the surrounding scope, so it expands to several statements and cannot be the
// body of an unbraced if or for. The derived name var_r keeps two uses in one scope apart. On an
// error it returns from the innermost function, which inside a lambda means the lambda only.
#define LR_TRY(var, expr)   \
  auto var##_r = (expr);    \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
// The do/while wrapper makes this a single statement, so it can follow an unbraced for, as in
// ReadKey.
#define LR_TRY_VOID(expr)                        \
  do {                                           \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

// Folds three cases into nullptr: a parent that is not an object, an absent key and an explicit
// null. Callers that must reject a wrong parent type check IsMapping themselves. The pointer
// refers into n's tree, which has to outlive it.
const Node* Member(const Node& n, std::string_view key) {
  if (!n.IsMapping()) return nullptr;
  const Node* m = n.Find(key);
  return m == nullptr || m->IsNull() ? nullptr : m;
}

// An absent or null key is not an error and leaves out untouched. The quoted style is what tells a
// JSON string from a number: "tag": "7" is taken, while "tag": 7 is refused.
Result<void> TextInto(const Node& parent, std::string_view key, std::string& out) {
  const Node* n = Member(parent, key);
  if (n == nullptr) return Ok();
  if (!n->IsScalar() || n->style != Node::Style::kQuoted) return Errorf("%s is not a string", key);
  out = n->text;
  return Ok();
}

// A null pointer counts as 0, so callers can pass the result of Member directly.
Result<double> NumberIn(const Node* n, std::string_view what) {
  if (n == nullptr) return 0.0;
  if (!n->IsScalar() || n->style != Node::Style::kPlain) return Errorf("%s is not a number", what);
  char* end = nullptr;
  const double v = std::strtod(n->text.c_str(), &end);
  // strtod accepts a numeric prefix, so the end pointer is checked as well: 12x stops at the x and
  // fails, true consumes nothing and fails, 1.5e3 is read whole as 1500.
  if (end == n->text.c_str() || *end != '\0') return Errorf("%s is not a number", what);
  return v;
}

// A member missing from the answer leaves its slot as it was, while one that is not a string fails
// the whole key.
Result<void> ReadKey(const Node& n, SourceAfterKey& k) {
  const std::pair<const char*, std::string*> fields[] = {
      {"org_id", &k.OrgID}, {"src_type", &k.SrcType},         {"host", &k.Host},
      {"tag", &k.Tag},      {"metric_name", &k.MetricName}, {"k8s_container_image", &k.K8sContainerImageName}};
  for (const auto& [key, slot] : fields) LR_TRY_VOID(TextInto(n, key, *slot));
  return Ok();
}

Result<void> ReadKey(const Node& n, DestAfterKey& k) {
  const std::pair<const char*, std::string*> fields[] = {
      {"org_id", &k.OrgID}, {"host", &k.Host}, {"tag", &k.Tag}, {"metric_name", &k.MetricName}, {"target", &k.Target}};
  for (const auto& [key, slot] : fields) LR_TRY_VOID(TextInto(n, key, *slot));
  return Ok();
}

// The order is a contract with the next-page format: the first %s takes OrgID, the second Tag, and
// so on. It differs from the order in ReadKey, where position does not matter because members are
// found by name.
std::vector<std::string> KeyValues(const SourceAfterKey& k) {
  return {k.OrgID, k.Tag, k.SrcType, k.Host, k.MetricName, k.K8sContainerImageName};
}
// Gives five values against six for the source key, so a format written for one key type fails the
// count check in FormatNextPage when used with the other.
std::vector<std::string> KeyValues(const DestAfterKey& k) { return {k.OrgID, k.Tag, k.Host, k.MetricName, k.Target}; }

// Absent parts give a partly filled answer, while parts of the wrong type give an error.
template <class K>
Result<AggResponse<K>> DecodeAgg(std::string_view text) {
  LR_TRY(root, codec::ParseJsonNode(text));
  if (!root.IsMapping()) return Errorf("the answer is not an object");
  AggResponse<K> out;
  const Node* aggs = Member(root, "aggregations");
  if (aggs == nullptr) return out;
  if (!aggs->IsMapping()) return Errorf("aggregations is not an object");
  // Set before grouping is looked at, so an answer with aggregations but no grouping differs from
  // one with no aggregations. AggregatedInfo relies on this to end its loop without storing such a
  // later page.
  out.HasAggregations = true;
  const Node* grouping = Member(*aggs, "grouping");
  if (grouping == nullptr) return out;
  if (!grouping->IsMapping()) return Errorf("aggregations.grouping is not an object");
  AggGrouping<K> g;
  // Without after_key, AfterKey stays unset, which is how the paging loop learns that there is no
  // next page.
  if (const Node* after = Member(*grouping, "after_key")) {
    if (!after->IsMapping()) return Errorf("after_key is not an object");
    K key;
    LR_TRY_VOID(ReadKey(*after, key));
    g.AfterKey = key;
  }
  if (const Node* buckets = Member(*grouping, "buckets")) {
    if (!buckets->IsSequence()) return Errorf("buckets is not a list");
    for (const Node& b : buckets->items) {
      AggBucket<K> bucket;
      if (const Node* key = Member(b, "key")) {
        if (!key->IsMapping()) return Errorf("a bucket key is not an object");
        K k;
        LR_TRY_VOID(ReadKey(*key, k));
        bucket.Key = k;
      }
      LR_TRY(count, NumberIn(Member(b, "doc_count"), "doc_count"));
      bucket.DocCount = count;
      // Sum stays unset when the bucket has no sum_value, whereas a sum_value whose value is null
      // or absent gives 0.
      if (const Node* sum = Member(b, "sum_value")) {
        LR_TRY(v, NumberIn(Member(*sum, "value"), "sum_value.value"));
        bucket.Sum = v;
      }
      g.Buckets.push_back(std::move(bucket));
    }
  }
  out.Groupings = std::move(g);
  return out;
}

// Reads and closes a raw search answer.
Result<std::string> ReadRaw(const std::shared_ptr<net::Body>& body, std::string_view what) {
  // The result is held until after Close so that the stream is closed on a failed read too; the
  // outcome of Close itself is ignored.
  auto text = stores::internal::ReadCapped(*body, elastic::kDefaultMaxAnswerBytes, what);
  (void)body->Close();
  return text;
}

}  // namespace

// Fills the %s places from left to right and requires as many places as values. Values go through
// AppendJsonString because the result is sent as a JSON request body, where raw quotes or
// backslashes would break the text. Given two values, a format with one place fails after the
// loop, and one with three fails as soon as the third is met.
Result<std::string> FormatNextPage(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) return Errorf("the next-page format ends in a lone %%");
    // Steps onto the character after the percent sign, so the loop's own increment moves past
    // both; %% thus becomes a single %.
    const char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (verb != 's') return Errorf("the next-page format holds %%%c: only %%s places are accepted", verb);
    if (used == values.size()) {
      return Errorf("the next-page format has more than %d %%s places", values.size());
    }
    codec::AppendJsonString(out, values[used++]);
  }
  if (used != values.size()) {
    return Errorf("the next-page format has %d %%s places for %d values", used, values.size());
  }
  return out;
}

// Follows after_key from page to page, building each next body from the previous answer. A failure
// keeps the pages read before it next to err, so callers must look at err even when value is not
// empty.
template <class K>
Partial<std::vector<AggResponse<K>>> DefaultRepo::AggregatedInfo(const Context& ctx, const std::string& first_body,
                                                                 const std::string& index,
                                                                 const std::string& next_format, const char* op) {
  // Declared before f so that the text behind c_str() outlives the frame.
  const std::string trace = Sprintf("LogRepo.%s", op);
  Frame f(ctx, trace.c_str(), op, kBatchJob);
  f.Built(first_body);
  Partial<std::vector<AggResponse<K>>> out;
  auto fail = [&](Error e) {
    // Done has to get the error before it is moved into out.err.
    f.Done(e);
    out.err = std::move(e);
    return out;
  };
  auto fetch = [&](const std::string& body) -> Result<AggResponse<K>> {
    auto stream = cl_->RawSearch(ctx, index, body);
    if (!stream) return std::unexpected(stream.error());
    auto text = ReadRaw(*stream, Sprintf("search of index %s", index));
    if (!text) return Errorf("failed to decode search response, err: %v", text.error());
    auto decoded = DecodeAgg<K>(*text);
    if (!decoded) return Errorf("failed to decode search response, err: %v", decoded.error());
    return decoded;
  };
  auto count_line = [&](const AggResponse<K>& a) {
    if (runtime::log::TraceOn()) {
      runtime::log::TraceC(ctx, "Number of buckets retrieved from fq-agent-metric %+v",
                  a.Groupings ? a.Groupings->Buckets.size() : size_t{0});
    }
  };
  auto first = fetch(first_body);
  if (!first) return fail(first.error());
  // The first answer is stored even when it has no aggregations, unlike later ones.
  out.value.push_back(*first);
  count_line(*first);
  // Points into out.value, so it has to be taken again after a push_back, which may reallocate the
  // vector.
  const AggResponse<K>* last = &out.value.back();
  for (;;) {
    if (!last->Groupings || !last->Groupings->AfterKey) break;
    // next_format is first used here, so a malformed one surfaces only once a page brings an
    // after_key.
    auto body = FormatNextPage(next_format, KeyValues(*last->Groupings->AfterKey));
    if (!body) return fail(body.error());
    auto page = fetch(*body);
    if (!page) return fail(page.error());
    if (!page->HasAggregations) break;
    out.value.push_back(std::move(*page));
    last = &out.value.back();
    count_line(*last);
  }
  f.Done(std::nullopt);
  return out;
}

Partial<std::vector<AggSourceResponse>> DefaultRepo::GetAggregatedSourceInfo(const Context& ctx,
                                                                             const std::string& first_body,
                                                                             const std::string& index,
                                                                             const std::string& next_format) {
  return AggregatedInfo<SourceAfterKey>(ctx, first_body, index, next_format, "GetAggregatedSourceInfo");
}

Partial<std::vector<AggDestResponse>> DefaultRepo::GetAggregatedDestInfo(const Context& ctx,
                                                                         const std::string& first_body,
                                                                         const std::string& index,
                                                                         const std::string& next_format) {
  return AggregatedInfo<DestAfterKey>(ctx, first_body, index, next_format, "GetAggregatedDestInfo");
}

Result<std::map<std::string, double>> DefaultRepo::GetMissingAutoLines(const Context& ctx, const std::string& body,
                                                                       const std::string& index) {
  using Out = std::map<std::string, double>;
  Frame f(ctx, "LogRepo.GetMissingAutoLines", "GetMissingAutoLines", kBatchJob);
  f.Built(body);
  auto stream = cl_->RawSearch(ctx, index, body);
  if (!stream) return f.Fail<Out>(stream.error());
  auto text = ReadRaw(*stream, Sprintf("search of index %s", index));
  // The lambda gives the LR_TRY returns a nearer target: read and decoding errors land in decoded,
  // where they get one common prefix and go through Fail. Returning straight from the method would
  // skip both.
  auto decode = [&]() -> Result<Out> {
    if (!text) return std::unexpected(text.error());
    LR_TRY(root, codec::ParseJsonNode(*text));
    Out out;
    const Node* aggs = Member(root, "aggregations");
    const Node* result = aggs != nullptr ? Member(*aggs, "result") : nullptr;
    const Node* buckets = result != nullptr ? Member(*result, "buckets") : nullptr;
    // Absent aggregations, result or buckets mean an empty map, not an error.
    if (buckets == nullptr) return out;
    if (!buckets->IsSequence()) return Errorf("aggregations.result.buckets is not a list");
    for (const Node& b : buckets->items) {
      std::string key;
      LR_TRY_VOID(TextInto(b, "key", key));
      const Node* total = Member(b, "total");
      LR_TRY(v, NumberIn(total != nullptr ? Member(*total, "value") : nullptr, "total.value"));
      // A later bucket with the same key replaces the earlier one. A bucket without a key lands
      // under the empty string, and one without a total value is stored as 0.
      out[key] = v;
    }
    return out;
  };
  auto decoded = decode();
  if (!decoded) return f.Fail<Out>(Errorf("failed to decode search response, err: %v", decoded.error()));
  f.Done(std::nullopt);
  return decoded;
}

Result<elastic::IndexStatResponse> DefaultRepo::GetIndexStats(const Context& ctx, const std::string& index) {
  Frame f(ctx, nullptr, "GetIndexStats", kBatchJob);
  return f.Finish(cl_->GetIndexStats(ctx, index));
}

// Only builds the entry and sends nothing. The query's From and To become the entry's start and
// end.
elastic::Log DefaultRepo::CreateFindingEntry(const model::LogQuery& query, const std::string& name,
                                             const std::string& alert_def_id, const std::string& alert_def_name,
                                             const std::string& title, const std::string& message,
                                             const std::string& merge_level, model::DataSetSubType sub_type) {
  // Reduces a multi-value field to one value: Host {"a", "b"} gives "a", and an empty list gives
  // an empty string.
  auto first = [](const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); };
  elastic::Log d;
  d.Timestamp = elastic::UnixMillis(query.From);
  d.TimestampEnd = elastic::UnixMillis(query.To);
  d.OrgID = query.OrgID;
  d.ConfID = first(query.MultiTermsFields.ConfID);
  d.Tag = first(query.MultiTermsFields.Tag);
  d.Host = first(query.MultiTermsFields.Host);
  d.SourceType = first(query.MultiTermsFields.SourceType);
  d.SourceName = first(query.MultiTermsFields.SourceName);
  d.LogicalSource = query.LogicalSource;
  d.Type = model::DataSetType("finding");
  d.SubType = sub_type;
  d.CustomSourceTags = model::LogQueryToSourceTags(query);
  d.Name = name;
  d.AlertDefID = alert_def_id;
  d.AlertDefName = alert_def_name;
  d.Title = title;
  d.Message = message;
  d.MergeLevel = merge_level;
  return d;
}

// Sets just Score and TimestampEnd; an absent score is carried over as absent, not as 0.
elastic::LogUpdate DefaultRepo::GetFindingUpdate(model::TimePoint at, std::optional<double> score) {
  elastic::LogUpdate u;
  u.Doc.Score = score;
  u.Doc.TimestampEnd = elastic::UnixMillis(at);
  return u;
}

}  // namespace fq::stores::logrepo

#undef LR_TRY
#undef LR_TRY_VOID
