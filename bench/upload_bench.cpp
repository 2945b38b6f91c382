// A file uploaded to a served instance against a plain file write over
// loopback, in one run: 10 MB, 100 MB and 1 GB go to the server in parts of
// a call's limit (8 MiB), each as its bytes in a PUT /upload on one kept
// connection, one part in flight past the one answered next, and to a
// minimal server in this bench that reads one PUT of the whole file and
// writes its body to a file as it comes. The two take turns over rounds
// (nine at 1 GB, more at the smaller sizes), the one going first changing
// each round, and the median of the rounds' ratios is held to at most twice
// the peer's time at every size. The server's peak
// memory over an upload (the high-water mark of this process's resident
// memory, reset before each) may not grow with the file: at 1 GB at most
// 16 MB above the mark at 10 MB.
//
//   build/release/bench/qiv_bench_upload
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"
#include "qiv/ui/serve/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Enough rounds that two runs in a row beside other work agree: three at
// 1 GB gave ratios from 1.02x to 3.46x, nine at 10 MB once a median of
// 2.13x where the runs before and after it held 2x. More where one takes
// milliseconds and the machine's other load weighs more on it.
int rounds_for(std::uint64_t size) { return size >= 1'000'000'000ull ? 9 : size >= 100'000'000ull ? 11 : 31; }
constexpr double kGoal = 2.0;
constexpr std::uint64_t kPeakSlackKb = 16 * 1024;

// One block of bytes that do not compress, sent over and over: the sender
// holds no more than it, whatever the file's size.
const std::string& block() {
  static const std::string bytes = [] {
    std::string b(qiv::ui::kUploadCallBytes, '\0');
    std::mt19937_64 random(42);
    for (std::size_t at = 0; at + 8 <= b.size(); at += 8) {
      const std::uint64_t word = random();
      std::copy_n(reinterpret_cast<const char*>(&word), 8, b.data() + at);
    }
    return b;
  }();
  return bytes;
}

bool send_stretch(qiv::ui::testing::RawClient& client, std::uint64_t from, std::uint64_t size) {
  while (size > 0) {
    const std::uint64_t at = from % block().size();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, block().size() - at));
    if (!client.send(std::string_view(block()).substr(at, n))) return false;
    from += n;
    size -= n;
  }
  return true;
}

// The peer: a loopback server that takes one PUT at a time and writes its
// body to `target` as it arrives, a buffer of 1 MiB at a time, then
// answers 201.
class PlainPutServer {
 public:
  explicit PlainPutServer(fs::path target) : target_(std::move(target)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainPutServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      std::size_t end = std::string::npos;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::read(fd, buffer.data(), 4096);
        if (n <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(n));
      }
      const auto at = head.find("Content-Length: ");
      if (end == std::string::npos || at == std::string::npos) {
        ::close(fd);
        continue;
      }
      std::uint64_t left = std::stoull(head.substr(at + 16));
      const int out = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      std::string early = head.substr(end + 4);
      if (!early.empty()) (void)!::write(out, early.data(), early.size());
      left -= std::min<std::uint64_t>(left, early.size());
      while (left > 0) {
        const auto n = ::read(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (n <= 0) break;
        for (ssize_t put = 0; put < n;) {
          const auto w = ::write(out, buffer.data() + put, static_cast<std::size_t>(n - put));
          if (w <= 0) break;
          put += w;
        }
        left -= static_cast<std::uint64_t>(n);
      }
      ::close(out);
      const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, answer.data(), answer.size());
      ::close(fd);
    }
  }

  fs::path target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double peer_seconds(const PlainPutServer& peer, const fs::path& target, std::uint64_t size) {
  const auto began = Clock::now();
  qiv::ui::testing::RawClient client(peer.port());
  const std::string head = "PUT /file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  if (!client.connected() || !client.send(head) || !send_stretch(client, 0, size)) return -1;
  const std::string answer = client.read_until("\r\n\r\n");
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::error_code ec;
  const bool whole = qiv::ui::testing::status_of(answer) == "201 Created" && fs::file_size(target, ec) == size;
  fs::remove(target, ec);
  return whole ? seconds : -1;
}

// This process's resident memory: now, and its high-water mark, in KB.
std::uint64_t status_kb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Served : qiv::ui::testing::ServedHost {
  Served() {
    open();
    serve(qiv::ui::AccessMode::with_one_time_token());
  }
};

struct UploadRun {
  double seconds = -1;
  std::uint64_t peak_growth_kb = 0;
};

