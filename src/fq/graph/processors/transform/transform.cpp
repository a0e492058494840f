/*
 * Runs a configured list of upserts and deletes over the data map of each item. Construction
 * starts the expression managers, builds the counters and turns the list into steps, so that
 * per-item work needs no manager lookup. Both Process methods find the item's map and pass it to
 * ApplyTransforms, which walks the entries and their steps by the same index and reports counts
 * and errors back through the processor interface. The steps borrow pointers from the manager map,
 * so that map must live as long as they do.
 */
#include "fq/graph/processors/transform/transform.h"

#include "fq/base/format.h"
#include "fq/graph/processors/datamap.h"

namespace fq::graph::processors {
namespace {

// Lets the health manager ask a transform for its health without keeping it alive.
class TransformReporter final : public model::Reporter {
 public:
  explicit TransformReporter(std::weak_ptr<TransformBase> p) : p_(std::move(p)) {}
  model::Health Health() override {
    if (auto p = p_.lock()) return p->Health();
    // Once the transform is gone the reporter answers with a default Health instead of touching
    // freed memory.
    return {};
  }

 private:
  std::weak_ptr<TransformBase> p_;
};

}  // namespace

Result<UpdateManagers> CreateExpressionManagers(std::string_view prefix,
                                                const std::vector<TransformField>& fields) {
  UpdateManagers managers;
  // Stops the managers collected so far and returns the error. A failed stop is only logged, so
  // the caller still gets the error that caused the cleanup.
  auto fail = [&](Error err) -> Result<UpdateManagers> {
    for (auto& [text, m] : managers) {
      if (auto stopped = m->Stop(); !stopped) {
        runtime::log::Warn("failed to stop expression manager, err: %v", stopped.error());
      }
    }
    return std::unexpected(std::move(err));
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.Operation != kTransformUpsert) continue;
    // The index is the entry's place in the whole list, deletes included: for a delete followed by
    // an upsert, the upsert's manager is named "<prefix>-1".
    auto mgr = expr::NewManager(Sprintf("%s-%d", prefix, i), f.Value);
    if (!mgr) {
      return fail(Errorf(
          "couldn't start expression manager for field name: %s with field value: %s, err: %s",
          f.FieldPath, f.Value, mgr.error()));
    }
    if (auto started = (*mgr)->Start(); !started) {
      return fail(Errorf("failed to start expression manager for expression: %s, err: %v", f.Value,
                         started.error()));
    }
    // A manager enters the map only after it has started, so the cleanup above stops only started
    // ones.
    managers[f.Value] = std::move(*mgr);
  }
  return managers;
}

std::vector<TransformStep> MakeTransformSteps(const std::vector<TransformField>& fields,
                                              const UpdateManagers& managers) {
  std::vector<TransformStep> steps;
  steps.reserve(fields.size());
  for (const auto& f : fields) {
    // The step is added before the operation is looked at, so an unsupported entry still takes its
    // slot and steps[i] keeps matching fields[i].
    TransformStep& step = steps.emplace_back();
    if (f.Operation == kTransformDelete) {
      step.op = TransformStep::Op::kDelete;
      continue;
    }
    if (f.Operation != kTransformUpsert) continue;
    step.op = TransformStep::Op::kUpsert;
    // A raw pointer into the map's shared manager, which the map must outlive the step to keep
    // valid. With no match it stays null, and ApplyTransforms turns that into an error.
    if (auto it = managers.find(f.Value); it != managers.end()) step.manager = it->second.get();
    if (step.manager != nullptr) {
      if (const std::string* text = step.manager->ConstantText()) step.constant = Value(*text);
    }
    // A path of one segment names a key of the top map: an index there names the empty key.
    if (auto segments = SplitPath(f.FieldPath); segments.size() == 1) {
      step.top_key = segments[0].is_index ? std::string() : std::move(segments[0].Path);
    }
  }
  return steps;
}

