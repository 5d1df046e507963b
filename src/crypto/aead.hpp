#pragma once
// ChaCha20-Poly1305 (RFC 8439) through OpenSSL's EVP interface, keyed once and reused for
// many messages: only the nonce changes between them. Plaintext may come in several parts
// that are encrypted one after another straight into the output, so a message is never
// assembled first.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>

namespace quelto::crypto {

class ChaChaPoly {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 12;
  static constexpr std::size_t kTagBytes = 16;

  ChaChaPoly();
  ChaChaPoly(ChaChaPoly&&) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&&) noexcept;
  ~ChaChaPoly();

  // The context keeps its own copy of the key schedule, wiped when it is released.
  bool set_key(std::span<const std::uint8_t, kKeyBytes> key);

  // Encrypts the parts in order into `out` (room for their total size) and writes the tag.
  bool seal(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::span<const std::uint8_t>> plaintext, std::uint8_t* out,
            std::span<std::uint8_t, kTagBytes> tag);

  // Decrypts `ciphertext` into the parts in order (their sizes add up to its size); false
  // when the tag does not match (compared in constant time).
  bool open(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> ciphertext, std::span<const std::span<std::uint8_t>> plaintext,
            std::span<const std::uint8_t, kTagBytes> tag);

 private:
  struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  bool start(std::span<const std::uint8_t, kNonceBytes> nonce, std::span<const std::uint8_t> aad, bool encrypt);

  std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> ctx_;
  bool keyed_ = false;
};

}  // namespace quelto::crypto
