#include "agent/one_shot.hpp"

#include <ostream>

namespace quelto::agent {

Status enable_unattended_action(crypto::Credentials& credentials, std::string_view password, std::ostream& out) {
  if (auto enabled = crypto::enable_unattended(credentials, password); !enabled) return enabled;
  out << "\n  Acceso desatendido habilitado.\n\n";
  out.flush();
  return {};
}

Status one_time_code_action(crypto::Credentials& credentials, bool view_only, std::ostream& out) {
  auto issued = crypto::issue_one_time_code(credentials, !view_only);
  if (!issued) return fail(std::move(issued.error()));
  const crypto::OneTimeCodeRecord& code = **issued;
  // The clock is read again after the issue: a code printed at once shows 9 minutes,
  // 10 only when no time at all has passed.
  const std::int64_t left_ms = code.expires_at_ms - credentials.clock->now_unix_ms();
  const std::int64_t minutes = left_ms > 0 ? left_ms / 60'000 : 0;
  out << "\n  Código de acceso por única vez:\n\n      " << code.code_text << "\n\n  Vence en " << minutes
      << " minutos y sirve una sola vez.  Permisos: " << (view_only ? "sólo ver" : "ver y controlar")
      << ".\n\n  El agente tiene que estar corriendo para que el código sirva.\n\n";
  out.flush();
  return {};
}

}  // namespace quelto::agent
