/*
 * Takes a recording in Base64 chunks, keeps it in a temporary file and turns it into text through
 * a transcription service. An upload starts at begin, grows by chunk in index order, may be
 * previewed on the way and ends at finish or cancel, which take it out of the table; begin also
 * drops idle ones. The table's lock guards the uploads, but transcription runs with it released,
 * on a shared reference to the upload. Preview settles older text as it goes, so finish
 * transcribes just the samples after the settled part.
 */
#include "qiv/ui/dictation/dictation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/errno_text.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/transcribe/transcriber.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/params.hpp"

namespace qiv::ui {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPreviewFewest = 8'000;       // samples: half a second
constexpr std::uint64_t kPreviewMost = 480'000;       // samples: 30 seconds
constexpr std::uint64_t kPreviewSettles = 192'000;    // samples: 12 seconds
// The newest three seconds of a window are not settled, so they are transcribed again together
// with the audio that follows.
constexpr std::int64_t kPreviewKeptBackMs = 3'000;
// At 16,000 samples a second; turns a segment's end in milliseconds into a position in the
// recording.
constexpr std::uint64_t kSamplesPerMs = 16;

constexpr std::string_view kNoService = "Dictation is not included in this app.";

// The call needs its `qiv::`: inside this namespace the plain name finds this function, which
// hides the other.
std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + qiv::errno_text(err); }

// Both trimmed; one blank between two that are not empty.
std::string join_text(std::string_view a, std::string_view b) {
  a = trim_unicode_whitespace(a);
  b = trim_unicode_whitespace(b);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + " " + std::string(b);
}

std::string join_segments(const std::vector<transcribe::TranscriptSegment>& segments, std::size_t from,
                          std::size_t to) {
  // Goes through join_text for each segment, so a blank segment adds no extra space.
  std::string text;
  for (std::size_t i = from; i < to; ++i) text = join_text(text, segments[i].text);
  return text;
}

// A non-empty `_dictation_owner` text, else the refusal.
std::expected<std::string, std::string> owner_of(const Json& params) {
  const Json* owner = Params(params).find("_dictation_owner");
  if (!owner || !owner->is_string() || owner->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("dictation requires an authenticated client"));
  }
  return owner->get<std::string>();
}

// A language that is missing or not a text is left unset rather than refused.
std::optional<std::string> language_of(const Json& params) {
  const Json* language = Params(params).find("language");
  if (!language || !language->is_string()) return std::nullopt;
  return language->get<std::string>();
}

CallResult refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

}  // namespace

