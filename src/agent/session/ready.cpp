#include "agent/session/ready.hpp"

#include "agent/session/message.hpp"
#include "agent/session/notices.hpp"
#include "agent/session/runner.hpp"
#include "common/log.hpp"
#include "signaling/util.hpp"

namespace quelto::agent::session {

json::Value session_ready_payload(const std::vector<capture::MonitorInfo>& monitors, const std::string& active_monitor,
                                  const Session& session) {
  json::Value list = json::Value::array();
  for (const auto& monitor : monitors) list.push_back(capture::to_json(monitor));
  return json::Value{{"monitors", std::move(list)},
                     {"active_monitor", active_monitor},
                     {"quality",
                      {{"bitrate_kbps", 4000}, {"fps", 30}, {"codec", "h264"}, {"hardware", false}, {"adaptive", true}}},
                     {"capabilities", session.capabilities},
                     {"host_name", signaling::format_device_id(session.host_device_id)},
                     {"platform", "windows"}};
}

boost::asio::awaitable<Status> send_session_ready(std::vector<capture::MonitorInfo> monitors, std::string active_monitor,
                                                  Session& session) {
  const json::Value message = build_envelope("session.ready", session_ready_payload(monitors, active_monitor, session));
  if (auto sent = co_await send_control(session, message); !sent) co_return sent;
  log::info(kRunnerTarget, "session.ready enviado", {log::field("session", session.session_id)});
  co_return Status{};
}

}  // namespace quelto::agent::session
