// The read side of the client: document searches, aggregation queries and the raw search.
#include "fq/base/format.h"
#include "fq/net/client.h"
#include "fq/runtime/logger.h"
#include "fq/stores/elastic/client.h"
#include "fq/stores/url.h"

namespace fq::stores::elastic {
namespace {

// The values index the table in FetchTextsOf (0, 1, 2), so the order here and the order of its
// rows must stay the same. A new kind needs a row at its own position.
enum FetchKind { kLogKind, kMetricKind, kHealthKind };

// Format strings of one kind of search. `call_failed` and `decode` take one value each. `status`
// takes the index and the answer for logs but only the answer for the other two, which is why
// Fetch branches when it fills it.
struct FetchTexts {
  const char* call_failed;
  const char* status;
  const char* decode;
};

// The table is static, so the returned reference stays valid. `kind` is used as an index without a
// range check and has to be one of the FetchKind values.
const FetchTexts& FetchTextsOf(int kind) {
  static const FetchTexts texts[] = {
      {"unable to search log entries, err: %v", "get search response elastic index: %v, err: %v",
       "unable decode search response, err: %v"},
      {"unable to search metric entries, err: %v", "failed to get metric search response, err: %v",
       "unable decode search metric response, err: %v"},
      {"unable to search health entries, err: %v", "search health elastic error response: %v",
       "unable decode search response, err: %v"},
  };
  return texts[kind];
}

// These overloads let the Fetch template choose its decoder by type: the unnamed pointer is never
// read and may be null. An answer type without an overload here does not compile in Fetch.
Result<SearchResponse> DecodeAnswer(std::string_view body, SearchResponse*) { return DecodeSearchResponse(body); }
Result<SearchMetricResponse> DecodeAnswer(std::string_view body, SearchMetricResponse*) {
  return DecodeSearchMetricResponse(body);
}
Result<SearchHealthResponse> DecodeAnswer(std::string_view body, SearchHealthResponse*) {
  return DecodeSearchHealthResponse(body);
}

}  // namespace

// Sends one POST, reads the answer whole, rejects error statuses and only then decodes. `R` picks
// the decoder while `kind` picks just the error texts. Nothing ties the two together, so a caller
// has to pass a matching pair.
template <class R>
Result<R> DefaultClient::Fetch(const Context& ctx, const std::string& index, const std::string& body, int kind) {
  const FetchTexts& texts = FetchTextsOf(kind);
  const MonoTime start = clock_->MonotonicNow();
  auto resp = Send(ctx, "POST", stores::UriEncode(index, true) + "/_search", body);
  if (!resp) {
    // A timeout is recognised either from the transport error or from a context whose deadline has
    // passed, as the error alone may not show the latter. Both give the elapsed time, in the same
    // words for every kind.
    if (net::IsTimeout(resp.error()) || (ctx.Err() && ctx.Err()->Is(ErrDeadlineExceeded()))) {
      return Errorf("unable to search elastic log entries [time elapsed: %v], err: %v",
                    clock_->Since(start), resp.error());
    }
    return Errorf(texts.call_failed, resp.error());
  }
  // Read before the status is checked, because the text of an error answer goes into the message.
  // The body is closed right after, so each return below leaves it closed, a failed read included.
  auto text = ReadAnswer(*resp, Sprintf("search of index %s", index));
  (void)resp->body->Close();
  if (!text) return Errorf(texts.decode, text.error());
  // A status of 300 or more is a failure. A 404 with the body {} is rendered as "[404 ", the
  // status text, "] " and then {}.
  if (resp->status_code > 299) {
    // An error answer decodes as empty: reported as the failure it is.
    const std::string rendered = Sprintf("[%d %s] %s", resp->status_code, net::StatusText(resp->status_code), *text);
    if (kind == kLogKind) return Errorf(texts.status, index, rendered);
    return Errorf(texts.status, rendered);
  }
  // The null pointer only carries the type R into overload resolution.
  auto decoded = DecodeAnswer(*text, static_cast<R*>(nullptr));
  // The decode texts have a single placeholder, so the index is put into an inner error that
  // becomes its value.
  if (!decoded) return Errorf(texts.decode, Errorf("search of index %s: %v", index, decoded.error()));
  // Moves the answer out of the Result, which spares a copy of its hits and buckets.
  return std::move(*decoded);
}

// Shared by the log search and the aggregations that read a SearchResponse. Their failures
// therefore carry the log wording, such as "unable to search log entries", even when the index
// holds something else.
Result<SearchResponse> DefaultClient::FetchSearch(const Context& ctx, const std::string& index,
                                                  const std::string& body) {
  return Fetch<SearchResponse>(ctx, index, body, kLogKind);
}

// The running check comes first, so a stopped client fails before a body is built or a request
// sent. The other searches here that return decoded results begin the same way.
Result<SearchLogResult> DefaultClient::SearchLog(const Context& ctx, const std::string& index,
                                                 const SearchRequest& request) {
  if (!Running()) return Errorf("unable to SearchLog, client already stopped");
  auto body = request.Reader();
  if (!body) return Errorf("unable to marshal log search request, err: %v", body.error());
  auto resp = FetchSearch(ctx, index, *body);
  if (!resp) return resp.error();
  SearchLogResult out;
  // Both lists come from one call, which keeps them in step: the metadata at position i belongs to
  // the log at position i.
  auto [logs, meta] = resp->Logs();
  out.Logs = std::move(logs);
  out.Metadata = std::move(meta);
  // The sort values of the last hit, from which a caller can ask for the next page.
  out.LastSort = resp->LastSort();
  out.Total = resp->TotalCount();
  return out;
}

// Answers in one of two ways, depending on whether the request holds aggregations.
Result<SearchMetricResult> DefaultClient::SearchMetric(const Context& ctx, const std::string& index,
                                                       const SearchRequest& request) {
  if (!Running()) return Errorf("unable to SearchMetric, client already stopped");
  auto body = request.Reader();
  if (!body) return Errorf("unable to marshal metric search request, err: %v", body.error());
  auto resp = Fetch<SearchMetricResponse>(ctx, index, *body, kMetricKind);
  if (!resp) return resp.error();
  SearchMetricResult out;
  // With aggregations the metrics are rebuilt from the buckets, and the request is passed along
  // because it tells which ones were asked for. Hits are not read on this path and LastSort stays
  // empty, so there is no position to continue from.
  if (request.Aggs) {
    out.Metrics = resp->AggregationsAsMetric(ctx, request, *logger_);
    return out;
  }
  out.Metrics = resp->Metrics();
  out.LastSort = resp->LastSort();
  return out;
}

// Takes the same steps as SearchLog with the health decoder. Entries and sort values both come
// from the hits, so an answer without hits is a success with two empty lists.
Result<SearchHealthResult> DefaultClient::SearchHealth(const Context& ctx, const std::string& index,
                                                       const SearchRequest& request) {
  if (!Running()) return Errorf("unable to SearchHealth, client already stopped");
  auto body = request.Reader();
  if (!body) return Errorf("unable to marshal health search request, err: %v", body.error());
  auto resp = Fetch<SearchHealthResponse>(ctx, index, *body, kHealthKind);
  if (!resp) return resp.error();
  return SearchHealthResult{resp->Health(), resp->LastSort()};
}

// `body` is finished JSON and is sent as it stands, here and in the methods below that take one.
// An answer without the expected aggregation gives an empty list, not an error.
Result<std::vector<KeyValue>> DefaultClient::Aggregate(const Context& ctx, const std::string& index,
                                                       const std::string& body) {
  if (!Running()) return Errorf("unable to Aggregate, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->KeyValues();
}

// `fields` does not shape the request. It is used only on the answer, to name the values of each
// row, so it has to fit the aggregation already written in `body`.
Result<std::vector<std::map<std::string, std::string>>> DefaultClient::AggregateMultiTerms(
    const Context& ctx, const std::string& index, const std::vector<std::string>& fields, const std::string& body) {
  if (!Running()) return Errorf("unable to AggregateMultiTerms, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->MultiTerms(fields);
}

// Fetches with the metric type instead of going through FetchSearch, because the distinct
// dimensions are read from a SearchMetricResponse. Its failures use the metric texts for the same
// reason.
Result<model::DistinctDimensionResults> DefaultClient::AggregateMetric(const Context& ctx, const std::string& index,
                                                                       const std::string& body) {
  if (!Running()) return Errorf("unable to AggregateMetric, client already stopped");
  auto resp = Fetch<SearchMetricResponse>(ctx, index, body, kMetricKind);
  if (!resp) return resp.error();
  return resp->DistinctDimensionResults();
}

// Reduces the answer to one number. Failures travel in the Result, so a number comes back only
// after a status below 300 and a successful decode.
Result<double> DefaultClient::BucketMetric(const Context& ctx, const std::string& index, const std::string& body) {
  if (!Running()) return Errorf("unable to get BucketMetric, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->BucketMetric();
}

// The optional key is the position after the last composite bucket. A caller that wants the
// following buckets puts it into its next request; this method fetches one page per call.
Result<std::pair<std::vector<model::SumHistory>, std::optional<Key>>> DefaultClient::GetCompositeSumHistory(
    const Context& ctx, const std::string& index, const std::string& body) {
  if (!Running()) return Errorf("unable to GetCompositeSumHistory, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->GetCompositeSumHistory();
}

// As in AggregateMultiTerms, `fields` is applied to the answer only and must agree with the
// nesting in `body`.
Result<std::vector<model::SumHistory>> DefaultClient::GetNestedSumHistory(const Context& ctx, const std::string& index,
                                                                          const std::vector<std::string>& fields,
                                                                          const std::string& body) {
  if (!Running()) return Errorf("unable to GetNestedSumHistory, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->GetNestedSumHistory(fields);
}

Result<std::vector<model::PatternStat>> DefaultClient::GetPatternStats(const Context& ctx, const std::string& index,
                                                                       const std::string& body) {
  if (!Running()) return Errorf("unable to run GetNestedPatternStats, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->GetPatternStats();
}

// The order of the pair matters, as both halves are plain doubles: the sum of the positive range
// comes first, that of the negative range second.
Result<std::pair<double, double>> DefaultClient::GetRangedSumVal(const Context& ctx, const std::string& index,
                                                                 const std::string& body) {
  if (!Running()) return Errorf("unable to run GetRangedSumVal, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->GetRangedSumVal();
}

Result<std::vector<std::string>> DefaultClient::GetTopPatterns(const Context& ctx, const std::string& index,
                                                               const std::string& body) {
  if (!Running()) return Errorf("unable to run GetTopPatterns, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->GetTopPatterns();
}

Result<std::vector<model::SumHistory>> DefaultClient::GetDateHistogramWithRuntimeMappings(
    const Context& ctx, const std::string& index, const std::string& body) {
  if (!Running()) return Errorf("unable to GetDateHistogramWithRuntimeMappings, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  return resp->GetDateHistogramWithRuntimeMappings();
}

// Reads the distinct count straight from the decoded aggregations, without an accessor on the
// response.
Result<int64_t> DefaultClient::GetCardinality(const Context& ctx, const std::string& index, const std::string& body) {
  if (!Running()) return Errorf("unable to GetCardinality, client already stopped");
  auto resp = FetchSearch(ctx, index, body);
  if (!resp) return resp.error();
  // The aggregations pointer is tested before the optional inside it, since either can be absent.
  // A missing count gives 0, so a caller cannot tell it from a real count of zero.
  if (!resp->Aggregations || !resp->Aggregations->DistinctValue) return int64_t{0};
  return resp->Aggregations->DistinctValue->Value;
}

// Hands over the answer body unread and undecoded. The caller has to read it and close it.
Result<std::shared_ptr<net::Body>> DefaultClient::RawSearch(const Context& ctx, const std::string& index,
                                                            const std::string& query) {
  // The guard keeps the query text out of the logging call unless tracing is on.
  if (logger_->TraceOn()) logger_->TraceC(ctx, "Executing raw elastic search query %s", query);
  // Without an index the path is just "_search", which Elasticsearch runs over all indices.
  // Joining an empty name would leave a stray leading slash.
  const std::string path = index.empty() ? "_search" : stores::UriEncode(index, true) + "/_search";
  auto resp = Send(ctx, "POST", path, query);
  if (!resp) return Errorf("unable to search entries, err: %v", resp.error());
  return resp->body;
}

}  // namespace fq::stores::elastic
