#include "fq/workflow/frame/frame.h"

#include "samples/workflow/samples.h"

namespace fq::workflow::frame {

namespace {

class ComponentAdapter final : public Component {
 public:
  ComponentAdapter(std::shared_ptr<ptypes::LogProcessor> p, std::shared_ptr<const void> keep)
      : keep_(std::move(keep)), p_(std::move(p)) {}
  ~ComponentAdapter() override { (void)p_->Stop(Background()); }
  std::string Name() const override { return p_->Name(); }
  Result<void> Start(const Context& /*ctx*/) override { return p_->Start(head_); }
  Result<void> Stop(const Context& deadline) override { return p_->Stop(deadline); }
  // A processor reports "ok" whether or not it runs (the pipe only lists running ones); as a
  // component it reads "nok" while stopped.
  fq::Health Health() override {
    auto h = p_->Health();
    const Value* running = h.Metrics.Find("running");
    if (running == nullptr || running->AsBool() != true) h.Status = std::string(kHealthNOK);
    return h;
  }

 private:
  std::shared_ptr<const void> keep_;
  NoOpHead head_;
  std::shared_ptr<ptypes::LogProcessor> p_;
};

}  // namespace

std::unique_ptr<Component> AsComponent(std::shared_ptr<ptypes::LogProcessor> processor,
                                       std::shared_ptr<const void> keep) {
  return std::make_unique<ComponentAdapter>(std::move(processor), std::move(keep));
}

}  // namespace fq::workflow::frame
