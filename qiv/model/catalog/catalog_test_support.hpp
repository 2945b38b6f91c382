// Model accounts for the catalog's tests: saved accounts held in memory,
// each subscription account with a home folder of its own, and API keys by
// account id.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::model {

// Whether the process of that id (as a script wrote it) is gone, or a
// zombie waiting for whoever reaps it; false while no id was written.
inline bool process_gone(std::string pid_text) {
  while (!pid_text.empty() && std::isspace(static_cast<unsigned char>(pid_text.back()))) pid_text.pop_back();
  std::uint32_t pid = 0;
  const char* end = pid_text.data() + pid_text.size();
  const auto [last, ec] = std::from_chars(pid_text.data(), end, pid);
  if (ec != std::errc() || last != end || pid == 0) return false;
  return qiv::testing::process_ended(pid);
}

class ScriptedAccounts final : public ModelAccounts {
 public:
  void save(ModelAccount account, std::string key = {}) {
    std::lock_guard lock(mutex_);
    if (!key.empty()) keys_[account.id] = std::move(key);
    std::erase_if(accounts_, [&](const ModelAccount& a) { return a.id == account.id; });
    accounts_.push_back(std::move(account));
  }
  [[nodiscard]] std::expected<std::optional<ModelAccount>, ModelError> find(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    for (const auto& a : accounts_) {
      if (a.id == id) return a;
    }
    return std::optional<ModelAccount>{};
  }
  [[nodiscard]] std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(const ModelAccount& account,
                                                                        std::string_view) const override {
    return std::unexpected(model_account_unavailable_error(account.id));
  }
  std::optional<std::filesystem::path> account_home(std::string_view id) const override {
    std::error_code ec;
    std::filesystem::create_directories(homes_.path() / std::string(id), ec);
    return homes_.path() / std::string(id);
  }
  [[nodiscard]] std::expected<std::string, ModelError> credential(const ModelAccount& account) const override {
    QIV_TRY(resolve(account));
    std::lock_guard lock(mutex_);
    const auto key = keys_.find(account.id);
    if (key == keys_.end()) return std::unexpected(model_account_unavailable_error(account.id));
    return key->second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ModelAccount> accounts_;
  std::map<std::string, std::string> keys_;
  qiv::testing::TempDir homes_;
};

}  // namespace qiv::model
