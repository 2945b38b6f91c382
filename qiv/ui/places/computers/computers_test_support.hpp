// A computers list over a real store in a temporary folder, a credential
// table in memory and a links registry without watchers (every link stays
// "starting" unless a test sets its status), for the computers tests.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qiv/interact/interaction/links.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/notify/push_test_support.hpp"
#include "qiv/ui/places/computers/computers.hpp"

namespace qiv::ui::testing {

struct ComputersFixture {
  ComputersFixture() {
    auto opened = store::store_open(dir / "store");
    EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().full_text());
    if (opened) store = *opened;
  }

  // A list with these options (the credential table and the reach folder
  // filled in when unset).
  std::shared_ptr<Computers> open(ComputersOptions options = {}) {
    if (!options.secrets) options.secrets = secrets;
    if (options.reach_folder.empty()) options.reach_folder = dir / "reach";
    return Computers::open(std::move(options), store, links, hub);
  }

  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<TableSecrets> secrets = std::make_shared<TableSecrets>();
  std::shared_ptr<interact::Links> links = std::make_shared<interact::Links>();
  std::shared_ptr<HostEventHub> hub = std::make_shared<HostEventHub>();
};

}  // namespace qiv::ui::testing
