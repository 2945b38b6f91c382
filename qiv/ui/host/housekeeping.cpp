#include "qiv/ui/host/housekeeping.hpp"

#include <system_error>

namespace qiv::ui {

namespace fs = std::filesystem;

void sweep_uploads(const fs::path& root, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(root / "uploads", ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec || now - written <= kUploadMaxAge) continue;
    // remove_all takes a link itself away, never what it points to.
    fs::remove_all(it->path(), entry_ec);
  }
}

}  // namespace qiv::ui
