#include "crypto/crypto_error.hpp"

#include <gtest/gtest.h>

namespace quelto::crypto {
namespace {

using K = CryptoError::Kind;

TEST(CryptoError, DisplayAndDebugForms) {
  struct Case {
    CryptoError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CryptoError::invalid_length("clave privada", 32, 31), "largo inválido para clave privada: se esperaban 32 bytes, llegaron 31",
       "InvalidLength { what: \"clave privada\", expected: 32, actual: 31 }"},
      {CryptoError::invalid_encoding("clave pública"), "codificación inválida en clave pública", "InvalidEncoding(\"clave pública\")"},
      {CryptoError::of(K::InvalidPublicKey), "clave pública inválida", "InvalidPublicKey"},
      {CryptoError::of(K::InvalidSignature), "firma inválida", "InvalidSignature"},
      {CryptoError::of(K::InvalidFingerprint), "formato de fingerprint inválido", "InvalidFingerprint"},
      {CryptoError::of(K::InvalidDeviceId), "device ID inválido: deben ser 9 dígitos", "InvalidDeviceId"},
      {CryptoError::handshake_version_mismatch(1, 2), "versión de handshake incompatible: local 1, remota 2",
       "HandshakeVersionMismatch { local: 1, remote: 2 }"},
      {CryptoError::of(K::NonContributoryKeyExchange), "el intercambio de claves no fue contributorio", "NonContributoryKeyExchange"},
      {CryptoError::of(K::KeyConfirmationFailed), "falló la confirmación de clave", "KeyConfirmationFailed"},
      {CryptoError::channel_already_taken("quelto/control"), "el canal quelto/control ya fue entregado",
       "ChannelAlreadyTaken(\"quelto/control\")"},
      {CryptoError::of(K::MalformedFrame), "frame malformado", "MalformedFrame"},
      {CryptoError::unsupported_frame_version(255), "versión de frame no soportada: 255", "UnsupportedFrameVersion(255)"},
      {CryptoError::of(K::DecryptionFailed), "fallo al descifrar", "DecryptionFailed"},
      {CryptoError::of(K::EncryptionFailed), "fallo al cifrar", "EncryptionFailed"},
      {CryptoError::sequence_violation(5, 7), "número de secuencia inválido: se esperaba 5, llegó 7",
       "SequenceViolation { expected: 5, actual: 7 }"},
      {CryptoError::of(K::NonceExhausted), "espacio de nonce agotado: hace falta un rekey", "NonceExhausted"},
      {CryptoError::of(K::InvalidCredential), "credencial inválida", "InvalidCredential"},
      {CryptoError::weak_credential("muy corta"), "la credencial no cumple la política: muy corta", "WeakCredential(\"muy corta\")"},
      {CryptoError::of(K::CredentialExpired), "el código expiró o ya fue usado", "CredentialExpired"},
      {CryptoError::of(K::KdfFailure), "fallo del KDF", "KdfFailure"},
      {CryptoError::of(K::InvalidJson), "JSON inválido", "InvalidJson"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(CryptoError::of(K::KdfFailure).to_error().to_string(), "fallo del KDF");
}

}  // namespace
}  // namespace quelto::crypto
