#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fake_session.hpp"

namespace quelto::agent::session {
namespace {

using testing::FakeSession;
using testing::frame;
using testing::run;

// Everything one handler call touches.
struct World {
  World() {
    log::set_filter(*log::Filter::parse("quelto_agent=trace"));
    session.install_injector(input, control);
  }

  Status handle(std::string_view text) { return run(handle_control_message(session, frame(text), env)); }
  // The payload of the only message sent, checking its type.
  json::Value only_sent(std::string_view type) {
    EXPECT_EQ(session.sent.size(), 1u);
    if (session.sent.empty()) return nullptr;
    EXPECT_EQ(session.sent[0]["t"], type);
    EXPECT_EQ(session.sent[0]["v"], 1);
    return session.sent[0]["d"];
  }

  ManualWallClock wall{1'700'000'000'000};
  ManualMonotonicClock monotonic;
  platform::SimulatedClipboard clipboard{false};
  platform::SimulatedInputSystem input;
  platform::SimulatedSessionControl control;
  FakeSession session{monotonic};
  ControlEnv env{wall, monotonic, clipboard};
  log::CaptureSink logs;
};

// Every message type against the session's state and permissions: one table.
TEST(ControlGates, TypeByAuthenticationByPermission) {
  enum Need { none, control, clipboard, terminal };
  struct Probe {
    std::string text;
    Need need;
    std::function<void(World&)> prepare;
    std::function<bool(World&)> acted;
  };
  const auto has_terminal_a = [](World& w) { w.session.terminals["a"] = 7; };
  const Probe probes[] = {
      {R"({"t":"display.select","d":{"mode":"m","monitor":"d"}})", none, {}, [](World& w) { return !w.session.video.empty(); }},
      {R"({"t":"quality.set","d":{"fps":5}})", none, {}, [](World& w) { return !w.session.video.empty(); }},
      {R"({"t":"latency.ping","d":{}})", none, {}, [](World& w) { return w.session.sent.size() == 1; }},
      {R"({"t":"session.end"})", none, {}, [](World& w) { return !w.session.ended.empty(); }},
      {R"({"t":"annot.begin"})", none, {}, [](World& w) { return w.logs.contains("empezó a anotar"); }},
      {R"({"t":"what.ever"})", none, {}, [](World& w) { return w.logs.contains("mensaje de control ignorado"); }},
      {R"({"t":"term.resize","d":["a",10,5]})", none, has_terminal_a, [](World& w) { return !w.session.resized.empty(); }},
      {R"({"t":"term.close","d":["a"]})", none, has_terminal_a, [](World& w) { return w.session.terminals.empty(); }},
      {R"({"t":"term.open","d":["b"]})", terminal, {}, [](World& w) { return !w.session.opened.empty(); }},
      {R"({"t":"term.input","d":["a","aGk="]})", terminal, has_terminal_a,
       [](World& w) { return w.session.terminal_input["a"] == "hi"; }},
      {R"({"t":"input.special","d":{"action":"lock_workstation"}})", control, {},
       [](World& w) { return !w.control.calls().empty(); }},
      {R"({"t":"input.state","d":{"local_input_blocked":true}})", control, {},
       [](World& w) { return w.control.input_blocked(); }},
      {R"({"t":"clipboard.policy","d":{"direction":"both"}})", clipboard, {},
       [](World& w) { return w.session.clipboard().direction == ClipboardDirection::Both; }},
      {R"({"t":"clipboard.push","d":{"text":"x"}})", clipboard,
       [](World& w) { w.session.clipboard().direction = ClipboardDirection::ToRemote; },
       [](World& w) { return w.clipboard.block().has_value(); }},
  };
  struct Access {
    const char* name;
    std::optional<Grants> grants;
  };
  const Access accesses[] = {
      {"sin autenticar", std::nullopt},
      {"sin permisos", Grants{}},
      {"control", Grants{.control = true}},
      {"clipboard", Grants{.clipboard = true}},
      {"terminal", Grants{.terminal = true}},
  };
  for (const Probe& p : probes) {
    for (const Access& a : accesses) {
      World w;
      w.session.grants = a.grants;
      if (p.prepare) p.prepare(w);
      ASSERT_TRUE(w.handle(p.text));
      const bool allowed = p.need == none || (a.grants && ((p.need == control && a.grants->control) ||
                                                          (p.need == clipboard && a.grants->clipboard) ||
                                                          (p.need == terminal && a.grants->terminal)));
      EXPECT_EQ(p.acted(w), allowed) << p.text << " / " << a.name;
    }
  }
}

TEST(ControlGates, RefusalsAnswerOnlyWhereTheProtocolHasAnAnswer) {
  World w;
  w.session.grants = Grants{};
  ASSERT_TRUE(w.handle(R"({"t":"term.open","d":{"term_id":"t1"}})"));
  EXPECT_EQ(w.only_sent("term.opened"), (json::Value{{"ok", false}, {"reason", "FORBIDDEN"}, {"term_id", "t1"}}));
  EXPECT_TRUE(w.logs.records().empty());

  World view_only;
  view_only.session.grants = Grants{.clipboard = true};
  ASSERT_TRUE(view_only.handle(R"({"t":"input.special","d":{"action":"shutdown"}})"));
  EXPECT_TRUE(view_only.session.sent.empty());
  EXPECT_TRUE(view_only.control.calls().empty());
  ASSERT_EQ(view_only.logs.records().size(), 1u);
  EXPECT_EQ(view_only.logs.records()[0].message, "acción especial descartada: sin permiso de control");
  EXPECT_EQ(view_only.logs.records()[0].level, log::Level::warn);
}

TEST(ControlHandler, FramesThatDoNotOpenEndTheSession) {
  World w;
  w.session.frame_error = "error de autenticación del frame";
  ASSERT_TRUE(w.handle(R"({"t":"latency.ping","d":{}})"));
  EXPECT_EQ(w.session.ended, std::vector{EndRequest::failed("frame de control inválido")});
  EXPECT_TRUE(w.session.sent.empty());
  ASSERT_EQ(w.logs.records().size(), 1u);
  EXPECT_EQ(w.logs.records()[0].message, "frame de control inválido");
  EXPECT_EQ(w.logs.records()[0].fields[1].value, "error de autenticación del frame");

  World early;
  early.session.has_cipher = false;
  ASSERT_TRUE(early.handle(R"({"t":"session.end"})"));
  EXPECT_TRUE(early.session.ended.empty());

  World garbage;
  ASSERT_TRUE(garbage.handle("\x01not json"));
  EXPECT_TRUE(garbage.session.ended.empty());
  EXPECT_TRUE(garbage.logs.records().empty());
}

TEST(ControlHandler, VideoCommandsOnlyForPresentValues) {
  World w;
  ASSERT_TRUE(w.handle(R"({"t":"quality.set","d":{"fps":12,"bitrate_kbps":800}})"));
  ASSERT_TRUE(w.handle(R"({"t":"quality.set","d":{}})"));
  ASSERT_TRUE(w.handle(R"({"t":"display.select","d":{"mode":"todo"}})"));
  ASSERT_TRUE(w.handle(R"({"t":"display.select","d":{"mode":"una","monitor":"sintetico_1"}})"));
  EXPECT_EQ(w.session.video, (std::vector<std::string>{"bitrate 800", "fps 12", "focus sintetico_1"}));
  EXPECT_EQ(w.logs.records().size(), 2u);  // the two display choices
}

TEST(ControlHandler, LatencyPingIsAnswered) {
  World w;
  ASSERT_TRUE(w.handle(R"({"t":"latency.ping","d":{"t_viewer":123}})"));
  EXPECT_EQ(w.only_sent("latency.pong"), (json::Value{{"t_host", 1'700'000'000'000}, {"t_viewer", 123}}));
  w.session.sent.clear();
  ASSERT_TRUE(w.handle(R"({"t":"latency.ping","d":{}})"));
  EXPECT_EQ(w.only_sent("latency.pong")["t_viewer"], 0);
}

TEST(ControlHandler, OnlyThePongOfThePendingPingIsASample) {
  World w;
  auto& window = w.session.metrics().rtt_window;
  w.session.pending_ping() = PendingPing{50, w.monotonic.now()};
  w.monotonic.advance(std::chrono::microseconds(37'900));
  ASSERT_TRUE(w.handle(R"({"t":"latency.pong","d":{"t_viewer":49,"t_host":1}})"));
  EXPECT_FALSE(w.session.pending_ping());
  ASSERT_TRUE(w.handle(R"({"t":"latency.pong","d":{"t_viewer":50,"t_host":1}})"));
  EXPECT_TRUE(window.empty());

  w.session.pending_ping() = PendingPing{60, w.monotonic.now()};
  w.monotonic.advance(std::chrono::microseconds(42'999));
  ASSERT_TRUE(w.handle(R"({"t":"latency.pong","d":{"t_viewer":60,"t_host":1}})"));
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0], 42u);
  EXPECT_TRUE(w.session.sent.empty());
}

TEST(ControlHandler, Terminals) {
  World w;
  ASSERT_TRUE(w.handle(R"({"t":"term.open","d":{"term_id":"t","elevated":true}})"));
  ASSERT_TRUE(w.handle(R"({"t":"term.open","d":{"term_id":"t","shell":"cmd"}})"));
  ASSERT_EQ(w.session.sent.size(), 2u);
  EXPECT_EQ(w.session.sent[0]["d"], (json::Value{{"ok", true}, {"pid", 100}, {"term_id", "t"}}));
  EXPECT_EQ(w.session.sent[1]["d"], (json::Value{{"ok", true}, {"pid", 101}, {"term_id", "t"}}));
  EXPECT_EQ(w.session.terminals.at("t"), 101u);
  EXPECT_TRUE(w.logs.contains("terminal abierta"));

  w.session.sent.clear();
  ASSERT_TRUE(w.handle(R"({"t":"term.open","d":{"term_id":"u","shell":"no-such-shell"}})"));
  EXPECT_EQ(w.only_sent("term.opened"), (json::Value{{"ok", false}, {"reason", "INTERNAL"}, {"term_id", "u"}}));
  EXPECT_TRUE(w.logs.contains("no se pudo abrir la terminal"));

  w.logs.clear();
  ASSERT_TRUE(w.handle(R"({"t":"term.input","d":{"term_id":"t","data":"aGk"}})"));  // no padding
  ASSERT_TRUE(w.handle(R"({"t":"term.input","d":{"term_id":"zz","data":"aGk="}})"));
  EXPECT_TRUE(w.session.terminal_input.empty());
  EXPECT_TRUE(w.logs.records().empty());
  ASSERT_TRUE(w.handle(R"({"t":"term.input","d":{"term_id":"t","data":"aGk="}})"));
  EXPECT_EQ(w.session.terminal_input["t"], "hi");
  w.session.terminal_write_error = "tubería rota";
  ASSERT_TRUE(w.handle(R"({"t":"term.input","d":{"term_id":"t","data":"aGk="}})"));
  EXPECT_TRUE(w.logs.contains("no se pudo escribir en la terminal"));

  w.logs.clear();
  ASSERT_TRUE(w.handle(R"({"t":"term.close","d":{"term_id":"nunca"}})"));
  EXPECT_TRUE(w.logs.contains("terminal cerrada"));
}

TEST(ControlHandler, AReplyThatCannotBeSentIsTheResult) {
  World w;
  w.session.send_error = "no hay canal de control: la sesión no está autenticada";
  const Status done = w.handle(R"({"t":"term.open","d":{"term_id":"t"}})");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "no hay canal de control: la sesión no está autenticada");
  EXPECT_TRUE(w.session.terminals.contains("t"));
  EXPECT_FALSE(w.handle(R"({"t":"latency.ping","d":{}})"));
}

TEST(ControlHandler, SpecialActionsAndTheLocalBlock) {
  World w;
  w.control.set_script({.sas_entry_missing = true});
  ASSERT_TRUE(w.handle(R"({"t":"input.special","d":{"action":"ctrl_alt_del"}})"));
  EXPECT_EQ(w.only_sent("session.error"),
            (json::Value{{"code", "SPECIAL_FAILED"}, {"fatal", false}, {"message", "sas.dll no expone SendSAS"}}));
  ASSERT_TRUE(w.logs.contains("no se pudo ejecutar"));

  w.session.sent.clear();
  w.control.set_script({.privilege_failure = platform::PrivilegeFailure{platform::PrivilegeFailure::Step::adjust,
                                                                         platform::windows_errors::privilege_not_held}});
  ASSERT_TRUE(w.handle(R"({"t":"input.special","d":{"action":{"restart":null}}})"));
  EXPECT_EQ(w.only_sent("session.error")["message"],
            "habilitando el privilegio para reiniciar: El cliente no dispone de un privilegio requerido. (0x80070522)");

  w.session.sent.clear();
  w.logs.clear();
  w.control.set_script({});
  ASSERT_TRUE(w.handle(R"({"t":"input.special","d":{"action":"lock_workstation"}})"));
  EXPECT_TRUE(w.session.sent.empty());
  const log::Record done = w.logs.records().back();
  EXPECT_EQ(done.message, "acción especial");
  EXPECT_EQ(done.fields[1].value, "LockWorkstation");

  w.control.set_script({.block_error = platform::windows_errors::access_denied});
  ASSERT_TRUE(w.handle(R"({"t":"input.state","d":{"local_input_blocked":true}})"));
  EXPECT_TRUE(w.logs.contains("no se pudo cambiar el bloqueo del input local"));
  w.control.set_script({});
  ASSERT_TRUE(w.handle(R"({"t":"input.state","d":{"local_input_blocked":true}})"));
  EXPECT_TRUE(w.logs.contains("input local"));
  EXPECT_TRUE(w.control.input_blocked());
  EXPECT_TRUE(w.session.sent.empty());
}

}  // namespace
}  // namespace quelto::agent::session
