// A store client as a long-lived component: Start builds the client (what can fail at
// construction fails Start), Stop stops it, Health reports whether it runs and the last
// construction error. The clients themselves stay plain objects with their own Stop.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "fq/base/component.h"

namespace fq::stores {

class ClientComponent final : public Component {
 public:
  // Builds the client and returns what stops it.
  using StartFn = std::function<Result<std::function<void()>>()>;

  // `kind` is the report's "component" ("s3-uploader", "influx-client" ...).
  ClientComponent(std::string name, std::string kind, StartFn start);
  ~ClientComponent() override;

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  const std::string name_;
  const std::string kind_;
  const StartFn start_;
  std::mutex mu_;
  std::function<void()> stop_;
  bool running_ = false;
  std::string last_error_;
};

}  // namespace fq::stores
