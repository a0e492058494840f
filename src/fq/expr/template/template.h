// Text templates with the action language, execution rules, built-ins and message texts of
// Go's text/template, over fq::Value data.
//
//   auto t = Template::Parse("{{ .item.level }}-{{ .item.host | toString }}",
//                            {.missing_key = MissingKey::kError, .funcs = LibraryFuncs()});
//   Result<std::string> text = t->Execute(data);
//
// A parsed Template is immutable: copies share it, and any number of threads may execute it at
// once. Parse errors read "template: <name>:<line>: <what>"; execution errors read
// "template: <name>:<line>:<col>: executing \"<name>\" at <<node>>: <what>".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::expr::tmpl {

// What a field reference to a key that a map lacks yields.
enum class MissingKey {
  kDefault,  // no value: prints "<no value>"
  kZero,     // the zero value of the map's elements ("" for a text map, no value otherwise)
  kError,    // an execution error: map has no entry for key "x"
};

// The arguments of a function call; valid for the duration of the call. An argument that
// had no value (a missing key) is a null Value.
class Args {
 public:
  explicit Args(std::span<const Value* const> values) : values_(values) {}
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const Value& operator[](size_t i) const { return *values_[i]; }

 private:
  std::span<const Value* const> values_;
};

// A function callable from templates. The call fails with Go's "wrong number of args" text
// before `fn` runs when the count is wrong; an error returned by `fn` fails the execution as
// "error calling <name>: <error>".
struct Func {
  using Fn = std::function<Result<Value>(Args)>;
  Func(Fn f) : fn(std::move(f)) {}  // NOLINT: any number of arguments
  Func(int fixed, bool var, Fn f) : fixed_args(fixed), variadic(var), fn(std::move(f)) {}
  int fixed_args = 0;    // arguments always required
  bool variadic = true;  // more than fixed_args are accepted
  Fn fn;
};

// Functions by name; a caller's function wins over a built-in of the same name.
using FuncMap = std::map<std::string, Func, std::less<>>;

struct Options {
  std::string name = {};  // the template's name; "" for an unnamed template
  std::string left_delim = "{{";
  std::string right_delim = "}}";
  MissingKey missing_key = MissingKey::kDefault;
  FuncMap funcs = {};
};

class Template {
 public:
  // Parses `text`; every function the text calls must be a built-in or in options.funcs.
  static Result<Template> Parse(std::string_view text, Options options = {});

  // Renders the main template with `data` as dot.
  Result<std::string> Execute(const Value& data) const;
  // Appends the rendering to `out`; on an error, what was rendered before it stays in `out`.
  Result<void> Execute(std::string& out, const Value& data) const;
  // Renders one of the templates the text defines ({{define "name"}} or {{block "name"}}).
  Result<void> ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

  const std::string& Name() const;
  bool HasTemplate(std::string_view name) const;

  struct Impl;

 private:
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value holding a function, for the `call` built-in.
Value FuncValue(Func f);

// The escapers behind the html, js and urlquery built-ins.
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string URLQueryEscape(std::string_view s);

// Go's fmt.Sprint and fmt.Sprintln of values: operands separated by a space when neither
// is text (Sprint), or always (Sprintln, which also ends with a newline).
std::string Sprint(std::span<const Value* const> args);
std::string Sprintln(std::span<const Value* const> args);

// Truth of a value in if, with, and, or, not: false, 0, null and empty texts, bytes, lists
// and maps are false; everything else is true.
bool IsTrue(const Value& v);

}  // namespace fq::expr::tmpl
