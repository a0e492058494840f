// The parsed (and, after checking, annotated) expression tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fq/expr/cel/types.h"
#include "fq/expr/cel/value.h"

namespace fq::expr::cel {

struct Overload;

enum class MacroKind : uint8_t { kAll, kExists, kExistsOne, kMap, kMapFilter, kFilter };

struct Expr {
  enum class Op : uint8_t { kConst, kIdent, kSelect, kCall, kList, kMap, kComprehension };
  Op op = Op::kConst;
  int32_t offset = 0;  // byte offset in the source, for messages
  int32_t depth = 1;   // height of the subtree

  Val constant;                  // kConst; texts owned by the node
  std::string name;              // kIdent name, kSelect field, kCall function, iteration variable
  bool test_only = false;        // kSelect made by has()
  bool quoted = false;           // kSelect whose field was written between back-quotes
  bool root_scoped = false;      // kIdent written with a leading dot
  bool parenthesized = false;    // written between parentheses: (a.b).c selects c of a.b
  std::unique_ptr<Expr> target;  // kSelect operand, member-call receiver, comprehension range
  std::vector<std::unique_ptr<Expr>> args;  // call arguments, list elements, map keys and values
                                            // alternating, comprehension predicate / transform
  MacroKind macro = MacroKind::kAll;

  // Filled by the checker.
  Type type;
  std::vector<const Overload*> overloads;  // kCall: the overloads that can apply
  int local_slot = -1;     // kIdent: comprehension variable slot, -1 for a declared variable
  std::string var;         // kIdent, or the kSelect that ends the longest declared prefix of a
                           // dotted name: the declared variable it names, with its container
  bool type_name = false;  // kIdent / kSelect chain: a type denotation such as int or
                           // google.protobuf.Timestamp
};

}  // namespace fq::expr::cel
