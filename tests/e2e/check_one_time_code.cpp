// Opens the credential store of a data directory, as a running agent would, and checks
// that a one-time code is live there: exit code 0 when it is, 1 when it is not.

#include <cstdio>

#include "common/clock.hpp"
#include "crypto/credentials.hpp"
#include "crypto/verifier.hpp"

int main(int argc, char** argv) {
  using namespace quelto;
  if (argc != 3) {
    std::fprintf(stderr, "uso: %s <carpeta de datos> <código>\n", argv[0]);
    return 2;
  }
  auto credentials = crypto::load_credentials(argv[1], crypto::kCredentialKdfParams);
  if (!credentials) {
    std::fprintf(stderr, "%s\n", credentials.error().to_string().c_str());
    return 1;
  }
  const std::int64_t now = system_wall_clock().now_unix_ms();
  crypto::sync_one_time_codes(*credentials, now);
  const crypto::Verifier* verifier = crypto::verifier_for_kind(*credentials, crypto::CredentialKind::one_time_code, now);
  if (verifier == nullptr) {
    std::fprintf(stderr, "no hay ningún código vigente\n");
    return 1;
  }
  return crypto::verifier_matches(*verifier, crypto::normalize_one_time_code(argv[2])) ? 0 : 1;
}
