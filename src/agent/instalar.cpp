#include "agent/instalar.hpp"

namespace quelto::agent {

boost::asio::awaitable<Status> install_agent() {
  co_return fail("la instalación como servicio no está disponible en este sistema");
}

}  // namespace quelto::agent
