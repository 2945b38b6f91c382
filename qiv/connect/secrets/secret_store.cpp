/*
 * Keeps a map of named secrets in one file, encrypted with AES-256-GCM under a key from the
 * environment or from a key file beside it. Opening settles the key and loads the file once, so
 * that a wrong key shows at the start. No decrypted map is held between calls: a read decrypts the
 * file anew, and a change loads, edits and rewrites it whole under a file lock. Secrets written by
 * another process are therefore seen by the next call. Buffers that hold keys or the decrypted
 * text are wiped after use.
 */
#include "qiv/connect/secrets/secret_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <vector>

#include "qiv/connect/limits.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::connect {

namespace {

// The file as it lies on disk: nonce and data are base64, and data is the ciphertext with its tag
// at the end.
struct Sealed {
  std::uint32_t version = 1;
  std::string nonce;
  std::string data;
};

}  // namespace
}  // namespace qiv::connect

// Stands outside qiv::connect because a specialization has to be declared in a namespace that
// encloses its template. These names are the file's format: all three are required, so renaming
// one makes existing files unreadable.
template <>
struct qiv::rec::Form<qiv::connect::Sealed> {
  static constexpr std::string_view name = "Sealed";
  static constexpr auto fields = Table{required("version", &qiv::connect::Sealed::version),
                                       required("nonce", &qiv::connect::Sealed::nonce),
                                       required("data", &qiv::connect::Sealed::data)};
};

