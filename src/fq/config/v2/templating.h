// The expansion of a workflow document before it is decoded: the whole text is a template.
// {{ Env "NAME" }} (with an optional default) inserts a variable of the agent's environment,
// {{ Param "name" }} is kept for a later expansion (or filled from a pack's parameters), and
// the references that message templates evaluate later, {{ .Field }} and
// {{ index .Field "key" }}, come out character for character as written.
//
//   auto text = ReplaceEnvVarsAndParams(raw, std::nullopt, std::nullopt, false);
//   if (!text) return Errorf("replace environment failed, err: %v", text.error());
//
// Inserted values are not quoted for YAML: the decoder sees exactly the expanded text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/config/v2/env.h"
#include "fq/expr/template/template.h"

namespace fq::config::v2 {

// An organisation variable of the backend: only the key and the value are read.
struct OrgVariable {
  std::string Key;
  std::string Value;
};

using ImportParams = std::map<std::string, std::string>;

// Organisation variables (absent, or a list, an empty list counting as given) resolve "Env";
// import parameters (likewise) resolve "Param"; the placeholder switch makes both give "0".
// Without them "Env" reads the process environment of `env` and "Param" writes its call back.
Result<std::string> ReplaceEnvVarsAndParams(std::string_view text,
                                            const std::optional<std::vector<OrgVariable>>& org_vars,
                                            const std::optional<ImportParams>& params,
                                            bool placeholder, const Environment& env = {});

// Reference name -> its text as written ({{ .x }}), or key -> text ({{ index .x "k" }}): the
// data the document is executed with, so that each reference prints itself. A name used both
// ways cannot print both and is an error.
Result<fq::Value> GetEscapeVariables(std::string_view text);

// The template functions, one per behaviour.
expr::tmpl::Func GetEnvOrDefault(const Environment& env);
expr::tmpl::Func GetOrgVarOrSelfFunc(const std::vector<OrgVariable>& vars);
expr::tmpl::Func GetParamOrDefault(const ImportParams& params);
expr::tmpl::Func NoOpTempFunc(std::string name);
expr::tmpl::Func GetDummy();

}  // namespace fq::config::v2
