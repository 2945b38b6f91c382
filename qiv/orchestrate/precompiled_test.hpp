// The precompiled header of qiv/orchestrate's tests: the module's own and what half
// or more of its tests include beside it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/orchestrate/precompiled.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/model/lanes/lane_record.hpp"
#include "qiv/model/lanes/session_events.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/steering.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
