// qiv-pdf-text: the text of a PDF's pages, extracted in a process of its
// own so that a fault inside the PDF library ends this process and not the
// program, and so that the library's one process-wide error callback
// belongs to nobody else.
//
// Reads the PDF on standard input and writes each page as a line "P"
// followed by one line per line of its text, "L" and the text, a long line
// continued on lines starting "C" (each output line stays below the child
// layer's line limit). Errors go to standard error, with exit code 1.
#include <sys/resource.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The PDF library's caches live until exit; a leak report would turn every
// extraction into a failure.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

constexpr std::size_t kMaxInputBytes = 64u << 20;
constexpr rlim_t kCpuSeconds = 60;
constexpr rlim_t kAddressSpaceBytes = rlim_t{2} << 30;
constexpr std::size_t kChunkBytes = 60'000;

void limit(int resource, rlim_t value) {
  rlimit r{value, value};
  ::setrlimit(resource, &r);
}

void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

void ignore_library_errors(const std::string&, void*) {}

// One line of page text, in chunks that start at character boundaries.
void write_line(std::string_view line, std::string& out) {
  char mark = 'L';
  do {
    std::size_t n = std::min(line.size(), kChunkBytes);
    while (n < line.size() && n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
    out += mark;
    out.append(line.substr(0, n));
    out += '\n';
    line.remove_prefix(n);
    mark = 'C';
  } while (!line.empty());
}

}  // namespace

int main() {
  // Limits first, before a byte of the PDF is parsed. The address-space
  // limit cannot apply under AddressSanitizer, which reserves its shadow
  // memory at start.
  limit(RLIMIT_CPU, kCpuSeconds);
#if !defined(__SANITIZE_ADDRESS__)
  limit(RLIMIT_AS, kAddressSpaceBytes);
#endif
  limit(RLIMIT_CORE, 0);

  std::vector<char> bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("the PDF could not be read from standard input");
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > kMaxInputBytes) fail("the PDF is too large");
  }

  poppler::set_debug_error_function(ignore_library_errors, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) fail("the PDF could not be opened");
  if (doc->is_locked()) fail("the PDF is protected by a password");

  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    out += "P\n";
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (text[k] == '\r') {
        normalized += '\n';
        if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
      } else {
        normalized += text[k];
      }
    }
    std::size_t start = 0;
    while (true) {
      const std::size_t end = normalized.find('\n', start);
      write_line(std::string_view(normalized).substr(start, end == std::string::npos ? std::string::npos : end - start),
                 out);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (out.size() > (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
