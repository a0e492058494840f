// The language as the CEL definition describes it: one row per behaviour, evaluated against a
// fixed item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/value.h"
#include "fq/expr/cel/env.h"
#include "fq/expr/cel/native.h"

namespace fq::expr::cel {
namespace {

using ::testing::HasSubstr;

// The outcome a row expects, which is also the stage where evaluation has to stop. kCompileError
// means the text is refused by the parser or checker, kPlanError that it compiles but no program
// can be built, and kEvalError that the program runs and yields an error. Run marks its errors
// with a matching prefix, so a failure at the wrong stage does not satisfy a row.
enum class Want { kValue, kEvalError, kCompileError, kPlanError };

// One case of the tables below. The text views point at string literals, which live as long as the
// tables do. A row written with two members expects a value, because kind defaults to kValue; an
// error row has to name its kind, otherwise its fragment would be compiled as a CEL expression.
struct Row {
  std::string_view expr;
  // An expected value is evaluated with no bindings, so it has to be built from literals and
  // functions and cannot refer to item, value, x or n. An error fragment is matched anywhere in
  // the message, so it can be a short, stable part of it.
  std::string_view want;  // a CEL expression giving the expected value, or an error fragment
  Want kind = Want::kValue;
};

// Short names for the error kinds keep a table row on one line.
constexpr Want kErr = Want::kEvalError;
constexpr Want kCompile = Want::kCompileError;
constexpr Want kPlan = Want::kPlanError;

// Builds the map bound to item. It mixes narrow numeric types with nested maps, lists, bytes and a
// null, so rows can show how host values enter the language: Int8(-2) times 2 gives the int -4,
// Uint32(7) plus 1u gives 8u, and Float32(1.5) plus 0.5 gives the double 2.0. The map has 16
// entries and the row "size(item)" expects 16, so adding or removing a key means changing that row
// too.
fq::Value Fixture() {
  fq::ValueMap item{
      {"level", fq::Value("error")},
      {"msg", fq::Value("disk is full on /dev/sda1")},
      {"count", fq::Value::Int64(3)},
      {"small", fq::Value::Int8(-2)},
      {"u", fq::Value::Uint32(7)},
      {"ratio", fq::Value::Float64(0.5)},
      {"f32", fq::Value::Float32(1.5f)},
      {"_raw", fq::Value::Bytes(std::string_view("raw line"))},
      {"tags", fq::Value::Texts({"a", "b"})},
      {"list", fq::Value::List({fq::Value::Int(1), fq::Value("x"), fq::Value(2.0)})},
      {"_fq", fq::Value::Map({{"k8s_pod_id", fq::Value("pod-1")}})},
      {"__fields", fq::Value::TextMapOf({{"a", "1"}, {"b", "2"}})},
      {"nested", fq::Value::Map({{"deep", fq::Value::Map({{"v", fq::Value(true)}})}})},
      {"nul", fq::Value()},
      {"unicode", fq::Value("h\u00e9llo \u4e16\u754c")},
      {"flag", fq::Value(false)},
  };
  // The map is moved into the value, so item is not used after this line.
  return fq::Value(std::move(item));
}

// Declares the names that the rows may use. Declared types decide where a mistake shows up: n is
// an int, so "n + 1.0" is refused by the checker, while x is dynamic, so "x + 1" compiles and
// fails only when it runs. The name unbound is declared here but gets no value in SetUp, which is
// what lets its rows reach "no such attribute" at evaluation instead of "undeclared reference" at
// compilation.
std::shared_ptr<Env> TestEnv() {
  auto env = Env::NewStandard();
  (void)env->AddVariable("item", Type::Map(Type::String(), Type::Dyn()));
  (void)env->AddVariable("value", Type::Dyn());
  (void)env->AddVariable("x", Type::Dyn());
  (void)env->AddVariable("unbound", Type::Dyn());
  (void)env->AddVariable("n", Type::Int());
  return env;
}

// The main table, run by the Table test. Backslashes pass through two languages: C++ turns
// "'\\x42'" into '\x42', and CEL then reads that as B. Several rows pin down how errors are
// absorbed: in "[0, 1].all(i, 1 / i < 0)" the first element fails with a division by zero, but the
// second gives 1 < 0, which is false and settles the result, so the row expects false. "[1,
// 0].all(i, 1 / i > 0)" has no false element to hide the error, so the error is the result.
const Row kRows[] = {
    // ---- literals ----
    {"1", "1"},
    {"-1", "0 - 1"},
    {"0x10", "16"},
    {"0XfF", "255"},
    {"9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", "-9223372036854775807 - 1"},
    {"9223372036854775808", "invalid int literal", kCompile},
    {"-9223372036854775809", "invalid int literal", kCompile},
    {"1u", "1u"},
    {"18446744073709551615u", "18446744073709551615u"},
    {"18446744073709551616u", "invalid uint literal", kCompile},
    {"0x1Fu", "31u"},
    {"1.5", "3.0 / 2.0"},
    {"1e3", "1000.0"},
    {"1.5e-3", "0.0015"},
    {".5", "0.5"},
    {"2E+2", "200.0"},
    {"true", "!false"},
    {"null", "null"},
    {"'single'", "\"single\""},
    {"\"double\"", "'double'"},
    {"'''tri'ple'''", "\"tri'ple\""},
    {"\"\"\"a\nb\"\"\"", "'a\\nb'"},
    {"'\\a\\b\\f\\n\\r\\t\\v'", "'\\x07\\x08\\x0c\\x0a\\x0d\\x09\\x0b'"},
    {"'\\\\ \\? \\\" \\' \\`'", "\"\\\\ ? \\\" ' `\""},
    {"'\\101\\x42\\u0043\\U00000044'", "'ABCD'"},
    {"'\\u00e9' == '\u00e9'", "true"},
    {"size('\\U0001F600')", "1"},
    {"r'a\\nb'", "'a\\\\nb'"},
    {"R\"\\d+\"", "'\\\\d+'"},
    {"b'abc'", "bytes('abc')"},
    {"b'\\xff'", "b'\\377'"},
    {"size(b'\\xff\\x00')", "2"},
    {"b'\\u00e9'", "invalid escape", kCompile},
    {"'\\q'", "invalid escape", kCompile},
    {"'\\ud800'", "invalid escape", kCompile},
    {"'unterminated", "unterminated string", kCompile},
    {"'line\nbreak'", "unterminated string", kCompile},
    {"rb'\\x'", "b'\\\\x'"},
    {"1 // comment", "1"},
    {"[1, 2, 3,]", "[1, 2, 3]"},
    {"{'a': 1,}", "{'a': 1}"},
    {"[]", "[]"},
    {"{}", "{}"},
    {"1.", "Syntax error", kCompile},
    {"0x", "hexadecimal", kCompile},
    {"1abc", "invalid number", kCompile},
    // ---- identifiers and reserved words ----
    {"item._raw", "b'raw line'"},
    {"item._fq.k8s_pod_id", "'pod-1'"},
    {"item.__fields.a", "'1'"},
    {"if", "reserved identifier", kCompile},
    {"item.level == 'x' || while", "reserved identifier", kCompile},
    {"undeclared", "undeclared reference to 'undeclared'", kCompile},
    {"nofn(1)", "undeclared reference to 'nofn'", kCompile},
    {".item.level", "'error'"},
    {"#", "token recognition error", kCompile},
    {"1 +", "Syntax error", kCompile},
    {"(1", "Syntax error", kCompile},
    {"1 2", "extraneous input", kCompile},
    {"", "Syntax error", kCompile},
    {"Msg{a: 1}", "message construction", kCompile},
    {"item.x{a: 1}", "message construction", kCompile},
    // ---- precedence ----
    {"1 + 2 * 3", "7"},
    {"(1 + 2) * 3", "9"},
    {"10 - 4 - 3", "3"},
    {"100 / 10 / 5", "2"},
    {"7 % 4 * 2", "6"},
    {"-2 * 3", "-6"},
    {"- -3", "3"},
    {"!!true", "true"},
    {"!true || true", "true"},
    {"true || false && false", "true"},
    {"1 < 2 == true", "true"},
    {"1 + 1 == 2 && 3 > 2", "true"},
    {"true ? 1 : 2 + 10", "1"},
    {"false ? 1 : true ? 2 : 3", "2"},
    {"1 in [1] && 2 in [2]", "true"},
    {"-(1 + 2)", "-3"},
    {"[1, 2][0] + 1", "2"},
    // ---- integer arithmetic ----
    {"9223372036854775807 + 1", "integer overflow", kErr},
    {"-9223372036854775807 - 2", "integer overflow", kErr},
    {"9223372036854775807 * 2", "integer overflow", kErr},
    {"-(-9223372036854775807 - 1)", "integer overflow", kErr},
    {"(-9223372036854775807 - 1) / -1", "integer overflow", kErr},
    {"(-9223372036854775807 - 1) % -1", "integer overflow", kErr},
    {"1 / 0", "division by zero", kErr},
    {"1 % 0", "modulus by zero", kErr},
    {"7 / 2", "3"},
    {"-7 / 2", "-3"},
    {"-7 % 3", "-1"},
    {"7 % -3", "1"},
    {"18446744073709551615u + 1u", "unsigned integer overflow", kErr},
    {"0u - 1u", "unsigned integer overflow", kErr},
    {"5u / 2u", "2u"},
    {"5u % 0u", "modulus by zero", kErr},
    {"1u / 0u", "division by zero", kErr},
    {"4294967296u * 4294967296u", "unsigned integer overflow", kErr},
    {"-1u", "found no matching overload for '-_'", kCompile},
    {"1 + 1u", "found no matching overload for '_+_' applied to '(int, uint)'", kCompile},
    {"1 + 1.0", "found no matching overload", kCompile},
    {"0.25 * 1000", "found no matching overload", kCompile},
    {"0.25 * 1000.0", "250.0"},
    {"'a' + 1", "found no matching overload", kCompile},
    {"x + 1", "no such overload", kErr},
    {"item.count + 1", "4"},
    {"item.count * 1.0", "no such overload", kErr},
    {"item.u + 1u", "8u"},
    {"item.small * 2", "-4"},
    // ---- doubles ----
    {"1.0 / 0.0 > 1e308", "true"},
    {"-1.0 / 0.0 < -1e308", "true"},
    {"0.1 + 0.2 == 0.30000000000000004", "true"},
    {"1.5 % 1.0", "found no matching overload", kCompile},
    {"-(1.5)", "-1.5"},
    {"2.0 * 3.5", "7.0"},
    {"item.ratio * 4.0", "2.0"},
    {"item.f32 + 0.5", "2.0"},
    // ---- strings and bytes ----
    {"'ab' + 'cd'", "'abcd'"},
    {"b'ab' + b'cd'", "b'abcd'"},
    {"'abc' < 'abd'", "true"},
    {"'a' < 'B'", "false"},
    {"b'\\x00' < b'\\x01'", "true"},
    {"size('h\u00e9llo')", "5"},
    {"size(item.unicode)", "8"},
    {"item.unicode.size()", "8"},
    {"size(b'h\u00e9')", "3"},
    {"size(item._raw)", "8"},
    {"'hello'.contains('ell')", "true"},
    {"'hello'.contains('')", "true"},
    {"'hello'.startsWith('he')", "true"},
    {"'hello'.endsWith('lo')", "true"},
    {"'hello'.endsWith('he')", "false"},
    {"item.msg.contains('full')", "true"},
    {"item.count.contains('x')", "no such overload", kErr},
    {"'abc'.contains(1)", "found no matching overload", kCompile},
    {"'abc123'.matches('[a-z]+[0-9]+')", "true"},
    {"matches('abc', '^b')", "false"},
    {"'abc'.matches('b')", "true"},
    {"'abc'.matches('(')", "missing", kPlan},
    {"'abc'.matches(item.level)", "false"},
    {"item.msg.matches('/dev/sd[a-z][0-9]')", "true"},
    {"'\u00e9'.matches('^.$')", "true"},
    // ---- lists ----
    {"[1, 2] + [3]", "[1, 2, 3]"},
    {"size([1, 2, 3])", "3"},
    {"[1, 2, 3].size()", "3"},
    {"[1, 2, 3][2]", "3"},
    {"[1, 2, 3][3]", "out of range", kErr},
    {"[1, 2, 3][-1]", "out of range", kErr},
    {"[1, 2][1u]", "2"},
    {"[1, 2][1.0]", "2"},
    {"[1, 2][1.5]", "unsupported index", kErr},
    {"[1, 2]['a']", "found no matching overload", kCompile},
    {"x[0]", "no such overload", kErr},
    {"2 in [1, 2]", "true"},
    {"3 in [1, 2]", "false"},
    {"2.0 in [1, 2]", "true"},
    {"'a' in ['a', 1]", "true"},
    {"item.tags[1]", "'b'"},
    {"size(item.tags)", "2"},
    {"'b' in item.tags", "true"},
    {"item.list[1]", "'x'"},
    {"item.list[0] == 1", "true"},
    {"item.list[2] == 2", "true"},
    {"item.list == [1, 'x', 2.0]", "true"},
    {"item.tags + ['c']", "['a', 'b', 'c']"},
    {"[[1], [2]][1][0]", "2"},
    {"[1, 'a', null, true][2]", "null"},
    {"[item.missing, 1]", "no such key: missing", kErr},
    // ---- maps ----
    {"{'a': 1}['a']", "1"},
    {"{'a': 1}.a", "1"},
    {"{'a': 1}['b']", "no such key", kErr},
    {"{'a': 1}.b", "no such key", kErr},
    {"{1: 'one'}[1u]", "'one'"},
    {"{1: 'one'}[1.0]", "'one'"},
    {"{1u: 'one'}[1]", "'one'"},
    {"{true: 1}[true]", "1"},
    {"{'a': 1, 'a': 2}", "repeated key", kErr},
    {"{1: 1, 1u: 2}", "repeated key", kErr},
    {"{1.5: 1}", "unsupported map key type", kCompile},
    {"{x: 1}", "unsupported key type", kErr},
    {"'a' in {'a': 1}", "true"},
    {"'b' in {'a': 1}", "false"},
    {"1.0 in {1: 'x'}", "true"},
    {"size({'a': 1, 'b': 2})", "2"},
    {"{'a': 1}.size()", "1"},
    {"{'a': 1, 'b': 2} == {'b': 2, 'a': 1}", "true"},
    {"{'a': 1} == {'a': 1.0}", "true"},
    {"{'a': 1} == {'a': 2}", "false"},
    {"{'a': {'b': 2}}.a.b", "2"},
    {"item.nested.deep.v", "true"},
    {"item['level']", "'error'"},
    {"item.missing", "no such key: missing", kErr},
    {"item['missing']", "no such key", kErr},
    {"'level' in item", "true"},
    {"'missing' in item", "false"},
    {"size(item)", "16"},
    {"item.__fields == {'a': '1', 'b': '2'}", "true"},
    {"item._fq == {'k8s_pod_id': 'pod-1'}", "true"},
    {"item.count.field", "does not support field selection", kErr},
    {"1.field", "does not support field selection", kCompile},
    {"item.nul == null", "true"},
    // ---- has() ----
    {"has(item.level)", "true"},
    {"has(item.missing)", "false"},
    {"has(item.nested.deep)", "true"},
    {"has(item.nested.none)", "false"},
    {"has(item.missing.deeper)", "no such key", kErr},
    {"has({'a': 1}.a)", "true"},
    {"has(item)", "invalid argument to has() macro", kCompile},
    {"has(item.count.x)", "does not support field selection", kErr},
    // ---- equality ----
    {"1 == 1.0", "true"},
    {"1 == 1u", "true"},
    {"1u == 1.0", "true"},
    {"-1 == 18446744073709551615u", "false"},
    {"1 == 1.5", "false"},
    {"1 != 2", "true"},
    {"'a' == 'a'", "true"},
    {"'a' == b'a'", "false"},
    {"1 == 'a'", "false"},
    {"null == null", "true"},
    {"null == 0", "false"},
    {"[1, 2] == [1, 2]", "true"},
    {"[1, 2] == [2, 1]", "false"},
    {"[1] == [1.0]", "true"},
    {"[1, [2]] == [1, [2]]", "true"},
    {"0.0 / 0.0 == 0.0 / 0.0", "false"},
    {"0.0 / 0.0 != 0.0 / 0.0", "true"},
    {"[0.0 / 0.0] == [0.0 / 0.0]", "false"},
    {"type(1) == int", "true"},
    {"type(1u) == uint", "true"},
    {"type(1.0) == double", "true"},
    {"type('a') == string", "true"},
    {"type(b'a') == bytes", "true"},
    {"type(true) == bool", "true"},
    {"type(null) == null_type", "true"},
    {"type([]) == list", "true"},
    {"type({}) == map", "true"},
    {"type(int) == type", "true"},
    {"type(item.count) == int", "true"},
    {"type(item.u) == uint", "true"},
    {"type(item.tags) == list", "true"},
    {"type(duration('1s')) == google.protobuf.Duration", "true"},
    {"type(timestamp('2020-01-01T00:00:00Z')) == google.protobuf.Timestamp", "true"},
    {"int == uint", "false"},
    {"item.level == 'error' && size(item.msg) > 10", "true"},
    // ---- ordering across numeric kinds ----
    {"1 < 2", "true"},
    {"2 <= 2", "true"},
    {"3 > 2", "true"},
    {"2 >= 3", "false"},
    {"1 < 1.5", "true"},
    {"2 > 1.5", "true"},
    {"1u < 2", "true"},
    {"-1 < 0u", "true"},
    {"18446744073709551615u > 9223372036854775807", "true"},
    {"1.5 < 2u", "true"},
    {"9223372036854775807 < 9223372036854775808.0", "false"},
    {"-9223372036854775807 - 1 > -1e19", "true"},
    {"1 < 0.0 / 0.0", "false"},
    {"1 > 0.0 / 0.0", "false"},
    {"value > 90", "true"},
    {"value > 90.0", "true"},
    {"value < 100u", "true"},
    {"item.count >= 3", "true"},
    {"item.ratio < 1", "true"},
    {"false < true", "true"},
    {"'a' < 1", "found no matching overload", kCompile},
    {"x < 'a'", "no such overload", kErr},
    {"[1] < [2]", "found no matching overload", kCompile},
    {"duration('1s') < duration('2s')", "true"},
    {"timestamp('2020-01-01T00:00:00Z') < timestamp('2021-01-01T00:00:00Z')", "true"},
    // ---- logical operators and error absorption ----
    {"true && true", "true"},
    {"true && false", "false"},
    {"false || true", "true"},
    {"false || false", "false"},
    {"false && (1 / 0 > 0)", "false"},
    {"(1 / 0 > 0) && false", "false"},
    {"true || (1 / 0 > 0)", "true"},
    {"(1 / 0 > 0) || true", "true"},
    {"(1 / 0 > 0) && true", "division by zero", kErr},
    {"true && (1 / 0 > 0)", "division by zero", kErr},
    {"(1 / 0 > 0) || false", "division by zero", kErr},
    {"item.missing == 1 || item.level == 'error'", "true"},
    {"item.level == 'info' && item.missing == 1", "false"},
    {"item.missing == 1 && item.level == 'info'", "false"},
    {"x && true", "no such overload", kErr},
    {"x || true", "true"},
    {"1 && true", "found no matching overload", kCompile},
    {"!item.flag", "true"},
    {"!x", "no such overload", kErr},
    {"(1 / 0 > 0) && (2 / 0 > 0)", "division by zero", kErr},
    // ---- conditional ----
    {"true ? 'y' : 'n'", "'y'"},
    {"false ? 'y' : 'n'", "'n'"},
    {"true ? 1 : 1 / 0", "1"},
    {"false ? 1 / 0 : 2", "2"},
    {"(1 / 0 > 0) ? 1 : 2", "division by zero", kErr},
    {"x ? 1 : 2", "no such overload", kErr},
    {"1 ? 1 : 2", "found no matching overload", kCompile},
    {"true ? 1 : 'a'", "found no matching overload", kCompile},
    {"item.level == 'error' ? item.count : 0", "3"},
    // ---- macros ----
    {"[1, 2, 3].all(i, i > 0)", "true"},
    {"[1, 2, 3].all(i, i > 1)", "false"},
    {"[].all(i, i > 0)", "true"},
    {"[1, 2, 3].exists(i, i == 2)", "true"},
    {"[1, 2, 3].exists(i, i == 5)", "false"},
    {"[].exists(i, true)", "false"},
    {"[1, 2, 3].exists_one(i, i > 2)", "true"},
    {"[1, 2, 3].exists_one(i, i > 1)", "false"},
    {"[1, 2, 3].map(i, i * 2)", "[2, 4, 6]"},
    {"[1, 2, 3].map(i, i > 1, i * 10)", "[20, 30]"},
    {"[1, 2, 3].filter(i, i % 2 == 1)", "[1, 3]"},
    {"{'a': 1, 'b': 2}.all(k, k.size() == 1)", "true"},
    {"{'a': 1, 'b': 2}.exists(k, k == 'b')", "true"},
    {"{'a': 1, 'b': 2}.map(k, k + k)", "['aa', 'bb']"},
    {"item.tags.exists(t, t == 'a')", "true"},
    {"item.tags.map(t, t + '!')", "['a!', 'b!']"},
    {"item.__fields.filter(k, k == 'b')", "['b']"},
    {"[0, 1].all(i, 1 / i < 0)", "false"},
    {"[1, 0].all(i, 1 / i > 0)", "division by zero", kErr},
    {"[0, 1].exists(i, 1 / i > 0)", "true"},
    {"[0].exists(i, 1 / i > 0)", "division by zero", kErr},
    {"[0, 1].exists_one(i, 1 / i > 0)", "division by zero", kErr},
    {"[0, 1].map(i, 1 / i)", "division by zero", kErr},
    {"[1, 2].filter(i, i)", "expected type 'bool'", kCompile},
    {"[1, 2].all(i, i)", "expected type 'bool'", kCompile},
    {"1.all(i, true)", "cannot be range of a comprehension", kCompile},
    {"x.all(i, true)", "cannot iterate", kErr},
    {"[[1, 2], [3]].all(l, l.all(i, i > 0))", "true"},
    {"[1, 2].map(i, [3, 4].map(j, i * j))", "[[3, 4], [6, 8]]"},
    {"[1, 2].map(i, [i].map(i, i + 1))", "[[2], [3]]"},
    {"[1, 2].exists(i, i == 2) && i > 0", "undeclared reference to 'i'", kCompile},
    {"[1].all(item, item == 1) && item.level == 'error'", "true"},
    {"[1].all(item.x, true)", "argument is not an identifier", kCompile},
    {"[1, 2, 3].map(x, x).size()", "3"},
    {"item.list.exists(e, e == 'x')", "true"},
    {"[1, 2].map(i, i).filter(i, i > 1)", "[2]"},
    // ---- conversions ----
    {"int(1u)", "1"},
    {"int(18446744073709551615u)", "integer overflow", kErr},
    {"int(2.9)", "2"},
    {"int(-2.9)", "-2"},
    {"int(1e19)", "integer overflow", kErr},
    {"int(0.0 / 0.0)", "integer overflow", kErr},
    {"int('42')", "42"},
    {"int('-42')", "-42"},
    {"int('9223372036854775808')", "value out of range", kErr},
    {"int('4x')", "invalid syntax", kErr},
    {"int(' 4')", "invalid syntax", kErr},
    {"int(timestamp('1970-01-01T00:01:00Z'))", "60"},
    {"uint(1)", "1u"},
    {"uint(-1)", "unsigned integer overflow", kErr},
    {"uint(2.5)", "2u"},
    {"uint(-1.0)", "unsigned integer overflow", kErr},
    {"uint('18446744073709551615')", "18446744073709551615u"},
    {"uint('-1')", "invalid syntax", kErr},
    {"double(1)", "1.0"},
    {"double(1u)", "1.0"},
    {"double('1.5')", "1.5"},
    {"double('1e3')", "1000.0"},
    {"double('abc')", "invalid syntax", kErr},
    {"double('NaN') != double('NaN')", "true"},
    {"double('-inf') < 0.0", "true"},
    {"string(1)", "'1'"},
    {"string(-5)", "'-5'"},
    {"string(1u)", "'1'"},
    {"string(1.5)", "'1.5'"},
    {"string(1.0)", "'1'"},
    {"string(1e21)", "'1e+21'"},
    {"string(true)", "'true'"},
    {"string(b'abc')", "'abc'"},
    {"string(b'\\xff')", "invalid UTF-8", kErr},
    {"string('x')", "'x'"},
    {"string(duration('1m'))", "'60s'"},
    {"string(duration('1.5s'))", "'1.5s'"},
    {"string(timestamp('2020-01-02T03:04:05.100Z'))", "'2020-01-02T03:04:05.1Z'"},
    {"bytes('\u00e9')", "b'\\xc3\\xa9'"},
    {"bool('true')", "true"},
    {"bool('F')", "false"},
    {"bool('yes')", "invalid syntax", kErr},
    {"dyn(1) + 1", "2"},
    {"dyn('a') + 1", "no such overload", kErr},
    {"string(item.count)", "'3'"},
    {"int(item.u)", "7"},
    {"double(item.count) * 1.5", "4.5"},
    {"int([1])", "found no matching overload", kCompile},
    // ---- timestamps and durations ----
    {"timestamp('2009-02-13T23:31:30Z') == timestamp(1234567890)", "true"},
    {"timestamp('2020-01-01T00:00:00+01:00') == timestamp('2019-12-31T23:00:00Z')", "true"},
    {"timestamp('2020-13-01T00:00:00Z')", "RFC 3339", kErr},
    {"timestamp('2021-02-29T00:00:00Z')", "RFC 3339", kErr},
    {"timestamp('not a time')", "RFC 3339", kErr},
    {"timestamp('10000-01-01T00:00:00Z')", "RFC 3339", kErr},
    {"timestamp('0001-01-01T00:00:00Z') - duration('1s')", "timestamp out of range", kErr},
    {"duration('1h2m3s') == duration('3723s')", "true"},
    {"duration('1.5h') == duration('90m')", "true"},
    {"duration('-1s') < duration('0')", "true"},
    {"duration('100ms') + duration('900ms') == duration('1s')", "true"},
    {"duration('1x')", "invalid duration", kErr},
    {"duration('')", "invalid duration", kErr},
    {"timestamp('2020-01-01T00:00:00Z') + duration('24h') == timestamp('2020-01-02T00:00:00Z')",
     "true"},
    {"duration('1h') + timestamp('2020-01-01T00:00:00Z') == timestamp('2020-01-01T01:00:00Z')",
     "true"},
    {"timestamp('2020-01-02T00:00:00Z') - timestamp('2020-01-01T00:00:00Z') == duration('24h')",
     "true"},
    {"timestamp('2020-01-01T00:00:00Z') - duration('1s') == timestamp('2019-12-31T23:59:59Z')",
     "true"},
    {"duration('1s') - duration('2s') == -duration('1s')", "true"},
    {"timestamp('2020-01-01T00:00:00Z') + timestamp('2020-01-01T00:00:00Z')",
     "found no matching overload", kCompile},
    {"timestamp('2023-03-15T10:20:30.456Z').getFullYear()", "2023"},
    {"timestamp('2023-03-15T10:20:30.456Z').getMonth()", "2"},
    {"timestamp('2023-03-15T10:20:30.456Z').getDate()", "15"},
    {"timestamp('2023-03-15T10:20:30.456Z').getDayOfMonth()", "14"},
    {"timestamp('2023-03-15T10:20:30.456Z').getDayOfWeek()", "3"},
    {"timestamp('2023-03-15T10:20:30.456Z').getDayOfYear()", "73"},
    {"timestamp('2023-03-15T10:20:30.456Z').getHours()", "10"},
    {"timestamp('2023-03-15T10:20:30.456Z').getMinutes()", "20"},
    {"timestamp('2023-03-15T10:20:30.456Z').getSeconds()", "30"},
    {"timestamp('2023-03-15T10:20:30.456Z').getMilliseconds()", "456"},
    {"timestamp('2023-03-15T23:30:00Z').getHours('+05:00')", "4"},
    {"timestamp('2023-03-15T23:30:00Z').getDate('+05:00')", "16"},
    {"timestamp('2023-03-15T00:30:00Z').getHours('-01:00')", "23"},
    {"timestamp('2023-07-01T12:00:00Z').getHours('Europe/Berlin')", "14"},
    {"timestamp('2023-01-01T12:00:00Z').getHours('Europe/Berlin')", "13"},
    {"timestamp('2023-01-01T12:00:00Z').getHours('UTC')", "12"},
    {"timestamp('2023-01-01T12:00:00Z').getHours('Mars/Olympus')", "unknown time zone", kErr},
    {"timestamp('2023-01-01T12:00:00Z').getHours('../../etc/passwd')", "unknown time zone", kErr},
    {"timestamp('1969-12-31T23:59:59Z').getDayOfWeek()", "3"},
    {"timestamp('2024-12-31T00:00:00Z').getDayOfYear()", "365"},
    {"duration('3723s').getHours()", "1"},
    {"duration('3723s').getMinutes()", "62"},
    {"duration('3723s').getSeconds()", "3723"},
    {"duration('1.5s').getMilliseconds()", "1500"},
    {"duration('1s').getFullYear()", "found no matching overload", kCompile},
    // ---- variables ----
    {"unbound", "no such attribute: unbound", kErr},
    {"unbound == 1 || true", "true"},
    {"n + 1", "2"},
    {"n + 1.0", "found no matching overload", kCompile},
};

// Shared state and helpers of the table tests. GoogleTest creates a new object for each TEST_F, so
// SetUp runs before each of them and no bindings carry over. A test walks its table and calls
// Check per row; Check calls Run for the expression and, when a value is expected, once more for
// the expected expression.
class Conformance : public ::testing::Test {
 protected:
  // Binds the variables declared by TestEnv, with unbound left out so that reading it is an
  // evaluation error. The names set here have to match the declared ones, since the checker works
  // from the declarations and the evaluation from these bindings.
  void SetUp() override {
    env_ = TestEnv();
    item_ = Fixture();
    vars_.Set("item", item_);
    // 95.5 lies between the limits used by the rows, so "value > 90" and "value < 100u" are both
    // true while comparing a double with an int and with a uint.
    vars_.Set("value", fq::Value(95.5));
    // A null behind a dynamic type passes the checker and then fits no operator overload, which is
    // how rows such as "x + 1", "!x" and "x ? 1 : 2" reach "no such overload" at run time. "x ||
    // true" is still true, because the true side absorbs that error.
    vars_.Set("x", fq::Value::Null());
    // Being 1 here and an int in TestEnv, n makes "n + 1" give 2.
    vars_.Set("n", fq::Value::Int(1));
  }

