// Source enrichment: custom tags of a source derived from its path, from templates over its
// known tags (pod labels and annotations, EC2 and GCP instance values) and from its first log
// lines, registered through the attribute provider.
//
//   Enricher enricher({.logger = &logger, .clock = &clock, .attributes = provider,
//                      .cloud = {.ec2 = make_ec2_client}});
//   auto out = enricher.AsFilter(source.GroupName(), *source.Enrichments, source);
//   if (out.drop) ...;                        // the source is left out
//   EnricherMap state;                        // one per line input
//   auto log = enricher.FromLogEnrichment(source.Enrichments.get(), state, line, key);
//
// Templates use "{{ }}" actions, or "[[ ]]" when the whole text is enclosed in them; a key that
// neither the tags nor the hidden tags hold is an error.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/base/once_success.h"
#include "fq/expr/program.h"
#include "fq/model/contracts.h"
#include "fq/model/enrichment.h"
#include "fq/model/observation.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::enrichment {

using StringMap = std::map<std::string, std::string>;

inline constexpr std::string_view kEnrichmentTagType = "enrichment";
// From-logs extraction stops this long after a source's first try.
inline constexpr Duration kFromLogsWindow = std::chrono::seconds(60);

// Makes a cloud metadata client when first needed; a failure is returned and the next lookup
// tries again.
using MetadataGetterFactory = std::function<Result<std::shared_ptr<expr::MetadataGetter>>()>;

struct CloudLookups {
  MetadataGetterFactory ec2;  // absent: ".aws-instance." lookups fail
  MetadataGetterFactory gcp;  // absent: ".gcp." lookups fail
  // Makes a client forget its cached answers (Stop); may be absent.
  std::function<void(expr::MetadataGetter&)> forget;
};

// What enrichment runs on.
struct EnricherRuntime {
  runtime::Logger* logger = nullptr;
  Clock* clock = nullptr;
  // Where AsFilter and from-logs extraction read and register a source's tags; may be absent
  // for callers that only populate maps (the discovery watcher).
  std::shared_ptr<model::AttributeProvider> attributes;
  CloudLookups cloud;
};

// The outcome of one enrichment step: `drop` leaves the source out.
struct Outcome {
  bool drop = false;
  std::optional<Error> error;
};

// Evaluates `text` as a template named `name` over `tags`, then, when that fails, over
// `hidden`.
Result<std::string> ApplyTemplate(std::string_view name, std::string_view text,
                                  const StringMap& tags, const StringMap& hidden);

// The first capture group of the pattern's first match in `value` (empty when the group took
// no part).
Result<std::string> ExtractWithRegex(std::string_view value, std::string_view pattern);

// The decision for a field whose own value could not be obtained: the fallback's output, or
// whether to go on with the next field and whether to drop the source.
struct FieldDecision {
  std::optional<std::string> value;
  bool cont = false;
  bool drop = false;
  std::optional<Error> error;
};
FieldDecision ErrorHandling(std::string_view behaviour, std::string_view field_name,
                            std::string_view fallback, const StringMap& tags,
                            const StringMap& hidden);

// The from-logs state of one source, owned by whoever extracts for it.
class SourceBasedEnrichment {
 public:
  explicit SourceBasedEnrichment(WallTime first_try, bool all_enriched = false)
      : all_enriched_(all_enriched), first_try_(first_try) {}
  bool AllEnriched() const { return all_enriched_; }
  WallTime FirstTryTimestamp() const { return first_try_; }

 private:
  friend class Enricher;
  bool all_enriched_ = false;
  WallTime first_try_;
};
using EnricherMap = std::map<std::string, SourceBasedEnrichment, std::less<>>;

struct LogOutcome {
  bool finished = false;  // nothing more to extract for the source
  bool drop = false;
  bool operator==(const LogOutcome&) const = default;
};

class Enricher {
 public:
  explicit Enricher(EnricherRuntime rt);

  // Path-derived fields into `tags`; nothing without a record.
  Outcome PopulateFromPathsEnrichmentFields(const model::FromPath* from, std::string_view behaviour,
                                            model::TagsData& tags, const model::SourceDef& def);
  // Template-derived fields into `tags`, which is also the template data, so each mapping sees
  // the fields set before it.
  Outcome PopulateDynamicFields(const model::DynamicFields* fields, std::string_view behaviour,
                                model::TagsData& tags, const StringMap& hidden);
  // Path and dynamic fields merged into the source's registered custom tags.
  Outcome AsFilter(std::string_view source_id, const model::Enrichments& enrichments,
                   const model::SourceDef& def);
  // From-logs fields of one line, until one line yields every field or the window ends.
  LogOutcome ExtractAndEnrichAttributesIfNever(SourceBasedEnrichment& state, std::string_view line,
                                               const model::FromLogs& from,
                                               std::string_view behaviour,
                                               std::string_view source_id);
  // The same through the caller's map of states by source key.
  LogOutcome FromLogEnrichment(const model::Enrichments* enrichments, EnricherMap& states,
                               std::string_view line, std::string_view source_key);
  // Makes the cloud clients made so far forget their cached answers; they keep serving.
  void Stop();

 private:
  struct Cloud {
    MetadataGetterFactory make;
    std::mutex mu;
    std::shared_ptr<expr::MetadataGetter> client;
    OnceSuccess once;
  };
  Result<std::string> CloudValue(Cloud& cloud, std::string_view what, std::string_view key);

  EnricherRuntime rt_;
  std::shared_ptr<Cloud> ec2_;
  std::shared_ptr<Cloud> gcp_;
};

}  // namespace fq::ingest::enrichment
