// The input factory: turns one source definition into the input of its type. The type table
// is a registry that ingest::Register (register.cpp) fills; an unregistered type fails with
// "unsupported source type".
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "fq/base/registry.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/file/tailer.h"
#include "fq/ingest/runtime.h"
#include "fq/ingest/tailer.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"

namespace fq::ingest {

// What an input constructor receives besides the source.
struct TailerDeps {
  std::shared_ptr<model::Ingester> ingester;
  std::shared_ptr<cursor::Provider> cursors;           // may be absent
  std::shared_ptr<model::SourceGenerator> generator;   // may be absent
  std::shared_ptr<model::InputMetricManager> metrics;  // may be absent
};

// A constructor's error comes beside whatever input it built; callers look at the error first.
struct NewTailerResult {
  std::shared_ptr<Tailer> tailer;
  std::optional<Error> error;
};

using TailerFactory = std::function<NewTailerResult(
    std::shared_ptr<const FactoryView> runtime, const TailerDeps& deps, const model::SourceDef& source,
    const std::vector<file::TailerOption>& options)>;
using TailerRegistry = Registry<TailerFactory>;

// An empty table whose unknown type reads "unsupported source type".
std::unique_ptr<TailerRegistry> NewTailerRegistry();

// The file tailer's constructor as the type table holds it.
TailerFactory FileTailerFactory();

// A table of this module's input types, filled by Register; a run makes one and hands it to
// whoever makes its inputs.
Result<std::shared_ptr<const TailerRegistry>> NewTailerTypes();

// Aggregator mode gives a NoOpTailer; a configuration test a file tailer on
// "<working directory>/input.log"; otherwise the type's constructor from `types`.
NewTailerResult NewTailer(std::shared_ptr<const FactoryView> runtime, const TailerDeps& deps,
                          model::SourceDef source,
                          const std::vector<file::TailerOption>& options,
                          const TailerRegistry& types);

}  // namespace fq::ingest
