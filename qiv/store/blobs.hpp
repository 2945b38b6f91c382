// Content-addressed blobs: plain files in the folder `objects` of the store
// root, each named by its address, the BLAKE3 digest of its bytes as 64
// lower-case hexadecimal digits.
//
//   const std::string address = QIV_TRY(store_write_blob(store, bytes));
//   const std::string back = QIV_TRY(store_read_blob(store, address));
//
// A blob is written once and never changed: writing bytes that are already
// stored reads the file, flushes it and writes nothing. A new blob goes to a
// temporary file ("<address>.tmp<pid>-<counter>") that is flushed, renamed
// over the blob's name and followed by a flush of the folder, so a reader
// finds either no file or a whole one, and once the write returns the blob
// survives a crash (a row that names it may then be committed). A damaged
// file (other bytes, another size) is replaced by the next write of its
// content. Reading checks the bytes against the address.
//
// Every address is checked before a path is formed: anything but 64
// lower-case hex digits is refused with InvalidInput, so no address can name
// a file outside `objects`. Blob files are opened without following links;
// a link, a folder or any other non-file at the path is "blob is not a
// regular file". All failures are file-system (io) errors of StoreError:
//
//   "blob is not a regular file"               InvalidData
//   "blob exceeds the size limit"              InvalidData
//   "blob does not match its content address"  InvalidData
//   "cannot allocate blob temporary file"      Io (128 names in a row taken)
//   "blob write failed: <e>; temporary file cleanup failed: <e2>"
//                                              the first error's kind
//
// None of these take the store's lock; they touch only files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/store/error.hpp"

namespace qiv::store {

class Store;

// True for 64 lower-case hexadecimal digits.
bool blob_address_valid(std::string_view address);

[[nodiscard]] std::expected<std::string, StoreError> store_write_blob(const Store& store, std::string_view bytes);

[[nodiscard]] std::expected<std::string, StoreError> store_read_blob(const Store& store, std::string_view address);

// Refuses a blob larger than `limit` bytes before reading it.
[[nodiscard]] std::expected<std::string, StoreError> store_read_blob_limited(const Store& store,
                                                                             std::string_view address,
                                                                             std::uint64_t limit);

// One window of a blob, read without loading the rest: the file must be a
// regular file of exactly `size` bytes (the size its record gives), its
// content is checked against the address in one streaming pass, and only
// the window's bytes are kept. A window past the end is empty.
//   "blob does not match its record"           InvalidData (another size)
struct BlobWindow {
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::string bytes;
};
[[nodiscard]] std::expected<BlobWindow, StoreError> store_read_blob_window(const Store& store,
                                                                           std::string_view address,
                                                                           std::uint64_t size, std::uint64_t offset,
                                                                           std::uint64_t length);

// A blob file that no longer holds what its address promises: the address
// and why (the reader's words, without "io: ").
struct DamagedBlob {
  std::string address;
  std::string reason;
  friend bool operator==(const DamagedBlob&, const DamagedBlob&) = default;
};

// The blobs in `objects` whose files do not read back as their addresses,
// in the order of their addresses, each checked in one streaming pass as a
// window read checks it; names that are no address (temporary files) are
// passed over, as is a blob removed meanwhile. A stop ends the pass with what
// it found so far. Failing to list the folder is the only error.
[[nodiscard]] std::expected<std::vector<DamagedBlob>, StoreError> store_damaged_blobs(const Store& store,
                                                                                      std::stop_token stop = {});

// <root>/objects/<address>; nothing is opened.
[[nodiscard]] std::expected<std::filesystem::path, StoreError> store_blob_path(const Store& store,
                                                                              std::string_view address);

namespace detail {

// Flushes the folder's own entries (a name renamed or made in it), so that
// they survive a crash; a failure names it as `what`.
[[nodiscard]] std::expected<void, StoreError> sync_folder(const std::filesystem::path& folder, std::string_view what);

// The next temporary-file counter (process-wide by default); tests inject
// their own to meet names that are already taken.
using BlobCounter = std::function<std::uint64_t()>;

[[nodiscard]] std::expected<std::string, StoreError> write_blob(const std::filesystem::path& objects,
                                                                std::string_view bytes,
                                                                const BlobCounter& next_counter);
[[nodiscard]] std::expected<std::string, StoreError> read_blob(
    const std::filesystem::path& objects, std::string_view address,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// Reads up to `n` bytes at `offset` into `out` as pread(2) does; tests
// count what the window reader asks of the file through their own.
using BlobPread = std::function<long(int fd, char* out, std::size_t n, std::uint64_t offset)>;

[[nodiscard]] std::expected<BlobWindow, StoreError> read_blob_window(const std::filesystem::path& objects,
                                                                     std::string_view address, std::uint64_t size,
                                                                     std::uint64_t offset, std::uint64_t length,
                                                                     const BlobPread& pread = {});

}  // namespace detail

}  // namespace qiv::store
