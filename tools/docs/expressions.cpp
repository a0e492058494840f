// The page of the expression and template language as the agent offers it: the variables, the
// functions the agent adds to each language, and examples with the result each gives for the
// sample items, which the pages test evaluates (tests/docs/pages_test.cpp).
#include <string>
#include <vector>

#include "tools/docs/pages.h"
#include "tools/docs/text.h"

namespace fq::docs {

// Rows of item name, expression, expected result and note, in the order the page shows them. The
// item name must be a key of ExpressionItems, since that entry is the data the expression is read
// against. Results are written as text whatever the expression yields, so a condition that holds
// has the word true here. A changed sample item can therefore make several rows wrong at once.
const std::vector<ExpressionExample>& ExpressionExamples() {
  // The results follow from the sample items by hand. In the conversion row the capture takes 35
  // out of "took 35ms" as text, int makes it a number that can be doubled, and string turns 70
  // back into text. The sample line has 52 characters, so size > 40 holds, and it has no user key,
  // so the has row gives nobody. A template row needs "% gotemplate" and a line break in front,
  // because without that first line the text counts as CEL.
  static const std::vector<ExpressionExample> examples = {
      // CEL over the log line.
      {"line", "item._raw.contains(\"ERROR\")", "true", "a text method"},
      {"line", "item._raw.startsWith(\"2026\") && !item._raw.endsWith(\".\")", "true",
       "`&&`, `||`, `!` join conditions"},
      {"line", "item._raw.matches(\"took [0-9]+ms\")", "true",
       "`matches`: a regular expression anywhere in the text"},
      {"line", "item._fq.host == \"web1\"", "true", "the line's source"},
      {"line", "item._fq.file_path.endsWith(\".log\") ? \"file\" : \"other\"", "file",
       "`? :` chooses a value"},
      {"line", "item.level in [\"warn\", \"error\"]", "true",
       "a field a processor set (`log_level_detector`)"},
      {"line", "has(item.user) ? item.user : \"nobody\"", "nobody",
       "`has` tests a key before it is read"},
      {"line", "size(item._raw) > 40", "true", "`size`: the length of a text, list or map"},
      {"line", "regex_match(item._raw, \"order=[0-9]+\")", "true", "`regex_match(text, pattern)`"},
      {"line", "regex_capture(item._raw, \"order=(?P<order>[0-9]+)\").order", "1708",
       "`regex_capture(text, pattern)`: the named groups as a map"},
      {"line", "first_non_empty([item._fq.tag, \"untagged\"])", "shop",
       "`first_non_empty(list)`: the first text that is not empty"},
      {"line", "string(int(regex_capture(item._raw, \"took (?P<ms>[0-9]+)ms\").ms) * 2)", "70",
       "`int`, `double`, `string` convert"},
      // CEL over a JSON line.
      {"json", "json(item._raw).level in [\"warn\", \"error\"]", "true",
       "`json(text)`: the text read as JSON"},
      {"json", "json(item._raw).ms > 500", "true", "JSON numbers compare as numbers"},
      {"json", "json(item._raw).user.name", "ana", "nested keys"},
      // CEL of a threshold condition.
      {"value", "value > 100.0", "true", "a `threshold`'s `condition` sees the metric as `value`"},
      // Templates.
      {"line", "% gotemplate\n{{ .item._fq.host }}", "web1", "a template: the item is `.item`"},
      {"line", "% gotemplate\n{{ .item._fq.host | upper }}", "WEB1",
       "a pipeline hands its value to the function as the last argument"},
      {"line", "% gotemplate\n{{ printf \"%s/%s\" .item._fq.tag .item._fq.host }}", "shop/web1",
       "`printf`"},
      {"line", "% gotemplate\n{{ regexFind \"order=[0-9]+\" .item._raw }}", "order=1708",
       "`regexFind`"},
      {"line", "% gotemplate\n{{ if eq .item.level \"error\" }}page{{ else }}log{{ end }}", "page",
       "`if`, `eq`, `else`"},
      {"line", "% gotemplate\n{{ .item._raw | trimPrefix \"2026-12-28 \" | lower }}",
       "error payment failed order=1708 took 35ms", "`trimPrefix`, `lower`"},
  };
  return examples;
}

// Sample data by the name that the example rows use. The map keeps its keys sorted, so the page
// lists json, line, value, whatever the order of the entries below.
const std::map<std::string, std::string>& ExpressionItems() {
  // The json entry holds JSON inside JSON: its _raw is a string with escaped quotes, so that
  // json(item._raw) has text to parse and finds ms as the number 812. The raw literals keep those
  // backslashes as they stand. The line entry's level is a separate field, not read out of the
  // text, and the value entry has its key at the top level because a threshold's condition reads
  // value and not item.value.
  static const std::map<std::string, std::string> items = {
      {"line",
       R"({"_raw":"2026-12-28 ERROR payment failed order=1708 took 35ms","_timestamp":1798444800000,)"
       R"("_type":"log","level":"error","_fq":{"tag":"shop","host":"web1","src_type":"File",)"
       R"("file_path":"/var/log/shop/app.log"}})"},
      {"json",
       R"({"_raw":"{\"level\":\"warn\",\"ms\":812,\"user\":{\"name\":\"ana\"}}","_type":"log",)"
       R"("_fq":{"tag":"shop","host":"web1"}})"},
      {"value", R"({"value":250.0})"},
  };
  return items;
}

// Builds the whole page as one string: banner, fixed prose, one table row per example, then the
// sample items. The prose is hand-written, so a function added to either language needs its own
// edit there; the example table and the item list follow the two functions above.
std::string ExpressionsPage() {
  std::string out =
      GeneratedBanner("the examples in tools/docs/expressions.cpp, which the tests run");
  // This raw literal has no delimiter of its own, so a closing parenthesis directly followed by a
  // double quote inside the prose would end it early. It finishes with the header and separator of
  // the examples table and one line break, so the rows appended next must follow at once; a blank
  // line between them would cut the table off from its header.
  out += R"(# Expressions and templates

Conditions, computed values and groupings in a graph document are expressions: a `route` path's
`condition`, a `threshold`'s `filter` and `condition`, an `enrich` mapping's `value`, a
`log_transform`'s `value`, a `source_manipulate` override's `expression`, the `group_by` of the
aggregating nodes and a `log_to_metric` value adjustment. Each is written in CEL (the Common
Expression Language) unless its first line names the template language:

```yaml
paths:
  - path: problems
    condition: json(item._raw).level in ["warn", "error"]     # CEL
field_mappings:
  - field_name: origin
    value: |
      % gotemplate
      {{ .item._fq.host }}/{{ .item._fq.tag }}
```

An expression is checked when the document loads (a condition that does not compile, or is not
a yes-or-no question where one is asked, refuses the document with its line); one that fails for
an item (a key the item lacks, a line that is not JSON) counts as not met and is logged.

## What an expression sees

`item` is the item's data: for a log line

| key | holds |
|---|---|
| `item._raw` | the line |
| `item._timestamp` | its time, milliseconds since the epoch |
| `item._type` | its data type: `log` (`metric`, `cluster_pattern` ... for other items) |
| `item._fq` | its source: `tag`, `host`, `src_type` and what the input adds (`file_path`, `file_glob_path`, `k8s_namespace`, `docker_container_name` ...) |
| `item.<field>` | the fields processors set (`log_level_detector`'s level, `enrich`'s mappings) |

A metric item holds `_name`, `_stat_type` and `_value` instead of `_raw`. A `threshold`'s
`condition` sees the metric's value as `value`.

## CEL

The standard language: comparisons, `&&` `||` `!`, `? :`, arithmetic, `in`, lists `[a, b]` and
maps `{"k": v}`, `has(item.key)`, the macros `all`, `exists`, `exists_one`, `map` and `filter`
on lists, the text methods `contains`, `startsWith`, `endsWith`, `matches` (a regular expression
in the RE2 dialect), `size`, the conversions `int`, `uint`, `double`, `string`, `bool`, `bytes`,
`timestamp` and `duration` with their `get...` methods. The agent adds:

| function | what it gives |
|---|---|
| `json(text)` | the text read as JSON: a map, a list or a value |
| `regex_match(text, pattern)` | whether the pattern (a regular expression, or a name of the pattern library) matches |
| `regex_capture(text, pattern)` | the pattern's named groups as a map of texts; an error when it does not match |
| `first_non_empty(list)` | the first text of the list that is not empty, else `""` |
| `env(name)` | the agent's environment variable, `""` when unset |
| `from_k8s(pod_id, attribute)` | an attribute of a pod of the node, in Kubernetes |
| `ec2_metadata(key)`, `gcp_metadata(key)` | instance metadata, on those clouds (credential keys are refused) |

## Templates

A text template (`{{ ... }}`, or `[[ ... ]]` when the text holds those) whose data is
`{"item": ...}`: `{{ .item._fq.host }}`. The actions `if`, `else`, `range`, `with`, the
functions `and`, `or`, `not`, `eq`, `ne`, `lt`, `le`, `gt`, `ge`, `len`, `index`, `slice`,
`print`, `printf`, `println`, and the agent's library: `toString`, `lower`, `upper`, `title`,
`trim`, `trimAll`, `trimPrefix`, `trimSuffix`, `replace`, `contains`, `hasPrefix`, `hasSuffix`,
`default`, `empty`, `coalesce`, `ternary`, `split`, `join`, `quote`, `squote`, `atoi`, `int`,
`int64`, `float64`, `add`, `sub`, `mul`, `div`, `mod`, `max`, `min`, `toJson`, `b64enc`,
`b64dec`, `regexMatch`, `regexFind`, `regexReplaceAll`. In a pipeline the value passed on is the
last argument: `{{ .item._fq.host | replace "-" "_" }}`. A key the item lacks is an error.

The notifier outputs' `payload` and the outputs' `custom_tags` are templates of the same
language over the alert's or record's fields (`{{ .Title }}`).

## Examples

Each row is the expression's result for one of the items below; the tests evaluate every row.

| item | expression | result | |
|---|---|---|---|
)";
  for (const auto& e : ExpressionExamples()) {
    // Works on a copy because the examples are const and must keep their line breaks to stay valid
    // templates.
    std::string shown = e.expression;
    for (auto& c : shown) {
      // A Markdown table row ends at the line break, so the two lines of a template are shown as
      // one: "% gotemplate", a space, then the template body.
      if (c == '\n') c = ' ';
    }
    // The item name goes in as it stands, unlike the other three cells, so a name in
    // ExpressionItems must hold no pipe or line break.
    out += "| " + e.item + " | " + Code(shown) + " | " + Code(e.result) + " | " + Cell(e.note) +
           " |\n";
  }
  // The last row already ended its line, so the leading line break makes the blank line that
  // closes the table.
  out += "\nThe items, as their JSON form:\n\n";
  for (const auto& [name, json] : ExpressionItems()) {
    out += "- " + name + ": " + Code(json) + "\n";
  }
  // The link is relative to this page, which sits beside the nodes folder; the node pages lead
  // back here with ../expressions.md.
  out += "\nThe node types that take expressions are on [their pages](nodes/index.md).\n";
  return out;
}

}  // namespace fq::docs