// The audio of one upload: a file of its own, made exclusively and private,
// removed with the record.
class AudioFile {
 public:
  static std::expected<AudioFile, std::string> create(const fs::path& folder) {
    // Exclusive: a name someone else made (or linked) first is never opened.
    for (int attempt = 0; attempt < 8; ++attempt) {
      fs::path path = folder / ("qiv-dictation-" + new_uuid_v4() + ".pcm");
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return AudioFile(std::move(path), fd);
      // A name already taken leads to another try, at most eight in all. Any other error ends the
      // search at once, since a new name would not help.
      if (errno != EEXIST) return std::unexpected(errno_text("cannot create the dictation recording in " + folder.string(), errno));
    }
    return std::unexpected("cannot create the dictation recording in " + folder.string() + ": no free name");
  }
  // Leaves -1 behind, which tells the destructor of the moved-from object to do nothing. Without
  // it, moving the file into its upload would close and remove the recording.
  AudioFile(AudioFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  AudioFile& operator=(AudioFile&&) = delete;
  AudioFile(const AudioFile&) = delete;
  ~AudioFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

  // All of `bytes` at `offset`; the error's text otherwise.
  std::expected<void, std::string> write_at(std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take fewer bytes than asked, so the loop goes on with the rest at the advanced
      // offset. A result of 0 sets no errno and is reported as EIO, which also keeps the loop from
      // running forever.
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errno_text("cannot write the dictation recording", n < 0 ? errno : EIO));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  // The samples from `first` up to `bytes` (rounded down to whole samples).
  std::expected<std::vector<std::int16_t>, std::string> samples(std::uint64_t first, std::uint64_t bytes) const {
    // `first` counts samples and `bytes` counts bytes, two to a sample. With first 3 and bytes 11
    // the range is 6 to 10, which is two samples, and the odd last byte is left out.
    const std::uint64_t from = first * 2;
    const std::uint64_t to = bytes & ~std::uint64_t{1};
    if (from >= to) return std::vector<std::int16_t>{};
    std::string raw(to - from, '\0');
    std::size_t got = 0;
    while (got < raw.size()) {
      const ssize_t n = ::pread(fd_, raw.data() + got, raw.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(errno_text("cannot read the dictation recording", n < 0 ? errno : EIO));
      got += static_cast<std::size_t>(n);
    }
    std::vector<std::int16_t> out(raw.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Samples are stored low byte first. The bytes are made unsigned before they are joined,
      // because a negative char would spread its sign over the high bits: 0x34 then 0x12 gives
      // 4660, and 0xFF twice gives -1.
      const auto lo = static_cast<std::uint8_t>(raw[2 * i]);
      const auto hi = static_cast<std::uint8_t>(raw[2 * i + 1]);
      out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return out;
  }

 private:
  AudioFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
};

// One recording in progress. While it is in the table its fields are read and changed under the
// table's lock. `chunks` has `next` entries, whose lengths add up to `bytes`, the end of the
// file's accepted part; `settled_samples` marks where the audio behind `settled_text` ends and
// does not go past bytes / 2.
struct DictationTable::Upload {
  struct Chunk {
    std::uint64_t length = 0;
    Digest32 digest{};
  };
  std::string owner;
  std::string settled_text;
  std::string preview_text;
  Clock::Instant touched;
  AudioFile file;
  std::vector<Chunk> chunks;  // by index: every index below `next` was accepted
  std::uint64_t next = 0;
  std::uint64_t bytes = 0;
  std::uint64_t settled_samples = 0;
  bool previewing = false;
};

DictationTable::DictationTable(std::shared_ptr<transcribe::DictationService> service,
                               std::shared_ptr<const Clock> clock, fs::path folder)
    : service_(std::move(service)), clock_(std::move(clock)), folder_(std::move(folder)) {}

DictationTable::~DictationTable() = default;

// An upload goes once it has been idle for the whole limit, the exact limit included. A call that
// still holds a reference keeps the upload and its file until it ends.
void DictationTable::expire() {
  const auto now = clock_->now();
  auto table = uploads_.lock();
  std::erase_if(*table, [&](const auto& entry) { return now - entry.second->touched >= kDictationIdleLimit; });
}

CallResult DictationTable::begin(const Json& params, const std::string& runtime) {
  expire();
  auto owner = owner_of(params);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!service_) return refuse(kNoService);
  // The lock is held from this check to the insertion, so two begins of one client cannot both
  // find no upload and each add one.
  auto table = uploads_.lock();
  for (const auto& [id, upload] : *table) {
    if (upload->owner == *owner) return refuse("this client already has a dictation upload");
  }
  std::error_code ec;
  // An empty `folder_` means the system's temporary folder, which is looked up anew for each
  // upload.
  const fs::path folder = folder_.empty() ? fs::temp_directory_path(ec) : folder_;
  if (ec) return std::unexpected(errno_text("cannot find the temporary folder", ec.value()));
  auto file = AudioFile::create(folder);
  if (!file) return std::unexpected(std::move(file.error()));
  // The id the client gets is made apart from the file's name, so it does not tell where the
  // recording lies.
  std::string id = new_uuid_v4();
  table->emplace(id, std::make_shared<Upload>(Upload{.owner = std::move(*owner),
                                                     .settled_text = {},
                                                     .preview_text = {},
                                                     .touched = clock_->now(),
                                                     .file = std::move(*file),
                                                     .chunks = {}}));
  return Json{{"id", std::move(id)},
              {"runtime", runtime},
              {"max_bytes", kDictationMaxBytes},
              {"chunk_bytes", kDictationChunkBytes}};
}

CallResult DictationTable::chunk(const Json& params) {
  auto owner = owner_of(params);
  if (!owner) return std::unexpected(std::move(owner.error()));
  const Params p(params);
  const std::string id = p.text("id");
  // Anything but a whole number is no index, which never comes next.
  const std::uint64_t index = p.count("index").value_or(UINT64_MAX);
  // Decoded before the lock is taken, so a large chunk does not hold up other clients meanwhile.
  const auto data = base64_decode(p.text("data"));
  if (!data) return refuse("dictation chunk is not standard Base64 with padding");
  const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());

  auto table = uploads_.lock();
  auto found = table->find(id);
  if (found == table->end()) return refuse("dictation expired");
  Upload& upload = *found->second;
  if (upload.owner != *owner) return refuse("dictation belongs to another client");
  if (bytes.empty() || bytes.size() > kDictationChunkBytes) return refuse("dictation chunk is empty or too large");
  const Digest32 digest = sha256_bytes(bytes);
  // A chunk sent again, say because its answer was lost, is accepted without being written twice.
  // With `next` at 3, a repeat of index 1 with the same length and digest answers 3, and one with
  // other bytes is a conflict.
  if (index < upload.next) {
    const Upload::Chunk& earlier = upload.chunks[index];
    if (earlier.length == bytes.size() && earlier.digest == digest) return Json{{"next", upload.next}};
    return refuse("dictation chunk conflicts with its earlier copy");
  }
  if (index > upload.next) return refuse("dictation chunks must arrive in order");
  static_assert(kDictationMaxBytes == 8 * 60 * 16'000 * 2, "the refusal below says eight minutes");
  if (upload.bytes + bytes.size() > kDictationMaxBytes) return refuse("dictation is longer than eight minutes");
  // Written before the counters move. After a failure `bytes` and `next` stand as they were, so
  // the same chunk can be sent again and overwrites whatever part got through.
  if (auto written = upload.file.write_at(upload.bytes, bytes); !written) return std::unexpected(written.error());
  upload.bytes += bytes.size();
  upload.chunks.push_back(Upload::Chunk{bytes.size(), digest});
  upload.next += 1;
  upload.touched = clock_->now();
  return Json{{"next", upload.next}};
}

// An id that is not in the table is no error and answers cancelled false, so cancelling twice does
// no harm. Another client's upload is refused and stays.
CallResult DictationTable::cancel(const Json& params) {
  auto owner = owner_of(params);
  if (!owner) return std::unexpected(std::move(owner.error()));
  const std::string id = Params(params).text("id");
  std::shared_ptr<Upload> removed;  // its file goes once the lock is let go
  {
    auto table = uploads_.lock();
    auto found = table->find(id);
    if (found != table->end()) {
      if (found->second->owner != *owner) return refuse("dictation belongs to another client");
      removed = std::move(found->second);
      table->erase(found);
    }
  }
  return Json{{"cancelled", removed != nullptr}};
}

CallResult DictationTable::finish(const Json& params, std::stop_token stop) {
  auto owner = owner_of(params);
  if (!owner) return std::unexpected(std::move(owner.error()));
  const std::string id = Params(params).text("id");
  std::optional<std::string> language = language_of(params);

  // Taken out of the table: from here on the upload is this call's alone,
  // and its file goes when the call ends, whatever the outcome.
  std::shared_ptr<Upload> upload;
  {
    auto table = uploads_.lock();
    auto found = table->find(id);
    if (found == table->end()) return refuse("dictation expired");
    if (found->second->owner != *owner) return refuse("dictation belongs to another client");
    upload = std::move(found->second);
    table->erase(found);
  }
  // The upload has left the table by now, so a refusal here ends it too, and a second finish with
  // the same id hears that the dictation expired.
  if (upload->bytes < kDictationShortestBytes || upload->bytes % 2 != 0) {
    return refuse("the recording is empty or malformed");
  }
  auto samples = upload->file.samples(upload->settled_samples, upload->bytes);
  if (!samples) return std::unexpected(std::move(samples.error()));
  if (!service_) return refuse(kNoService);
  if (auto ready = service_->speech_model_download(stop); !ready) return std::unexpected(ready.error().full_text());
  std::string transcript;
  // With nothing settled the whole recording is transcribed as one text. Otherwise the samples
  // start at the settled position, and their text is joined to what preview has already settled.
  if (upload->settled_samples == 0) {
    auto text = service_->speech_transcribe_text(std::move(*samples), std::move(language), stop);
    if (!text) return std::unexpected(text.error().full_text());
    transcript = std::move(*text);
  } else if (!samples->empty()) {
    auto segments = service_->speech_transcribe_segments(std::move(*samples), std::move(language), stop);
    if (!segments) return std::unexpected(segments.error().full_text());
    transcript = join_segments(*segments, 0, segments->size());
  }
  return Json{{"text", join_text(upload->settled_text, transcript)}};
}

CallResult DictationTable::preview(const Json& params, std::stop_token stop) {
  auto owner = owner_of(params);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!service_) return refuse(kNoService);
  const std::string id = Params(params).text("id");
  std::optional<std::string> language = language_of(params);

  std::shared_ptr<Upload> upload;
  std::uint64_t window = 0;
  std::vector<std::int16_t> samples;
  {
    auto table = uploads_.lock();
    auto found = table->find(id);
    if (found == table->end()) return refuse("dictation expired");
    upload = found->second;
    if (upload->owner != *owner) return refuse("dictation belongs to another client");
    // Asking for a preview counts as use, so an upload that is being previewed does not fall idle.
    upload->touched = clock_->now();
    const std::uint64_t received = upload->bytes / 2;
    window = received > upload->settled_samples ? received - upload->settled_samples : 0;
    const bool ready = service_->speech_status().status == transcribe::SpeechStatus::ready;
    // A model that is not ready, another preview under way, or a window under half a second or
    // over 30 seconds is no error: the answer is the text of the last preview, which is empty
    // before the first.
    if (!ready || upload->previewing || window < kPreviewFewest || window > kPreviewMost) {
      return Json{{"text", upload->preview_text}};
    }
    auto read = upload->file.samples(upload->settled_samples, upload->bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    samples = std::move(*read);
    // Set under the lock that found it clear, so one preview at a time works on an upload. That
    // keeps `settled_samples` where this window began until the result is in.
    upload->previewing = true;
  }
  // Whatever the outcome, the mark goes (the upload may be gone by then:
  // finished or cancelled meanwhile).
  auto still_here = [&](const auto& table) {
    auto found = table->find(id);
    return found != table->end() && found->second == upload;
  };
  // Runs without the lock, so chunks can go on arriving. The segment times count from the start of
  // this window, not of the recording.
  auto segments = service_->speech_transcribe_segments(std::move(samples), std::move(language), stop);
  auto table = uploads_.lock();
  // finish may have taken the upload over and be using it without the lock, so from here it must
  // not be touched unless it is still in the table.
  if (!still_here(table)) {
    if (!segments) return std::unexpected(segments.error().full_text());
    return Json{{"text", ""}};
  }
  upload->previewing = false;
  if (!segments) return std::unexpected(segments.error().full_text());

  std::size_t settled = 0;
  // Settles the segments that end at least three seconds before the window does. With 192,000
  // samples the cut-off is 12,000 - 3,000 = 9,000 ms; of segments ending at 4,000, 8,500 and
  // 11,500 ms the first two settle, and the next window starts 16 * 8,500 = 136,000 samples
  // further on.
  if (window >= kPreviewSettles) {
    const std::int64_t cut_off = static_cast<std::int64_t>(window * 1'000 / 16'000) - kPreviewKeptBackMs;
    while (settled < segments->size() && (*segments)[settled].end_ms <= cut_off) ++settled;
    if (settled > 0) {
      upload->settled_text = join_text(upload->settled_text, join_segments(*segments, 0, settled));
      // A negative end would become a huge unsigned number, so it counts as 0. The minimum below
      // likewise keeps a segment that claims to end after the audio from moving the mark past what
      // was received.
      const auto end_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*segments)[settled - 1].end_ms));
      upload->settled_samples = std::min(upload->bytes / 2, upload->settled_samples + kSamplesPerMs * end_ms);
    }
  }
  // Settled text stays as it is, while the rest is replaced by each new preview and may change
  // from one answer to the next.
  upload->preview_text = join_text(upload->settled_text, join_segments(*segments, settled, segments->size()));
  return Json{{"text", upload->preview_text}};
}

