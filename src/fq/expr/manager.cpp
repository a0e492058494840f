/*
 * Turns one configured text into something that can be evaluated to a bool, a number or a text.
 * NewManager splits off an optional header line, applies the options, then builds either a CEL or
 * a template evaluator and puts it behind a ManagerImpl that forwards every call. Evaluations are
 * const and read only state fixed during construction. The CEL side has shortcuts for literals and
 * simple field comparisons, while the template side renders text first and parses bools and
 * numbers out of it. Errors come back as results, and most layers put their own prefix in front.
 */
#include "fq/expr/manager.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/expr/cel/native.h"
#include "fq/expr/template/library.h"
#include "fq/expr/template/template.h"

namespace fq::expr {
namespace {

// {"item": data}, what an expression over an item evaluates.
fq::Value ItemVars(const fq::ValueMap& data) {
  fq::ValueMap vars;
  vars.Set("item", fq::Value(data));
  return fq::Value(std::move(vars));
}

// The header word of a first line: a percent sign, white space and a word, anywhere in it.
std::optional<std::string_view> HeaderWord(std::string_view line) {
  // For "% gotemplate" the scan finds the percent sign at 0, the word start at 2 and the end at
  // 12. A percent sign with no white space or no word after it is passed over, and the search goes
  // on to the next one.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') continue;
    size_t j = i + 1;
    while (j < line.size() && ascii::IsRegexSpace(line[j])) ++j;
    if (j == i + 1) continue;
    size_t w = j;
    while (w < line.size() && ascii::IsWord(line[w])) ++w;
    if (w > j) return line.substr(j, w - j);
  }
  return std::nullopt;
}

struct Parsed {
  std::string type;
  std::string expression;
};

// A header counts only when a newline follows it, so a single-line text is CEL in full, whatever
// it contains. "% GoTemplate\n{{ .item.level }}" gives type "gotemplate" and expression "{{
// .item.level }}". When the first line holds no header word it stays part of the expression; an
// unknown word is an error.
Result<Parsed> ParseExpression(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return Parsed{std::string(kTypeCEL), std::string(text)};
  auto word = HeaderWord(text.substr(0, nl));
  if (!word) return Parsed{std::string(kTypeCEL), std::string(text)};
  std::string lower = ascii::ToLower(*word);
  if (lower != kTypeCEL && lower != kTypeGoTemplate) {
    return Errorf("unsupported expression type: %s", lower);
  }
  // The lowercased word is stored, so later comparisons with kTypeCEL can be exact.
  return Parsed{lower, std::string(text.substr(nl + 1))};
}

class CELEvaluator final : public Evaluator {
 public:
  CELEvaluator(std::string name, std::shared_ptr<Program> program)
      : name_(std::move(name)), program_(std::move(program)) {
    // A literal gives the same value to every evaluation: it is answered without one.
    if (const cel::Val* c = program_->Constant()) {
      // Only text and bool literals are kept. A literal of another kind, or one asked for as a
      // different type, still goes through Eval and the kind check there.
      if (c->kind() == cel::Kind::kString) constant_text_ = std::string(c->AsText());
      if (c->kind() == cel::Kind::kBool) constant_bool_ = c->AsBool();
    }
    // The shortcut serves the item methods, whose only variable is "item"; a comparison on another
    // variable must take the full evaluation.
    if (const auto* f = program_->FieldComparison(); f != nullptr && f->var == "item") {
      item_field_ = f;
    }
  }

  Result<bool> EvalToBool(const fq::Value& data) const override {
    if (constant_bool_) return *constant_bool_;
    auto v = program_->Eval(data);
    if (!v) return v.error();
    if (v->kind() != cel::Kind::kBool) return WrongType(*v, "bool");
    return v->AsBool();
  }
  Result<double> EvalToFloat64(const fq::Value& data) const override {
    auto v = program_->Eval(data);
    if (!v) return v.error();
    // Kinds are not converted: an expression that yields the int 1 is an error here, while 1.0
    // passes.
    if (v->kind() != cel::Kind::kDouble) return WrongType(*v, "float64");
    return v->AsDouble();
  }
  Result<std::string> EvalToString(const fq::Value& data) const override {
    if (constant_text_) return *constant_text_;
    auto v = program_->Eval(data);
    if (!v) return v.error();
    if (v->kind() != cel::Kind::kString) return WrongType(*v, "string");
    // The text is copied out because the view may point into storage that v owns, and v ends with
    // this call.
    return std::string(v->AsText());
  }
  Result<bool> EvalItemToBool(const fq::ValueMap& data) const override {
    if (constant_bool_) return *constant_bool_;
    if (item_field_ != nullptr) {
      // A text field compared with a text literal, read in place; a field that is absent or
      // holds anything else is left to the evaluation.
      if (const auto text = FieldText(data, item_field_->field)) {
        // The inequality flips the result for a negated comparison: with field "a", literal "b"
        // and negate set, (false) != true gives true.
        return (*text == item_field_->text) != item_field_->negate;
      }
    }
    // Unlike the inherited default, this builds no variables map around the data.
    auto v = program_->Eval(cel::MapVarActivation("item", data));
    if (!v) return v.error();
    if (v->kind() != cel::Kind::kBool) return WrongType(*v, "bool");
    return v->AsBool();
  }
  Result<std::string> EvalItemToString(const fq::ValueMap& data) const override {
    if (constant_text_) return *constant_text_;
    auto v = program_->Eval(cel::MapVarActivation("item", data));
    if (!v) return v.error();
    if (v->kind() != cel::Kind::kString) return WrongType(*v, "string");
    return std::string(v->AsText());
  }
  const std::string* ConstantText() const override {
    // The pointer refers to a member, so it is valid only as long as this evaluator lives.
    return constant_text_ ? &*constant_text_ : nullptr;
  }
  Result<void> Start() override { return program_->Start(); }
  Result<void> Stop() override { return program_->Stop(); }

