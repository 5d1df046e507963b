#include "crypto/crypto_error.hpp"

#include <fmt/format.h>

#include "common/json.hpp"

namespace quelto::crypto {

std::string_view kind_name(CryptoError::Kind kind) {
  using K = CryptoError::Kind;
  switch (kind) {
    case K::InvalidLength: return "InvalidLength";
    case K::InvalidEncoding: return "InvalidEncoding";
    case K::InvalidPublicKey: return "InvalidPublicKey";
    case K::InvalidSignature: return "InvalidSignature";
    case K::InvalidFingerprint: return "InvalidFingerprint";
    case K::InvalidDeviceId: return "InvalidDeviceId";
    case K::HandshakeVersionMismatch: return "HandshakeVersionMismatch";
    case K::NonContributoryKeyExchange: return "NonContributoryKeyExchange";
    case K::KeyConfirmationFailed: return "KeyConfirmationFailed";
    case K::ChannelAlreadyTaken: return "ChannelAlreadyTaken";
    case K::MalformedFrame: return "MalformedFrame";
    case K::UnsupportedFrameVersion: return "UnsupportedFrameVersion";
    case K::DecryptionFailed: return "DecryptionFailed";
    case K::EncryptionFailed: return "EncryptionFailed";
    case K::SequenceViolation: return "SequenceViolation";
    case K::NonceExhausted: return "NonceExhausted";
    case K::InvalidCredential: return "InvalidCredential";
    case K::WeakCredential: return "WeakCredential";
    case K::CredentialExpired: return "CredentialExpired";
    case K::KdfFailure: return "KdfFailure";
    case K::InvalidJson: return "InvalidJson";
  }
  return "?";
}

std::string CryptoError::display() const {
  using K = Kind;
  switch (kind_) {
    case K::InvalidLength: return fmt::format("largo inválido para {}: se esperaban {} bytes, llegaron {}", text_, a_, b_);
    case K::InvalidEncoding: return fmt::format("codificación inválida en {}", text_);
    case K::InvalidPublicKey: return "clave pública inválida";
    case K::InvalidSignature: return "firma inválida";
    case K::InvalidFingerprint: return "formato de fingerprint inválido";
    case K::InvalidDeviceId: return "device ID inválido: deben ser 9 dígitos";
    case K::HandshakeVersionMismatch: return fmt::format("versión de handshake incompatible: local {}, remota {}", a_, b_);
    case K::NonContributoryKeyExchange: return "el intercambio de claves no fue contributorio";
    case K::KeyConfirmationFailed: return "falló la confirmación de clave";
    case K::ChannelAlreadyTaken: return fmt::format("el canal {} ya fue entregado", text_);
    case K::MalformedFrame: return "frame malformado";
    case K::UnsupportedFrameVersion: return fmt::format("versión de frame no soportada: {}", a_);
    case K::DecryptionFailed: return "fallo al descifrar";
    case K::EncryptionFailed: return "fallo al cifrar";
    case K::SequenceViolation: return fmt::format("número de secuencia inválido: se esperaba {}, llegó {}", a_, b_);
    case K::NonceExhausted: return "espacio de nonce agotado: hace falta un rekey";
    case K::InvalidCredential: return "credencial inválida";
    case K::WeakCredential: return fmt::format("la credencial no cumple la política: {}", text_);
    case K::CredentialExpired: return "el código expiró o ya fue usado";
    case K::KdfFailure: return "fallo del KDF";
    case K::InvalidJson: return "JSON inválido";
  }
  return {};
}

std::string CryptoError::debug() const {
  using K = Kind;
  const std::string name(kind_name(kind_));
  switch (kind_) {
    case K::InvalidLength:
      return fmt::format("{} {{ what: {}, expected: {}, actual: {} }}", name, json::quote(text_), a_, b_);
    case K::HandshakeVersionMismatch: return fmt::format("{} {{ local: {}, remote: {} }}", name, a_, b_);
    case K::SequenceViolation: return fmt::format("{} {{ expected: {}, actual: {} }}", name, a_, b_);
    case K::InvalidEncoding:
    case K::ChannelAlreadyTaken:
    case K::WeakCredential: return fmt::format("{}({})", name, json::quote(text_));
    case K::UnsupportedFrameVersion: return fmt::format("{}({})", name, a_);
    default: return name;
  }
}

}  // namespace quelto::crypto