// Without a service it still answers, with the status "unavailable", where begin refuses.
Json DictationTable::status(const std::string& runtime) const {
  Json answer = service_ ? transcribe::speech_state_json(service_->speech_status()) : Json{{"status", "unavailable"}};
  answer["runtime"] = runtime;
  return answer;
}

// Asks for no owner, unlike the calls that work on an upload.
CallResult dictation_status_call(const DictationCall& call, const Json&, std::stop_token) {
  return call.dictation.status(call.runtime_id);
}

CallResult dictation_begin_call(const DictationCall& call, const Json& params, std::stop_token) {
  DictationTable& table = call.dictation;
  CallResult answer = table.begin(params, call.runtime_id);
  // A begin that succeeded also shows that there is a service, since begin refuses without one, so
  // the task may use it unchecked.
  if (answer) {
    // The model is fetched and loaded while the person speaks; a failure
    // shows again at finish, which waits for the same preparation.
    static_cast<void>(call.tasks.spawn("qiv-dictation-prepare", [service = table.service()](std::stop_token stop) {
      static_cast<void>(service->speech_model_download(std::move(stop)));
    }));
  }
  return answer;
}

CallResult dictation_chunk_call(const DictationCall& call, const Json& params, std::stop_token) {
  return call.dictation.chunk(params);
}

CallResult dictation_preview_call(const DictationCall& call, const Json& params, std::stop_token stop) {
  return call.dictation.preview(params, std::move(stop));
}

CallResult dictation_finish_call(const DictationCall& call, const Json& params, std::stop_token stop) {
  return call.dictation.finish(params, std::move(stop));
}

CallResult dictation_cancel_call(const DictationCall& call, const Json& params, std::stop_token) {
  return call.dictation.cancel(params);
}

}  // namespace qiv::ui