// Relies on processor.Steps() having one step for each entry of Transformations(). A failed delete
// or upsert returns at once, while a failed evaluation or an unsupported operation does not end
// the walk.
Result<void> ApplyTransforms(const Context& ctx, TransformationProcessor& processor,
                             ValueMap& data) {
  runtime::Logger* logger = processor.GetLogger();
  // Only the trace lines name the processor.
  const bool trace = logger != nullptr && logger->TraceOn();
  const std::string name = trace ? processor.Name() : std::string();
  const auto& transformations = processor.Transformations();
  const auto& steps = processor.Steps();
  for (size_t index = 0; index < transformations.size(); ++index) {
    const TransformField& t = transformations[index];
    const TransformStep& step = steps[index];
    if (step.op == TransformStep::Op::kDelete) {
      // The map goes into a value for the walk and comes back whatever happened.
      Value holder(std::move(data));
      auto deleted = DeleteDataFromDataMap(holder, t.FieldPath, logger);
      // The map must be put back before the error check, or a failed delete would leave the caller
      // with a moved-from map.
      data = std::move(*holder.MutableMap());
      if (!deleted) {
        Error err(Sprintf("failed to delete from data with err: %v", deleted.error()));
        processor.TrackErr(err, true);
        return std::unexpected(err);
      }
      if (trace) logger->TraceC(ctx, "%s removed field: %s from log item", name, t.FieldPath);
    } else if (step.op == TransformStep::Op::kUpsert) {
      const expr::Manager* manager = step.manager;
      if (manager == nullptr) {
        return Errorf("failed to find expression manager for update expression: %s", t.Value);
      }
      // A text literal's value is made once; any other expression renders a text per item.
      std::string rendered_text;
      // Views either the step's constant or rendered_text, so neither may be changed or moved from
      // while result is still read.
      std::string_view result;
      if (step.constant) {
        result = *step.constant->AsText();
      } else {
        // Evaluates against the map as edited so far, so an expression sees the fields that
        // earlier entries set or removed.
        auto rendered = manager->EvalItemToString(data);
        if (!rendered) {
          Error err(Sprintf("failed to evaluate update expression: %s, err: %v", t.Value,
                            rendered.error()));
          if (logger) logger->WarnC(ctx, "%s", err.message());
          // The error is counted and becomes the last error, but is not logged again after the
          // warning above. The walk goes on with an empty text, which is then written to the
          // field.
          processor.TrackErr(err, false);
        } else {
          rendered_text = std::move(*rendered);
        }
        result = rendered_text;
      }
      if (trace) {
        logger->Trace("%s evaluated update expression: %s with value: %s", name, t.Value, result);
      }
      // Counts an empty literal, an expression that renders nothing and a failed evaluation alike.
      if (result.empty()) processor.UpdateProcessedNullsCount(1);
      // Copies in both cases: the constant serves later items too, and result still points into
      // rendered_text for the trace after the upsert.
      Value value = step.constant ? *step.constant : Value(rendered_text);
      if (step.top_key) {
        data.Set(*step.top_key, std::move(value));
      } else if (auto upserted = UpsertDataFromDataMap(data, t.FieldPath, std::move(value));
                 !upserted) {
        Error err(Sprintf("failed to upsert into data with err: %v", upserted.error()));
        processor.TrackErr(err, true);
        return std::unexpected(err);
      }
      if (trace) {
        logger->TraceC(ctx, "%s added field: %s with value: %s", name, t.FieldPath, result);
      }
    } else if (logger) {
      logger->WarnC(ctx, "the operation %s is not supported", t.Operation);
    }
    // Counts entries, not items. Unsupported entries count too, while an entry that returned an
    // error above does not: if the second of three entries is a refused delete, the count grows by
    // 1.
    processor.UpdateProcessedCount(1);
  }
  return {};
}

namespace {

// Builds the shared parts of either transform. The frame comes before both counters because they
// are labelled with its name, and it is moved into the transform only after the last use of that
// name.
template <class T>
Result<std::shared_ptr<T>> NewTransform(const ProcessorRuntime& runtime, std::string_view node_name,
                                        std::string_view kind,
                                        const std::vector<TransformField>& fields) {
  std::string component(kind);
  // The component name takes underscores while the suffix keeps the dashes: kind "log-transform"
  // gives component "log_transform" and suffix "-log-transform".
  for (auto& c : component) c = c == '-' ? '_' : c;
  const frame::FrameDef def{
      .suffix = Sprintf("-%s", kind),
      .component = component,
      .counters = {{"processed_count"}},
      .health = {.ratio = false, .processed = false, .last_error = true, .counts_by_word = true}};
  // Expressions are built first, so a bad one is reported before a frame or counter is made.
  auto managers = CreateExpressionManagers(Sprintf("%s-%s-update", node_name, kind), fields);
  if (!managers) return std::unexpected(managers.error());
  auto f = frame::NewFrame(runtime, node_name, def);
  if (!f) return std::unexpected(f.error());
  auto errors = ErrorWindow::New(runtime, f->name);
  if (!errors) return std::unexpected(errors.error());
  auto nulls = BuildWindowCounter(runtime, f->name, "processed_count_nulls", metrics::kTenMinutes);
  if (!nulls) return std::unexpected(nulls.error());
  TransformParts parts{fields, std::move(*managers), std::move(*nulls), std::move(*errors),
                       runtime.GetHealthManager()};
  return std::make_shared<T>(std::move(*f), std::move(parts));
}

}  // namespace

Result<std::shared_ptr<LogTransform>> NewLogTransform(const ProcessorRuntime& runtime,
                                                      std::string_view node_name,
                                                      const std::vector<TransformField>& fields) {
  return NewTransform<LogTransform>(runtime, node_name, "log-transform", fields);
}

