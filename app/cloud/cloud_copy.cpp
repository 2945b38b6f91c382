#include "app/cloud/cloud_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "app/cloud/cloud_runtime.hpp"
#include "qiv/client/runtime_client.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/errno_text.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/places/remote/remote_call.hpp"

namespace qiv::app {

namespace fs = std::filesystem;

namespace {

// A failure once the upload began: the message the person is shown inside
// "The copy stopped: ...", and the whole of it, causes included, for the
// error stream.
struct UploadFailure {
  std::string message;
  std::string full;
};

UploadFailure failure_of(std::string message) { return UploadFailure{message, message}; }

UploadFailure call_failure(std::string_view prefix, const client::ClientError& error) {
  return UploadFailure{std::string(prefix) + error.message, std::string(prefix) + error.full_text()};
}

// Ends the copy as step 14 says, whatever happens from the first status on.
class RunningCopy {
 public:
  RunningCopy(const CloudClient& client, ui::HostEventHub* hub, std::string name, std::shared_ptr<std::atomic<bool>> stop)
      : client_(client), hub_(hub), name_(std::move(name)), stop_(std::move(stop)) {}
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  void publish(Json status) { cloud_copy_report(client_, hub_, std::move(status)); }
  bool stopped() const { return stop_->load(); }

  std::expected<Json, std::string> end(std::expected<Json, std::string> outcome) {
    if (outcome) {
      publish(Json{{"phase", "done"}, {"name", name_}, {"cloud", *outcome}});
    } else if (stopped()) {
      publish(Json{{"phase", "stopped"}, {"name", name_}});
    } else {
      publish(Json{{"phase", "failed"}, {"name", name_}, {"error", outcome.error()}});
    }
    client_.copy->lock()->stop.reset();
    return outcome;
  }