 private:
  static Error WrongType(const cel::Val& v, std::string_view want) {
    return Errorf("evaluation of the expression resulted in type: %s, not in %s",
                  v.NativeTypeName(), want);
  }
  std::string name_;
  // Held for the evaluator's whole life, which also covers item_field_, a raw pointer obtained
  // from this program.
  std::shared_ptr<Program> program_;
  // The text `item.<field>` reads as a CEL string: a text or a tagged text.
  static std::optional<std::string_view> FieldText(const fq::ValueMap& data,
                                                   std::string_view field) {
    const fq::Value* v = data.Find(field);
    if (v == nullptr) return std::nullopt;
    if (v->Kind() == ValueKind::kText) return v->AsText();
    if (v->Kind() == ValueKind::kTagged) return v->AsTagged(v->Tag());
    return std::nullopt;
  }

  std::optional<std::string> constant_text_;
  std::optional<bool> constant_bool_;
  // The expression as `item.<field> == "<text>"` (or !=), when it is one.
  const cel::Program::FieldText* item_field_ = nullptr;
};

// Bool and number results are parsed from the rendered text, so the template must render exactly
// the accepted form. The item methods are inherited, so each such call builds the {"item": data}
// map first.
class TemplateEvaluator final : public Evaluator {
 public:
  explicit TemplateEvaluator(tmpl::Template t) : template_(std::move(t)) {}

  Result<std::string> EvalToString(const fq::Value& data) const override {
    std::string out;
    // Output goes to a local string, so text written before a failure is dropped and the caller
    // sees only the error.
    if (auto ok = template_.Execute(out, data); !ok) {
      return Errorf("failed to render Go template, err: %v", ok.error());
    }
    return out;
  }
  Result<bool> EvalToBool(const fq::Value& data) const override {
    auto text = EvalToString(data);
    if (!text) return text.error();
    auto b = ParseBoolText(*text);
    if (!b) return Errorf("failed to parse string result to bool, err: %v", b.error());
    return *b;
  }
  Result<double> EvalToFloat64(const fq::Value& data) const override {
    auto text = EvalToString(data);
    if (!text) return text.error();
    auto d = ParseFloatText(*text);
    if (!d) return Errorf("failed to parse string result to float64, err: %v", d.error());
    return *d;
  }
  Result<void> Start() override { return Ok(); }
  Result<void> Stop() override { return Ok(); }

 private:
  tmpl::Template template_;
};

// Evaluator_ is null after construction; NewManager fills it before handing the object out, and
// every method except the two plain getters relies on that.
class ManagerImpl final : public Manager {
 public:
  ManagerImpl(std::string name, std::string expression, std::string type)
      : name_(std::move(name)), expression_(std::move(expression)), type_(std::move(type)) {}

  Result<bool> EvalToBool(const fq::Value& data) const override {
    return evaluator_->EvalToBool(data);
  }
  Result<double> EvalToFloat64(const fq::Value& data) const override {
    return evaluator_->EvalToFloat64(data);
  }
  Result<std::string> EvalToString(const fq::Value& data) const override {
    return evaluator_->EvalToString(data);
  }
  // Forwarded explicitly: the default in Manager would build the variables map and call
  // EvalToBool, bypassing the evaluator's own item path.
  Result<bool> EvalItemToBool(const fq::ValueMap& data) const override {
    return evaluator_->EvalItemToBool(data);
  }
  Result<std::string> EvalItemToString(const fq::ValueMap& data) const override {
    return evaluator_->EvalItemToString(data);
  }
  const std::string* ConstantText() const override { return evaluator_->ConstantText(); }
  const std::string& Expression() const override { return expression_; }
  const std::string& ExpressionType() const override { return type_; }
  Result<void> Start() override {
    if (auto ok = evaluator_->Start(); !ok)
      return Errorf("failed to start evaluator, err: %v", ok.error());
    return Ok();
  }
  Result<void> Stop() override {
    if (auto ok = evaluator_->Stop(); !ok)
      return Errorf("failed to stop evaluator, err: %v", ok.error());
    return Ok();
  }

