// The product's work-item operations: the orchestrator's work-item reads
// (an item's whole detail, a person's page of items) made into the bundles
// the work views are built from, and its changes (archive, resolve, answers,
// the stops of work_cancel).
//
// The answers to an automation run's questions and the template of an
// execution are the orchestrator's (qiv/orchestrate/work/work_executions.hpp).
#pragma once

#include "qiv/orchestrate/work/work_reads.hpp"
#include "qiv/ui/resources/work_arms.hpp"

namespace qiv::ui {

// The bundle a work view is built from; named tasks that are not stored are
// listed as unreadable records.
WorkBundle work_bundle_of(orchestrate::WorkItemDetail detail);

}  // namespace qiv::ui
