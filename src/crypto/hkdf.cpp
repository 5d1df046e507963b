#include "crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

#include "common/log.hpp"

namespace quelto::crypto {

namespace {

struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Fetched once: looking the algorithm up is far dearer than deriving with it.
EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// HKDF only fails when OpenSSL cannot allocate or lacks the algorithm: no key could be
// derived at all, so nothing can go on.
[[noreturn]] void hkdf_unavailable() {
  log::error("quelto_agent::crypto", "HKDF no disponible en OpenSSL");
  std::abort();
}

OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
  // OpenSSL only reads these, but its parameter type is not const.
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

void derive(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt_or_info,
            std::span<std::uint8_t> out) {
  const std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(hkdf_algorithm() ? EVP_KDF_CTX_new(hkdf_algorithm()) : nullptr);
  if (!ctx) hkdf_unavailable();
  char digest[] = "SHA256";
  static const std::uint8_t kNoBytes = 0;
  if (key.empty()) key = {&kNoBytes, 0};
  if (salt_or_info.empty()) salt_or_info = {&kNoBytes, 0};
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      octets(OSSL_KDF_PARAM_KEY, key),
      octets(mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO, salt_or_info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) hkdf_unavailable();
}

}  // namespace

SecretArray<32> hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  SecretArray<32> prk;
  derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, prk.span());
  return prk;
}

void hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, info, out);
}

}  // namespace quelto::crypto
