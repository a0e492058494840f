#include "fq/ingest/enrichment/enrichment.h"

#include <vector>

#include "fq/base/context.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/regex.h"
#include "fq/base/value.h"
#include "fq/codec/json_path.h"
#include "fq/expr/template/template.h"

namespace fq::ingest::enrichment {
namespace {

Value TemplateData(const StringMap& m) {
  std::vector<std::pair<std::string, std::string>> entries(m.begin(), m.end());
  return Value(TextMap(std::move(entries)));
}

Result<std::string> Execute(const expr::tmpl::Template& t, const StringMap& data) {
  return t.Execute(TemplateData(data));
}

std::string_view TrimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool Skip(std::string_view behaviour) { return behaviour == model::kSkipFailingFields; }
bool Drop(std::string_view behaviour) { return behaviour == model::kDropSource; }

// The first value at `path` of a JSON text: the value, or the error text of the case.
struct PathValue {
  std::optional<std::string> value;
  enum Failure { kNone, kNotJSON, kPathFailed, kEmpty } failure = kNone;
  std::optional<Error> error;
};
PathValue FirstAtPath(const codec::ParsedJSON& doc, std::string_view path) {
  codec::ExtractResult got = codec::ExtractFromJSON(doc, path);
  if (got.error) {
    // A wildcard over no element is a path that finds nothing.
    if (got.extracted.wildcard) return {std::nullopt, PathValue::kEmpty, std::nullopt};
    return {std::nullopt, PathValue::kPathFailed, got.error};
  }
  if (got.extracted.values.empty()) return {std::nullopt, PathValue::kEmpty, std::nullopt};
  return {std::move(got.extracted.values.front()), PathValue::kNone, std::nullopt};
}

}  // namespace

Result<std::string> ApplyTemplate(std::string_view name, std::string_view text,
                                  const StringMap& tags, const StringMap& hidden) {
  expr::tmpl::Options options{.name = std::string(name),
                              .missing_key = expr::tmpl::MissingKey::kError};
  if (text.size() >= 2 && text.starts_with("[[") && text.ends_with("]]")) {
    options.left_delim = "[[";
    options.right_delim = "]]";
  }
  auto t = expr::tmpl::Template::Parse(text, std::move(options));
  if (!t) {
    return Errorf("failed to parse value %s for fieldName %s, err: %v", text, name, t.error());
  }
  auto out = Execute(*t, tags);
  if (out) return out;
  auto second = Execute(*t, hidden);
  if (second) return second;
  return Errorf(
      "failed to apply value %s for fieldName %s, err: %v, enrichment fields are: %v, err when "
      "apply to hidden attr: %v",
      text, name, out.error(), tags, second.error());
}

Result<std::string> ExtractWithRegex(std::string_view value, std::string_view pattern) {
  auto re = Regex::Compile(pattern);
  if (!re) return Errorf("failed to get regex from pattern %s, err: %v", pattern, re.error());
  Regex::Groups groups;
  if (!(*re)->FindSubmatch(value, &groups) || groups.size() < 2) {
    return Errorf("could not captured from value %s with pattern %s", value, pattern);
  }
  return groups[1] ? std::string(*groups[1]) : std::string();
}

FieldDecision ErrorHandling(std::string_view behaviour, std::string_view field_name,
                            std::string_view fallback, const StringMap& tags,
                            const StringMap& hidden) {
  FieldDecision d;
  if (!fallback.empty()) {
    auto out = ApplyTemplate(field_name, fallback, tags, hidden);
    if (out) {
      d.value = std::move(*out);
      return d;
    }
    d.error = Errorf("failed to apply template of fallback_value %s for fieldName %s, err: %v",
                     fallback, field_name, out.error());
  } else {
    d.error = Errorf("no fallback_value found");
  }
  d.cont = Skip(behaviour);
  d.drop = Drop(behaviour);
  return d;
}

Enricher::Enricher(EnricherRuntime rt)
    : rt_(std::move(rt)), ec2_(std::make_shared<Cloud>()), gcp_(std::make_shared<Cloud>()) {
  ec2_->make = rt_.cloud.ec2;
  gcp_->make = rt_.cloud.gcp;
}

Result<std::string> Enricher::CloudValue(Cloud& cloud, std::string_view what,
                                         std::string_view key) {
  if (expr::IsCredentialMetadataKey(key)) {
    return Errorf("refusing to read the credential metadata path %q", key);
  }
  std::optional<Error> made_error;
  cloud.once.Do([&]() -> Result<void> {
    if (!cloud.make) {
      made_error = Errorf("no %s metadata client is configured", what);
      return std::unexpected(*made_error);
    }
    auto made = cloud.make();
    if (!made) {
      made_error = made.error();
      return std::unexpected(made.error());
    }
    std::lock_guard lock(cloud.mu);
    cloud.client = std::move(*made);
    return Ok();
  });
  std::shared_ptr<expr::MetadataGetter> client;
  {
    std::lock_guard lock(cloud.mu);
    client = cloud.client;
  }
  if (!client) {
    if (made_error) return std::unexpected(*made_error);
    return Errorf("no %s metadata client is configured", what);
  }
  return client->Get(Background(), key);
}

Outcome Enricher::PopulateFromPathsEnrichmentFields(const model::FromPath* from,
                                                    std::string_view behaviour,
                                                    model::TagsData& tags,
                                                    const model::SourceDef& def) {
  if (from == nullptr) return {};
  static const StringMap kNone;
  multierr::Error kept;
  for (const model::PathFieldMappings& m : from->FieldMappings) {
    auto got = ExtractWithRegex(def.Path, m.Pattern);
    if (!got) {
      FieldDecision d = ErrorHandling(behaviour, m.FieldName, "", kNone, kNone);
      if (d.cont) {
        kept.Append(got.error());
        continue;
      }
      return {d.drop, got.error()};
    }
    tags.Add(m.FieldName, m.Transform(*got), kEnrichmentTagType);
    rt_.logger->Trace(
        "Enrichment fromPath found with path %s pattern %s and it is added with fieldName %s "
        "added and value %s.",
        def.Path, m.Pattern, m.FieldName, *got);
  }
  return {false, kept.ErrorOrNil()};
}

Outcome Enricher::PopulateDynamicFields(const model::DynamicFields* fields,
                                        std::string_view behaviour, model::TagsData& tags,
                                        const StringMap& hidden) {
  if (fields == nullptr) return {};
  multierr::Error kept;
  for (const model::DynamicFieldMappings& m : fields->FieldMappings) {
    auto name = ApplyTemplate("", m.FieldName, tags.Tags, hidden);
    if (!name) {
      FieldDecision d = ErrorHandling(behaviour, m.FieldName, "", tags.Tags, hidden);
      if (d.cont) {
        kept.Append(
            Errorf("failed to apply template %s to fieldName, err: %v", m.FieldName, name.error()));
        continue;
      }
      return {d.drop, name.error()};
    }
    rt_.logger->Trace("fieldName is %s", *name);
    const std::string& field = *name;
    auto store = [&](const std::string& value) {
      tags.Add(field, m.Transform(value), kEnrichmentTagType);
    };

    // The field's value, or the error text of its failure once the fallback failed too.
    std::optional<std::string> value;
    std::function<Error(const Error& fallback)> failure;
    auto reference = ApplyTemplate(field, m.Value, tags.Tags, hidden);
    if (!reference) {
      failure = [&, err = reference.error()](const Error& fb) {
        return Errorf(
            "failed to apply template of value %s for fieldName %s, err: %v, also failed to "
            "apply fallback value err: %v",
            m.Value, field, err, fb);
      };
    } else {
      const std::string& r = *reference;
      if (r.starts_with(".labels.") || r.starts_with(".annotations.")) {
        const bool label = r.starts_with(".labels.");
        const std::string key(TrimDots(r));
        const StringMap& from = label ? tags.Tags : hidden;
        auto it = from.find(key);
        if (it == from.end()) {
          failure = [&](const Error& fb) {
            return Errorf(
                "value %s of fieldName %s doesn't exist, also failed to apply fallback "
                "value err: %v",
                m.Value, field, fb);
          };
        } else if (label || m.JSONPath.empty()) {
          value = it->second;
        } else {
          auto doc = codec::ParseAsJSON(it->second);
          if (!doc) {
            failure = [&, err = doc.error()](const Error& fb) {
              return Errorf(
                  "failed to parse value %s for fieldName %s as JSON object, err: %v, also "
                  "failed to apply fallback value err: %v",
                  m.Value, field, err, fb);
            };
          } else {
            PathValue pv = FirstAtPath(*doc, m.JSONPath);
            if (pv.value) {
              value = std::move(pv.value);
            } else if (pv.failure == PathValue::kEmpty) {
              failure = [&](const Error& fb) {
                return Errorf(
                    "empty array detected, please verify the JSON path %s, also failed to apply "
                    "fallback value err: %v",
                    m.JSONPath, fb);
              };
            } else {
              failure = [&, err = *pv.error](const Error& fb) {
                return Errorf(
                    "failed to extract value from given JSON path %s, err: %v, also failed to "
                    "apply fallback value err: %v",
                    m.JSONPath, err, fb);
              };
            }
          }
        }
      } else if (r.starts_with(".aws-instance.") || r.starts_with(".gcp.")) {
        const bool ec2 = r.starts_with(".aws-instance.");
        const std::string key(
            TrimDots(std::string_view(r).substr(ec2 ? sizeof(".aws-instance.") - 1 : 5)));
        auto got = ec2 ? CloudValue(*ec2_, "ec2", key) : CloudValue(*gcp_, "gcp", key);
        if (got) {
          value = std::move(*got);
        } else {
          failure = [&, err = got.error()](const Error& fb) {
            return Errorf(
                "failed to get value %s for fieldName %s, err: %v, also failed to apply "
                "fallback value err: %v",
                m.Value, field, err, fb);
          };
        }
      } else {
        value = r;
      }
    }
    if (value) {
      store(*value);
      continue;
    }
    FieldDecision d = ErrorHandling(behaviour, field, m.FallbackValue, tags.Tags, hidden);
    if (d.value) {
      store(*d.value);
      continue;
    }
    Error err = failure(*d.error);
    if (d.cont) {
      kept.Append(err);
      continue;
    }
    return {d.drop, err};
  }
  return {false, kept.ErrorOrNil()};
}

Outcome Enricher::AsFilter(std::string_view source_id, const model::Enrichments& enrichments,
                           const model::SourceDef& def) {
  model::TagsData tags;
  StringMap hidden;
  if (rt_.attributes) {
    tags = rt_.attributes->GetCustomTags(source_id).Copy();
    if (auto h = rt_.attributes->GetHiddenCustomTags(source_id)) hidden = std::move(*h);
  }
  const std::string_view behaviour = enrichments.FailureBehavior;
  multierr::Error kept;
  Outcome path =
      PopulateFromPathsEnrichmentFields(enrichments.FromPath.get(), behaviour, tags, def);
  if (path.error) {
    if (!Skip(behaviour)) {
      return {path.drop,
              Errorf("failed to populate enrichment from_path fields, err: %v", *path.error)};
    }
    kept.Append(*path.error);
  }
  Outcome dynamic = PopulateDynamicFields(enrichments.DynamicFields.get(), behaviour, tags, hidden);
  if (dynamic.error) {
    if (!Skip(behaviour)) {
      return {dynamic.drop,
              Errorf("failed to populate enrichment dynamic fields, err: %v", *dynamic.error)};
    }
    kept.Append(*dynamic.error);
  }
  if (rt_.attributes) rt_.attributes->RegisterCustomTags(source_id, tags);
  return {false, kept.ErrorOrNil()};
}

LogOutcome Enricher::ExtractAndEnrichAttributesIfNever(SourceBasedEnrichment& state,
                                                       std::string_view line,
                                                       const model::FromLogs& from,
                                                       std::string_view behaviour,
                                                       std::string_view source_id) {
  if (state.all_enriched_) {
    rt_.logger->Trace("from_logs enrichment already succeed hence not redoing it");
    return {true, false};
  }
  const Duration elapsed = rt_.clock->Now() - state.first_try_;
  if (elapsed > kFromLogsWindow) {
    rt_.logger->Trace(
        "from_logs enrichment only runs for the first minute after first try. %v elapsed since "
        "first try.",
        elapsed);
    return {true, false};
  }
  model::TagsData found;
  StringMap tags;
  StringMap hidden;
  if (rt_.attributes) {
    tags = rt_.attributes->GetCustomTags(source_id).Tags;
    if (auto h = rt_.attributes->GetHiddenCustomTags(source_id)) hidden = std::move(*h);
  }
  std::optional<Result<codec::ParsedJSON>> doc;  // parsed once, for the first JSON path
  bool failed = false;
  for (const model::LogsFieldMappings& m : from.FieldMappings) {
    auto store = [&](const std::string& v) { found.Add(m.FieldName, v, kEnrichmentTagType); };
    std::optional<FieldDecision> decision;
    if (m.JSONPath.empty()) {
      auto got = ExtractWithRegex(line, m.Pattern);
      if (got) {
        store(*got);
        continue;
      }
      decision = ErrorHandling(behaviour, m.FieldName, m.FallbackValue, tags, hidden);
      if (!decision->value) {
        rt_.logger->Trace("Failed to process enrichment field %s, err: %v", m.FieldName,
                          got.error());
      }
    } else {
      if (!doc) doc = codec::ParseAsJSON(line);
      if (!*doc) {
        decision = ErrorHandling(behaviour, m.FieldName, m.FallbackValue, tags, hidden);
        if (!decision->value) {
          rt_.logger->Trace(
              "Failed to process enrichment field %s, json path is used but logs cannot be "
              "converted to json object, err: %v, fallback value attempt: %v",
              m.FieldName, doc->error(), *decision->error);
        }
      } else {
        PathValue pv = FirstAtPath(**doc, m.JSONPath);
        if (pv.value) {
          store(*pv.value);
          continue;
        }
        decision = ErrorHandling(behaviour, m.FieldName, m.FallbackValue, tags, hidden);
        if (!decision->value) {
          if (pv.failure == PathValue::kEmpty) {
            rt_.logger->Trace("empty array detected, please verify the JSON path %s", m.JSONPath);
          } else {
            rt_.logger->Trace(
                "Failed to process enrichment field %s with json path %s parsed value is %v, "
                "err: %v",
                m.FieldName, m.JSONPath, (*doc)->text(), pv.error);
          }
        }
      }
    }
    if (decision->value) {
      store(*decision->value);
      continue;
    }
    failed = true;
    if (!decision->cont) break;
  }
  if (failed) {
    if (Skip(behaviour) && !found.Tags.empty()) {
      rt_.logger->Trace("Partial key-value pairs extracted: %v, srcID: %s", found.Tags, source_id);
      if (rt_.attributes) rt_.attributes->RegisterCustomTags(source_id, found);
      return {false, false};
    }
    if (Drop(behaviour)) {
      rt_.logger->Debug("logs from following source will be dropped due to failed enrichment %s",
                        source_id);
      return {true, true};
    }
    return {false, false};
  }
  rt_.logger->Debug("All key-value pairs extracted: %+v, srcID: %s", found.Tags, source_id);
  if (rt_.attributes) rt_.attributes->RegisterCustomTags(source_id, found);
  state.all_enriched_ = true;
  return {true, false};
}

LogOutcome Enricher::FromLogEnrichment(const model::Enrichments* enrichments, EnricherMap& states,
                                       std::string_view line, std::string_view source_key) {
  if (enrichments == nullptr || !enrichments->FromLogs) return {true, false};
  auto it = states.find(source_key);
  if (it == states.end()) {
    it = states.emplace(std::string(source_key), SourceBasedEnrichment(rt_.clock->Now())).first;
    rt_.logger->Debug("Enricher created for source %s, from logs enrichment %+v.", source_key,
                      enrichments->FromLogs->FieldMappings.size());
  }
  return ExtractAndEnrichAttributesIfNever(it->second, line, *enrichments->FromLogs,
                                           enrichments->FailureBehavior, source_key);
}

void Enricher::Stop() {
  if (!rt_.cloud.forget) return;
  for (const auto& cloud : {ec2_, gcp_}) {
    std::shared_ptr<expr::MetadataGetter> client;
    {
      std::lock_guard lock(cloud->mu);
      client = cloud->client;
    }
    if (client) rt_.cloud.forget(*client);
  }
}

}  // namespace fq::ingest::enrichment
