/*
 * Reads messages from JetStream consumers and passes them to an ingester, whole or line by line.
 * Start calls Connect, which opens one connection and one consumer per subject; each pull consumer
 * then gets a task looping in Receive, while push consumers call the handler on the client's
 * delivery thread. Both paths meet in ProcessMessage, which ingests first and acknowledges
 * afterwards. Stop ends the readers, the consumers and the connection before the ingester.
 */
#include "fq/ingest/queue/nats.h"

#include "fq/base/multierr.h"
#include "fq/base/number_text.h"
#include "fq/ingest/runtime.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::queue {
namespace {

constexpr std::string_view kUnknownJetStreamError = "unknown JetStream Error";

// Shares ownership of the factory view, because the tailer holds on to the Logger() reference for
// its whole life.
class NatsView final : public NatsRuntime {
 public:
  explicit NatsView(std::shared_ptr<const ingest::FactoryView> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  const runtime::Vars& GetVars() const override { return rt_->GetVars(); }

 private:
  std::shared_ptr<const ingest::FactoryView> rt_;
};

}  // namespace

std::shared_ptr<const NatsRuntime> NatsRuntimeFrom(std::shared_ptr<const ingest::FactoryView> rt) {
  return std::make_shared<NatsView>(std::move(rt));
}

// The number after the last dash (or the whole name if it has none) is the first index, and the
// agent count is the step. Agent "fq-1" with prefix "logs", 3 agents and 8 subjects gets logs-1,
// logs-4 and logs-7; "fq-9" gets an empty list, which is no error. Shares are disjoint for
// ordinals below the agent count: ordinal 4 of 3 agents would repeat 4 and 7 of ordinal 1.
Result<std::vector<std::string>> NatsDistributedSubjects(std::string_view agent_name,
                                                         const std::string& prefix,
                                                         int64_t agents, int64_t count) {
  if (agent_name.empty()) {
    return Errorf("value obtained from environment variable 'FQ_NATS_AGENT_NAME' is empty");
  }
  const size_t dash = agent_name.rfind('-');
  const std::string_view digits =
      dash == std::string_view::npos ? agent_name : agent_name.substr(dash + 1);
  const auto parsed = number::Atoi(digits);
  if (!parsed) {
    return Errorf("cannot parse the value %q as integer, err: %v", agent_name, parsed.error());
  }
  const int64_t ordinal = *parsed;
  std::vector<std::string> subjects;
  // A step below 1 would never leave the loop; the configuration asks for at least 1.
  const int64_t step = std::max<int64_t>(agents, 1);
  for (int64_t index = ordinal; index >= 0 && index < count; index += step) {
    subjects.push_back(Sprintf("%s-%d", prefix, index));
  }
  return subjects;
}

NatsTailer::NatsTailer(std::shared_ptr<const NatsRuntime> runtime,
                       std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
                       NatsConnect connect)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      def_(source),
      connect_(connect ? std::move(connect) : LibraryNatsConnect()),
      logger_(runtime_->Logger()),
      health_(runtime_->GetHealthManager()),
      name_(Sprintf("%s-tailer", source.Name())),
      group_name_(source.GroupName()) {}

NatsTailer::~NatsTailer() { (void)Stop(Background()); }

std::vector<std::string> NatsTailer::Subjects() const { return subjects_; }

Result<void> NatsTailer::Connect() {
  const Duration timeout = def_.NATSTimeout.value_or(kDefaultNatsTimeout);
  auto client = connect_(def_.ClusterURL, timeout, logger_);
  if (!client) return client.error();
  NatsConsumerOptions options;
  options.stream = def_.StreamName;
  options.push = def_.NATSConsumerMode == "push";
  options.disable_acks = def_.NATSDisableAcks;
  options.ack_wait = def_.NATSAckWaitDuration.value_or(kDefaultNatsAckWait);
  options.timeout = timeout;
  // Captures a bare this, so each consumer must be closed before the tailer goes; Close waits for
  // a handler call in progress.
  NatsMessageHandler handler = [this](std::unique_ptr<NatsMessage> m) {
    ProcessMessage(std::move(m));
  };
  // Undoes a partial Connect, consumers before their connection, and empties both lists so that a
  // later Start begins afresh.
  auto fail = [&](Error err) -> Result<void> {
    for (auto& c : consumers_) (void)c->Close();
    consumers_.clear();
    subjects_.clear();
    (*client)->Close();
    return err;
  };

  if (def_.NATSInputMode == "normal") {
    options.subject = def_.Subject;
    auto consumer = (*client)->CreateConsumer(options, handler);
    if (!consumer) return fail(Error(Sprintf("failed to initialize consumer, err: %v", consumer.error())));
    consumers_.push_back(*consumer);
    subjects_.push_back(def_.Subject);
  } else if (def_.NATSInputMode == "distributed") {
    auto subjects =
        NatsDistributedSubjects(runtime_->GetVars().Get("FQ_NATS_AGENT_NAME"), def_.SubjectPrefix,
                                def_.NATSTotalAgentCount, def_.NATSTotalSubjectCount);
    if (!subjects) return fail(subjects.error());
    multierr::Error errs;
    for (const auto& subject : *subjects) {
      options.subject = subject;
      auto consumer = (*client)->CreateConsumer(options, handler);
      if (!consumer) {
        errs.Append(Error(Sprintf("failed to initialize consumer for subject %q, err: %v", subject,
                                  consumer.error())));
        // One subject that fails does not keep the others from being read; its error is collected
        // and reported after the loop.
        continue;
      }
      consumers_.push_back(*consumer);
      subjects_.push_back(subject);
    }
    if (consumers_.empty()) {
      if (auto err = errs.ErrorOrNil()) return fail(*err);
      // This agent's ordinal selects no subject: it runs and reads nothing.
      (*client)->Close();
      return Ok();
    }
    if (auto err = errs.ErrorOrNil()) {
      logger_.Warn("Failed to initialize some consumers, err(s): %v", *err);
    }
  }
  // Stored only on success. A push handler may already be running by now, which is fine because
  // ProcessMessage does not use client_.
  client_ = *client;
  return Ok();
}

// The caller's context is not used: the pull tasks run under their own one, which Stop cancels. A
// second Start while running returns Ok and does nothing.
Result<void> NatsTailer::Start(const Context&) {
  std::lock_guard lock(mu_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  if (auto connected = Connect(); !connected) {
    // Cleared so that Start can be tried again after a failed connection.
    running_ = false;
    return Errorf("error creating nats client and consumer, err: %v", connected.error());
  }
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  if (def_.NATSConsumerMode == "pull") {
    for (const auto& consumer : consumers_) {
      tasks_.push_back(runtime::StartTask(logger_, name_, [this, ctx = ctx, consumer] {
        Receive(ctx, consumer);
      }));
    }
  }
  // shared_from_this needs a tailer owned by a shared_ptr, as NewNatsTailer makes it.
  if (health_) health_->Register(name_, shared_from_this());
  logger_.Info("Tailer %s started for nats", name_);
  return Ok();
}

void NatsTailer::Receive(const Context& ctx, std::shared_ptr<NatsConsumer> consumer) {
  const Duration timeout = def_.NATSTimeout.value_or(kDefaultNatsTimeout);
  while (!ctx.IsDone()) {
    auto [pass, release] = WithTimeout(ctx, timeout);
    auto message = consumer->NextMsg(pass);
    // Ends the timeout context of this pass right away instead of leaving it until its time runs
    // out.
    release();
    if (!message) {
      // A pull cut short by Stop ends the loop without a warning. A message that did arrive is
      // still processed, even if Stop has begun.
      if (ctx.IsDone()) break;
      if (message.error().message() != kUnknownJetStreamError) {
        logger_.Warn("Failed to get next message from consumer for tailer %s, err: %v", name_,
                     message.error());
      }
      continue;
    }
    ProcessMessage(std::move(*message));
  }
  logger_.Debug("%s receive routine ends", name_);
}

void NatsTailer::ProcessMessage(std::unique_ptr<NatsMessage> message) {
  const std::vector<uint8_t>& data = message->Data();
  if (def_.NATSShouldSplitLines) {
    // Several consumers can deliver at the same time; without the lock their lines would mix. The
    // unsplit branch takes no lock, so Ingest can run concurrently there.
    std::lock_guard lock(ing_mu_);
    size_t start = 0;
    while (true) {
      // Data "a\nb" gives "a" and "b"; "a\n" gives "a" and an empty message, and empty data gives
      // one empty message.
      size_t end = start;
      while (end < data.size() && data[end] != '\n') ++end;
      model::Message msg;
      msg.ID = group_name_;
      msg.Data.assign(data.begin() + static_cast<ptrdiff_t>(start),
                      data.begin() + static_cast<ptrdiff_t>(end));
      ingester_->Ingest(msg);
      if (end >= data.size()) break;
      start = end + 1;
    }
  } else {
    model::Message msg;
    msg.ID = group_name_;
    msg.Data = data;
    ingester_->Ingest(msg);
  }
  // Acknowledged only once ingested: a message whose Ingest did not return comes again.
  if (!def_.NATSDisableAcks) {
    // A failed acknowledgment is only logged. The server then sends the message again, so the same
    // data can be ingested twice.
    if (auto acked = message->Ack(); !acked) {
      logger_.Error("Failed to get acknowledge message from consumer for tailer %s, err: %v",
                    name_, acked.error());
    }
  }
}

void NatsTailer::CloseAll() {
  for (auto& consumer : consumers_) {
    if (auto closed = consumer->Close(); !closed) {
      logger_.Error("%s failed to stop consumer, err: %v", name_, closed.error());
    }
  }
  // Dropping the consumers also drops their hold on the connection object.
  consumers_.clear();
  if (client_) client_->Close();
  client_.reset();
}

Result<void> NatsTailer::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // Cancel and join come before CloseAll, so that a task finishing its last message can still
  // acknowledge it over an open connection. The ingester stops last, when no reader can call it
  // any more.
  if (cancel_) cancel_();
  for (auto& task : tasks_) {
    if (task.joinable()) task.Join();
  }
  tasks_.clear();
  CloseAll();
  if (auto stopped = ingester_->Stop(deadline); !stopped) {
    logger_.Error("%s failed to stop ingester, err: %v", name_, stopped.error());
  }
  if (health_) health_->Deregister(name_);
  logger_.Info("Tailer %s stopped", name_);
  return Ok();
}

fq::Health NatsTailer::Health() { return LifecycleHealth("tailer", running_.load()); }

std::shared_ptr<NatsTailer> NewNatsTailer(std::shared_ptr<const NatsRuntime> runtime,
                                          std::shared_ptr<model::Ingester> ingester,
                                          const model::SourceDef& source, NatsConnect connect) {
  return std::make_shared<NatsTailer>(std::move(runtime), std::move(ingester), source,
                                      std::move(connect));
}

}  // namespace fq::ingest::queue
