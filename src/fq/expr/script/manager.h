// The script engine: one interpreter per manager, bound to one script text. Each operation puts
// the caller's data in named globals, runs the whole script and reads the answer back from a
// named global:
//
//   auto m = script::Manager::New("pass = log.length > 10");
//   auto pass = (*m)->FilterLog("a long enough line");   // Result<bool>
//
// The script sees the language's standard built-ins and its own globals only: no host function
// is bound and the engine's own `Duktape` object is removed, so it cannot reach files, the
// network or processes. The engine implements ECMAScript 5.1: `let`, `class` and arrow functions
// are syntax errors (`const` is accepted and behaves as `var`).
//
// Globals live as long as the manager: a result a run assigned is read again by a later run that
// does not assign it, and a script may keep counters in globals from one line to the next. The
// script is compiled once, when the manager is made; a script that does not compile fails every
// call with the compiler's error.
//
// Each call has a time budget and each manager a heap cap; a call that exceeds either fails with
// the engine's "RangeError: execution timeout", respectively "Error: alloc failed". A call that
// failed because its heap was full leaves a fresh interpreter (new globals) behind, so the next
// call can run.
//
// A manager is not safe for concurrent calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::expr::script {

struct Limits {
  // Wall time one call may run (compiling the script counts against the manager's creation).
  std::chrono::nanoseconds time_budget = std::chrono::milliseconds(100);
  // Bytes the interpreter's heap may hold, its own structures included.
  size_t heap_bytes = size_t{32} << 20;
};

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(std::string script, Limits limits = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // "log" = the line; the text of "log" afterwards.
  Result<std::string> Transform(std::string_view line);
  // "log" = the line; "log" afterwards, which must be an object.
  Result<ValueMap> TransformToMap(std::string_view line);
  // "log" = the line; the truth of "pass".
  Result<bool> FilterLog(std::string_view line);
  // "log" = the line, "tags" = the tags; "newTags", which must be an object.
  Result<ValueMap> Enrichment(std::string_view line, const ValueMap& tags);
  // "item" = the record; the truth of "pass".
  Result<bool> FilterItem(const ValueMap& item);

  const std::string& Script() const;
  // The bytes the interpreter's heap holds now.
  size_t HeapBytes() const;

 private:
  struct Impl;
  explicit Manager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fq::expr::script
