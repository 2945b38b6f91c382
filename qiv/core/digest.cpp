#include "qiv/core/digest.hpp"

#include <openssl/evp.h>

#include "qiv/core/error.hpp"

namespace qiv {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Blake3::Blake3() { blake3_hasher_init(&hasher_); }

Blake3& Blake3::update(std::string_view bytes) {
  blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  return *this;
}

Digest32 Blake3::finish_bytes() const {
  Digest32 out{};
  blake3_hasher_finalize(&hasher_, out.data(), out.size());
  return out;
}

std::string Blake3::finish_hex() const { return to_hex(finish_bytes()); }

std::string blake3_hex(std::string_view bytes) { return Blake3().update(bytes).finish_hex(); }

// The OpenSSL context stays out of the header so that callers need not see
// OpenSSL's headers.
struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

void Sha256::ContextDeleter::operator()(Context* c) const {
  EVP_MD_CTX_free(c->md);
  delete c;
}

namespace {

// Fetched once: OpenSSL 3 looks EVP_sha256() up in its providers again at
// every initialisation, which costs many times the hashing of a short text
// (a served call's caller secret).
const EVP_MD* sha256_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

Sha256::Sha256() : ctx_(new Context) {
  ctx_->md = EVP_MD_CTX_new();
  const EVP_MD* method = sha256_method();
  if (ctx_->md == nullptr || method == nullptr || EVP_DigestInit_ex(ctx_->md, method, nullptr) != 1) {
    fatal("SHA-256: could not set up a digest context");
  }
}

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) fatal("SHA-256: update failed");
  return *this;
}

Digest32 Sha256::finish_bytes() const {
  // Finalising a copy keeps this stream open, matching Blake3.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_->md) != 1) {
    EVP_MD_CTX_free(copy);
    fatal("SHA-256: could not copy a digest context");
  }
  Digest32 out{};
  unsigned int len = 0;
  const int ok = EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  if (ok != 1 || len != out.size()) fatal("SHA-256: finalising failed");
  return out;
}

std::string Sha256::finish_hex() const { return to_hex(finish_bytes()); }

Digest32 sha256_bytes(std::string_view bytes) { return Sha256().update(bytes).finish_bytes(); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256_bytes(bytes)); }

std::string digest_of_json(const Json& value) { return blake3_hex(print_json(value)); }

std::string prefixed_digest(std::string_view prefix, const Json& array) {
  std::string out(prefix);
  out += digest_of_json(array);
  return out;
}

}  // namespace qiv
