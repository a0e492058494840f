// The workflow engine's runtime views served from the process holder: what the holder holds when
// a run starts (its settings, services and the process's settings table).
//
//   auto views = holders::WorkflowViews(holders::ProcessRuntime::Process());
//   pipeline::Manager manager(views->Manager(), ingesters, cursors, generator);
#pragma once

#include <memory>

#include "fq/holders/process_runtime.h"
#include "fq/ingest/file/hand_over.h"
#include "fq/runtime/env.h"
#include "fq/workflow/adaptor/adaptor.h"
#include "fq/workflow/filters/runtime.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/rules/runtime.h"
#include "fq/workflow/views.h"

namespace fq::holders {

// The workflow filters' view of the holder: each call reads the holder's current services.
std::shared_ptr<const workflow::filters::FilterView> WorkflowFilterRuntime(ProcessRuntime& holder);

// The workflow rule processors' view of the holder: each call reads the holder's current
// services.
std::shared_ptr<const workflow::rules::RuleView> WorkflowRuleRuntime(ProcessRuntime& holder);

// What the configuration conversion reads of the holder; each call reads the current run.
std::shared_ptr<const workflow::adaptor::View> WorkflowAdaptorView(ProcessRuntime& holder);

// The workflow forwarders' view of the holder: each call reads the holder's current services.
std::shared_ptr<const workflow::forwarders::ForwarderView> WorkflowForwarderRuntime(
    ProcessRuntime& holder);

// The workflow reporters' view of the holder (its FQPusher is the backend pusher, the no-op
// pusher while the backend is disabled): each call reads the holder's current services.
std::shared_ptr<const workflow::reporters::ReporterView> WorkflowReporterRuntime(
    ProcessRuntime& holder);

// Also installs WorkflowFilterRuntime(holder), WorkflowRuleRuntime(holder) and
// WorkflowForwarderRuntime(holder) as the filters', rule processors' and forwarders' process
// runtimes. The run's file tailers leave their positions in `hand_over` when the run stops for
// a reload and resume from what the previous run left there; absent: they start afresh.
std::shared_ptr<workflow::RunViews> WorkflowViews(
    ProcessRuntime& holder, const runtime::Vars& vars = runtime::env::ProcessVars(),
    std::shared_ptr<ingest::file::HandOver> hand_over = nullptr);

}  // namespace fq::holders
