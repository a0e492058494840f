// Log pipes made on a fake run with the variables a case sets (the pipe mode, channel sizes).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fq/workflow/pipeline/log_pipe.h"
#include "workflow/fixture.h"

namespace fq::workflow::pipeline::test_support {

using VarList = std::vector<std::pair<std::string, std::string>>;

struct Pipes {
  explicit Pipes(VarList vars = VarList{{"FQ_LOG_PIPE_MODE", "sync"}}) {
    for (auto& [k, v] : vars) this->vars.Set(k, v);
    rt.logger = &run.log;
    rt.clock = &run.clock;
    rt.settings = LogPipeSettings::FromVars(this->vars, run.log);
  }
  std::shared_ptr<DefaultLogPipe> Pipe(std::string name, std::vector<LogPipeOption> options = {}) {
    return NewLogPipe(std::move(name), run.health, rt, options);
  }
  model::testing::FakeRun run;
  runtime::Vars vars;
  PipeRuntime rt;
};

}  // namespace fq::workflow::pipeline::test_support