  std::string name_;
  std::string expression_;
  std::string type_;
  ManagerSettings settings_;
  std::unique_ptr<Evaluator> evaluator_;
};

}  // namespace

Result<bool> Evaluator::EvalItemToBool(const fq::ValueMap& data) const {
  return EvalToBool(ItemVars(data));
}
Result<std::string> Evaluator::EvalItemToString(const fq::ValueMap& data) const {
  return EvalToString(ItemVars(data));
}
Result<bool> Manager::EvalItemToBool(const fq::ValueMap& data) const {
  return EvalToBool(ItemVars(data));
}
Result<std::string> Manager::EvalItemToString(const fq::ValueMap& data) const {
  return EvalToString(ItemVars(data));
}

namespace {

// Follows the wording of Go's strconv errors: for ParseBoolText("yes") it reads strconv.ParseBool:
// parsing "yes": invalid syntax.
Error StrconvError(std::string_view fn, std::string_view text, std::string_view why) {
  return Errorf("strconv.%s: parsing %s: %s", fn, Quote(text), why);
}

}  // namespace

// The options replace those set before instead of adding to them, so the last WithCELOptions in a
// list wins. The lambda copies its list, which lets one ManagerOption serve several managers.
ManagerOption WithCELOptions(std::vector<Option> options) {
  return [options = std::move(options)](ManagerSettings& s) { s.cel_options = options; };
}

Result<std::unique_ptr<Evaluator>> NewCELEvaluator(std::string_view name,
                                                   std::string_view expression,
                                                   const std::vector<Option>& options) {
  // NewManager passes its already prefixed name, so a manager named "x" gets the program name
  // "CEL-Evaluator-ExpressionManager-x".
  std::string evaluator_name = "CEL-Evaluator-" + std::string(name);
  auto program = NewProgram(evaluator_name, expression, options);
  if (!program) return Errorf("failed to initialize CEL manager, err: %v", program.error());
  return std::unique_ptr<Evaluator>(
      std::make_unique<CELEvaluator>(std::move(evaluator_name), std::move(*program)));
}

Result<std::unique_ptr<Evaluator>> NewTemplateEvaluator(std::string_view expression) {
  tmpl::Options options{.missing_key = tmpl::MissingKey::kError, .funcs = tmpl::LibraryFuncs()};
  // Square delimiters are chosen when both markers occur anywhere in the text, and they then
  // replace the default pair for the entire template. One marker alone changes nothing.
  if (expression.find("[[") != std::string_view::npos &&
      expression.find("]]") != std::string_view::npos) {
    options.left_delim = "[[";
    options.right_delim = "]]";
  }
  auto t = tmpl::Template::Parse(expression, std::move(options));
  if (!t) return Errorf("failed to parse given Go template expression, err: %v", t.error());
  return std::unique_ptr<Evaluator>(std::make_unique<TemplateEvaluator>(std::move(*t)));
}

Result<std::unique_ptr<Manager>> NewManager(std::string_view name, std::string_view expression,
                                            const std::vector<ManagerOption>& options) {
  auto parsed = ParseExpression(expression);
  if (!parsed) return Errorf("failed to evaluate expression, err: %v", parsed.error());
  auto m = std::make_unique<ManagerImpl>("ExpressionManager-" + std::string(name),
                                         std::move(parsed->expression), std::move(parsed->type));
  // Options must run before the evaluator is built, since cel_options is read only at that point.
  for (const auto& o : options) o(m->settings_);
  // ParseExpression lets just two types through, so anything other than CEL is a template here.
  // The fields of m are used because the parsed strings were moved into it.
  Result<std::unique_ptr<Evaluator>> evaluator =
      m->type_ == kTypeCEL ? NewCELEvaluator(m->name_, m->expression_, m->settings_.cel_options)
                           : NewTemplateEvaluator(m->expression_);
  if (!evaluator) {
    return Errorf("failed to initialize expression evaluator for %q, err: %v", m->type_,
                  evaluator.error());
  }
  m->evaluator_ = std::move(*evaluator);
  return std::unique_ptr<Manager>(std::move(m));
}

// Matches whole words without trimming: "true\n", "tRUE" and an empty text are all errors, so
// white space rendered around the word makes a template's bool evaluation fail.
Result<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return StrconvError("ParseBool", s, "invalid syntax");
}

Result<double> ParseFloatText(std::string_view s) {
  return number::ParseFloat(s).Checked("ParseFloat", s);
}

}  // namespace fq::expr