 private:
  const CloudClient& client_;
  ui::HostEventHub* hub_;
  std::string name_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Fills `buffer` with up to `want` bytes; fewer only at the file's end.
std::expected<std::size_t, std::string> read_up_to(int fd, char* buffer, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

struct Sender {
  const client::RuntimeClient& runtime;
  const std::string& upload;
  std::stop_token stop;

  std::expected<Json, client::ClientError> call(std::string_view method, const Json& params) const {
    return ui::remote_call_with_retries(runtime, method, params, stop,
                                        ui::RemotePacing{.clock = system_clock()});
  }
  // One batch (never empty); its first part's path names a failure.
  std::expected<void, UploadFailure> parts(const Json& batch) const {
    auto sent = call("upload_project_parts", Json{{"upload", upload}, {"parts", batch}});
    if (!sent) return std::unexpected(call_failure(batch.at(0).at("path").get<std::string>() + ": ", sent.error()));
    return {};
  }
};

}  // namespace

std::expected<std::variant<CloudCopyScan, CloudCopyTooLarge>, std::string> cloud_copy_scan_folder(
    const fs::path& folder, std::uint64_t file_limit, std::uint64_t byte_limit) {
  struct stat top {};
  if (::lstat(folder.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) {
    return std::unexpected(folder.string() + " is not a folder");
  }
  CloudCopyScan scan{.folder = folder, .files = {}};
  std::uint64_t bytes = 0;
  // (folder, its path relative to the top, "" for the top)
  std::vector<std::pair<fs::path, std::string>> stack{{folder, ""}};
  while (!stack.empty()) {
    auto [dir, relative] = std::move(stack.back());
    stack.pop_back();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (listing == nullptr) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return std::unexpected(dir.string() + ": " + errno_text(error));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> held(listing, &::closedir);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(errno_text(errno));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
      if (!utf8::is_valid(path)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno_text(errno));
      }
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(dir / std::string(name), path);
      } else if (S_ISREG(st.st_mode)) {
        scan.files.push_back(CloudCopyFile{path, static_cast<std::uint64_t>(st.st_size)});
        bytes += static_cast<std::uint64_t>(st.st_size);
        if (scan.files.size() > file_limit || bytes > byte_limit) return CloudCopyTooLarge{};
      }
    }
  }
  std::ranges::sort(scan.files, [](const CloudCopyFile& a, const CloudCopyFile& b) {
    return a.path != b.path ? a.path < b.path : a.size < b.size;
  });
  return scan;
}

Json cloud_copy_progress_status(const std::string& name, std::uint64_t files, std::uint64_t bytes,
                                std::uint64_t total_files, std::uint64_t total_bytes) {
  return Json{{"phase", "copying"},     {"name", name},
              {"files", files},         {"bytes", bytes},
              {"total_files", total_files}, {"total_bytes", total_bytes}};
}

std::string cloud_copy_too_large(const std::string& name) {
  return "\u201c" + name + "\u201d is larger than Copy to Cloud takes (1 GB or " +
         std::to_string(kCloudCopyMaxFiles) + " files). Folders such as .git or node_modules count too.";
}

std::expected<Json, std::string> cloud_copy_project(const CloudClient& client, ui::HostEventHub* hub,
                                                    const std::string& name, const fs::path& folder,
                                                    std::stop_token stop) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto copy = client.copy->lock();
    if (copy->stop) return std::unexpected(std::string(kCloudCopyRunning));
    copy->stop = flag;
  }
  // The call's own end stops the copy as the person's stop does.
  std::stop_callback follow(stop, [flag] { flag->store(true); });
  RunningCopy running(client, hub, name, flag);
  running.publish(Json{{"phase", "starting"}, {"name", name}});

  auto scanned = cloud_copy_scan_folder(folder, kCloudCopyMaxFiles, kCloudCopyMaxBytes);
  if (client.seams->copy_scanned) client.seams->copy_scanned();
  if (!scanned) return running.end(std::unexpected("The project's folder could not be read: " + scanned.error()));
  if (std::holds_alternative<CloudCopyTooLarge>(*scanned)) return running.end(std::unexpected(cloud_copy_too_large(name)));
  const auto& files = std::get<CloudCopyScan>(*scanned).files;
  const auto stopped = [&] { return running.end(std::unexpected(std::string(kCloudCopyStopped))); };
  if (running.stopped()) return stopped();

  std::optional<CloudRuntimeStarted> cloud;
  {
    auto held = client.runtime_open_lock->acquire(stop);
    if (!held) return stopped();
    auto started = cloud_runtime_start(client, stop);
    if (!started) {
      if (running.stopped()) return stopped();
      return running.end(std::unexpected(started.error().message));
    }
    cloud = std::move(*started);
  }
  if (running.stopped()) return stopped();

  std::uint64_t total_bytes = 0;
  for (const auto& file : files) total_bytes += file.size;
  const Clock& clock = *client.seams->clock;
  running.publish(cloud_copy_progress_status(name, 0, 0, files.size(), total_bytes));
  auto last_status = clock.now();

  const client::RuntimeClient runtime(cloud->address, cloud->token);
  const std::string upload = new_uuid_v4();
  const Sender send{.runtime = runtime, .upload = upload, .stop = stop};

  std::uint64_t sent_files = 0;
  std::uint64_t sent_bytes = 0;
  // Steps 9 to 11; nullopt once the finish answered or the stop was seen.
  const auto upload_all = [&]() -> std::expected<Json, UploadFailure> {
    if (auto opened = send.call("upload_project_parts", Json{{"upload", upload}, {"parts", Json::array()}}); !opened) {
      return std::unexpected(call_failure("", opened.error()));
    }
    std::vector<char> buffer(kCloudCopyBatchBytes);
    Json batch = Json::array();
    std::size_t batch_bytes = 0;
    std::uint64_t batch_finished = 0;
    const auto flush = [&]() -> std::expected<void, UploadFailure> {
      if (auto sent = send.parts(batch); !sent) return std::unexpected(sent.error());
      sent_files += batch_finished;
      sent_bytes += batch_bytes;
      batch = Json::array();
      batch_bytes = 0;
      batch_finished = 0;
      if (clock.now() - last_status >= kCloudCopyStatusEvery) {
        running.publish(cloud_copy_progress_status(name, sent_files, sent_bytes, files.size(), total_bytes));
        last_status = clock.now();
      }
      return {};
    };
    for (const auto& file : files) {
      const int fd = ::open((folder / file.path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return std::unexpected(failure_of(file.path + ": " + errno_text(errno)));
      std::unique_ptr<int, void (*)(int*)> closing(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
      });
      std::uint64_t offset = 0;
      for (bool finished = false; !finished;) {
        const std::size_t room = kCloudCopyBatchBytes - batch_bytes;
        auto got = read_up_to(fd, buffer.data(), room);
        if (!got) return std::unexpected(failure_of(file.path + ": " + got.error()));
        finished = *got < room;
        if (*got == 0 && offset > 0) {
          finished = true;
        } else {
          batch.push_back(Json{{"path", file.path},
                               {"offset", offset},
                               {"data", base64_encode(std::string_view(buffer.data(), *got))}});
          batch_bytes += *got;
          offset += *got;
        }
        if (finished) ++batch_finished;
        if (batch_bytes == kCloudCopyBatchBytes || batch.size() >= kCloudCopyBatchParts) {
          QIV_TRY(flush());
          if (running.stopped()) return std::unexpected(failure_of(std::string(kCloudCopyStopped)));
        }
      }
    }
    if (!batch.empty()) {
      QIV_TRY(flush());
    }
    if (running.stopped()) return std::unexpected(failure_of(std::string(kCloudCopyStopped)));
    return Json();
  };

  auto uploaded = upload_all();
  if (uploaded) {
    auto finished = send.call("upload_project_finish", Json{{"upload", upload}, {"name", name}});
    if (finished) return running.end(std::move(*finished));
    uploaded = std::unexpected(call_failure("", finished.error()));
  } else {
    // Its outcome changes nothing: the copy has failed either way.
    const Sender cancel{.runtime = runtime, .upload = upload, .stop = {}};
    (void)cancel.call("upload_project_cancel", Json{{"upload", upload}});
  }
  if (running.stopped()) return stopped();
  desktop_warning("copy to cloud: " + uploaded.error().full);
  return running.end(std::unexpected("The copy stopped: " + uploaded.error().message + ". Try again in a moment."));
}

}  // namespace qiv::app
