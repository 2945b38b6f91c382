// The precompiled header of qiv/ui's tests: the module's own and what half
// or more of its tests include beside it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/ui/precompiled.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/interact/interaction/attention.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/testing/temp_dir.hpp"
