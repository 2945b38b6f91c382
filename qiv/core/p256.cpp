/*
 * Turns the raw bytes of a public point into an OpenSSL key: the curve name and the point go into
 * a parameter list, which an "EC" context then imports. Each OpenSSL object made on the way has a
 * unique_ptr owner, so an early return frees what exists by then.
 */
#include "qiv/core/p256.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace qiv {

void EvpPkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

namespace {
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
}  // namespace

EvpPkey p256_public_key(std::span<const std::uint8_t> point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  if (!build) return nullptr;
  static constexpr char kGroup[] = "prime256v1";
  // The size 0 lets OpenSSL take the length from the terminating null of kGroup.
  if (OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  // From here the caller owns the key, and EvpPkeyFree releases it.
  return EvpPkey(key);
}

}  // namespace qiv
