#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace quelto::crypto {

namespace {

// EVP takes lengths as int: longer inputs go in slices.
constexpr std::size_t kUpdateSlice = std::size_t{1} << 30;

const EVP_CIPHER* chacha20_poly1305() {
  // Fetched once: an implicit fetch at every initialisation costs more than a small frame.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    const int n = static_cast<int>(std::min(in.size(), kUpdateSlice));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), n) != 1 || written != n) return false;
    out += n;
    in = in.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void ChaChaPoly::ContextDeleter::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

ChaChaPoly::ChaChaPoly() : ctx_(EVP_CIPHER_CTX_new()) {}
ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;
ChaChaPoly::~ChaChaPoly() = default;

bool ChaChaPoly::set_key(std::span<const std::uint8_t, kKeyBytes> key) {
  keyed_ = ctx_ && chacha20_poly1305() &&
           EVP_CipherInit_ex2(ctx_.get(), chacha20_poly1305(), key.data(), nullptr, 1, nullptr) == 1;
  return keyed_;
}

bool ChaChaPoly::start(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad, bool encrypt) {
  int written = 0;
  return keyed_ && ctx_ && EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) == 1 &&
         (aad.empty() || EVP_CipherUpdate(ctx_.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1);
}

bool ChaChaPoly::seal(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
                      std::span<const std::span<const std::uint8_t>> plaintext, std::uint8_t* out,
                      std::span<std::uint8_t, kTagBytes> tag) {
  if (!start(nonce, aad, true)) return false;
  for (const auto part : plaintext) {
    if (!update(ctx_.get(), out, part)) return false;
    out += part.size();
  }
  int written = 0;
  return EVP_EncryptFinal_ex(ctx_.get(), out, &written) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1;
}

bool ChaChaPoly::open(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
                      std::span<const std::uint8_t> ciphertext, std::span<const std::span<std::uint8_t>> plaintext,
                      std::span<const std::uint8_t, kTagBytes> tag) {
  if (!start(nonce, aad, false)) return false;
  for (const auto part : plaintext) {
    if (part.size() > ciphertext.size() || !update(ctx_.get(), part.data(), ciphertext.first(part.size()))) return false;
    ciphertext = ciphertext.subspan(part.size());
  }
  int written = 0;
  std::uint8_t no_output[1];
  // OpenSSL reads the expected tag only; its parameter type is not const.
  return ciphertext.empty() &&
         EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                             const_cast<std::uint8_t*>(tag.data())) == 1 &&
         EVP_DecryptFinal_ex(ctx_.get(), no_output, &written) == 1;
}

}  // namespace quelto::crypto