UploadRun upload_run(Served& served, const std::string& name, std::uint64_t size) {
  const std::string token = served.server->access_mode().one_time_token;
  const std::uint64_t before = status_kb("VmRSS:");
  reset_peak();
  UploadRun run;
  const auto began = Clock::now();
  qiv::ui::testing::RawClient client(served.port());
  if (!client.connected()) return run;
  // The next part is sent before the last one's answer is read, as a
  // sender that keeps a part in flight does: the server reads it once it
  // has answered the one before.
  std::uint64_t answered = 0;
  std::uint64_t parts = 0;
  const auto next_answer = [&] {
    const std::string answer = client.read_answer();
    if (qiv::ui::testing::status_of(answer) != "200 OK") {
      std::fprintf(stderr, "refused: %s %s\n", qiv::ui::testing::status_of(answer).c_str(),
                   qiv::ui::testing::body_of(answer).c_str());
      return false;
    }
    ++answered;
    return true;
  };
  for (std::uint64_t offset = 0; offset < size; ++parts) {
    const std::uint64_t length = std::min<std::uint64_t>(qiv::ui::kUploadCallBytes, size - offset);
    const std::string head = "PUT /upload?runtime=bench&session=s&upload=" + name + "&path=file.bin&offset=" +
                             std::to_string(offset) + "&length=" + std::to_string(length) + " HTTP/1.1\r\n" +
                             served.host_line() + "x-qiv-token: " + token +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    if (!client.send(head) || !send_stretch(client, offset, length)) return run;
    if (parts > 0 && !next_answer()) return run;
    offset += length;
  }
  if (parts > answered && !next_answer()) return run;
  run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const std::uint64_t peak = status_kb("VmHWM:");
  run.peak_growth_kb = peak > before ? peak - before : 0;
  std::error_code ec;
  fs::remove_all(served.store->root() / "uploads", ec);
  return run;
}

std::string mb(std::uint64_t bytes) {
  return bytes >= 1'000'000'000 ? std::to_string(bytes / 1'000'000'000) + " GB"
                                : std::to_string(bytes / 1'000'000) + " MB";
}

}  // namespace

int main() {
  // Made before anything is timed or weighed.
  (void)block();
  Served served;
  qiv::testing::TempDir peer_dir;
  PlainPutServer peer(peer_dir / "file.bin");
  bool met = true;
  std::uint64_t small_peak = 0;
  for (const std::uint64_t size : {10'000'000ull, 100'000'000ull, 1'000'000'000ull}) {
    std::vector<double> ours;
    std::vector<double> theirs;
    std::uint64_t peak = 0;
    for (int round = 0; round < rounds_for(size); ++round) {
      const auto one = [&] {
        const UploadRun run = upload_run(served, "bench-" + std::to_string(size) + "-" + std::to_string(round), size);
        ours.push_back(run.seconds);
        peak = std::max(peak, run.peak_growth_kb);
      };
      const auto other = [&] { theirs.push_back(peer_seconds(peer, peer_dir / "file.bin", size)); };
      if (round % 2 == 0) {
        one();
        other();
      } else {
        other();
        one();
      }
    }
    const bool failed = std::ranges::any_of(ours, [](double s) { return s < 0; }) ||
                        std::ranges::any_of(theirs, [](double s) { return s < 0; });
    // The median of the rounds' ratios, each round's two runs beside each
    // other, and their least and greatest.
    const auto cost = qiv::bench::interleaved_summary(ours, theirs);
    const double now = cost.top_seconds;
    const double ref = cost.bottom_seconds;
    const double ratio = cost.ratio;
    char text[200];
    std::snprintf(text, sizeof text,
                  "%.3f s (%.0f MB/s), plain PUT %.3f s, %.2fx (%.2f-%.2f, median of %zu rounds); peak +%.1f MB", now,
                  static_cast<double>(size) / 1e6 / now, ref, ratio, cost.low, cost.high, ours.size(),
                  static_cast<double>(peak) / 1024);
    met &= qiv::bench::print_verdict("upload " + mb(size) + " in 8 MiB parts", text, "<= 2x plain PUT",
                                     !failed && ratio <= kGoal);
    if (size == 10'000'000ull) small_peak = peak;
    if (size == 1'000'000'000ull) {
      char memory[120];
      std::snprintf(memory, sizeof memory, "+%.1f MB at 1 GB, +%.1f MB at 10 MB", static_cast<double>(peak) / 1024,
                    static_cast<double>(small_peak) / 1024);
      met &= qiv::bench::print_verdict("upload peak memory", memory, "1 GB within 16 MB of 10 MB",
                                       peak <= small_peak + kPeakSlackKb);
    }
  }
  return met ? 0 : 1;
}