  // Evaluates `text`; the activation binds item, value = 95.5, x = null and n = 1.
  Result<Val> Run(std::string_view text, const fq::ValueMap& vars) {
    // Parsing and type checking happen here, against the declarations alone. The bindings in vars
    // play no part yet, so a name missing from vars but declared in the environment still
    // compiles.
    auto ast = env_->Compile(text);
    // The prefix records the stage for Check, which looks for "compile: ", "plan: " or "eval: " in
    // the message. Changing one of these texts means changing the matching line in Check.
    if (!ast) return Errorf("compile: %v", ast.error());
    // A checked expression can still fail at this point: "'abc'.matches('(')" has the right types,
    // but its constant pattern is not a valid regular expression, so the program cannot be built.
    auto program = env_->NewProgram(*ast);
    if (!program) return Errorf("plan: %v", program.error());
    // The activation is made from the caller's map, which stays alive for the whole call, even
    // when the caller passes a temporary.
    ValueActivation act(vars);
    // The result leaves this function while the activation, the program and the syntax tree end
    // with it, so it is detached before it is returned.
    Val v = (*program)->Eval(act).Detached();
    // An evaluation error arrives as a value of its own kind and not as a failed Result. Turning
    // it into a failed Result lets Check treat the three stages alike, with one test for success.
    if (v.IsError()) return Errorf("eval: %v", v.AsError());
    return v;
  }

