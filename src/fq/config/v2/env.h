// Where the expansion of a workflow document and the getters of its agent settings read the
// environment, and where the getters log. Members left empty stand for the process's own: the
// settings table filled once at start, the live process environment and the default logger.
// Tests hand in a table, a map-backed lookup and a capture logger instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fq::runtime {
class Logger;
class Vars;
}  // namespace fq::runtime

namespace fq::config::v2 {

struct Environment {
  const runtime::Vars* vars = nullptr;
  std::function<std::string(std::string_view)> process;
  runtime::Logger* logger = nullptr;

  // The settings table's entry ("" when it has none).
  std::string Var(std::string_view name) const;
  // The process environment's variable at the call ("" when unset).
  std::string Process(std::string_view name) const;
  runtime::Logger& Log() const;
};

}  // namespace fq::config::v2
