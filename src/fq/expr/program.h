// CEL programs of the agent: every expression is compiled against one environment, the
// standard library plus the variables `item` and `value` and the agent's own functions
// (regular expressions, JSON, environment variables, first non-empty, pod and cloud metadata
// lookups).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/expr/cel/env.h"
#include "fq/expr/cel/value.h"
#include "fq/expr/pattern.h"
#include "fq/expr/pattern_library.h"

namespace fq::expr {

// Pod attributes by pod identifier ("from_k8s"). Must be safe to call from many threads.
class Poder {
 public:
  virtual ~Poder() = default;
  virtual Result<std::string> GetValue(std::string_view pod_id, std::string_view attribute) = 0;
};

// Instance metadata by key ("ec2_metadata", "gcp_metadata"). Must be safe to call from many
// threads.
class MetadataGetter {
 public:
  virtual ~MetadataGetter() = default;
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
};

// True for metadata keys that read cloud credentials ("iam/security-credentials",
// "identity-credentials", "service-accounts", with "." read as "/" and in any letter case),
// which no metadata lookup may answer.
bool IsCredentialMetadataKey(std::string_view key);

class NoOpPoder final : public Poder {
 public:
  Result<std::string> GetValue(std::string_view, std::string_view) override { return ""; }
  Result<void> Start() { return Ok(); }
  Result<void> Stop() { return Ok(); }
};

class NoOpMetadataGetter final : public MetadataGetter {
 public:
  Result<std::string> Get(const Context&, std::string_view) override { return ""; }
};

struct ProgramConfig {
  std::shared_ptr<Poder> poder = std::make_shared<NoOpPoder>();
  std::shared_ptr<MetadataGetter> ec2_metadata_getter = std::make_shared<NoOpMetadataGetter>();
  std::shared_ptr<MetadataGetter> gcp_metadata_getter = std::make_shared<NoOpMetadataGetter>();
  // What "regex_match" compiles its pattern with: the pattern library (built-in matchers for
  // well-known texts, else a regular expression) unless a caller chooses another.
  PatternFactory pattern_factory = PatternLibraryFactory();
};

using Option = std::function<void(ProgramConfig&)>;
Option WithPoder(std::shared_ptr<Poder> poder);
Option WithEC2MetadataGetter(std::shared_ptr<MetadataGetter> getter);
Option WithGCPMetadataGetter(std::shared_ptr<MetadataGetter> getter);
Option WithPatternFactory(PatternFactory factory);

struct ProgramState;

class Program {
 public:
  ~Program();
  // "CEL-Program-" followed by the name given to NewProgram.
  const std::string& Name() const { return name_; }
  // Evaluates with the entries of `data` as variables ({"item": data map} or {"value": n}).
  // The result may refer to `data` and lives as long as it does.
  Result<cel::Val> Eval(const fq::ValueMap& data) const;
  // The same with a map value; any other kind binds no variable.
  Result<cel::Val> Eval(const fq::Value& data) const;
  Result<cel::Val> Eval(const cel::Activation& activation) const;
  // What every evaluation gives when the expression is one literal, else nullptr.
  const cel::Val* Constant() const { return program_->Constant(); }
  // The field comparison the expression is, else nullptr (cel::Program::FieldComparison).
  const cel::Program::FieldText* FieldComparison() const { return program_->FieldComparison(); }
  Result<void> Start() { return Ok(); }
  Result<void> Stop() { return Ok(); }

 private:
  friend Result<std::shared_ptr<Program>> NewProgram(std::string_view, std::string_view,
                                                     const std::vector<Option>&);
  Program() = default;
  std::string name_;
  std::shared_ptr<ProgramState> state_;  // the functions' caches, shared with the environment
  std::shared_ptr<const cel::Program> program_;
};

// Compiles and plans `expression`; fails with "failed to compile CEL expression, err: %v" when
// the text is not a valid expression of the environment.
Result<std::shared_ptr<Program>> NewProgram(std::string_view name, std::string_view expression,
                                            const std::vector<Option>& options = {});

}  // namespace fq::expr