  // Used for both sides of a value row, so the expected expression is compiled under the same
  // declarations as the tested one. Those declarations do not give it values: Check runs it with
  // an empty map.
  std::shared_ptr<Env> env_;
  fq::Value item_;
  // Passed to Run for the tested expression only.
  fq::ValueMap vars_;

  // Runs one row and compares the outcome with what the row expects. The ASSERT macros return from
  // the current function, so a failed one ends this row and not the test: the loop in the caller
  // goes on with the next row, and one run reports the failures of the whole table. They also
  // require a function returning void, which is why the result is not handed back to the caller.
  void Check(const Row& row) {
    auto got = Run(row.expr, vars_);
    switch (row.kind) {
      case Want::kValue: {
        // Has to come before the value is read below; when it fails, the message shows the stage
        // and the reason.
        ASSERT_TRUE(got) << got.error().message();
        // The empty map leaves item, value, x and n without values, so an expected expression that
        // uses one of them fails at the next line instead of being compared with itself.
        auto want = Run(row.want, {});
        ASSERT_TRUE(want) << "expected value: " << want.error().message();
        // Kinds are compared apart from the values because the language counts 1, 1u and 1.0 as
        // equal. Without this line a row such as "uint(2.5)", which expects "2u", could not be
        // relied on to notice an int 2 in its place.
        EXPECT_EQ(got->kind(), want->kind()) << ToText(*got) << " vs " << ToText(*want);
        // A NaN is unequal to itself, so equality alone could never accept an expected NaN. For
        // doubles, the same text on both sides is therefore enough as well. The other kinds have
        // to pass Equals.
        EXPECT_TRUE(Equals(*got, *want) ||
                    (got->kind() == Kind::kDouble && ToText(*got) == ToText(*want)))
            << ToText(*got) << " vs " << ToText(*want);
        break;
      }
      // Two conditions are checked on the message: the stage and the row's own fragment. For "1 /
      // 0" the message has to contain both "eval: " and "division by zero", so a checker that
      // began to refuse the expression earlier would fail the row even if it used the same words.
      case Want::kEvalError:
        // The error may only be read once the run is known to have failed, so this check is fatal.
        // Its message shows the value that came back instead.
        ASSERT_FALSE(got) << "got " << ToText(*got);
        EXPECT_THAT(got.error().message(), HasSubstr("eval: "));
        EXPECT_THAT(got.error().message(), HasSubstr(row.want));
        break;
      // These rows show what the checker refuses from types and syntax alone. "'a' + 1" belongs
      // here, while "dyn('a') + 1" hides the type from the checker and is an evaluation error.
      case Want::kCompileError:
        ASSERT_FALSE(got) << "got " << ToText(*got);
        EXPECT_THAT(got.error().message(), HasSubstr("compile: "));
        EXPECT_THAT(got.error().message(), HasSubstr(row.want));
        break;
      // Covers text that compiles but cannot become a program, as with an invalid constant pattern
      // in matches.
      case Want::kPlanError:
        ASSERT_FALSE(got) << "got " << ToText(*got);
        EXPECT_THAT(got.error().message(), HasSubstr("plan: "));
        EXPECT_THAT(got.error().message(), HasSubstr(row.want));
        break;
    }
  }
};

// An int or uint meets a double as the nearest double; the two integer kinds compare exactly.
const Row kNumericBoundaryRows[] = {
    {"dyn(9223372036854775807) < 9223372036854775808.0", "false"},
    {"dyn(9223372036854775807) <= 9223372036854775808.0", "true"},
    {"dyn(9223372036854775807) >= 9223372036854775808.0", "true"},
    {"dyn(9223372036854775807) > 9223372036854775808.0", "false"},
    {"dyn(9223372036854775807) == 9223372036854775808.0", "true"},
    {"dyn(9223372036854775808.0) > 9223372036854775807", "false"},
    {"dyn(9223372036854775808.0) >= 9223372036854775807", "true"},
    {"dyn(9223372036854775808.0) <= 9223372036854775807", "true"},
    {"dyn(9223372036854775808.0) < 9223372036854775807", "false"},
    {"dyn(9223372036854775807) < 9223372036854777857.0", "true"},
    {"dyn(9223372036854775807) < -9223372036854777857.0", "false"},
    {"dyn(-9223372036854775807 - 1) < -9223372036854775809.0", "false"},
    {"dyn(-9223372036854775809.0) < -9223372036854775807 - 1", "false"},
    {"dyn(18446744073709551615u) < 18446744073709551616.0", "false"},
    {"dyn(18446744073709551615u) <= 18446744073709551616.0", "true"},
    {"dyn(18446744073709551615u) < 18446744073709590000.0", "true"},
    {"dyn(18446744073709553665.0) < 18446744073709551615u", "false"},
    {"dyn(18446744073709551615u) < -1.0", "false"},
    {"dyn(9007199254740993) < 9007199254740992.0", "false"},
    {"dyn(9007199254740993) > 9007199254740992", "true"},
    {"dyn(9223372036854775807) < 9223372036854775808u", "true"},
    {"dyn(9223372036854775808u) > 9223372036854775807", "true"},
    {"dyn(1) < 0.0 / 0.0", "false"},
    {"dyn(1u) == 0.0 / 0.0", "false"},
    {"[9223372036854775807].exists(i, i == dyn(9223372036854775808.0))", "true"},
};

// A duration is a signed 64-bit count of nanoseconds; a result beyond it is an error.
const Row kDurationRangeRows[] = {
    {"timestamp('9999-12-31T23:59:59Z') - timestamp('0001-01-01T00:00:00Z')",
     "duration out of range", kErr},
    {"timestamp('0001-01-01T00:00:00Z') - timestamp('9999-12-31T23:59:59Z')",
     "duration out of range", kErr},
    {"timestamp('2262-04-11T23:47:16Z') - timestamp('1970-01-01T00:00:00Z')",
     "duration('9223372036s')"},
    {"timestamp('2262-04-11T23:47:17Z') - timestamp('1970-01-01T00:00:00Z')",
     "duration out of range", kErr},
    {"duration('9223372036854775807ns') + duration('1ns')", "duration out of range", kErr},
    {"duration('-9223372036854775808ns') - duration('1ns')", "duration out of range", kErr},
    {"-duration('-9223372036854775808ns')", "duration out of range", kErr},
    {"duration('-9223372036854775808ns') == duration('-9223372036.854775808s')", "true"},
    {"duration('2562047h') < duration('2562047h1m')", "true"},
    {"duration('2562048h')", "invalid duration \"2562048h\": out of range", kErr},
    {"duration('9223372036854775808ns')", "out of range", kErr},
    {"duration('320000000000s')", "out of range", kErr},
    {"duration('-320000000000s')", "out of range", kErr},
    {"timestamp('2000-01-01T00:00:00Z') + duration('9223372036854775807ns') > "
     "timestamp('2262-01-01T00:00:00Z')",
     "true"},
};

// Time-zone arguments: fixed offsets with or without a sign, and zone names.
const Row kTimeZoneRows[] = {
    {"timestamp('2009-02-13T23:31:30Z').getHours('02:00')", "1"},
    {"timestamp('2009-02-13T23:31:30Z').getHours('+02:00')", "1"},
    {"timestamp('2009-02-13T23:31:30Z').getHours('-02:00')", "21"},
    {"timestamp('2009-02-13T23:31:30Z').getDate('02:00')", "14"},
    {"timestamp('2009-02-13T23:31:30Z').getHours('05:30')", "5"},
    {"timestamp('2009-02-13T23:31:30Z').getMinutes('05:30')", "1"},
    {"timestamp('2009-02-13T23:31:30Z').getHours('00:00')", "23"},
    {"timestamp('2009-02-13T23:31:30Z').getHours('2:00')", "unknown time zone", kErr},
    {"timestamp('2009-02-13T23:31:30Z').getHours('+2:00')", "unknown time zone", kErr},
    {"timestamp('2009-02-13T23:31:30Z').getHours('02:60')", "unknown time zone", kErr},
    {"timestamp('2009-02-13T23:31:30Z').getHours('24:00')", "unknown time zone", kErr},
    {"timestamp('2009-02-13T23:31:30Z').getHours('02:00:00')", "unknown time zone", kErr},
    {"timestamp('2009-02-13T23:31:30Z').getHours('0200')", "unknown time zone", kErr},
    {"timestamp('2009-02-13T23:31:30Z').getHours('Europe/Berlin')", "0"},
    {"timestamp('2009-02-13T23:31:30Z').getHours('/etc/localtime')", "unknown time zone", kErr},
};

// Field selection of keys that are no identifiers, written between back-quotes.
const Row kQuotedFieldRows[] = {
    {"{'content-type': 'json'}.`content-type`", "'json'"},
    {"has({'/api/v1': 1}.`/api/v1`)", "true"},
    {"has({'/api/v1': 1}.`/api/v2`)", "false"},
    {"{'a.b': 1, 'a': {'b': 2}}.`a.b`", "1"},
    {"{'a.b': 1, 'a': {'b': 2}}.a.b", "2"},
    {"{'with space': 3}.`with space`", "3"},
    {"{'x': {'y-z': 4}}.x.`y-z` + 1", "5"},
    {"item.`level`", "'error'"},
    {"has(item.`level`)", "true"},
    {"{'x': 1}.`y`", "no such key: y", kErr},
    {"{'a': 1}.`a`()", "Syntax error", kCompile},
    {"`a`", "Syntax error", kCompile},
    {"{'a': 1}.`a:b`", "token recognition error at: '`a:'", kCompile},
    {"{'a': 1}.``", "token recognition error", kCompile},
    {"{'a': 1}.`a", "token recognition error", kCompile},
    {"undeclared.`a-b`", "undeclared reference to 'undeclared'", kCompile},
};

// Follows the limits where an integer has no exact double. 9223372036854775807 becomes
// 9223372036854775808.0, so against that double "<" is false while "<=" and "==" are true.
// Likewise 9007199254740993 becomes 9007199254740992.0 and is not greater than it as a double, yet
// it is greater than the int 9007199254740992, because two integers are compared without rounding.
TEST_F(Conformance, NumericBoundaries) {
  for (const Row& row : kNumericBoundaryRows) {
    // The trace adds the expression to each failure reported below it. It lasts until the end of
    // the loop body, so it has to be declared inside the loop to name the right row.
    SCOPED_TRACE(row.expr);
    Check(row);
  }
}

// The limit is 9223372036854775807 ns, about 9223372036.85 s. From 1970, 2262-04-11T23:47:16Z is
// 9223372036 s away and fits, and one second later does not. In the same way 2562047h is
// 9223369200 s and is accepted, while 2562048h is 9223372800 s and is refused. The lowest count,
// -9223372036854775808 ns, is valid itself but cannot be negated, since its positive counterpart
// is one beyond the limit.
TEST_F(Conformance, DurationRange) {
  for (const Row& row : kDurationRangeRows) {
    SCOPED_TRACE(row.expr);
    Check(row);
  }
}

// The rows share the instant 23:31:30 UTC, close enough to midnight for an offset to change the
// day. With 02:00 the local time is 01:31:30 on the 14th, so getHours gives 1 and getDate gives
// 14; with 05:30 it is 05:01:30, which gives hour 5 and minute 1. Offsets need two digits, a colon
// and two digits, so '2:00' and '0200' are refused, as are the out-of-range '02:60' and '24:00'.
// The Europe/Berlin row needs time zone data at run time.
TEST_F(Conformance, TimeZoneArguments) {
  for (const Row& row : kTimeZoneRows) {
    SCOPED_TRACE(row.expr);
    Check(row);
  }
}

// Back-quotes make a dot part of the key: with {'a.b': 1, 'a': {'b': 2}}, the quoted a.b is one
// key and gives 1, while the plain a.b makes two selections and gives 2. A quoted name is accepted
// only after a dot and as a field: standing alone or being called is a syntax error. Empty quotes,
// a missing closing quote or a colon inside fail earlier, in the tokenizer.
TEST_F(Conformance, QuotedFieldSelection) {
  for (const Row& row : kQuotedFieldRows) {
    SCOPED_TRACE(row.expr);
    Check(row);
  }
}

// Checks the static type of list and map literals, with no program built or run. An empty literal
// starts with dyn inside and gives way to a more specific neighbour, whichever comes first: "[[],
// [1]]" and "[[1], []]" are both list(list(int)).
TEST(CelTypes, NestedEmptyLiteralsTakeTheNestedType) {
  // A literal and the text form of the type the checker gives it.
  struct Case {
    std::string_view expr;
    std::string_view type;
  };
  // In "[[], [[]], [[[]]]]" the elements alone are list(dyn), list(list(dyn)) and
  // list(list(list(dyn))). The deepest one serves for all three, and the outer list adds one
  // level, giving four. Elements that cannot agree fall back to dyn at the level where they
  // differ: "[[], ['a'], [1]]" is still a list of lists, while "[[], 1]" is only list(dyn).
  const Case cases[] = {
      {"[]", "list(dyn)"},
      {"[[]]", "list(list(dyn))"},
      {"[[], [[]], [[[]]]]", "list(list(list(list(dyn))))"},
      {"[[[]], []]", "list(list(list(dyn)))"},
      {"[[], [1]]", "list(list(int))"},
      {"[[1], []]", "list(list(int))"},
      {"[[], ['a'], [1]]", "list(list(dyn))"},
      {"[[], 1]", "list(dyn)"},
      {"{}", "map(dyn, dyn)"},
      {"{'a': [], 'b': [[]]}", "map(string, list(list(dyn)))"},
      {"[{}, {'a': 1}]", "list(map(string, int))"},
      {"[size([])]", "list(int)"},
      {"[[null], []]", "list(list(null_type))"},
  };
  // One environment serves the whole table, because these cases add no declarations of their own.
  auto env = TestEnv();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto ast = env->Compile(c.expr);
    // This check sits in the test body itself, so a literal that does not compile ends the test
    // and the later cases are not run, unlike a failed row in Check.
    ASSERT_TRUE(ast) << ast.error().message();
    // Types are compared by their text, so a change in how Type prints itself changes these
    // expectations too.
    EXPECT_EQ((*ast)->ResultType().Text(), c.type);
  }
}

// A dotted name is the declared variable of its longest prefix with the rest selecting its
// fields; inside a container "x.y" a name n is looked up as x.y.n, then x.n, then n, and .n
// only as n. The checker and the program agree on which variable a name is.
TEST(CelNames, QualifiedIdentifiersResolveAsTheLanguageDefines) {
  // Pairs a declaration with its value, so that the checker and the evaluation are given the same
  // set of names. The name is always the full dotted one; it is not taken relative to the case's
  // container.
  struct Var {
    std::string_view name;
    Type type;
    fq::Value value;
  };
  // One name lookup: the variables that exist, the container in force and the expression to
  // resolve. Competing variables carry different values, so the result tells which of them was
  // picked.
  struct Case {
    // Describes the case in the failure trace; several cases use the same expression, so the
    // expression alone would not identify it.
    std::string_view what;
    std::string_view container;
    std::vector<Var> vars;
    std::string_view expr;
    std::string_view want;  // a CEL expression giving the value, or the compile error
    // Decides how want is read: false means a CEL expression for the value, true means a fragment
    // of the compile error.
    bool compile_error = false;
  };
  // The two map types differ in what may follow: a field of kStrMap is a string, while a field of
  // kDynMap can be selected from again, as a.b.c needs when it starts at the variable a.
  const Type kStrMap = Type::Map(Type::String(), Type::String());
  const Type kDynMap = Type::Map(Type::String(), Type::Dyn());
  // A variable a that reaches c through two field selections. It competes with the variable made
  // by from_ab: both can answer a.b.c, and the text found there names its source.
  auto from_a = [&] {
    return Var{"a", kDynMap, fq::Value::Map({{"b", fq::Value::Map({{"c", fq::Value("from a")}})}})};
  };
  // A variable whose own name contains the dot, so that a.b.c takes just one field selection from
  // it.
  auto from_ab = [&] {
    return Var{"a.b", kStrMap, fq::Value::Map({{"c", fq::Value("from a.b")}})};
  };
  // Shortens the container cases, where the same last name is declared at several levels with a
  // different number at each.
  auto n = [](std::string_view name, int64_t v) {
    return Var{name, Type::Int(), fq::Value::Int(v)};
  };
  // With container x.y and the three variables x.y.n = 1, x.n = 2 and n = 3, "n" gives 1; without
  // x.y.n it gives 2, and with n alone it gives 3, while ".n" gives 3 even when all are present.
  // Parentheses break up a dotted name, so (a).b.c begins at the variable a although a.b is
  // declared. In the comprehension case v.k inside map is a field of the local v and gives
  // 'local', while v.k outside is the declared variable, and the two texts joined give
  // 'localdeclared'.
  const Case cases[] = {
      {"plain variable", "", {n("n", 3)}, "n + 1", "4"},
      {"dotted variable", "", {{"x.y", Type::Bool(), fq::Value(true)}}, "x.y", "true"},
      {"field of a dotted variable", "", {from_ab()}, "a.b.c", "'from a.b'"},
      {"presence of a dotted variable's field",
       "",
       {from_ab()},
       "has(a.b.c) && !has(a.b.d)",
       "true"},
      {"the longer prefix shadows the shorter", "", {from_a(), from_ab()}, "a.b.c", "'from a.b'"},
      {"parentheses select fields", "", {from_a(), from_ab()}, "(a).b.c", "'from a'"},
      {"the whole name first",
       "",
       {from_a(), from_ab(), {"a.b.c", Type::String(), "whole"}},
       "[a.b.c, (a.b).c, (a).b.c]",
       "['whole', 'from a.b', 'from a']"},
      {"container, innermost", "x.y", {n("x.y.n", 1), n("x.n", 2), n("n", 3)}, "n", "1"},
      {"container, enclosing", "x.y", {n("x.n", 2), n("n", 3)}, "n", "2"},
      {"container, root", "x.y", {n("n", 3)}, "n", "3"},
      {"leading dot, root only", "x.y", {n("x.y.n", 1), n("x.n", 2), n("n", 3)}, ".n", "3"},
      {"container before the root",
       "x",
       {{"y", Type::String(), "false"}, {"x.y", Type::Bool(), fq::Value(true)}},
       "y",
       "true"},
      {"container and a dotted prefix",
       "x",
       {{"x.a.b", kStrMap, fq::Value::Map({{"c", fq::Value("in x")}})}, from_ab()},
       "[a.b.c, .a.b.c]",
       "['in x', 'from a.b']"},
      {"a comprehension variable shadows a dotted name",
       "",
       {{"v.k", Type::String(), "declared"}},
       "[{'k': 'local'}].map(v, v.k)[0] + v.k",
       "'localdeclared'"},
      {"undeclared name", "", {}, "nope", "undeclared reference to 'nope' (in container '')", true},
      {"undeclared dotted name",
       "",
       {n("nope", 1)},
       ".x.nope",
       "undeclared reference to 'x.nope' (in container '')",
       true},
      {"undeclared in a container",
       "x.y",
       {n("x.y.z.n", 1)},
       "n + z",
       "undeclared reference to 'n' (in container 'x.y')",
       true},
      {"leading dot skips the container",
       "x",
       {n("x.n", 2)},
       ".n",
       "undeclared reference to 'n' (in container 'x')",
       true},
      {"a field of a scalar variable",
       "",
       {{"x.y", Type::Bool(), fq::Value(true)}},
       "x.y.z",
       "type 'bool' does not support field selection",
       true},
  };
  // Expected values are computed in an environment of their own, with no container and no
  // variables, so the name lookup under test cannot affect them.
  auto values = Env::NewStandard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new environment. Declarations left over from an earlier case could
    // resolve a name that this case expects to be undeclared.
    auto env = Env::NewStandard();
    // Set before compiling, because the container takes part in how the checker resolves names. An
    // empty container is accepted and stands for the root.
    ASSERT_TRUE(env->SetContainer(std::string(c.container)));
    fq::ValueMap bindings;
    // The same full name goes into the declarations and the bindings. If checker and program chose
    // different variables, the value or its type would no longer match what the case expects.
    for (const Var& v : c.vars) {
      ASSERT_TRUE(env->AddVariable(std::string(v.name), v.type));
      bindings.Set(v.name, v.value);
    }
    auto ast = env->Compile(c.expr);
    // Error cases stop here, as there is no syntax tree to build a program from.
    if (c.compile_error) {
      ASSERT_FALSE(ast);
      // The message gives the name as looked up and the container: ".x.nope" is reported as
      // 'x.nope' without its leading dot. For "n + z" in container x.y the declared x.y.z.n helps
      // neither name, since a lookup moves outwards through the container and never into deeper
      // names, and the expected fragment names n, the left operand.
      EXPECT_THAT(ast.error().message(), HasSubstr(c.want));
      continue;
    }
    ASSERT_TRUE(ast) << ast.error().message();
    auto program = env->NewProgram(*ast);
    ASSERT_TRUE(program) << program.error().message();
    // The activation holds full names such as "a.b" and "a" side by side, so the program has to
    // look up the one the checker chose instead of walking down from the first part of the name.
    Val got = (*program)->Eval(ValueActivation(bindings));
    ASSERT_FALSE(got.IsError()) << got.AsError().message();
    auto want_ast = values->Compile(c.want);
    ASSERT_TRUE(want_ast) << want_ast.error().message();
    // Runs with an empty activation, as the expected expressions are made of literals alone.
    auto want = (*values->NewProgram(*want_ast))->Eval(MapActivation{});
    EXPECT_TRUE(Equals(got, want)) << ToText(got) << " vs " << ToText(want);
  }
}

