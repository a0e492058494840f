/*
 * Builds the text of a Flux query from a MetricQuery. ToFlux first checks function names, sort
 * order and column names, then lays out the pipeline one stage per line, from bucket, range and
 * filters through windows and grouping to sorting, limiting and column choice. Caller-given column
 * names must fit a strict pattern because they are inserted unescaped, while filter values are
 * escaped by SanitizeFilterVal. The first error ends the build, so no partial query is returned.
 * The column sets and function lists are constants built on first use.
 */
#include "fq/stores/metric/flux.h"

#include <algorithm>
#include <ctime>

#include "fq/base/ascii.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/string_ext.h"
#include "fq/model/source_tags.h"

namespace fq::stores::metric {
namespace {

// ^[A-Za-z_][A-Za-z0-9_.-]*$
bool PlainName(std::string_view name) {
  // The emptiness test has to come first, since name[0] is read right after it.
  if (name.empty() || !ascii::IsIdentStart(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!(ascii::IsAlnum(c) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

// Names are later pasted between double quotes as they are, so a name such as a"b must be refused
// here. field only tells the reader of the error which member was wrong.
Result<void> CheckName(std::string_view field, std::string_view name) {
  if (PlainName(name)) return Ok();
  return Errorf("invalid column name %q in MetricQuery.%s: expected letters, digits, '_', '.' or '-'",
                std::string(name), std::string(field));
}

// Empty pieces are kept: "a,,b" gives three parts and an empty input gives one empty part, so
// callers get at least one alternative. The views point into v, whose text must outlive them.
std::vector<std::string_view> SplitComma(std::string_view v) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = v.find(',', start);
    out.push_back(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Only the value is escaped; the column must be a fixed name or have passed CheckName. Column tag
// with value a"b gives r["tag"] == "a\"b".
std::string Condition(std::string_view column, std::string_view value, bool negative) {
  return Sprintf(negative ? "r[\"%s\"] != \"%s\"" : "r[\"%s\"] == \"%s\"", column,
                 SanitizeFilterVal(value, false));
}

std::string OrFilter(std::string_view column, std::string_view value) {
  // A logicalSource value is matched whole, commas included. For other columns "a,b" on host
  // becomes r["host"] == "a" or r["host"] == "b".
  std::vector<std::string_view> alternatives =
      column == "logicalSource" ? std::vector<std::string_view>{value} : SplitComma(value);
  std::string joined;
  for (auto a : alternatives) {
    if (!joined.empty()) joined += " or ";
    joined += Condition(column, a, false);
  }
  return Sprintf("|> filter(fn: (r) => %s)", joined);
}

// The parts are joined with "and" because excluding several values means differing from each one;
// with "or", a row equal to "a" would still pass by differing from "b".
std::string NegativeAndFilter(std::string_view column, std::string_view value) {
  std::string joined;
  for (auto a : SplitComma(value)) {
    if (!joined.empty()) joined += " and ";
    joined += Condition(column, a, true);
  }
  return Sprintf("|> filter(fn: (r) => %s)", joined);
}

// UTC with milliseconds truncated: "2024-01-01T00:00:00.000Z".
std::string FluxTime(model::TimePoint t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 as well, which keeps frac between 0 and 999. For ms = -1,
  // (-1 - 999) / 1000 is -1 second and frac is 999; plain division would give 0 and -1.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int64_t frac = ms - static_cast<int64_t>(secs) * 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  return Sprintf("%s.%03dZ", buf, frac);
}

// An empty result means that no group stage is written, which is not the same as "|> group()", the
// stage that merges all tables. The key "none" asks for the latter and overrides any other keys.
Result<std::string> GroupLine(const model::MetricQuery& q) {
  if (q.GroupBys.empty()) return std::string();
  if (q.GroupBys.contains("none")) return std::string("|> group()");
  std::vector<std::string> columns;
  for (const auto& key : q.GroupBys) {
    if (auto ok = CheckName("GroupBys", key); !ok) return ok.error();
    std::string column = key == "sourcetype" ? "sourceType" : key == "metric_name" ? "_measurement" : key;
    columns.push_back("\"" + column + "\"");
  }
  // Sorted after the renaming, which can change the order: host and metric_name become
  // "_measurement", "host".
  std::sort(columns.begin(), columns.end());
  std::string joined;
  for (const auto& c : columns) joined += (joined.empty() ? "" : ", ") + c;
  return Sprintf("|> group(columns: [%s])", joined);
}

// The comparison is exact, so "Mean" is refused where "mean" is allowed.
Result<void> CheckIn(std::string_view field, std::string_view value,
                     const std::vector<std::string_view>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return Ok();
  std::string list;
  for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  return Errorf("invalid MetricQuery.%s %q: expected one of %s", std::string(field), std::string(value), list);
}

}  // namespace

// The set is a function-local static, so the returned reference stays valid for callers to keep,
// and std::less<> permits lookups by string_view without building a string.
const std::set<std::string, std::less<>>& FluxSystemColumns() {
  static const std::set<std::string, std::less<>> s{"result", "az", "_measurement", "_field", "_value", "_time"};
  return s;
}

const std::set<std::string, std::less<>>& InternalTagKeys() {
  static const std::set<std::string, std::less<>> s{
      "statType", "host", "configid", "controllerKind", "controllerName", "controllerLogicalName",
      "tag", "pod_name", "namespace_name", "pod_id", "docker_id", "source", "container_name",
      "logicalSource", "sourceType", "globPath"};
  return s;
}

const std::set<std::string, std::less<>>& DefaultAttributeKeys() {
  static const std::set<std::string, std::less<>> s{
      "sourceType", "statType", "buildVersion", "sourceIP",
      std::string(model::kEcsClusterLabelKey), std::string(model::kEcsContainerNameLabelKey),
      std::string(model::kEcsVersionLabelKey), std::string(model::kEcsFamilyLabelKey),
      "namespace_name", "controllerKind", "controllerName", "controllerLogicalName", "pod_name",
      "pod_id", "container_name", "container_image", "docker_id", "containerName", "imageName",
      "globPath", "logicalSource", "app", "environment", "region", "reason", "target",
      "integrationName", "envid", "deployment_method", "os", "arch", "data_type",
      "parent_src_type", "parent_src"};
  return s;
}

// ToFlux accepts only these for AggregateFn. The order here is also the order shown in CheckIn's
// error text.
const std::vector<std::string_view>& AggregateFunctions() {
  static const std::vector<std::string_view> v{"mean", "median", "sum", "count", "min", "max"};
  return v;
}

const std::vector<std::string_view>& SelectorFunctions() {
  static const std::vector<std::string_view> v{"first", "last", "min", "max", "sum", "count"};
  return v;
}

// The marker $EMPTY$ is recognised only as the whole value and stands for the empty string.
// Backslashes are escaped in the first pass, before later passes add their own; otherwise the
// added ones would be doubled. Outside regex mode a"b becomes a\"b, and in regex mode a.b becomes
// a\.b.
std::string SanitizeFilterVal(std::string_view value, bool regex) {
  if (value == "$EMPTY$") return "";
  std::string out;
  if (regex) {
    static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
    for (char c : value) {
      if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
  } else {
    for (char c : value) {
      if (c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  std::string slashed;
  for (char c : out) {
    if (c == '/') slashed.push_back('\\');
    slashed.push_back(c);
  }
  if (regex) return slashed;
  std::string quoted;
  for (char c : slashed) {
    if (c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted;
}

Result<std::vector<std::string>> GetFilters(const model::MetricQuery& q) {
  std::vector<std::string> out;
  const std::pair<const std::string*, std::string_view> fixed[] = {
      {&q.MetricName, "_measurement"}, {&q.Tag, "tag"},           {&q.ConfigID, "configid"},
      {&q.Host, "host"},               {&q.SourceName, "source"}, {&q.SourceType, "sourceType"},
      {&q.StatType, "statType"}};
  for (const auto& [value, column] : fixed) {
    // An empty fixed field means no restriction. To match rows whose column is empty, the caller
    // passes $EMPTY$.
    if (!value->empty()) out.push_back(OrFilter(column, *value));
  }
  // NoParentSource wins over the parent name and type, which are then ignored.
  if (q.NoParentSource) {
    out.push_back("|> filter(fn: (r) => not (exists r[\"parent_src\"] or exists r[\"parent_src_type\"]))");
  } else {
    if (!q.ParentSourceName.empty()) out.push_back(OrFilter("parent_src", q.ParentSourceName));
    if (!q.ParentSourceType.empty()) out.push_back(OrFilter("parent_src_type", q.ParentSourceType));
  }
  // Unlike the fixed fields, an empty value here is not skipped: it produces a comparison with the
  // empty string.
  for (const auto& [column, value] : q.CustomFilters) {
    if (auto ok = CheckName("CustomFilters", column); !ok) return ok.error();
    out.push_back(OrFilter(column, value));
  }
  for (const auto& [column, value] : q.NegativeFilters) {
    if (auto ok = CheckName("NegativeFilters", column); !ok) return ok.error();
    out.push_back(NegativeAndFilter(column, value));
  }
  return out;
}

Result<std::string> ToFlux(const model::MetricQuery& q) {
  if (!q.AggregateFn.empty()) {
    if (auto ok = CheckIn("AggregateFn", q.AggregateFn, AggregateFunctions()); !ok) return ok.error();
  } else if (q.AggregateWindow > Duration::zero()) {
    // A function without a window is allowed and becomes a plain call such as "|> mean()"; a
    // window without a function has nothing to apply and is refused.
    return Errorf("invalid MetricQuery.AggregateFn \"\": an aggregate window needs an aggregate function");
  }
  if (!q.Selector.empty()) {
    if (auto ok = CheckIn("Selector", q.Selector, SelectorFunctions()); !ok) return ok.error();
  }
  if (!q.Sort.empty() && !ascii::EqualFold(q.Sort, "asc") && !ascii::EqualFold(q.Sort, "desc")) {
    return Errorf("invalid MetricQuery.Sort %q: expected asc or desc", q.Sort);
  }
  std::vector<std::string> keep;
  for (const auto& k : q.Keep) {
    // A name already in quotes stands as given.
    std::string_view bare = k;
    // The quotes are stripped so that the name inside can be checked, then put back, so host and
    // "host" give the same column. The length test keeps a lone quote character from counting as a
    // quoted name.
    if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
    if (auto ok = CheckName("Keep", bare); !ok) return ok.error();
    keep.push_back("\"" + std::string(bare) + "\"");
  }
  auto filters = GetFilters(q);
  if (!filters) return filters.error();
  auto group = GroupLine(q);
  if (!group) return group.error();

  std::vector<std::string> lines;
  lines.push_back(Sprintf("from(bucket: \"%s\")", SanitizeFilterVal(q.Bucket, false)));
  lines.push_back(Sprintf("|> range(start: %s, stop: %s)", FluxTime(q.From), FluxTime(q.To)));
  lines.push_back("|> filter(fn: (r) => r._field == \"value\")");
  lines.insert(lines.end(), filters->begin(), filters->end());
  const bool windowed = q.AggregateWindow > Duration::zero();
  const std::string window = FormatDuration(q.AggregateWindow);
  if (!group->empty()) {
    // With grouping, the window function runs twice: first per original series, then over the
    // regrouped tables. For sum over 1m, each series gets its minute sum before these are added up
    // per group. Stamping the first result with the window's start keeps it in the same window for
    // the second pass; the stop time of 12:00 to 12:01 would fall into the next one.
    if (windowed) {
      lines.push_back(Sprintf("|> aggregateWindow(every: %s, fn: %s, createEmpty: false, timeSrc: \"_start\")",
                              window, q.AggregateFn));
    }
    lines.push_back(*group);
  }
  if (windowed) {
    lines.push_back(Sprintf("|> aggregateWindow(every: %s, fn: %s, createEmpty: %v)", window,
                            q.AggregateFn, q.CreateEmpty));
  } else if (!q.AggregateFn.empty()) {
    lines.push_back(Sprintf("|> %s()", q.AggregateFn));
  }
  // Comes before sort and limit because Flux applies those to each table separately; merging the
  // tables first makes them act on the whole result.
  if (q.FlattenAggregations) lines.push_back("|> group()");
  if (!q.Sort.empty()) lines.push_back(Sprintf("|> sort(columns: [\"_value\"], desc: %v)", q.Sort != "asc"));
  if (q.Limit > 0) lines.push_back(Sprintf("|> limit(n: %d)", q.Limit));
  // Runs after the limit, so the selector sees only the rows that the limit let through.
  if (!q.Selector.empty()) lines.push_back(Sprintf("|> %s()", q.Selector));
  // Written last, since earlier stages still need columns such as _value that the kept list may
  // leave out.
  if (!keep.empty()) {
    std::string joined;
    for (const auto& k : keep) joined += (joined.empty() ? "" : ",") + k;
    lines.push_back(Sprintf("|> keep(columns: [%s])", joined));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace fq::stores::metric
