// The main of every fuzz target (see driver.hpp).
//
//   fuzz_json CORPUS...                       each file once (a folder: its files, in name order)
//   fuzz_json --mutate 60 [--seed N] [--keep DIR] CORPUS...
//
// Built for libFuzzer (QIV_LIBFUZZER), libFuzzer's main runs instead and
// this file gives it the target's tokens as its dictionary.
//
// The mutator is blind (no coverage): it starts from the corpus and from
// inputs the target accepted, and changes them with bit flips, byte
// inserts, deletes and copies, splices of two entries and the target's
// tokens. Each input is handed over in a heap block of its exact size, so
// a read past its end is a sanitizer report. When an input kills the run
// (a sanitizer report, an abort, a failed check), a mutated one is written
// to DIR (default ".") as crash-<seed>-<execution> before the process dies.
#include "fuzz/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace qiv::fuzz {

void fail(std::string_view what) {
  std::cerr << "fuzz failure: " << what << "\n";
  std::abort();
}

std::vector<std::string_view> json_tokens() {
  return {"{",    "}",     "[",        "]",   ",",    ":",    "\"",   "\\",    "\\\"",    "\\u",       "\\u0000",
          "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\n", "true", "false", "null",    "0",   "-0",  "-",     "1e308",
          "1e309", "-1e-400", "0.5",  "1E+2", "18446744073709551615", "18446744073709551616", "9223372036854775807",
          "-9223372036854775809", "4294967296", "65536", "\"\"", "{}",  "[]",  "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
          "\xed\xa0\x80", "\xc0\x80", " ", "\t", "\r\n"};
}

__attribute__((weak)) std::vector<std::string_view> tokens() { return json_tokens(); }

}  // namespace qiv::fuzz

#if defined(QIV_LIBFUZZER)

namespace {

// libFuzzer's dictionary form: one quoted token a line, with \\, \" and
// \xNN for the bytes that are not plain printable ASCII.
std::string dictionary_text(const std::vector<std::string_view>& tokens) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::string_view token : tokens) {
    if (token.empty()) continue;
    out += '"';
    for (const char c : token) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (b < 0x20 || b >= 0x7f) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      } else {
        out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

}  // namespace

// Unless the run names a dictionary, the target's tokens are written to one
// in the temporary folder, "qiv-{program}.dict", and added to the arguments
// libFuzzer reads next (its -jobs children get them as given). The file is
// renamed into place, so a run beside it never reads half of one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with("-dict=")) return 0;
  }
  namespace fs = std::filesystem;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path file = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                        ("qiv-" + fs::path((*argv)[0]).filename().string() + ".dict");
  const fs::path part = file.string() + "." + std::to_string(::getpid());
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << dictionary_text(qiv::fuzz::tokens());
    if (!out.flush()) return 0;
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) return 0;
  static std::vector<std::string> kept;
  static std::vector<char*> args;
  kept.assign(*argv, *argv + *argc);
  kept.push_back("-dict=" + file.string());
  for (auto& arg : kept) args.push_back(arg.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(kept.size());
  *argv = args.data();
  return 0;
}

void qiv::fuzz::accepted() {}

#else

extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace qiv::fuzz {
namespace {

namespace fs = std::filesystem;

// What the run is doing now, for the handlers that report a death.
struct Current {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::string name;       // the corpus file, in a corpus run
  std::string keep_path;  // where a mutated input is written when it kills the run
  bool accepted = false;
};
Current current;

void keep_current_input() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!current.name.empty()) {
    const std::string line = "fuzz: the input was " + current.name + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    return;
  }
  if (current.keep_path.empty() || current.data == nullptr) return;
  const int fd = ::open(current.keep_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  for (std::size_t done_bytes = 0; done_bytes < current.size;) {
    const auto n = ::write(fd, current.data + done_bytes, current.size - done_bytes);
    if (n <= 0) break;
    done_bytes += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const std::string line = "fuzz: the input is kept in " + current.keep_path + "\n";
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

void on_abort(int signal) {
  keep_current_input();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

struct Input {
  std::string name;
  std::string bytes;
};

std::vector<Input> read_corpus(const std::vector<std::string>& paths) {
  std::vector<Input> out;
  auto add = [&](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    out.push_back({file.string(), std::string(std::istreambuf_iterator<char>(in), {})});
  };
  for (const auto& path : paths) {
    if (fs::is_directory(path)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) add(file);
    } else if (fs::is_regular_file(path)) {
      add(path);
    } else {
      std::cerr << "fuzz: there is no corpus at " << path << "\n";
      std::exit(2);
    }
  }
  return out;
}

// One execution: the bytes in a block of their exact size.
void run_one(std::string_view bytes) {
  auto block = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(block.get(), bytes.data(), bytes.size());
  current.data = block.get();
  current.size = bytes.size();
  current.accepted = false;
  LLVMFuzzerTestOneInput(block.get(), bytes.size());
  current.data = nullptr;
}

constexpr std::size_t kMaxInput = 1 << 17;
constexpr std::size_t kMaxPool = 8192;

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> pool) : rng_(seed), pool_(std::move(pool)), tokens_(tokens()) {
    if (pool_.empty()) pool_.emplace_back();
  }

  std::string next() {
    std::string s = pick();
    const unsigned rounds = 1u + below(1u << below(4));
    for (unsigned i = 0; i < rounds; ++i) mutate(s);
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    return s;
  }

  void keep(std::string s) {
    if (pool_.size() < kMaxPool) {
      pool_.push_back(std::move(s));
    } else {
      pool_[below(pool_.size())] = std::move(s);
    }
  }
  std::size_t pool_size() const { return pool_.size(); }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  const std::string& pick() { return pool_[below(pool_.size())]; }
  std::string_view token() {
    if (tokens_.empty()) return "\"";
    return tokens_[below(tokens_.size())];
  }
  char byte() {
    static constexpr std::array<char, 12> kInteresting = {'\0', '\xff', '\x7f', '\x80', '"', '\\', '\n', '\r',
                                                          '{',  '[',    ',',    ':'};
    if (below(2) == 0) return kInteresting[below(kInteresting.size())];
    return static_cast<char>(below(256));
  }

  void mutate(std::string& s) {
    const std::size_t at = below(s.size() + 1);
    switch (below(10)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // change a byte
        if (!s.empty()) s[below(s.size())] = byte();
        break;
      case 2: {  // insert bytes
        const std::size_t n = 1 + below(8);
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) bytes += byte();
        s.insert(at, bytes);
        break;
      }
      case 3:  // delete a range
        if (!s.empty()) s.erase(below(s.size()), 1 + below(16));
        break;
      case 4: {  // copy a range elsewhere
        if (s.empty()) break;
        const std::size_t from = below(s.size());
        const std::string piece = s.substr(from, 1 + below(32));
        s.insert(below(s.size() + 1), piece);
        break;
      }
      case 5: {  // splice: this one's head, another's tail
        const std::string& other = pick();
        s = s.substr(0, at) + other.substr(below(other.size() + 1));
        break;
      }
      case 6:
      case 7:  // insert a token
        s.insert(at, token());
        break;
      case 8:  // replace a range with a token
        if (!s.empty()) s.replace(below(s.size()), 1 + below(8), token());
        break;
      case 9:  // cut the end off
        s.resize(at);
        break;
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> pool_;
  std::vector<std::string_view> tokens_;
};

int usage() {
  std::cerr << "usage: fuzz_TARGET [--mutate SECONDS] [--seed N] [--keep DIR] CORPUS...\n";
  return 2;
}

}  // namespace

void accepted() { current.accepted = true; }

}  // namespace qiv::fuzz

int main(int argc, char** argv) {
  using namespace qiv::fuzz;
  std::optional<double> seconds;
  std::optional<std::uint64_t> seed;
  std::string keep = ".";
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--mutate" || arg == "--seed" || arg == "--keep") && i + 1 >= argc) return usage();
    if (arg == "--mutate") {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--seed") {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--keep") {
      keep = argv[++i];
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) return usage();
  const std::string name = fs::path(argv[0]).filename().string();
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(keep_current_input);
  std::signal(SIGABRT, on_abort);

  const std::vector<Input> corpus = read_corpus(paths);
  if (!seconds) {
    for (const auto& input : corpus) {
      current.name = input.name;
      run_one(input.bytes);
    }
    std::cout << name << ": " << corpus.size() << " inputs, no failure\n";
    return 0;
  }

  const std::uint64_t chosen = seed.value_or(static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::vector<std::string> pool;
  for (const auto& input : corpus) {
    current.name = input.name;
    run_one(input.bytes);
    pool.push_back(input.bytes);
  }
  current.name.clear();
  Mutator mutator(chosen, std::move(pool));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(*seconds));
  std::uint64_t executions = 0;
  const std::string keep_prefix = (fs::path(keep) / ("crash-" + std::to_string(chosen) + "-")).string();
  while (true) {
    if ((executions & 255) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    std::string input = mutator.next();
    current.keep_path = keep_prefix + std::to_string(executions);
    run_one(input);
    ++executions;
    if (current.accepted) mutator.keep(std::move(input));
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << name << ": " << executions << " executions in " << static_cast<long>(took + 0.5) << " s (seed " << chosen
            << ", pool " << mutator.pool_size() << "), no failure\n";
  return 0;
}

#endif