// A container is a series of identifiers joined by single dots. The refused names cover an empty
// part in the middle, at the start and at the end, a part that begins with a digit, and a hyphen
// or a space inside a part.
TEST(CelNames, ContainerIsADottedName) {
  auto env = Env::NewStandard();
  for (std::string_view bad : {"a..b", ".a", "a.", "1a", "a-b", "a.b c"}) {
    SCOPED_TRACE(bad);
    auto set = env->SetContainer(std::string(bad));
    ASSERT_FALSE(set);
    EXPECT_THAT(set.error().message(), HasSubstr("invalid container name"));
  }
  // Digits and underscores are allowed after the first character of a part.
  EXPECT_TRUE(env->SetContainer("com.example_1.v2"));
  // The empty name has no parts and is still valid: it selects the root, which the name lookup
  // cases above use for most of their rows.
  EXPECT_TRUE(env->SetContainer(""));
}

// The in-place comparison of a field with a text names the variable the checker resolved,
// so a container's "ns.item" is never taken for "item".
TEST(CelNames, FieldComparisonNamesTheResolvedVariable) {
  // Checks what a program reports about a comparison of one field with a text, without evaluating
  // it. Only the full names ns.item and a.b are declared, so "item" can be found through the
  // container ns alone, and a.b is reached by trying the outer levels after ns.a.b is not found.
  auto env = Env::NewStandard();
  ASSERT_TRUE(env->SetContainer("ns"));
  ASSERT_TRUE(env->AddVariable("ns.item", Type::Map(Type::String(), Type::Dyn())));
  ASSERT_TRUE(env->AddVariable("a.b", Type::Map(Type::String(), Type::Dyn())));
  // The two expressions cover both operators and both positions of the text. Naming std::pair in
  // the first element fixes the type of the list, which lets the second be written as plain
  // braces. For "'e' != a.b.c" the variable is a.b and c is the field, so the split follows the
  // declaration and not the first dot.
  for (auto [expr, var] : {std::pair{"item.level == 'e'", "ns.item"}, {"'e' != a.b.c", "a.b"}}) {
    SCOPED_TRACE(expr);
    auto ast = env->Compile(expr);
    ASSERT_TRUE(ast) << ast.error().message();
    auto program = env->NewProgram(*ast);
    ASSERT_TRUE(program);
    // Null would mean that the program offers no such comparison; the check is fatal because the
    // next line reads through the pointer.
    ASSERT_NE((*program)->FieldComparison(), nullptr);
    EXPECT_EQ((*program)->FieldComparison()->var, var);
  }
}

// Runs the main table with the bindings of SetUp, the longest of the table tests.
TEST_F(Conformance, Table) {
  // Guards against a table that has lost most of its rows, since a loop over few rows would pass
  // quietly. The check is not fatal, so the remaining rows still run.
  EXPECT_GE(std::size(kRows), 200u);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.expr);
    Check(row);
  }
}

}  // namespace
}  // namespace fq::expr::cel
