#include "agent/wol.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"

namespace quelto::agent {

namespace {

struct WolRequest {
  std::string target_device_id;
  std::string mac;
  std::optional<std::string> broadcast;
};

Result<WolRequest> read_wol_request(const json::Value& payload) {
  static constexpr std::array<std::string_view, 3> kNames = {"target_device_id", "mac", "broadcast"};
  const json::Node node = json::from_value(payload);
  auto record = json::Record::read(node, kNames);
  if (!record) return fail(std::move(record.error()));
  auto target = record->string(0);
  if (!target) return fail(std::move(target.error()));
  auto mac = record->string(1);
  if (!mac) return fail(std::move(mac.error()));
  auto broadcast = record->opt_string(2);
  if (!broadcast) return fail(std::move(broadcast.error()));
  return WolRequest{std::move(*target), std::move(*mac), std::move(*broadcast)};
}

json::Value wol_result(const std::string& target_device_id, const Status& sent) {
  json::Value result = {{"sent", sent.has_value()}, {"target_device_id", target_device_id}};
  if (!sent) result["reason"] = sent.error().outermost();
  return result;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string address_text(const platform::Ipv4Address& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

std::string_view failed_step_text(platform::DatagramFailure::Step step) {
  switch (step) {
    case platform::DatagramFailure::Step::open_socket: return "no se pudo abrir el socket";
    case platform::DatagramFailure::Step::enable_broadcast: return "no se pudo habilitar la difusión";
    case platform::DatagramFailure::Step::send: return "no se pudo mandar el paquete mágico";
  }
  return "no se pudo mandar el paquete mágico";
}

}  // namespace

Result<MacAddress> parse_mac(std::string_view text) {
  std::string digits;
  std::ranges::copy_if(text, std::back_inserter(digits),
                       [](char ch) { return ch != ' ' && ch != '-' && ch != '.' && ch != ':'; });
  const auto not_a_mac = [&] { return fail(fmt::format("«{}» no es una dirección MAC", text)); };
  if (digits.size() != 12) return not_a_mac();
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return not_a_mac();
    mac[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return mac;
}

MagicPacket magic_packet(const MacAddress& mac) {
  MagicPacket packet{};
  std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
  for (std::size_t copy = 0; copy < 16; ++copy) std::ranges::copy(mac, packet.begin() + 6 + copy * mac.size());
  return packet;
}

Result<platform::Ipv4Address> parse_broadcast(std::string_view text) {
  const auto invalid = [&] { return fail(fmt::format("dirección de difusión inválida: {}", text)); };
  platform::Ipv4Address address{};
  std::string_view rest = text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const std::size_t dot = i + 1 < address.size() ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return invalid();
    const std::string_view octet = rest.substr(0, dot);
    const bool digits_only = std::ranges::all_of(octet, [](char ch) { return ch >= '0' && ch <= '9'; });
    if (octet.empty() || octet.size() > 3 || !digits_only || (octet.size() > 1 && octet[0] == '0')) return invalid();
    unsigned value = 0;
    std::from_chars(octet.data(), octet.data() + octet.size(), value);
    if (value > 255) return invalid();
    address[i] = static_cast<std::uint8_t>(value);
    rest.remove_prefix(std::min(rest.size(), dot + 1));
  }
  return address;
}

Status send_magic_packet(std::string_view mac, const std::optional<std::string>& broadcast,
                         platform::DatagramSender& sender) {
  const auto address = parse_mac(mac);
  if (!address) return fail(address.error());
  const MagicPacket packet = magic_packet(*address);
  platform::Ipv4Address destination = kLimitedBroadcast;
  if (broadcast) {
    auto parsed = parse_broadcast(*broadcast);
    if (!parsed) return fail(std::move(parsed.error()));
    destination = *parsed;
  }
  const auto sent = sender.send_broadcast(destination, kWolPort, packet);
  if (!sent) return fail(Error(sent.error().cause).context(std::string(failed_step_text(sent.error().step))));
  if (*sent < packet.size()) {
    return fail(fmt::format("el paquete salió incompleto: {} de {} bytes", *sent, packet.size()));
  }
  log::info(kWolTarget, "paquete mágico enviado",
            {log::field("mac", mac), log::field("destino", address_text(destination))});
  return {};
}

boost::asio::awaitable<Status> handle_wol_request(const signaling::Envelope& request,
                                                  const signaling::SignalingClient& signaling,
                                                  platform::DatagramSender& sender,
                                                  session::RepeatedWarnings& warnings) {
  auto wol = read_wol_request(request.d);
  if (!wol) co_return fail(std::move(wol.error()));
  const std::string requester = request.from.value_or("");

  const Status sent = send_magic_packet(wol->mac, wol->broadcast, sender);
  if (sent) {
    log::info(kWolTarget, "paquete mágico enviado",
              {log::field("pedido_por", requester), log::field("equipo", wol->target_device_id)});
  } else {
    warnings.warn(kWolTarget, "no se pudo despertar el equipo", {}, {log::field("error", sent.error().to_string())});
  }
  auto answer = signaling::make_envelope("wol_result", wol_result(wol->target_device_id, sent))
                    .with_re(request.id)
                    .with_to(requester);
  co_return co_await signaling.send(std::move(answer));
}

ServiceWork::Route wol_route(platform::DatagramSender& sender) {
  return [&sender](ServiceState& state, signaling::Envelope& envelope) {
    return handle_wol_request(envelope, state.signaling, sender, state.warnings);
  };
}

}  // namespace quelto::agent