namespace qiv::connect {

namespace {

constexpr std::string_view kLogTarget = "qiv_connect::secrets";
constexpr std::string_view kKeyVariable = "QIV_SECRETS_KEY";
constexpr const char* kSealedFileName = "secrets.enc";
constexpr const char* kKeyFileName = "secrets.key";
// Not stored in the file, but covered by the tag: sealing and unsealing must use the same text,
// and changing it makes every existing file fail to open.
constexpr std::string_view kAssociatedData = "qiv-secrets-v1";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using Key = std::array<std::uint8_t, 32>;

// Wipes the bytes it holds when it goes away: keys and plaintexts.
struct Wiped {
  std::string bytes;
  Wiped() = default;
  explicit Wiped(std::string b) : bytes(std::move(b)) {}
  // No copies, so there is no second owner whose bytes would have to be wiped as well.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The ciphertext followed by its tag, or none when the library fails.
std::optional<std::string> seal(const Key& key, std::span<const std::uint8_t> nonce, std::string_view plaintext) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  int length = 0;
  // GCM adds no padding, so the ciphertext is as long as the plaintext: 10 bytes give 26, with the
  // tag starting at offset 10.
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  // The order matters: the cipher first, then the nonce length, and only then the key and nonce,
  // which are read by that length. The associated data goes in before the text and has no output,
  // hence the null pointer.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes_of(kAssociatedData),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), at, &length, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  // The tag can be fetched only after the final step. That step writes no further bytes in GCM, so
  // the tag sits directly behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), at + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          at + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plaintext, or none when the tag does not prove the data (another key,
// other associated data, a changed byte).
std::optional<std::string> unseal(const Key& key, std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> sealed) {
  // Guards the subtraction below, which would wrap around for data shorter than a tag. Exactly 16
  // bytes is allowed and stands for an empty plaintext.
  if (sealed.size() < kTagBytes) return std::nullopt;
  const std::size_t size = sealed.size() - kTagBytes;
  Cipher ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string out(size, '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(size), sealed.end(), tag.begin());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes_of(kAssociatedData),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), at, &length, sealed.data(), static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  int tail = 0;
  // The tag is checked here: anything but 1 means the data is not ours.
  if (EVP_DecryptFinal_ex(ctx.get(), at + length, &tail) != 1) {
    // The update has already written decrypted bytes here before the tag was checked, so they are
    // wiped and never handed out.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// White space at the ends is allowed, since key files end in a newline. The decoded bytes are
// wiped on each path, whether they make a key or have the wrong length.
std::optional<Key> key_from_base64(std::string_view text) {
  auto bytes = base64_decode(trim_unicode_whitespace(text));
  if (!bytes || bytes->size() != 32) {
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::nullopt;
  }
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

ConnectError unreadable(const std::filesystem::path& path) {
  return secrets_error(path.string() + " cannot be read with this key (a different " + std::string(kKeyVariable) +
                       " or secrets.key?)");
}

ConnectError file_error(const FileError& error) { return io_error(error.full_text()); }

// secrets.key as written: none when there is no such file.
std::expected<std::optional<Key>, ConnectError> read_key_file(const std::filesystem::path& path) {
  auto read = read_owned_file(path, kSecretsKeyFileMaxBytes);
  if (!read) {
    if (read.error().kind == FileErrorKind::not_found) return std::optional<Key>{};
    // Only a file that is not there counts as no key. Were other failures treated the same way,
    // open would go on to make a new key although one exists.
    return std::unexpected(file_error(read.error()));
  }
  if (!*read) return std::optional<Key>{};
  const Wiped text(std::move(**read));
  if (!utf8::is_valid(text.bytes)) return std::unexpected(io_error(path.string() + ": stream did not contain valid UTF-8"));
  auto key = key_from_base64(text.bytes);
  if (!key) return std::unexpected(secrets_error(path.string() + " is not a key (32 bytes, base64)"));
  return key;
}

// Writes a new secrets.key unless another start wrote one first, and
// answers the key now on disk: ours, or the one that won.
std::expected<Key, ConnectError> make_key_file(const std::filesystem::path& path, const Key& key) {
  const Wiped text(base64_encode(std::span<const std::uint8_t>(key)) + "\n");
  std::array<std::uint8_t, 8> tag{};
  if (!secure_random(tag)) return std::unexpected(secrets_error("no randomness for a key"));
  // In the same folder as the key, so that the move stays within one file system. The 8 random
  // bytes become 16 hex digits in the name, which keeps two starts from sharing a temporary file.
  const std::filesystem::path temporary = path.parent_path() / (path.filename().string() + "." + to_hex(tag) + ".tmp");
  {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_error(errno, "creating " + temporary.string()));
    FileHandle file(fd);
    // fchmod sets the exact mode whatever the umask took away. The sync comes before the move, so
    // that after a crash secrets.key does not name a half-written key.
    if (::fchmod(fd, 0600) != 0 || !write_all(fd, text.bytes) || ::fsync(fd) != 0) {
      // Saved first, because unlink may change errno.
      const int code = errno;
      ::unlink(temporary.c_str());
      return std::unexpected(io_error(code, "writing " + temporary.string()));
    }
  }
  // A plain rename would replace a key that another start has just written, and whatever was
  // sealed with that key would be lost.
  int moved = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: a hard link refuses an existing name too.
    moved = ::link(temporary.c_str(), path.c_str());
    // The temporary name goes whether or not the link was made, since a link leaves both names
    // behind. The error of link is put back afterwards for the check below.
    const int code = errno;
    ::unlink(temporary.c_str());
    errno = code;
  }
  if (moved != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    if (code != EEXIST) return std::unexpected(io_error(code, "moving " + temporary.string() + " to " + path.string()));
    // Another start made the key between our look and our move: use its key.
    auto winner = QIV_TRY(read_key_file(path));
    if (!winner) return std::unexpected(io_error(ENOENT, "reading " + path.string()));
    return *winner;
  }
  // Syncing the folder makes the new name itself last through a crash. It is done as far as
  // possible: a failure here does not fail the call.
  if (const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return key;
}

// Only warns, and the key is used all the same. The mask picks the bits of group and others: 0640
// leaves 040 and warns, 0600 leaves nothing.
void warn_when_open_to_others(const std::filesystem::path& key_path) {
  struct stat info{};
  if (::stat(key_path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    log::warn(kLogTarget, "the secrets key can be read by other users; make it private with chmod 600",
              {{"path", key_path.string()}});
  }
}

}  // namespace

// When this answers false, the bytes must not be used as a key, nonce or name.
bool secure_random(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool SecretStore::present(const std::filesystem::path& home) {
  std::error_code ec;
  for (const char* name : {kSealedFileName, kKeyFileName}) {
    // The link itself is looked at and not its target, so a dangling link counts as present. An
    // entry that cannot be examined counts as absent.
    if (std::filesystem::symlink_status(home / name, ec).type() != std::filesystem::file_type::not_found && !ec) {
      return true;
    }
  }
  return false;
}

std::expected<std::shared_ptr<SecretStore>, ConnectError> SecretStore::open(const std::filesystem::path& home,
                                                                             const model::Environment& env) {
  const std::filesystem::path path = home / kSealedFileName;
  std::optional<Key> key;
  // With the variable set, the key file is neither read nor made. A value that is no key stops the
  // opening and does not fall back to the file, which could hold a different key.
  if (auto value = env.text(kKeyVariable)) {
    const Wiped text(std::move(*value));
    key = key_from_base64(text.bytes);
    if (!key) {
      return std::unexpected(
          secrets_error(std::string(kKeyVariable) + " must be 32 bytes in base64 (openssl rand -base64 32)"));
    }
  } else {
    std::error_code ec;
    // Looked at before the key file is read. In the other order, a start that made both files
    // between the two looks would be mistaken for a sealed file whose key is lost.
    const bool sealed_exists = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
    const std::filesystem::path key_path = home / kKeyFileName;
    key = QIV_TRY(read_key_file(key_path));
    // A new key could never open the old data, so none is made and the person decides.
    if (!key && sealed_exists) {
      return std::unexpected(secrets_error(path.string() + " exists but its key does not: restore " + key_path.string() +
                                           " or set " + std::string(kKeyVariable) +
                                           ". To start over without the saved secrets, remove " + path.string()));
    }
    if (!key) {
      Key fresh{};
      if (!secure_random(fresh)) return std::unexpected(secrets_error("no randomness for a key"));
      if (auto made = make_private_folder(home); !made) return std::unexpected(file_error(made.error()));
      // The key that comes back may be another start's and not fresh, so it is the one to use from
      // here on.
      key = QIV_TRY(make_key_file(key_path, fresh));
      OPENSSL_cleanse(fresh.data(), fresh.size());
    }
    warn_when_open_to_others(key_path);
  }
  std::shared_ptr<SecretStore> store(new SecretStore(*key, path));
  // The store holds its own copy, which its destructor wipes.
  OPENSSL_cleanse(key->data(), key->size());
  // The secrets loaded here are dropped: this only proves that the key opens the file, before
  // anyone relies on the store.
  QIV_TRY(store->load());
  return store;
}

SecretStore::~SecretStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<SecretMap, ConnectError> SecretStore::load() const {
  auto read = read_owned_file(path_, kSecretsFileMaxBytes);
  if (!read) {
    // No file yet is an empty map, which is what lets the first put work.
    if (read.error().kind == FileErrorKind::not_found) return SecretMap{};
    return std::unexpected(file_error(read.error()));
  }
  if (!*read) return SecretMap{};
  auto sealed = rec::read_text<Sealed>(**read);
  if (!sealed) return std::unexpected(unreadable(path_));
  // Checked before anything is decoded, so a file of another version is named as such and not
  // blamed on a wrong key.
  if (sealed->version != 1) {
    return std::unexpected(secrets_error(path_.string() + " is version " + std::to_string(sealed->version) +
                                         "; this QIV reads version 1"));
  }
  const auto nonce = base64_decode(sealed->nonce);
  const auto data = base64_decode(sealed->data);
  // Lengths are settled here, before the cipher is given a nonce or looks for a tag. Bad base64, a
  // bad length, a failed tag and an unreadable map all give the same error.
  if (!nonce || nonce->size() != kNonceBytes || !data || data->size() < kTagBytes) return std::unexpected(unreadable(path_));
  auto plain = unseal(key_, *nonce, *data);
  if (!plain) return std::unexpected(unreadable(path_));
  const Wiped text(std::move(*plain));
  auto secrets = rec::read_text<SecretMap>(text.bytes);
  if (!secrets) return std::unexpected(unreadable(path_));
  // Goes through the whole map, so asking for one name passes the values of the others to
  // hold_secret too.
  for (const auto& [name, value] : *secrets) hold_secret(value);
  return std::move(*secrets);
}

std::expected<void, ConnectError> SecretStore::save(const SecretMap& secrets) const {
  // Drawn anew for each save: using a nonce twice with one key breaks the secrecy of GCM and its
  // proof against changes.
  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (!secure_random(nonce)) return std::unexpected(secrets_error("no randomness for a nonce"));
  const Wiped plain(rec::write_text(secrets));
  auto sealed = seal(key_, nonce, plain.bytes);
  if (!sealed) return std::unexpected(secrets_error("could not encrypt"));
  // The version written here has to stay the one that load accepts.
  const Sealed record{.version = 1, .nonce = base64_encode(std::span<const std::uint8_t>(nonce)), .data = base64_encode(*sealed)};
  if (auto written = write_file_whole(path_, rec::write_text(record)); !written) {
    return std::unexpected(file_error(written.error()));
  }
  return {};
}

template <typename Change>
std::expected<void, ConnectError> SecretStore::change(Change&& change) {
  // When the key came from the environment, open made no folder, so the first change may have to.
  if (auto made = make_private_folder(path_.parent_path()); !made) return std::unexpected(file_error(made.error()));
  // One writer at a time for this file, whichever store object or process.
  auto lock = FileLock::acquire(lock_path_for(path_));
  if (!lock) return std::unexpected(file_error(lock.error()));
  // Loaded only once the lock is held, which lasts until save is done. Two processes that put
  // different names would otherwise start from the same map, and the later save would drop the
  // other's secret. When the load fails nothing is written, so an unreadable file is left as it
  // is.
  auto secrets = QIV_TRY(load());
  change(secrets);
  return save(secrets);
}

std::expected<std::optional<std::string>, ConnectError> SecretStore::get(std::string_view name) {
  // The file is replaced whole, so a read needs no lock.
  auto secrets = QIV_TRY(load());
  const auto found = secrets.find(std::string(name));
  // An absent name is a success with no value; an error means the file could not be read or
  // opened.
  if (found == secrets.end()) return std::optional<std::string>{};
  return std::move(found->second);
}

std::expected<void, ConnectError> SecretStore::put(std::string_view name, std::string_view value) {
  return change([&](SecretMap& secrets) { secrets.insert_or_assign(std::string(name), std::string(value)); });
}

std::expected<void, ConnectError> SecretStore::remove(std::string_view name) {
  // Erasing an absent name changes nothing in the map, yet the file is still sealed again with a
  // new nonce and rewritten.
  return change([&](SecretMap& secrets) { secrets.erase(std::string(name)); });
}

std::string SecretStore::where() { return "Keys are kept sealed in " + path_.string() + "."; }

}  // namespace qiv::connect
