#pragma once
// libsodium must be initialised before any other call (it picks its implementations
// then); sodium_init() is idempotent and thread-safe. Every file of this library that
// can be the first to use libsodium includes this header.

#include <sodium.h>

namespace quelto::crypto {

inline const bool kSodiumReady = sodium_init() >= 0;

}  // namespace quelto::crypto
