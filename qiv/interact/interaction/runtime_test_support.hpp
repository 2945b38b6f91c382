// A runtime for the interaction core's tests: a store and workspace in a
// folder the test owns and the mock back end as its provider.
#pragma once

#include <filesystem>
#include <memory>

namespace qiv::sdk {
class QivRuntime;
}

namespace qiv::interact::testing {

std::shared_ptr<const sdk::QivRuntime> runtime_in(const std::filesystem::path& folder);

}  // namespace qiv::interact::testing
