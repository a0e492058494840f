/*
 * Turns the model's log, metric and health queries into Elasticsearch search bodies and writes
 * those as JSON. A New...SearchRequest function fills a SearchRequest tree of filters, sorts and
 * aggregations, then runs the caller's options on it in list order; the metric variant finishes
 * with AdjustAggregations, which can replace what an option set up. Reader walks the finished tree
 * with the Write functions, and the pretty and text forms are built on its result. Tree nodes hang
 * on shared pointers, and a null node in general means that its key is left out. An option cannot
 * return an error, so it stores one in Refused and Reader reports it. The aggregation names
 * written here are also used by sort, order and resume keys, so they have to change together.
 */
#include "fq/stores/elastic/query.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/model/source_tags.h"
#include "fq/stores/internal/strings.h"

namespace fq::stores::elastic {
namespace {

using codec::JsonWriter;
using internal::SplitAll;

// Takes the value by parameter so that plain aggregates can be brace-built at the call, as in
// New(Order{"desc"}), and then moved into the shared object. Without an argument the node starts
// with its default members.
template <class T>
std::shared_ptr<T> New(T v = {}) {
  return std::make_shared<T>(std::move(v));
}

// ---- writing ----

void WriteTextMap(JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

// An Order without text still yields an object, so a sort entry becomes "timestamp":{} and the
// field stays in the sort with the store's default direction.
void WriteOrder(JsonWriter& w, const Order& o) {
  w.BeginObject();
  if (!o.Order.empty()) {
    w.Key("order");
    w.String(o.Order);
  }
  w.EndObject();
}

void WriteOrderMap(JsonWriter& w, const std::map<std::string, Order>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    WriteOrder(w, v);
  }
  w.EndObject();
}

// The bounds are plain integers here, so 0 stands for "no bound" and its key is dropped. That
// differs from FloatRange, whose optional bounds can carry a real 0.
void WriteTimestampRange(JsonWriter& w, const TimestampRange& r) {
  w.BeginObject();
  if (r.GTE != 0) {
    w.Key("gte");
    w.Int(r.GTE);
  }
  if (r.LT != 0) {
    w.Key("lt");
    w.Int(r.LT);
  }
  if (!r.Format.empty()) {
    w.Key("format");
    w.String(r.Format);
  }
  w.EndObject();
}

// Presence decides, not the value: an optional holding 0.0 is written as 0. The score ranges need
// this, since their common border is exactly 0.
void WriteOptFloat(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  w.Float(*v);
}

void WriteFloatRange(JsonWriter& w, const FloatRange& r) {
  w.BeginObject();
  WriteOptFloat(w, "lt", r.LT);
  WriteOptFloat(w, "lte", r.LTE);
  WriteOptFloat(w, "gt", r.GT);
  WriteOptFloat(w, "gte", r.GTE);
  w.EndObject();
}

void WriteRange(JsonWriter& w, const Range& r) {
  w.BeginObject();
  if (r.Timestamp) {
    w.Key("timestamp");
    WriteTimestampRange(w, *r.Timestamp);
  }
  if (r.TimestampEnd) {
    w.Key("timestamp_end");
    WriteTimestampRange(w, *r.TimestampEnd);
  }
  if (r.ScoreRange) {
    w.Key("score");
    WriteFloatRange(w, *r.ScoreRange);
  }
  if (r.ErrorCount) {
    w.Key("error_count");
    WriteFloatRange(w, *r.ErrorCount);
  }
  w.EndObject();
}

// Declared ahead because the clauses are mutually recursive: a Bool holds Must and Should entries,
// and each of those may hold another Bool.
void WriteBool(JsonWriter& w, const Bool& b);

// Writes each member that is set, but Elasticsearch accepts just one query kind per filter object,
// and one field per "term". The builders below therefore make a separate Filter for each
// condition; do not merge two conditions into one Filter to save an entry.
void WriteFilter(JsonWriter& w, const Filter& f) {
  w.BeginObject();
  if (!f.Term.empty()) {
    w.Key("term");
    WriteTextMap(w, f.Term);
  }
  if (!f.Terms.empty()) {
    w.Key("terms");
    w.BeginObject();
    for (const auto& [k, values] : f.Terms) {
      w.Key(k);
      w.BeginArray();
      for (const auto& v : values) w.String(v);
      w.EndArray();
    }
    w.EndObject();
  }
  if (f.Range) {
    w.Key("range");
    WriteRange(w, *f.Range);
  }
  if (f.Prefix) {
    w.Key("prefix");
    WriteTextMap(w, *f.Prefix);
  }
  if (f.Wildcard) {
    w.Key("wildcard");
    w.BeginObject();
    for (const auto& [k, v] : *f.Wildcard) {
      w.Key(k);
      w.BeginObject();
      if (!v.Value.empty()) {
        w.Key("value");
        w.String(v.Value);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

// Serves "must" and "must_not" alike, since both lists hold entries of the same shape. As with
// filters, an entry is meant to carry a single kind of clause.
void WriteMust(JsonWriter& w, const Must& m) {
  w.BeginObject();
  if (!m.Match.empty()) {
    w.Key("match");
    WriteTextMap(w, m.Match);
  }
  if (m.Bool) {
    w.Key("bool");
    WriteBool(w, *m.Bool);
  }
  if (!m.Exists.empty()) {
    w.Key("exists");
    WriteTextMap(w, m.Exists);
  }
  w.EndObject();
}

void WriteShould(JsonWriter& w, const Should& s) {
  w.BeginObject();
  if (!s.Match.empty()) {
    w.Key("match");
    WriteTextMap(w, s.Match);
  }
  if (s.Bool) {
    w.Key("bool");
    WriteBool(w, *s.Bool);
  }
  w.EndObject();
}

// Leaves the key out for an empty list, so callers need not check first. `write` is called as
// write(w, item) and has to emit exactly one JSON value, or the array breaks.
template <class T, class F>
void WriteList(JsonWriter& w, std::string_view key, const std::vector<T>& list, F write) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& x : list) write(w, x);
  w.EndArray();
}

// With no clause at all this writes {}, which Elasticsearch takes as a query that matches every
// document. That is why the request builders can create an empty Bool up front and fill it only if
// conditions turn up.
void WriteBool(JsonWriter& w, const Bool& b) {
  w.BeginObject();
  WriteList(w, "filter", b.Filter, WriteFilter);
  WriteList(w, "must", b.Must, WriteMust);
  WriteList(w, "must_not", b.MustNot, WriteMust);
  WriteList(w, "should", b.Should, WriteShould);
  w.EndObject();
}

void WriteField(JsonWriter& w, const Field& f) {
  w.BeginObject();
  if (!f.Field.empty()) {
    w.Key("field");
    w.String(f.Field);
  }
  w.EndObject();
}

// Used in three places: a plain terms aggregation, one source of a composite aggregation and one
// member of multi_terms. The last two do not take a size of their own, so Size 0 has to drop the
// key; in a plain terms aggregation it leaves the bucket count to the store's default.
void WriteTerms(JsonWriter& w, const Terms& t) {
  w.BeginObject();
  if (!t.Field.empty()) {
    w.Key("field");
    w.String(t.Field);
  }
  if (t.Size != 0) {
    w.Key("size");
    w.Int(t.Size);
  }
  // Asks for one slice of the terms: the store spreads them over num_partitions groups and returns
  // the group numbered partition, counted from 0. Both numbers are optionals, so partition 0 is
  // written and not mistaken for an absent one.
  if (t.Include) {
    w.Key("include");
    w.BeginObject();
    if (t.Include->Partition) {
      w.Key("partition");
      w.Int(*t.Include->Partition);
    }
    if (t.Include->NumPartitions) {
      w.Key("num_partitions");
      w.Int(*t.Include->NumPartitions);
    }
    w.EndObject();
  }
  if (!t.Exclude.empty()) {
    w.Key("exclude");
    w.String(t.Exclude);
  }
  if (t.Missing) {
    w.Key("missing");
    w.String(*t.Missing);
  }
  // The buckets are ordered by a sub-aggregation called "sum_value", so the ResultAgg that owns
  // these terms must also carry Aggs with SumValue set. Without it the store refuses the request
  // because the order points at nothing.
  if (t.Order) {
    w.Key("order");
    w.BeginObject();
    if (!t.Order->Order.empty()) {
      w.Key("sum_value");
      w.String(t.Order->Order);
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteDateHistogram(JsonWriter& w, const DateHistogram& d) {
  w.BeginObject();
  if (!d.Field.empty()) {
    w.Key("field");
    w.String(d.Field);
  }
  if (!d.FixedInterval.empty()) {
    w.Key("fixed_interval");
    w.String(d.FixedInterval);
  }
  if (d.MinDocCount) {
    w.Key("min_doc_count");
    w.Int(*d.MinDocCount);
  }
  if (d.ExtendedBounds) {
    w.Key("extended_bounds");
    w.BeginObject();
    if (d.ExtendedBounds->Min != 0) {
      w.Key("min");
      w.Int(d.ExtendedBounds->Min);
    }
    if (d.ExtendedBounds->Max != 0) {
      w.Key("max");
      w.Int(d.ExtendedBounds->Max);
    }
    w.EndObject();
  }
  w.EndObject();
}

// Elasticsearch wants one source per object in the composite list, so a caller sets one member per
// Sources and adds further ones to the list. The names match those in WriteKey, because the
// store's resume key is made of source names; rename one and the "after" key no longer fits.
void WriteSources(JsonWriter& w, const Sources& s) {
  w.BeginObject();
  const std::pair<const char*, const std::shared_ptr<SourceTerm>*> terms[] = {
      {"k8s_namespace", &s.K8SNamespace},
      {"k8s_pod_name", &s.K8SPodName},
      {"k8s_controller_kind", &s.K8SControllerKind},
      {"k8s_controller_logical_name", &s.K8SControllerLogicalName},
      {"k8s_container_name", &s.K8sContainerName},
      {"k8s_container_image", &s.K8sContainerImage},
      {"ecs_cluster", &s.ECSCluster},
      {"ecs_container", &s.ECSContainerName},
      {"ecs_task_family", &s.ECSTaskFamily},
      {"ecs_task_version", &s.ECSTaskVersion},
      {"docker_container_name", &s.DockerContainerName},
      {"tag", &s.Tag},
      {"host", &s.Host},
      {"src_type", &s.SourceType},
      {"src_name", &s.SourceName},
      {"logical_source", &s.LogicalSource},
      {"name", &s.Name},
      {"score", &s.Score},
  };
  for (const auto& [key, member] : terms) {
    if (!*member) continue;
    w.Key(key);
    w.BeginObject();
    w.Key("terms");
    WriteTerms(w, (*member)->Terms);
    w.EndObject();
  }
  if (s.Date) {
    w.Key("date");
    w.BeginObject();
    if (s.Date->DateHistogram) {
      w.Key("date_histogram");
      WriteDateHistogram(w, *s.Date->DateHistogram);
    }
    w.EndObject();
  }
  w.EndObject();
}

// Declared ahead because aggregations nest: WriteSubAggs writes an Aggs inside a bucket
// aggregation that itself belongs to an Aggs.
void WriteAggs(JsonWriter& w, const Aggs& a);

void WriteSubAggs(JsonWriter& w, const std::shared_ptr<Aggs>& aggs) {
  if (!aggs) return;
  w.Key("aggs");
  WriteAggs(w, *aggs);
}

// `name` is the label the answer comes back under, `kind` is Elasticsearch's aggregation type. For
// SumValue on the field value this gives "sum_value":{"sum":{"field":"value"}}. A null agg writes
// nothing.
void WriteFieldAgg(JsonWriter& w, std::string_view name, std::string_view kind,
                   const std::shared_ptr<FieldAgg>& agg) {
  if (!agg) return;
  w.Key(name);
  w.BeginObject();
  if (agg->Field) {
    w.Key(kind);
    WriteField(w, *agg->Field);
  }
  w.EndObject();
}

// Writes one level of aggregations, with one key for each member that is set. The keys are labels
// of our own choosing which the store echoes in its answer, so code that reads answers depends on
// them. Buckets recurse through WriteSubAggs; metrics such as sum or max are leaves and have no
// level below.
void WriteAggs(JsonWriter& w, const Aggs& a) {
  w.BeginObject();
  // Shared by "result" and "nested", which differ only in their label. Several grouping levels
  // show up as "nested" inside the "aggs" of the outer "nested", so a reader of the answer
  // descends by the same name at each level.
  auto terms_agg = [&](std::string_view name, const std::shared_ptr<ResultAgg>& r) {
    if (!r) return;
    w.Key(name);
    w.BeginObject();
    if (r->Terms) {
      w.Key("terms");
      WriteTerms(w, *r->Terms);
    }
    WriteSubAggs(w, r->Aggs);
    w.EndObject();
  };
  terms_agg("result", a.Result);
  if (a.CompositeResult) {
    w.Key("composite_result");
    w.BeginObject();
    if (const auto& c = a.CompositeResult->Composite) {
      w.Key("composite");
      w.BeginObject();
      // Present from the second page on: the store continues with the buckets that follow this
      // key. Leaving it out starts at the first bucket.
      if (c->After) {
        w.Key("after");
        WriteKey(w, *c->After);
      }
      if (c->Size != 0) {
        w.Key("size");
        w.Int(c->Size);
      }
      WriteList(w, "sources", c->Sources, WriteSources);
      w.EndObject();
    }
    WriteSubAggs(w, a.CompositeResult->Aggs);
    w.EndObject();
  }
  if (a.DateResult) {
    w.Key("date_result");
    w.BeginObject();
    if (a.DateResult->DateHistogram) {
      w.Key("date_histogram");
      WriteDateHistogram(w, *a.DateResult->DateHistogram);
    }
    WriteSubAggs(w, a.DateResult->Aggs);
    w.EndObject();
  }
  if (a.BucketResult) {
    w.Key("bucket_result");
    w.BeginObject();
    if (const auto& b = a.BucketResult->AvgBucket) {
      w.Key("avg_bucket");
      w.BeginObject();
      if (!b->BucketPath.empty()) {
        w.Key("buckets_path");
        w.String(b->BucketPath);
      }
      if (!b->GapPolicy.empty()) {
        w.Key("gap_policy");
        w.String(b->GapPolicy);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  terms_agg("nested", a.NestedResult);
  if (a.MultiTermResult) {
    w.Key("multi_term_result");
    w.BeginObject();
    if (const auto& m = a.MultiTermResult->MultiTerms) {
      w.Key("multi_terms");
      w.BeginObject();
      if (!m->Terms.empty()) {
        w.Key("terms");
        w.BeginArray();
        for (const auto& t : m->Terms) {
          // A null entry is written as null rather than skipped, so the array keeps one element
          // per list entry.
          if (t) {
            WriteTerms(w, *t);
          } else {
            w.Null();
          }
        }
        w.EndArray();
      }
      if (m->Size != 0) {
        w.Key("size");
        w.Int(m->Size);
      }
      w.EndObject();
    }
    WriteSubAggs(w, a.MultiTermResult->Aggs);
    w.EndObject();
  }
  if (a.TopHitResult) {
    w.Key("top_hit_result");
    w.BeginObject();
    if (const auto& t = a.TopHitResult->TopHits) {
      w.Key("top_hits");
      w.BeginObject();
      if (!t->Sort.empty()) {
        w.Key("sort");
        WriteOrderMap(w, t->Sort);
      }
      if (t->From != 0) {
        w.Key("from");
        w.Int(t->From);
      }
      if (t->Size != 0) {
        w.Key("size");
        w.Int(t->Size);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  if (a.TopMetricsResult) {
    w.Key("top_metrics_result");
    w.BeginObject();
    // Unlike most nodes here, this one and the range aggregation below write their plain members
    // even when empty or 0; only the node itself and the optional range bounds can be absent.
    if (const auto& t = a.TopMetricsResult->TopMetrics) {
      w.Key("top_metrics");
      w.BeginObject();
      w.Key("metrics");
      WriteField(w, t->Metrics);
      w.Key("sort");
      WriteTextMap(w, t->Sort);
      w.Key("size");
      w.Int(t->Size);
      w.EndObject();
    }
    w.EndObject();
  }
  if (a.RangeResult) {
    w.Key("range_result");
    w.BeginObject();
    if (const auto& r = a.RangeResult->AggRange) {
      w.Key("range");
      w.BeginObject();
      w.Key("field");
      w.String(r->Field);
      w.Key("keyed");
      w.Bool(r->Keyed);
      w.Key("ranges");
      w.BeginArray();
      for (const auto& x : r->Ranges) {
        w.BeginObject();
        if (x.Key) {
          w.Key("key");
          w.String(*x.Key);
        }
        WriteOptFloat(w, "from", x.From);
        WriteOptFloat(w, "to", x.To);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    WriteSubAggs(w, a.RangeResult->Aggs);
    w.EndObject();
  }
  WriteFieldAgg(w, "sum_value", "sum", a.SumValue);
  WriteFieldAgg(w, "max_value", "max", a.MaxValue);
  WriteFieldAgg(w, "min_value", "min", a.MinValue);
  WriteFieldAgg(w, "avg_value", "avg", a.AvgValue);
  WriteFieldAgg(w, "count_value", "value_count", a.CountValue);
  WriteFieldAgg(w, "stats_value", "stats", a.StatsValue);
  if (a.PercentilesValue) {
    w.Key("percentiles_value");
    w.BeginObject();
    if (const auto& p = a.PercentilesValue->Percentiles) {
      w.Key("percentiles");
      w.BeginObject();
      if (!p->Field.empty()) {
        w.Key("field");
        w.String(p->Field);
      }
      // Keyed is text in this node, so it goes out as the JSON string "false", not as a JSON
      // boolean. Empty text leaves the key out.
      if (!p->Keyed.empty()) {
        w.Key("keyed");
        w.String(p->Keyed);
      }
      if (!p->Percents.empty()) {
        w.Key("percents");
        w.BeginArray();
        for (int64_t v : p->Percents) w.Int(v);
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  WriteFieldAgg(w, "type_count", "cardinality", a.TypeCountValue);
  // bucket_sort orders and cuts the buckets of the aggregation that encloses it; it does not sort
  // hits. It therefore only makes sense in an Aggs that sits below a bucket aggregation such as a
  // date histogram or a terms group.
  if (a.Sort) {
    w.Key("aggregation_sort");
    w.BeginObject();
    if (const auto& b = a.Sort->BucketSort) {
      w.Key("bucket_sort");
      w.BeginObject();
      WriteList(w, "sort", b->Sort, [](JsonWriter& w, const SubSort& s) {
        w.BeginObject();
        // These keys are paths to the metrics written beside this sort, so each must equal the
        // label WriteAggs gives that metric. A sort on avg_value needs AvgValue set in the same
        // Aggs.
        const std::pair<const char*, const std::shared_ptr<Order>*> orders[] = {
            {"sum_value", &s.SumValue}, {"max_value", &s.MaxValue},
            {"min_value", &s.MinValue}, {"avg_value", &s.AvgValue}};
        for (const auto& [key, order] : orders) {
          if (!*order) continue;
          w.Key(key);
          WriteOrder(w, **order);
        }
        w.EndObject();
      });
      if (b->Size != 0) {
        w.Key("size");
        w.Int(b->Size);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  WriteFieldAgg(w, "distinct_value", "cardinality", a.DistinctValue);
  w.EndObject();
}

// Size is written even when 0, because 0 is a request in itself: aggregations without hits. If the
// key were dropped, the store would return its default ten hits. track_total_hits is written even
// when false for the same reason, as the store's default is to count up to a limit.
void WriteRequest(JsonWriter& w, const SearchRequest& r) {
  w.BeginObject();
  w.Key("from");
  w.Int(r.From);
  w.Key("size");
  w.Int(r.Size);
  if (r.RuntimeMappings) {
    w.Key("runtime_mappings");
    w.BeginObject();
    for (const auto& [name, m] : *r.RuntimeMappings) {
      w.Key(name);
      w.BeginObject();
      w.Key("type");
      w.String(m.Type);
      w.Key("script");
      w.BeginObject();
      w.Key("source");
      w.String(m.Script.Source);
      w.EndObject();
      w.EndObject();
    }
    w.EndObject();
  }
  if (r.Query) {
    w.Key("query");
    w.BeginObject();
    if (r.Query->Bool) {
      w.Key("bool");
      WriteBool(w, *r.Query->Bool);
    }
    w.EndObject();
  }
  if (r.Aggs) {
    w.Key("aggs");
    WriteAggs(w, *r.Aggs);
  }
  if (!r.Sort.empty()) {
    w.Key("sort");
    WriteOrderMap(w, r.Sort);
  }
  if (!r.SearchAfter.empty()) {
    w.Key("search_after");
    w.BeginArray();
    // The values go through the generic Write and keep their own JSON type, since a resume
    // position has to match the type of the sort field: a number stays a number and a text stays a
    // text.
    for (const auto& v : r.SearchAfter) w.Write(v);
    w.EndArray();
  }
  w.Key("track_total_hits");
  w.Bool(r.TrackTotalHits);
  w.EndObject();
}

// Re-indents compact JSON with one tab per level and a blank after each colon; empty objects and
// lists stay "{}" and "[]".
std::string Indent(std::string_view compact) {
  // Expects valid JSON without blanks outside strings, as WriteRequest makes it. For example
  // {"a":[1,{}]} becomes an opening brace, then on separate lines "a": [ with one tab, 1, and {}
  // with two tabs each, ] with one tab, and the closing brace. The brackets have to balance,
  // because depth is cast to an unsigned count when the tabs are added.
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth), '\t');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // An escape and the character after it are copied as a pair, so the quote in "a\"b" does not
      // end the string. Otherwise the commas and braces in the rest of that text would be broken
      // into lines.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // Looks one character ahead and consumes the closer together with the opener. Depth stays
        // untouched for such a pair, so no line break lands inside it.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// ---- building ----

Filter TermFilter(const std::string& field, const std::string& value) {
  // Puts exactly one field into Term. WithCustomFilterOrder recognises these filters by that, and
  // the store does not accept a "term" with more than one field.
  Filter f;
  f.Term[field] = value;
  return f;
}

// Drops empty values and returns nothing when none is left. This matters because a "terms" filter
// with an empty list matches no document, whereas an unused query field should not narrow the
// search. The values "a", "" and "b" give ["a","b"]; a list with only "" gives no filter.
std::optional<Filter> TermsOf(const std::string& field, const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  for (const auto& v : values) {
    if (!v.empty()) kept.push_back(v);
  }
  if (kept.empty()) return std::nullopt;
  Filter f;
  f.Terms[field] = std::move(kept);
  return f;
}

// The range is half open: `from` is included and `to` is not, so adjoining windows do not count a
// document twice. WithTimestampEndRange later finds this filter by its Range->Timestamp member.
Filter TimeRange(model::TimePoint from, model::TimePoint to) {
  Filter f;
  f.Range = New<Range>();
  f.Range->Timestamp = New(TimestampRange{UnixMillis(from), UnixMillis(to), "epoch_millis"});
  return f;
}

bool IsSet(model::TimePoint t) { return t != model::TimePoint{}; }

Must MatchOf(const std::string& field, const std::string& value) {
  Must m;
  m.Match[field] = value;
  return m;
}

Should ShouldMatch(const std::string& field, const std::string& value) {
  Should s;
  s.Match[field] = value;
  return s;
}

// The result can go into must, where the field has to exist, or into must_not, where it has to be
// missing. An "exists" clause names its field as a value, so the map key is the fixed word
// "field".
Must ExistsOf(const std::string& field) {
  Must m;
  m.Exists["field"] = field;
  return m;
}

// Size 0 makes WriteTerms leave the size out, which the members of composite and multi_terms
// aggregations need. Pass a size for a plain terms aggregation, or the store returns only its
// default number of buckets.
std::shared_ptr<Terms> TermsOn(std::string field, int64_t size = 0) {
  auto t = New<Terms>();
  t->Field = std::move(field);
  t->Size = size;
  return t;
}

std::shared_ptr<DateHistogram> HistogramOn(std::string interval) {
  auto h = New<DateHistogram>();
  h->Field = "timestamp";
  h->FixedInterval = std::move(interval);
  return h;
}

// Decides whether gaps show. With only_non_empty false, min_doc_count is 0 and the extended bounds
// make the store return buckets without documents from start to end, also before the first and
// after the last document. With true, min_doc_count is 1 and empty buckets are left out whatever
// the bounds say.
std::shared_ptr<DateHistogram> BoundedHistogram(std::string interval, bool only_non_empty,
                                                model::TimePoint start, model::TimePoint end) {
  auto h = HistogramOn(std::move(interval));
  h->MinDocCount = only_non_empty ? 1 : 0;
  h->ExtendedBounds = New(ExtendedDateBounds{UnixMillis(start), UnixMillis(end)});
  return h;
}

// Only names the field. Whether it becomes a sum, a maximum or a distinct count depends on the
// Aggs member the result is assigned to, as WriteAggs pairs each member with its kind.
std::shared_ptr<FieldAgg> FieldAggOf(std::string field) {
  return New(FieldAgg{New(Field{std::move(field)})});
}

std::shared_ptr<Aggs> SumValueAggs() {
  auto a = New<Aggs>();
  a->SumValue = FieldAggOf("value");
  return a;
}

using ListField = std::pair<const std::vector<std::string> model::MultiTermsFields::*, const char*>;

// Pairs each list member of MultiTermsFields with its stored field name, so that one loop in
// NewSearchRequest covers them all. The row order is the order of the filters in the request.
// NewMetricSearchRequest spells out its own sequence, so a new list field has to be added there as
// well.
const ListField kLogListFields[] = {
    {&model::MultiTermsFields::Tag, "tag"},
    {&model::MultiTermsFields::Host, "host"},
    {&model::MultiTermsFields::ConfID, "conf_id"},
    {&model::MultiTermsFields::SourceName, "src_name"},
    {&model::MultiTermsFields::SourceType, "src_type"},
    {&model::MultiTermsFields::ECSCluster, "ecs_cluster"},
    {&model::MultiTermsFields::ECSContainerName, "ecs_container"},
    {&model::MultiTermsFields::ECSTaskFamily, "ecs_task_family"},
    {&model::MultiTermsFields::ECSTaskVersion, "ecs_task_version"},
    {&model::MultiTermsFields::K8sNamespace, "k8s_namespace"},
    {&model::MultiTermsFields::K8sPodName, "k8s_pod_name"},
    {&model::MultiTermsFields::K8sControllerKind, "k8s_controller_kind"},
    {&model::MultiTermsFields::K8sControllerLogicalName, "k8s_controller_logical_name"},
    {&model::MultiTermsFields::K8sContainerName, "k8s_container_name"},
    {&model::MultiTermsFields::K8sContainerImage, "k8s_container_image"},
    {&model::MultiTermsFields::DockerContainerName, "docker_container_name"},
    {&model::MultiTermsFields::DockerImageName, "docker_image"},
    {&model::MultiTermsFields::FileGlobPath, "file_glob_path"},
};

// Built on first use and kept for the life of the process, like the tables below, so Lookup can
// hand out references into it. Names that are not listed pass through unchanged.
const std::map<std::string, std::string>& NegativeFilterFieldNames() {
  static const std::map<std::string, std::string> m = {
      {"sourcetype", "src_type"}, {"sourceType", "src_type"}, {"source", "src_name"},
      {"configid", "conf_id"},    {"mean", "avg"},            {"median", "percentiles"},
      {"buildVersion", "build_version"}};
  return m;
}

const std::map<std::string, std::string>& DimensionFieldNames() {
  static const std::map<std::string, std::string> m = {
      {"tag", "tag"},
      {"configid", "conf_id"},
      {"host", "host"},
      {"source", "src_name"},
      {"sourceType", "src_type"},
      {"statType", "stat_type"},
      {std::string(model::kEcsClusterLabelKey), "ecs_cluster"},
      {std::string(model::kEcsContainerNameLabelKey), "ecs_container"},
      {std::string(model::kEcsVersionLabelKey), "ecs_task_version"},
      {std::string(model::kEcsFamilyLabelKey), "ecs_task_family"},
      {"namespace_name", "k8s_namespace"},
      {"controllerKind", "k8s_controller_kind"},
      {"controllerLogicalName", "k8s_controller_logical_name"},
      {"pod_name", "k8s_pod_name"},
      {"container_name", "k8s_container_name"},
      {"container_image", "k8s_container_image"},
      {"containerName", "docker_container_name"},
      {"imageName", "docker_image"},
      {"globPath", "file_glob_path"},
      {"logicalSource", "logical_source"},
      {"parent_src", "parent_src_name"},
      {"parent_src_type", "parent_src_type"},
      {"app", "app"},
      {"environment", "environment"},
      {"region", "region"},
      {"reason", "reason"},
      {"target", "target"},
      {"data_type", "data_type"},
  };
  return m;
}

const std::map<std::string, std::string>& NestedFieldNames() {
  static const std::map<std::string, std::string> m = {
      {"sourcetype", "src_type"}, {"source_type", "src_type"}, {"source", "src_name"}};
  return m;
}

// Returns a reference either into the table or to `name` itself. The result must not outlive
// `name`: bind it only while the argument lives, or copy it as the callers that fill a Field do.
// DimensionField and NestedField pass this condition on to their callers.
const std::string& Lookup(const std::map<std::string, std::string>& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? name : it->second;
}

// Group-by name -> (member of Sources, terms field).
using SourceMember = std::shared_ptr<SourceTerm> Sources::*;
// Joins a pointer to the Sources member, which fixes the name in the request and the answer, with
// the stored field to read, which may differ: "source" fills SourceName, is written as "src_name"
// and reads src_name. Several group-by names may lead to the same member, as "sourcetype" and
// "source_type" do.
const std::map<std::string, std::pair<SourceMember, std::string>>& CompositeSources() {
  static const std::map<std::string, std::pair<SourceMember, std::string>> m = {
      {"k8s_namespace", {&Sources::K8SNamespace, "k8s_namespace"}},
      {"k8s_pod_name", {&Sources::K8SPodName, "k8s_pod_name"}},
      {"k8s_controller_kind", {&Sources::K8SControllerKind, "k8s_controller_kind"}},
      {"k8s_controller_logical_name",
       {&Sources::K8SControllerLogicalName, "k8s_controller_logical_name"}},
      {"k8s_container_name", {&Sources::K8sContainerName, "k8s_container_name"}},
      {"k8s_container_image", {&Sources::K8sContainerImage, "k8s_container_image"}},
      {"ecs_cluster", {&Sources::ECSCluster, "ecs_cluster"}},
      {"ecs_container", {&Sources::ECSContainerName, "ecs_container"}},
      {"ecs_task_family", {&Sources::ECSTaskFamily, "ecs_task_family"}},
      {"ecs_task_version", {&Sources::ECSTaskVersion, "ecs_task_version"}},
      {"docker_container_name", {&Sources::DockerContainerName, "docker_container_name"}},
      // The image travels under the container-name source, so answers carry it there.
      {"docker_image", {&Sources::DockerContainerName, "docker_image"}},
      {"tag", {&Sources::Tag, "tag"}},
      {"host", {&Sources::Host, "host"}},
      {"sourcetype", {&Sources::SourceType, "src_type"}},
      {"source_type", {&Sources::SourceType, "src_type"}},
      {"source", {&Sources::SourceName, "src_name"}},
      {"logical_source", {&Sources::LogicalSource, "logical_source"}},
      {"name", {&Sources::Name, "name"}},
      {"score", {&Sources::Score, "score"}},
  };
  return m;
}

std::shared_ptr<Aggs> MethodAggs(const model::MetricElasticQuery& q);

// Adds the bucket sort on `name` beside the metric when the query asks for an order.
std::shared_ptr<Aggs> SortedAggs(const model::MetricElasticQuery& q, std::shared_ptr<Aggs> aggs,
                                 std::shared_ptr<Order> SubSort::*member) {
  // Without a sort direction the aggregations go back untouched and Limit has no effect, because
  // the limit is part of the bucket sort. With direction "desc" and limit 5 the enclosing
  // aggregation keeps its five highest buckets; a limit below 1 sends no size and sorts without
  // cutting.
  const auto& p = q.AggregationParams;
  if (p.Sort.empty()) return aggs;
  SubSort s;
  s.*member = New(Order{p.Sort});
  auto bs = New<BucketSort>();
  bs->Sort.push_back(std::move(s));
  if (p.Limit >= 1) bs->Size = p.Limit;
  aggs->Sort = New(AggregationSort{bs});
  return aggs;
}

// Maps the method name to one metric over the field value. Only avg, sum, max and min get the
// bucket sort; count and percentiles return before it. Any other name, and also an empty one when
// only a window is set, ends as a distinct count of AggregatedField, under the name the query
// gives it.
std::shared_ptr<Aggs> MethodAggs(const model::MetricElasticQuery& q) {
  const std::string& method = q.AggregationParams.Method;
  auto a = New<Aggs>();
  if (method == "avg") {
    a->AvgValue = FieldAggOf("value");
    return SortedAggs(q, a, &SubSort::AvgValue);
  }
  if (method == "sum") {
    a->SumValue = FieldAggOf("value");
    return SortedAggs(q, a, &SubSort::SumValue);
  }
  if (method == "max") {
    a->MaxValue = FieldAggOf("value");
    return SortedAggs(q, a, &SubSort::MaxValue);
  }
  if (method == "min") {
    a->MinValue = FieldAggOf("value");
    return SortedAggs(q, a, &SubSort::MinValue);
  }
  if (method == "count") {
    a->CountValue = FieldAggOf("value");
    return a;
  }
  if (method == "percentiles") {
    // The list holds the single percentile 50, so the method "percentiles" yields the median.
    a->PercentilesValue = New(PercentilesValue{New(PercentilesField{"value", "false", {50}})});
    return a;
  }
  a->TypeCountValue = FieldAggOf(q.AggregationParams.AggregatedField);
  return a;
}

// Runs after the options. `slot` marks where the metric goes: the request's top level, or below
// the group-by level when there is one. The first match wins, in the order cardinality, window,
// method, selector; with no match, the slot stays as it was. Without group-bys a match thus
// replaces an aggregation set by an option; with group-bys the new top level replaces it in any
// case.
void AdjustAggregations(SearchRequest& req, const model::MetricElasticQuery& q) {
  std::shared_ptr<Aggs>* slot = &req.Aggs;
  if (!q.GroupBys.empty()) {
    req.Size = 0;
    std::vector<std::shared_ptr<Terms>> terms;
    for (const auto& name : q.GroupBys) {
      auto t = New<Terms>();
      t->Field = DimensionField(name);
      // With "missing" set, documents that lack the field are collected in a bucket of their own.
      // Without it they would drop out of the grouping and their values out of the totals.
      t->Missing = "";
      terms.push_back(std::move(t));
    }
    auto top = New<Aggs>();
    // A single name needs the plain terms form, since Elasticsearch demands at least two members
    // in multi_terms. In both branches `slot` points into a node on the heap that req.Aggs keeps
    // alive after `top` is gone.
    if (terms.size() == 1) {
      top->Result = New(ResultAgg{terms.front(), nullptr});
      slot = &top->Result->Aggs;
    } else {
      top->MultiTermResult = New(MultiTermResult{New(MultiTerms{std::move(terms), 10000}), nullptr});
      slot = &top->MultiTermResult->Aggs;
    }
    req.Aggs = top;
  }
  const auto& p = q.AggregationParams;
  if (p.Method == "cardinality") {
    auto a = New<Aggs>();
    a->TypeCountValue = FieldAggOf(DimensionField(p.AggregatedField));
    *slot = a;
  } else if (p.Window > Duration::zero()) {
    req.Size = 0;
    // The interval is cut to whole seconds: a window of 5 minutes becomes "300s", and one of 1500
    // ms becomes "1s".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(p.Window).count();
    auto hist = HistogramOn(Sprintf("%ds", secs));
    auto a = New<Aggs>();
    a->DateResult = New(DateResult{hist, MethodAggs(q)});
    *slot = a;
  } else if (!p.Method.empty()) {
    *slot = MethodAggs(q);
  } else if (!q.Selector.empty()) {
    req.Size = 0;
    auto a = New<Aggs>();
    const std::string& s = q.Selector;
    if (s == "avg") {
      a->AvgValue = FieldAggOf("value");
    } else if (s == "sum") {
      a->SumValue = FieldAggOf("value");
    } else if (s == "max") {
      a->MaxValue = FieldAggOf("value");
    } else if (s == "min") {
      a->MinValue = FieldAggOf("value");
    } else if (s == "last" || s == "first") {
      // Fetches one hit per bucket with the timestamp order deciding which: descending puts the
      // newest document first for "last", ascending the oldest for "first".
      auto th = New<TopHits>();
      th->Sort["timestamp"] = Order{s == "last" ? "desc" : "asc"};
      th->Size = 1;
      a->TopHitResult = New(TopHitResult{th});
    } else {
      // An unknown selector leaves the slot alone, so a group-by level built above stays, without
      // a metric. The hit size has already been set to 0 at this point.
      return;
    }
    *slot = a;
  }
}

// Later options see the work of earlier ones, so their order in the list matters; WithTermAgg with
// `keep`, for one, needs the histogram to be there already. Empty function objects are skipped, as
// calling one would throw.
void ApplyOptions(SearchRequest& req, const std::vector<SearchOption>& options) {
  for (const auto& o : options) {
    if (o) o(req);
  }
}

// The names end up between single quotes in a script source, where a quote or a backslash would
// change the script's meaning. Only ASCII letters, digits and the four signs below pass; the empty
// name does not, nor does any byte of a non-ASCII letter.
bool ValidScriptField(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// A default-constructed time point stands for "not set" and maps to kZeroTimeMillis. All other
// times are rounded down to the millisecond, including those before 1970.
int64_t UnixMillis(model::TimePoint t) {
  if (t == model::TimePoint{}) return kZeroTimeMillis;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Integer division cuts towards zero, which would round times before the epoch upwards.
  // Borrowing a second corrects that: -1 ns gives secs 0 and rest -1, then secs -1 and rest
  // 999999999, and finally -1000 + 999 = -1 ms instead of 0.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return secs * 1000 + rest / 1'000'000;
}

// Writes a composite bucket's key so that it can be sent back as "after". The texts are optionals
// because a present but empty text is a valid bucket value and must be returned as it was, while
// an absent one means that the grouping has no such source. Score follows the same rule; Date
// counts as absent when 0.
void WriteKey(JsonWriter& w, const Key& k) {
  w.BeginObject();
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"k8s_namespace", &k.K8SNamespace},
      {"k8s_pod_name", &k.K8SPodName},
      {"k8s_controller_kind", &k.K8SControllerKind},
      {"k8s_controller_logical_name", &k.K8SControllerLogicalName},
      {"k8s_container_name", &k.K8sContainerName},
      {"k8s_container_image", &k.K8sContainerImage},
      {"ecs_cluster", &k.ECSCluster},
      {"ecs_container", &k.ECSContainerName},
      {"ecs_task_family", &k.ECSTaskFamily},
      {"ecs_task_version", &k.ECSTaskVersion},
      {"docker_container_name", &k.DockerContainerName},
      {"tag", &k.Tag},
      {"host", &k.Host},
      {"src_type", &k.SourceType},
      {"src_name", &k.SourceName},
      {"logical_source", &k.LogicalSource},
      {"name", &k.Name},
  };
  for (const auto& [key, v] : texts) {
    if (!*v) continue;
    w.Key(key);
    w.String(**v);
  }
  WriteOptFloat(w, "score", k.Score);
  if (k.Date != 0) {
    w.Key("date");
    w.Int(k.Date);
  }
  w.EndObject();
}

// The compact JSON body, or an error. A refusal recorded by an option is checked first, before any
// encoding, so such a request never produces a body. Nothing is cached: each call encodes the tree
// as it stands.
Result<std::string> SearchRequest::Reader() const {
  if (Refused) return Errorf("failed to marshal search request: %v", *Refused);
  std::string out;
  std::optional<Error> failed;
  {
    JsonWriter w(out);
    WriteRequest(w, *this);
    // The error is copied out because it belongs to the writer, which ends with this block. `out`
    // is returned only after the writer that refers to it is gone.
    if (!w.ok()) failed = *w.error();
  }
  if (failed) return Errorf("failed to marshal search request: %v", *failed);
  return out;
}

Result<std::string> SearchRequest::PrettyReader() const {
  auto compact = Reader();
  if (!compact) return compact.error();
  return Indent(*compact);
}

// Never fails: a request that cannot be encoded gives its reason in angle brackets instead of
// JSON. Use it and String for display, and Reader or PrettyReader where the caller has to notice a
// failure.
std::string SearchRequest::PrettyString() const {
  if (Refused) return Sprintf("<failed to marshal search request: %v>", *Refused);
  auto compact = Reader();
  if (!compact) {
    // Reader's error already reads "failed to marshal search request: ...".
    return "<" + compact.error().message() + ">";
  }
  return Indent(*compact);
}

std::string SearchRequest::String() const {
  auto compact = Reader();
  if (!compact) return Sprintf("<failed converting SearchRequest to Reader: %v>", compact.error());
  return std::move(*compact);
}

// Creates the query and its bool part on demand, so an option can add clauses to a request that
// has none. The type is written elastic::Query because the member Query hides it in this scope.
// The reference stays good as long as nobody replaces Query or its Bool.
Bool& SearchRequest::BoolClauses() {
  if (!Query) Query = New<elastic::Query>();
  if (!Query->Bool) Query->Bool = New<Bool>();
  return *Query->Bool;
}

const std::string& DimensionField(const std::string& name) { return Lookup(DimensionFieldNames(), name); }
const std::string& NestedField(const std::string& name) { return Lookup(NestedFieldNames(), name); }

// Builds the search for log documents, newest first. Conditions that need an exact value go into
// "filter", which does not affect scoring; text searches on the message go into must and must_not.
// Unset query fields add nothing, and the options run last so that they see the complete request.
SearchRequest NewSearchRequest(const model::LogQuery& q, const std::vector<SearchOption>& options) {
  SearchRequest req;
  req.From = q.Start;
  req.Size = q.Size;
  req.Query = New(Query{New<Bool>()});
  req.Sort["timestamp"] = Order{"desc"};
  std::vector<Filter> filters;
  std::vector<Should> names;
  if (!q.OrgID.empty()) filters.push_back(TermFilter("org_id", q.OrgID));
  if (IsSet(q.From) || IsSet(q.To)) filters.push_back(TimeRange(q.From, q.To));
  if (q.Score) {
    Filter f;
    f.Range = New<Range>();
    f.Range->ScoreRange = New<FloatRange>();
    // An exclusive upper bound: a Score of -0.5 finds documents scored below -0.5, not those at
    // it. The query field is an optional, so a bound of 0 works too.
    f.Range->ScoreRange->LT = *q.Score;
    filters.push_back(std::move(f));
  }
  // Two or more comma-separated names become alternatives, so "a,b" finds documents named a or b.
  // A single name takes the cheaper exact filter.
  auto name_pieces = SplitAll(q.Name, ',');
  if (name_pieces.size() >= 2) {
    for (const auto& piece : name_pieces) names.push_back(ShouldMatch("name", piece));
  } else if (!q.Name.empty()) {
    filters.push_back(TermFilter("name", q.Name));
  }
  // The label becomes part of the field path: the label team is searched in
  // custom_labels_flattened.team. Metric documents keep their labels under custom_labels instead,
  // so the two prefixes are not interchangeable.
  for (const auto& [label, values] : q.MultiTermsFields.CustomLabels) {
    if (auto f = TermsOf("custom_labels_flattened." + label, values)) filters.push_back(std::move(*f));
  }
  for (const auto& [member, field] : kLogListFields) {
    if (auto f = TermsOf(field, q.MultiTermsFields.*member)) filters.push_back(std::move(*f));
  }
  const std::pair<const std::string*, const char*> singles[] = {
      {&q.StatType, "stat_type"}, {&q.LogicalSource, "logical_source"}, {&q.Type, "type"},
      {&q.FQAC, "fqac_id"},       {&q.SubType, "sub_type"},             {&q.AlertDefID, "alert_def_id"},
      {&q.GroupID, "group_id"},   {&q.EventID, "event_id"},             {&q.App, "app"},
      {&q.Environment, "environment"}, {&q.Region, "region"}};
  for (const auto& [value, field] : singles) {
    if (!value->empty()) filters.push_back(TermFilter(field, *value));
  }
  Bool& b = *req.Query->Bool;
  if (!filters.empty()) b.Filter = std::move(filters);
  // The alternatives are wrapped in a Bool of their own inside must. Placed directly beside the
  // filters, "should" clauses would be optional and documents matching none of the names would be
  // found as well.
  if (!names.empty()) {
    Must m;
    m.Bool = New<Bool>();
    m.Bool->Should = std::move(names);
    b.Must.push_back(std::move(m));
  }
  // Each included piece is a must clause of its own, so "timeout,db" needs both in the message.
  // For exclusions below it is the reverse: one matching piece is enough to drop a document.
  for (const auto& piece : SplitAll(q.Include, ',')) {
    if (!piece.empty()) b.Must.push_back(MatchOf("msg", piece));
  }
  for (const auto& piece : SplitAll(q.Exclude, ',')) {
    if (!piece.empty()) b.MustNot.push_back(MatchOf("msg", piece));
  }
  ApplyOptions(req, options);
  return req;
}

// Builds the search for metric points, oldest first unless the query names a direction. The steps
// at the end are ordered: options first, then AdjustAggregations, so the group-bys, method and
// window of the query have the last word on aggregations and hit size.
SearchRequest NewMetricSearchRequest(const model::MetricElasticQuery& q,
                                     const std::vector<SearchOption>& options) {
  SearchRequest req;
  req.Size = q.Size;
  req.Query = New(Query{New<Bool>()});
  req.Sort["timestamp"] = Order{q.Sort.empty() ? "asc" : q.Sort};
  std::vector<Filter> filters;
  std::vector<Should> shoulds;
  Bool& b = *req.Query->Bool;
  if (!q.OrgID.empty()) filters.push_back(TermFilter("org_id", q.OrgID));
  if (IsSet(q.From) || IsSet(q.To)) filters.push_back(TimeRange(q.From, q.To));
  auto metric_names = SplitAll(q.MetricName, ',');
  // Three ways to use the metric name. Several names are alternatives, and OrFilters are then not
  // looked at. With OrFilters the name is one more alternative: the filter tag=x and the name cpu
  // find points that have either. Otherwise a single name is an exact condition.
  if (metric_names.size() >= 2) {
    for (const auto& piece : metric_names) shoulds.push_back(ShouldMatch("metric_name", piece));
  } else if (!q.OrFilters.empty()) {
    for (const auto& f : q.OrFilters) shoulds.push_back(ShouldMatch(f.Name, f.Value));
    shoulds.push_back(ShouldMatch("metric_name", q.MetricName));
  } else if (!q.MetricName.empty()) {
    filters.push_back(TermFilter("metric_name", q.MetricName));
  }
  const auto& mt = q.MultiTermsFields;
  auto list = [&](const std::vector<std::string>& values, const char* field) {
    if (auto f = TermsOf(field, values)) filters.push_back(std::move(*f));
  };
  auto single = [&](const std::string& value, const char* field) {
    if (!value.empty()) filters.push_back(TermFilter(field, value));
  };
  list(mt.Tag, "tag");
  list(mt.Host, "host");
  list(mt.SourceType, "src_type");
  single(q.StatType, "stat_type");
  list(mt.ECSCluster, "ecs_cluster");
  list(mt.ECSContainerName, "ecs_container");
  list(mt.ECSTaskFamily, "ecs_task_family");
  list(mt.ECSTaskVersion, "ecs_task_version");
  list(mt.K8sNamespace, "k8s_namespace");
  list(mt.K8sPodName, "k8s_pod_name");
  list(mt.K8sControllerKind, "k8s_controller_kind");
  list(mt.K8sControllerLogicalName, "k8s_controller_logical_name");
  list(mt.K8sContainerName, "k8s_container_name");
  list(mt.K8sContainerImage, "k8s_container_image");
  list(mt.DockerContainerName, "docker_container_name");
  list(mt.DockerImageName, "docker_image");
  list(mt.FileGlobPath, "file_glob_path");
  list(mt.ConfID, "conf_id");
  list(mt.SourceName, "src_name");
  single(q.LogicalSource, "logical_source");
  single(q.Target, "target");
  single(q.IntegrationName, "integration_name");
  single(q.DataType, "data_type");
  single(q.Reason, "reason");
  single(q.App, "app");
  single(q.Environment, "environment");
  single(q.Region, "region");
  single(q.EnvID, "env_id");
  // Asks for points without a parent. Both parent fields get their own must entry, so both have to
  // be absent or empty. ParentSourceName and ParentSourceType are ignored in this mode, as they
  // would contradict it.
  if (q.NoParentSource) {
    for (const char* field : {"parent_src_name", "parent_src_type"}) {
      // The field is missing, or present and empty.
      auto missing = New<Bool>();
      missing->MustNot.push_back(ExistsOf(field));
      auto empty = New<Bool>();
      // An empty text counts as existing for the store, so the must_not above does not catch it.
      // This second alternative asks for a field that is there and equals the empty text.
      empty->Must.push_back(ExistsOf(field));
      empty->Filter.push_back(TermFilter(field, ""));
      Should s1;
      s1.Bool = missing;
      Should s2;
      s2.Bool = empty;
      Must m;
      m.Bool = New<Bool>();
      m.Bool->Should = {std::move(s1), std::move(s2)};
      b.Must.push_back(std::move(m));
    }
  } else {
    single(q.ParentSourceName, "parent_src_name");
    single(q.ParentSourceType, "parent_src_type");
  }
  if (!q.WildcardQuery.empty()) {
    std::string pattern = q.WildcardQuery;
    // Makes the pattern a prefix search: "cpu" becomes "cpu*", and "cpu*" stays as it is. Without
    // the star the pattern would have to match the whole value.
    if (!pattern.ends_with("*")) pattern += "*";
    Filter f;
    f.Wildcard = New<Wildcard>();
    (*f.Wildcard)[q.WildcardField] = WildcardObject{pattern};
    filters.push_back(std::move(f));
  }
  for (const auto& [label, values] : mt.CustomLabels) {
    if (auto f = TermsOf("custom_labels." + label, values)) filters.push_back(std::move(*f));
  }
  if (!filters.empty()) b.Filter = std::move(filters);
  // Wrapped in its own Bool for the same reason as the names of a log search: at least one
  // alternative has to hold.
  if (!shoulds.empty()) {
    Must m;
    m.Bool = New<Bool>();
    m.Bool->Should = std::move(shoulds);
    b.Must.push_back(std::move(m));
  }
  ApplyOptions(req, options);
  AdjustAggregations(req, q);
  return req;
}

// Builds the search for health records. No sort is set, so the order of hits is up to the store
// unless an option adds one.
SearchRequest NewHealthSearchRequest(const model::HealthQuery& q,
                                     const std::vector<SearchOption>& options) {
  SearchRequest req;
  req.Size = q.Size;
  req.Query = New(Query{New<Bool>()});
  std::vector<Filter> filters;
  if (!q.OrgID.empty()) filters.push_back(TermFilter("org_id", q.OrgID));
  if (IsSet(q.From) || IsSet(q.To)) filters.push_back(TimeRange(q.From, q.To));
  const std::pair<const std::string*, const char*> terms[] = {
      {&q.Tag, "tag"}, {&q.Host, "host"}, {&q.ConfigID, "conf_id"}, {&q.Component, "component"}};
  for (const auto& [value, field] : terms) {
    if (!value->empty()) filters.push_back(TermFilter(field, *value));
  }
  if (q.ErrorCountGreaterThan) {
    Filter f;
    f.Range = New<Range>();
    f.Range->ErrorCount = New<FloatRange>();
    // Strictly greater: 0 finds the records with at least one error.
    f.Range->ErrorCount->GT = *q.ErrorCountGreaterThan;
    filters.push_back(std::move(f));
  }
  if (!filters.empty()) req.Query->Bool->Filter = std::move(filters);
  ApplyOptions(req, options);
  return req;
}

// Takes field name to comma-separated values; the values of all entries are excluded
// independently, so {host: "a,b"} drops documents of either host. The map is copied into the
// returned function, so the caller's may go away before the request is built.
SearchOption WithNegativeFilters(const std::map<std::string, std::string>& filters) {
  return [filters](SearchRequest& req) {
    if (filters.empty()) return;
    Bool& b = req.BoolClauses();
    std::vector<MustNot> excluded;
    for (const auto& [key, values] : filters) {
      const std::string& field = Lookup(NegativeFilterFieldNames(), key);
      for (const auto& piece : SplitAll(values, ',')) {
        excluded.push_back(MatchOf(field, piece));
        // Excluding the empty value is meant to drop documents without the field too. The must_not
        // clause alone would let those through, so the field is also required to exist.
        if (piece.empty()) b.Must.push_back(ExistsOf(field));
      }
    }
    b.MustNot = std::move(excluded);
  };
}

// Moves the time window from timestamp to timestamp_end, keeping its bounds and its place among
// the filters. Only the first timestamp range is moved; a request without one stays as it is.
SearchOption WithTimestampEndRange() {
  return [](SearchRequest& req) {
    if (!req.Query || !req.Query->Bool) return;
    for (auto& f : req.Query->Bool->Filter) {
      if (!f.Range || !f.Range->Timestamp) continue;
      // Copied by value, because the filter that holds this range is overwritten below.
      const TimestampRange old = *f.Range->Timestamp;
      Filter replaced;
      replaced.Range = New<Range>();
      replaced.Range->TimestampEnd = New(TimestampRange{old.GTE, old.LT, "epoch_millis"});
      f = std::move(replaced);
      return;
    }
  };
}

// Moves single-value filters on the listed fields to the front. Both groups keep their inner
// order, and the order within `fields` plays no part: with org_id, a time range, tag and host as
// filters, the fields {host, org_id} give org_id, host, time range, tag. Multi-value "terms"
// filters have an empty Term and are not moved forward.
SearchOption WithCustomFilterOrder(const std::vector<std::string>& fields) {
  return [fields](SearchRequest& req) {
    if (fields.empty() || !req.Query || !req.Query->Bool) return;
    auto& filters = req.Query->Bool->Filter;
    auto named = [&](const Filter& f) {
      if (f.Term.size() != 1) return false;
      return std::find(fields.begin(), fields.end(), f.Term.begin()->first) != fields.end();
    };
    std::stable_partition(filters.begin(), filters.end(), named);
  };
}

// Defines fields computed at search time that join several stored values with commas. For the
// fields a and b the script is: if(doc['a'].size() != 0 && doc['b'].size() != 0) {
// emit(doc['a'].value+ ',' +doc['b'].value) }. The size check comes first because reading the
// value of a missing field fails the script; a document that lacks one of them gets no value.
SearchOption WithRuntimeFieldConcat(const std::map<std::string, std::vector<std::string>>& fields,
                                    const std::string& type) {
  return [fields, type](SearchRequest& req) {
    if (fields.empty()) return;
    auto mappings = New<std::map<std::string, Mapping>>();
    for (const auto& [name, listed] : fields) {
      std::vector<std::string> conditions;
      std::vector<std::string> values;
      for (const auto& f : listed) {
        // One bad name refuses the whole request: Reader then returns this error instead of JSON.
        // The mappings are assigned only after the loop, so a half-built set never reaches the
        // request.
        if (!ValidScriptField(f)) {
          req.Refused = Errorf("runtime field %q: the field name %q may hold only letters, digits and \"_.@-\"",
                               name, f);
          return;
        }
        conditions.push_back(Sprintf("doc['%s'].size() != 0", f));
        values.push_back(Sprintf("doc['%s'].value", f));
      }
      (*mappings)[name] = Mapping{
          type, Script{Sprintf("if(%s) { emit(%s) }", internal::JoinAll(conditions, " && "),
                               internal::JoinAll(values, "+ ',' +"))}};
    }
    req.RuntimeMappings = std::move(mappings);
  };
}

SearchOption WithTrackTotalHits() {
  return [](SearchRequest& req) { req.TrackTotalHits = true; };
}

// Counts documents per value of `field`, with 1000 buckets when no size is given. With `keep`, an
// existing date histogram moves below the terms, giving a histogram per value; the option that
// creates it therefore has to come earlier in the list. An earlier aggregation without a date
// histogram is replaced.
SearchOption WithTermAgg(const std::string& field, int64_t size, bool keep) {
  return [field, size, keep](SearchRequest& req) {
    req.Size = 0;
    req.Sort.clear();
    auto old = req.Aggs;
    auto a = New<Aggs>();
    a->Result = New(ResultAgg{TermsOn(field, size > 0 ? size : 1000),
                              keep && old && old->DateResult ? old : nullptr});
    req.Aggs = std::move(a);
  };
}

// Groups by the combination of all fields and returns up to 10000 combinations. The store needs at
// least two fields for this form; use WithTermAgg for one.
SearchOption WithMultiTermsAgg(const std::vector<std::string>& fields) {
  return [fields](SearchRequest& req) {
    req.Size = 0;
    req.Sort.clear();
    std::vector<std::shared_ptr<Terms>> terms;
    for (const auto& f : fields) terms.push_back(TermsOn(f));
    auto a = New<Aggs>();
    a->MultiTermResult = New(MultiTermResult{New(MultiTerms{std::move(terms), 10000}), nullptr});
    req.Aggs = std::move(a);
  };
}

// Returns the `size` values of `field` with the highest totals. The descending order refers to the
// sum_value below each bucket, so the order and SumValueAggs belong together.
SearchOption WithTermAndSumAgg(const std::string& field, int64_t size) {
  return [field, size](SearchRequest& req) {
    req.Size = 0;
    auto a = New<Aggs>();
    auto terms = TermsOn(field, size > 0 ? size : 1000);
    terms->Order = New(SumAggOrder{"desc"});
    a->Result = New(ResultAgg{terms, SumValueAggs()});
    req.Aggs = std::move(a);
  };
}

// Replaces the sort, timestamp included, so that hits are ranked by value alone; the highest come
// first by default.
SearchOption WithValueSort(const std::string& order) {
  return [order](SearchRequest& req) {
    req.Sort.clear();
    req.Sort["value"] = Order{order.empty() ? "desc" : order};
  };
}

// Returns only the number of different values of `field`, without hits or buckets. Elasticsearch
// computes it approximately when there are many.
SearchOption WithCardinalityAgg(const std::string& field) {
  return [field](SearchRequest& req) {
    req.Size = 0;
    req.Sort.clear();
    auto a = New<Aggs>();
    a->DistinctValue = FieldAggOf(field);
    req.Aggs = std::move(a);
  };
}

// Sums values per time interval and group, in pages of up to 10000 buckets. To read on, build the
// request again with the same grouping and interval and pass the last key of the answer as
// `after`.
SearchOption WithCompositeSumHistory(const std::vector<std::string>& group_by,
                                     const std::string& interval, const std::optional<Key>& after) {
  return [group_by, interval, after](SearchRequest& req) {
    req.Size = 0;
    req.Sort.clear();
    auto c = New<Composite>();
    if (after) c->After = New(*after);
    c->Size = 10000;
    Sources date;
    date.Date = New(Date{HistogramOn(interval)});
    // The date is the first source, so the store walks through the buckets by time and then by
    // group. The order of sources is part of the paging order and must stay the same from page to
    // page.
    c->Sources.push_back(std::move(date));
    for (const auto& name : group_by) {
      auto it = CompositeSources().find(name);
      // Group-by names outside the table are skipped without an error, so the result is then
      // grouped more coarsely than asked.
      if (it == CompositeSources().end()) continue;
      Sources s;
      s.*(it->second.first) = New(SourceTerm{*TermsOn(it->second.second)});
      c->Sources.push_back(std::move(s));
    }
    auto a = New<Aggs>();
    a->CompositeResult = New(CompositeResult{c, SumValueAggs()});
    req.Aggs = std::move(a);
  };
}

// Builds terms levels around a date histogram, which holds a sum or, when distinct_field is set, a
// distinct count. With group_by {source, host} and sizes {50} the nesting is src_name with 50
// buckets, host with the default 1000, the histogram, then the metric. All arguments are captured
// by copy.
SearchOption WithNestedSumHistory(const std::vector<std::string>& group_by,
                                  const std::vector<int64_t>& sizes, model::TimePoint start,
                                  model::TimePoint end, const std::string& interval,
                                  const std::string& distinct_field, int64_t partition,
                                  int64_t num_partitions, bool only_non_empty) {
  return [=](SearchRequest& req) {
    req.Size = 0;
    req.Sort.clear();
    auto leaf = New<Aggs>();
    if (distinct_field.empty()) {
      leaf->SumValue = FieldAggOf("value");
    } else {
      leaf->DistinctValue = FieldAggOf(distinct_field);
    }
    auto date = New<Aggs>();
    date->DateResult = New(DateResult{BoundedHistogram(interval, only_non_empty, start, end), leaf});
    // Without groups the histogram is the top level, and sizes and partitions are not used.
    if (group_by.empty()) {
      req.Aggs = date;
      return;
    }
    // Built from the innermost level out.
    std::shared_ptr<Aggs> inner = date;
    // Counts from the last index down to 0; testing before the decrement keeps the unsigned index
    // from wrapping. Each round wraps what has been built so far, so group_by[0] ends up
    // outermost.
    for (size_t i = group_by.size(); i-- > 0;) {
      auto t = New<Terms>();
      t->Field = NestedField(group_by[i]);
      if (i == 0) {
        t->Size = sizes.empty() ? 1000 : sizes[0];
        // Only the outermost level is partitioned. A caller that runs partitions 0 to
        // num_partitions - 1 sees each outer value in one of the answers, complete with its inner
        // levels.
        t->Include = New(Include{partition, num_partitions});
      } else {
        t->Size = i < sizes.size() ? sizes[i] : 1000;
      }
      auto level = New<Aggs>();
      level->NestedResult = New(ResultAgg{t, inner});
      inner = level;
    }
    req.Aggs = inner;
  };
}

// A single series of sums over time, without grouping. It sets DateResult, which is what
// WithTermAgg looks for with `keep`, so the two can be combined by listing this one first.
SearchOption WithSumHistogram(model::TimePoint start, model::TimePoint end,
                              const std::string& interval, bool only_non_empty) {
  return [=](SearchRequest& req) {
    req.Size = 0;
    req.Sort.clear();
    auto a = New<Aggs>();
    a->DateResult = New(DateResult{BoundedHistogram(interval, only_non_empty, start, end), SumValueAggs()});
    req.Aggs = std::move(a);
  };
}

// Splits the sum of values by the sign of the score. The store includes "from" and excludes "to",
// so a score of 0 counts as positive and no document falls into both ranges. Keyed makes the
// answer an object with the names positive and negative rather than a list.
SearchOption WithScoreRangeSumVal() {
  return [](SearchRequest& req) {
    req.Size = 0;
    req.Sort.clear();
    auto r = New<AggRange>();
    r->Field = "score";
    r->Keyed = true;
    r->Ranges.push_back(Ranges{"positive", 0.0, std::nullopt});
    r->Ranges.push_back(Ranges{"negative", std::nullopt, 0.0});
    auto a = New<Aggs>();
    a->RangeResult = New(RangeResult{r, SumValueAggs()});
    req.Aggs = std::move(a);
  };
}

}  // namespace fq::stores::elastic
