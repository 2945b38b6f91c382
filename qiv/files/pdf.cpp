/*
 * Turns PDF bytes into a Document by way of a child process. read checks the signature, then
 * pdf_page_texts starts the extractor, feeds it the bytes, collects its marked output lines into
 * one string per page and looks at how it ended; pdf_document cuts those strings into headings and
 * paragraphs. Feeding, reading and waiting share one deadline and one stop token. Edits and writes
 * end in the same refusal.
 */
#include "qiv/files/pdf.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "qiv/core/text.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/stop_wake.hpp"

namespace qiv::files {

namespace {

constexpr std::array<std::string_view, 1> kPdfExtensions = {"pdf"};

FileError could_not_read() { return FileError::unreadable("the PDF could not be read"); }

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  // Rounding up keeps a rest of 0.3 ms at 1, so 0 means that the deadline has passed. The cap
  // keeps the cast inside int, and feed simply repeats a poll that ends at the cap.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
}

enum class Fed { Done, Closed, Stopped, Late };

// Writes the PDF into the child's standard input and closes it. SIGPIPE
// is held back on this thread while writing, so a child that ended early
// gives EPIPE instead of ending the program.
Fed feed(int fd, std::string_view bytes, std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  sigset_t pipe_signal;
  sigset_t old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  os::StopWake wake(stop);
  Fed result = Fed::Done;
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (stop.stop_requested()) {
      result = Fed::Stopped;
      break;
    }
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Waits until the pipe has room or a stop request wakes the second descriptor. What poll
      // returned is not looked at: the loop checks the stop token and tries the write again.
      std::array<pollfd, 2> fds{pollfd{fd, POLLOUT, 0}, pollfd{wake.fd(), POLLIN, 0}};
      const int timeout = poll_timeout(deadline);
      if (timeout == 0) {
        result = Fed::Late;
        break;
      }
      ::poll(fds.data(), fds.size(), timeout);
      continue;
    }
    // Stands for a write error that is not retried, such as EPIPE from a child that has ended.
    result = Fed::Closed;
    break;
  }
  ::close(fd);
  if (result == Fed::Closed) {
    // A SIGPIPE raised while blocked is still pending; taking it here, with a zero timeout, keeps
    // it from being delivered once the old mask is back.
    const timespec zero{};
    while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

FileError stopped_or_late(os::ProcessErrorKind kind) {
  if (kind == os::ProcessErrorKind::Stopped) return FileError::unreadable("reading the PDF was stopped");
  if (kind == os::ProcessErrorKind::Deadline) return FileError::unreadable("reading the PDF took too long");
  return could_not_read();
}

Block pdf_text_block(BlockKind kind, std::string text) {
  Block b;
  b.kind = std::move(kind);
  b.text = std::move(text);
  return b;
}

}  // namespace

std::filesystem::path pdf_extractor_beside_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : self.parent_path()) / "qiv-pdf-text";
}

FileResult<std::vector<std::string>> pdf_page_texts(const std::filesystem::path& extractor, std::string_view bytes,
                                                    std::stop_token stop, std::chrono::milliseconds limit) {
  // One fixed point in time covers feeding, reading and waiting, so slow steps do not add up to
  // more than the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  os::Command command{.program = extractor.string()};
  command.stdin_mode = os::Stdio::pipe;
  auto child = os::Child::start(command);
  if (!child) return std::unexpected(FileError::unreadable("the PDF text extractor could not be started: " + child.error().message));
  // The Child ends the extractor's whole group whenever this returns early.
  switch (feed(child->take_stdin(), bytes, stop, deadline)) {
    case Fed::Stopped:
      return std::unexpected(stopped_or_late(os::ProcessErrorKind::Stopped));
    case Fed::Late:
      return std::unexpected(stopped_or_late(os::ProcessErrorKind::Deadline));
    // A child that stopped reading early may have said why, so Closed goes on like Done and the
    // error text and exit status decide.
    case Fed::Done:
    case Fed::Closed:
      break;
  }
  // Reading starts after feeding has ended; qiv-pdf-text takes in its whole input before it writes
  // a page, so the two do not block each other.
  std::vector<std::string> pages;
  std::string error;
  // True once the current page has a line, even an empty one, so a line feed goes between lines
  // and not before the first: P, Lfirst, L, Lsecond gives "first\n\nsecond".
  bool line_started = false;
  auto drained = child->read_lines(
      [&](os::OutputStream stream, std::string_view line) {
        if (stream == os::OutputStream::err) {
          if (!error.empty()) error += '\n';
          error += line;
          return;
        }
        if (line.empty()) return;
        const char mark = line.front();
        line.remove_prefix(1);
        if (mark == 'P') {
          pages.emplace_back();
          line_started = false;
        } else if (!pages.empty() && (mark == 'L' || mark == 'C')) {
          if (mark == 'L' && line_started) pages.back() += '\n';
          pages.back() += line;
          line_started = true;
        }
      },
      stop, deadline);
  if (!drained) return std::unexpected(stopped_or_late(drained.error().kind));
  auto status = child->wait(stop, deadline);
  if (!status) return std::unexpected(stopped_or_late(status.error().kind));
  if (status->signal) return std::unexpected(could_not_read());
  if (!status->success()) {
    const std::string_view message = trim_unicode_whitespace(error);
    return std::unexpected(message.empty() ? could_not_read() : FileError::unreadable(std::string(message)));
  }
  return pages;
}

Document pdf_document(const std::vector<std::string>& pages) {
  Document doc = new_document_layout();
  bool any_text = false;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    doc.blocks.push_back(pdf_text_block(block_kind::Heading{6}, "Page " + std::to_string(k + 1)));
    const std::string_view text = pages[k];
    // For "one\n\n\ntwo" the cut is at 3, the next piece starts at 5 and its leading line feed is
    // trimmed off. A text that ends in two line feeds gives one last empty piece, which is
    // dropped.
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = text.find("\n\n", start);
      const std::string_view piece =
          trim_unicode_whitespace(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (!piece.empty()) {
        doc.blocks.push_back(pdf_text_block(block_kind::Paragraph{}, std::string(piece)));
        any_text = true;
      }
      if (end == std::string_view::npos) break;
      start = end + 2;
    }
  }
  // The flag spans the whole document, so one page with text is enough to leave out the note.
  if (!any_text) {
    doc.blocks.push_back(pdf_text_block(block_kind::Other{"note"}, "this PDF has no text layer (a scan or images only)"));
  }
  return doc;
}

std::span<const std::string_view> PdfFormat::extensions() const { return kPdfExtensions; }

FileResult<FileContent> PdfFormat::read(std::string_view bytes, std::stop_token stop) const {
  if (bytes.size() < 4 || !bytes.starts_with("%PDF")) return std::unexpected(FileError::unreadable("not a PDF"));
  auto pages = QIV_TRY(pdf_page_texts(extractor_, bytes, stop, deadline_));
  return pdf_document(pages);
}

namespace {
FileError refuse_change() {
  return FileError::refused("QIV reads PDFs but does not change them; write a new file (a .docx or .md) instead");
}
}  // namespace

FileResult<std::string> PdfFormat::edit(std::string_view, const std::vector<Edit>&) const {
  return std::unexpected(refuse_change());
}

FileResult<std::string> PdfFormat::write(const FileContent&) const { return std::unexpected(refuse_change()); }

}  // namespace qiv::files
