// Expression managers: one configured expression text, CEL by default or a text template when
// a header line names it, evaluated to a bool, a text or a number.
//
//   % gotemplate            <- optional header line (case-insensitive type word)
//   {{ .item.level }}
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/expr/program.h"

namespace fq::expr {

inline constexpr std::string_view kTypeCEL = "cel";
inline constexpr std::string_view kTypeGoTemplate = "gotemplate";

// The data of an evaluation is a map from variable names to values: {"item": the item's data
// map} or {"value": a number}; a template sees it as its root value. Evaluation only reads it,
// from any number of threads.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual Result<bool> EvalToBool(const fq::Value& data) const = 0;
  virtual Result<double> EvalToFloat64(const fq::Value& data) const = 0;
  virtual Result<std::string> EvalToString(const fq::Value& data) const = 0;
  // The same over {"item": data}; this default builds that map.
  virtual Result<bool> EvalItemToBool(const fq::ValueMap& data) const;
  virtual Result<std::string> EvalItemToString(const fq::ValueMap& data) const;
  // The text every evaluation to a text gives, whatever the data, when the expression is a
  // text literal; else nullptr.
  virtual const std::string* ConstantText() const { return nullptr; }
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Result<bool> EvalToBool(const fq::Value& data) const = 0;
  virtual Result<double> EvalToFloat64(const fq::Value& data) const = 0;
  virtual Result<std::string> EvalToString(const fq::Value& data) const = 0;
  // The same over {"item": data}, the variables of an expression over an item: a CEL
  // expression reads the map in place; this default builds the variables and evaluates them.
  virtual Result<bool> EvalItemToBool(const fq::ValueMap& data) const;
  virtual Result<std::string> EvalItemToString(const fq::ValueMap& data) const;
  // The text every evaluation to a text gives, whatever the data, when the expression is a
  // text literal (a caller may read it instead of evaluating); else nullptr.
  virtual const std::string* ConstantText() const { return nullptr; }
  // The expression without its header line.
  virtual const std::string& Expression() const = 0;
  // "cel" or "gotemplate".
  virtual const std::string& ExpressionType() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

struct ManagerSettings {
  std::vector<Option> cel_options;  // given to the CEL program; templates ignore them
};
using ManagerOption = std::function<void(ManagerSettings&)>;
ManagerOption WithCELOptions(std::vector<Option> options);

Result<std::unique_ptr<Manager>> NewManager(std::string_view name, std::string_view expression,
                                            const std::vector<ManagerOption>& options = {});

Result<std::unique_ptr<Evaluator>> NewCELEvaluator(std::string_view name,
                                                   std::string_view expression,
                                                   const std::vector<Option>& options);
Result<std::unique_ptr<Evaluator>> NewTemplateEvaluator(std::string_view expression);

// Go's strconv.ParseBool and ParseFloat rules for rendered template text.
Result<bool> ParseBoolText(std::string_view text);
Result<double> ParseFloatText(std::string_view text);

}  // namespace fq::expr