Result<std::shared_ptr<OutputTransform>> NewOutputTransform(
    const ProcessorRuntime& runtime, std::string_view node_name,
    const std::vector<TransformField>& fields) {
  return NewTransform<OutputTransform>(runtime, node_name, "output-transform", fields);
}

// Members initialise in their declared order, which this depends on: parts_ takes over the moved
// argument before steps_ reads it, and processed_ is looked up before its window. Since parts_ and
// steps_ are const, the manager pointers held by the steps stay valid for the transform's life.
TransformBase::TransformBase(frame::Frame f, TransformParts parts)
    : StreamProcessor(std::move(f)),
      parts_(std::move(parts)),
      processed_(frame().Find("processed_count")),
      processed_window_(processed_ != nullptr ? metrics::CountingWindow(*processed_) : nullptr),
      steps_(MakeTransformSteps(parts_.transformations, parts_.update_managers)) {}

// ApplyTransforms calls this once for each entry with n equal to 1, so that case goes straight to
// the window. Another n, or a counter without a window, takes Add; without a counter nothing is
// recorded.
void TransformBase::UpdateProcessedCount(double n) {
  if (processed_window_ != nullptr && n == 1) {
    processed_window_->Incr(1);  // what Add(1) does, without the calls to get there
  } else if (processed_ != nullptr) {
    processed_->Add(n);
  }
}

void TransformBase::TrackErr(const Error& err, bool log) {
  // Count() must stay on the left of the &&, so that errors with log false still enter the window.
  // Within one window the first nine errors can be logged; the tenth brings the count to 10 and is
  // not.
  if (parts_.last_ten_min_errors.Count() && log) logger().Error("%v", err);
  SetLastError(err);
}

void TransformBase::AfterStart(const Context& ctx) {
  if (parts_.health_mgr) {
    // weak_from_this() needs a shared_ptr owner, which make_shared in NewTransform gives. A strong
    // pointer here could form a cycle, since the transform itself holds the health manager.
    parts_.health_mgr->Register(Name(), std::make_shared<TransformReporter>(weak_from_this()));
  }
  StreamProcessor::AfterStart(ctx);
}

void TransformBase::BeforeStop(const Context&) {
  // Uses the same name as the registration, so the two must stay in step.
  if (parts_.health_mgr) parts_.health_mgr->Deregister(Name());
}

void TransformBase::AddHealth(ValueMap& metrics) {
  metrics.Set(kLastTenMinErrCount, Value(parts_.last_ten_min_errors.Get()));
  metrics.Set("processed_count_nulls", Value(parts_.processed_nulls_counter->Get()));
}

ProcessResult LogTransform::Process(const Context& ctx, item::Item& item) {
  auto log_data = factory().LogItemData(item);
  if (!log_data) return frame::Drop();
  ValueMap* data = *log_data;
  if (data == nullptr) return frame::Drop();
  // The edits go straight into the map that LogItemData points to, so after a failure those
  // already made remain.
  if (auto applied = ApplyTransforms(ctx, *this, *data); !applied) {
    TrackErr(applied.error(), true);
    return frame::Failure(applied.error());
  }
  // The level check avoids formatting the whole map for each item when debug output is off.
  if (logger().LevelEnabled(runtime::Level::kDebug)) {
    logger().DebugC(ctx, "Updated log item %+v", *data);
  }
  return frame::Pass();
}

ProcessResult OutputTransform::Process(const Context& ctx, item::Item& item) {
  const std::string& type = item.DataType().Name;
  ValueMap* data = nullptr;
  // Owns the typed item whose map data points into. Without it that item would be destroyed at the
  // end of its branch, before the edits run; moving the unique_ptr does not move the item, so data
  // stays valid.
  std::unique_ptr<item::Item> view;
  if (type == item::type::kLog) {
    auto log = factory().NewLogItem(item);
    if (!log) return frame::Drop();
    data = (*log)->GetData();
    view = std::move(*log);
  } else if (type == item::type::kCustom) {
    auto custom = factory().NewCustomItem(item);
    if (!custom) return frame::Drop();
    data = (*custom)->GetData();
    view = std::move(*custom);
  } else {
    logger().Warn("This data type %s is not supported by the output transformation", type);
    return frame::Drop();
  }
  if (data == nullptr) return frame::Drop();
  if (auto applied = ApplyTransforms(ctx, *this, *data); !applied) {
    TrackErr(applied.error(), true);
    return frame::Failure(applied.error());
  }
  // The input item goes no further, so its map moves into the new item.
  item::Items out;
  out.push_back(factory().CreateCustomItem(std::move(*data)));
  return frame::NewItems(std::move(out));
}

}  // namespace fq::graph::processors
