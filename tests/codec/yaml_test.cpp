/*
 * Pins down how YAML text becomes values and nodes, which documents are refused and with what
 * message, and how nodes are written back as text. ParseYaml yields a Value with resolved types,
 * while ParseYamlNode stops at the node tree, which is enough for errors and scalar text. Most
 * tests walk a table of cases under SCOPED_TRACE, so that a failure names its case. In the
 * reader's tables an empty error means that the document must read. The writer tests parse their
 * output again, because text that looks right could still come back as another kind.
 */
#include "fq/codec/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fq::codec {
namespace {

using ::testing::HasSubstr;

// The scalar rules docs/operations.md documents ("Configuration documents").
TEST(YamlScalars, ResolveByTheCoreSchema) {
  // Each text is placed behind "v: " and followed by a newline. That is why the block scalar case
  // can bring its own line break and indentation.
  struct Case {
    std::string_view yaml;  // the value of key "v"
    Value want;
  };
  // Only unquoted text is resolved: quotes or the !!str tag keep 12 and true as text. "yes" and
  // "on" stay text too, as do "5m" and "1_000". 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 = 15.
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it is expected as
  // an unsigned one.
  const Case cases[] = {
      {"true", Value(true)},
      {"False", Value(false)},
      {"yes", Value("yes")},
      {"on", Value("on")},
      {"null", Value()},
      {"~", Value()},
      {"", Value()},
      {"'null'", Value("null")},
      {"12", Value::Int(12)},
      {"-7", Value::Int(-7)},
      {"0x1F", Value::Int(31)},
      {"0o17", Value::Int(15)},
      {"\"12\"", Value("12")},
      {"'true'", Value("true")},
      {"!!str 12", Value("12")},
      {"18446744073709551615", Value::Uint64(18446744073709551615u)},
      {"1.5", Value(1.5)},
      {"1e3", Value(1000.0)},
      {"-.inf", Value(-std::numeric_limits<double>::infinity())},
      {"5m", Value("5m")},
      {"1_000", Value("1_000")},
      {"|\n  block\n", Value("block\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v = ParseYaml("v: " + std::string(c.yaml) + "\n");
    // ASSERT leaves the whole test at the first failure, because the lines below dereference v.
    // The message after << is evaluated only on failure, so error() is not called on a good
    // result.
    ASSERT_TRUE(v) << v.error().message();
    const Value* got = v->Find("v");
    // A key without a value must still be present and hold null; a null pointer here would mean
    // that the key is missing.
    ASSERT_NE(got, nullptr);
    // The type name is printed as well, because the text "12" and the number 12 can look the same.
    EXPECT_EQ(*got, c.want) << got->String() << " " << got->TypeName();
  }
  // NaN compares unequal even to itself, so it cannot be a row in the table above and is checked
  // with isnan.
  auto nan = ParseYaml("v: .nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->Find("v")->AsFloat64()));
}

TEST(YamlValues, ReadAnyShapeWithGoTypeNames) {
  auto v = ParseYaml(R"(
list: [1, two, 3.5]
map:
  nested: {a: true}
anchor: &x {k: v}
alias: *x
)");
  ASSERT_TRUE(v) << v.error().message();
  // %T prints the type under its Go name. The element types show that a list may mix kinds: 1 is
  // an int and 3.5 a float64.
  EXPECT_EQ(Sprintf("%T", *v->Find("list")), "[]interface {}");
  EXPECT_EQ(Sprintf("%T", *v->Find("list")->At(0)), "int");
  EXPECT_EQ(Sprintf("%T", *v->Find("list")->At(2)), "float64");
  EXPECT_EQ(Sprintf("%T", *v->Find("map")), "map[string]interface {}");
  // The alias yields the anchored mapping's content, not the text "*x".
  EXPECT_EQ(v->Find("alias")->String(), "map[k:v]");
}

TEST(YamlReader, RejectsRepeatedKeysWithTheirLines) {
  auto v = ParseYamlNode("a: 1\nb:\n  c: 1\n  c: 2\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "yaml: line 4: mapping key \"c\" already defined at line 3");

  // The bracket is never closed. Only the start of the message is checked, so neither the wording
  // nor the line number is fixed here.
  auto syntax = ParseYamlNode("a: [1, 2\nb: 3\n");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().message(), HasSubstr("yaml: line "));

  // "? " introduces an explicit key, here a sequence, which is valid YAML that this reader
  // refuses.
  auto complex_key = ParseYamlNode("? [a]\n: 1\n");
  ASSERT_FALSE(complex_key);
  EXPECT_THAT(complex_key.error().message(), HasSubstr("mapping keys must be scalars"));
}

// What the reader refuses beyond yaml-cpp, each with its line; and what it still reads.
TEST(YamlReader, RefusesUnclosedQuotesControlBytesAndTabIndentation) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string error;  // empty: reads
  };
  // The NUL case passes its length, 10, since a conversion from the bare literal would stop at the
  // NUL. The byte-order mark is a separate literal because a hex escape takes in every hex digit
  // that follows, and the "a" of the key is one. In 'it''s the doubled quote stands for a quote
  // and closes nothing.
  const Case cases[] = {
      {"unclosed double quote runs to the end", "a: 1\nb: \"logs/*.log\nc: 2\n",
       "yaml: line 2: double-quoted scalar is not closed before the end of the document"},
      {"unclosed single quote after an anchor and a tag", "a: &x !!str 'it''s\n",
       "yaml: line 1: single-quoted scalar is not closed before the end of the document"},
      {"escaped quotes, quotes inside plain text and block scalars read",
       "a: \"say \\\"hi\\\"\"\nb: it's\nc: |\n  \"open\nd: ['x', \"y\"]\n", ""},
      {"a NUL byte", std::string("a: 1\nb: \0\n", 10),
       "yaml: line 2: control character 0x00 is not allowed in a document"},
      {"text that is not UTF-8", "a: 1\n\nb: \xff\xfe\n",
       "yaml: line 3: the document is not valid UTF-8"},
      {"a byte-order mark is skipped",
       "\xEF\xBB\xBF"
       "a: \"x\"\n",
       ""},
      {"a tab in the indentation", "a:\n\tb: 1\n",
       "yaml: line 2: found a tab character in the indentation, which YAML does not allow"},
      {"a tab after the indentation reads", "a:\tb\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseYamlNode(c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
  // Empty text, white space and a lone comment are documents without content: they read as null
  // and are not errors.
  for (std::string_view blank : {"", "  \n\n", "# only a comment\n"}) {
    auto got = ParseYamlNode(blank);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->IsNull());
  }
}

// A key on its own line is at most 1024 bytes, as YAML has it; a longer one is refused with the
// limit and its line rather than as a value without a key, and reads when written after "? ".
TEST(YamlReader, KeysBeyondTheImplicitLimitAreNamedAndReadAsExplicitKeys) {
  // As a key of 50 MB would be, only quicker to read.
  const std::string huge(4 << 20, 'k');
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string error;  // empty: reads
  };
  // The cases at 1024 and 1025 bytes mark both sides of the limit. Quotes count towards the
  // length, so 2000 letters in quotes are reported as 2002 bytes, and 4 << 20 is 4194304.
  const Case cases[] = {
      {"1024 bytes", "a: 1\n" + std::string(1024, 'k') + ": v\n", ""},
      {"1025 bytes", "a: 1\n" + std::string(1025, 'k') + ": v\n",
       "yaml: line 2: a mapping key of 1025 bytes is longer than the 1024 bytes a key may have"},
      {"4 MiB", "a: 1\nb:\n  " + huge + ": v\n",
       "yaml: line 3: a mapping key of 4194304 bytes is longer than the 1024 bytes"},
      {"quoted", "\"" + std::string(2000, 'k') + "\": v\n",
       "yaml: line 1: a mapping key of 2002 bytes is longer than the 1024 bytes"},
      {"in a sequence entry", "- " + std::string(1500, 'k') + ": v\n",
       "yaml: line 1: a mapping key of 1500 bytes"},
      {"a value without a key is named as before", "a: b: c\n", "yaml: line 1: illegal map value"},
      {"4 MiB as an explicit key", "a: 1\n? " + huge + "\n: v\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseYaml(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_NE(got->AsMap(), nullptr);
      // Every case that reads holds "a" and the long key, so two entries prove that the long key
      // was neither dropped nor merged.
      EXPECT_EQ(got->AsMap()->size(), 2u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

// Aliases count as what they stand for, and the limit is met before the copy is made.
TEST(YamlReader, BoundsNodesTextAndDepthWithTheLine) {
  // Small limits let short documents reach each bound. The alias limits lie below the totals (60
  // of 100 nodes, 48 of 64 bytes), so an expansion through aliases meets its own error first.
  const YamlLimits small{.max_nodes = 100,
                         .max_text_bytes = 64,
                         .max_alias_nodes = 60,
                         .max_alias_bytes = 48,
                         .max_depth = 8};
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"within every limit", "a: &a [x, y]\nb: [*a, *a]\n", ""},
      {"aliases of aliases",
       "a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: &b [*a, *a, *a, *a, *a]\nc: [*b]\n",
       "yaml: line 3: the aliases of the document expand to more than 60 nodes"},
      {"nodes without aliases", "a: [" + std::string(198, ',') + "]\n",
       "yaml: line 1: the document expands to more than 100 nodes"},
      {"text behind aliases", "a: &a " + std::string(30, 't') + "\nb: [*a, *a]\n",
       "yaml: line 2: the aliases of the document expand to more than 48 bytes of text"},
      {"text without aliases", "a: " + std::string(70, 't') + "\n",
       "yaml: line 1: the document expands to more than 64 bytes of text"},
      {"nesting", "a: [[[[[[[[x]]]]]]]]\n",
       "yaml: line 1: the document nests more than 8 levels deep"},
      {"nesting through an alias", "a: &a [[[x]]]\nb: [[[[*a]]]]\n",
       "yaml: line 2: the document nests more than 8 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseYamlNode(c.yaml, small);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(YamlWriter, QuotesTextThatWouldReadBackAsAnotherKind) {
  // The strings "true", "12" and "" would read back as a bool, a number and null if written bare.
  // Their real counterparts are in the same map, so quoting everything would fail too.
  Value v = Value::Map({{"a", Value("true")},
                        {"b", Value("12")},
                        {"c", Value("")},
                        {"d", Value("plain text")},
                        {"e", Value::Int(12)},
                        {"f", Value(2.0)},
                        {"g", Value()},
                        {"g2", Value(true)},
                        {"h", Value("a: b")},
                        {"i", Value("multi\nline")},
                        {"j", Value::List({})},
                        {"k", Value::Map({})}});
  auto node = ValueToNode(v);
  ASSERT_TRUE(node);
  std::string text = EmitYaml(*node);
  auto back = ParseYaml(text);
  ASSERT_TRUE(back) << text;
  // Comparing values catches any change of kind. The checks below then fix the spelling, with
  // quotes only where needed and null written as a word.
  EXPECT_EQ(*back, v) << text;
  EXPECT_THAT(text, HasSubstr("a: \"true\"\n"));
  EXPECT_THAT(text, HasSubstr("e: 12\n"));
  EXPECT_THAT(text, HasSubstr("g: null\n"));
  EXPECT_THAT(text, HasSubstr("g2: true\n"));
}

TEST(YamlWriter, QuotesAndBackslashesStayAsWritten) {
  // Written back documents are expanded as templates again: the actions must read the same.
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // Single quotes are preferred because backslashes and double quotes need no escape inside them;
  // only a single quote is doubled. The tab forces double quotes, where the tab becomes \t and
  // each inner quote gets a backslash.
  const Case cases[] = {
      {"{{ Param \"p\" }}", "v: '{{ Param \"p\" }}'\n"},
      {"{{ index .Labels \"app\" }}", "v: '{{ index .Labels \"app\" }}'\n"},
      {"it's \\d+", "v: 'it''s \\d+'\n"},
      {"tab\there \"q\"", "v: \"tab\\there \\\"q\\\"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The node is built by hand, so this covers the emitter alone, without ValueToNode.
    Node n = Node::Mapping();
    n.Add("v", Node::Text(c.text));
    std::string text = EmitYaml(n);
    EXPECT_EQ(text, c.written);
    auto back = ParseYamlNode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->Find("v")->text, c.text);
  }
}

// Braces are needed because a document with no text at all would read back as null, not as an
// empty mapping.
TEST(YamlWriter, EmptyMappingIsBraces) { EXPECT_EQ(EmitYaml(Node::Mapping()), "{}\n"); }

}  // namespace
}  // namespace fq::codec
