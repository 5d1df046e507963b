#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/utf16.hpp"
#include "fake_session.hpp"

namespace quelto::agent::session {
namespace {

using testing::FakeSession;
using testing::frame;
using testing::run;

TEST(PlatformClipboard, WriteAndReadText) {
  platform::SimulatedClipboard clip(false);
  ASSERT_TRUE(platform::write_clipboard_text(clip, "añ\U0001F600"));
  EXPECT_EQ(clip.block(), (std::u16string{u'a', u'ñ', 0xD83D, 0xDE00, 0}));
  EXPECT_EQ(platform::read_clipboard_text(clip), "añ\U0001F600");
  EXPECT_FALSE(clip.is_open());

  ASSERT_TRUE(platform::write_clipboard_text(clip, ""));
  EXPECT_EQ(clip.block(), std::u16string(1, u'\0'));
  EXPECT_EQ(platform::read_clipboard_text(clip), "");

  clip.copy_units_from_other_program(std::u16string{u'a', 0, u'b', 0});  // embedded NUL
  EXPECT_EQ(platform::read_clipboard_text(clip), "a");
  clip.copy_units_from_other_program(std::u16string{u'x', 0xD800, u'y'});  // lone surrogate, no terminator
  EXPECT_EQ(platform::read_clipboard_text(clip), "x\uFFFDy");
  clip.copy_units_from_other_program(std::u16string{});
  EXPECT_EQ(platform::read_clipboard_text(clip), std::nullopt);
  clip.copy_picture_from_other_program();
  EXPECT_EQ(platform::read_clipboard_text(clip), std::nullopt);
}

TEST(PlatformClipboard, BusyAndFailingClipboards) {
  platform::SimulatedClipboard clip(false);
  clip.hold_by_other_program(true);
  const Status written = platform::write_clipboard_text(clip, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(), "The native clipboard is not accessible due to being held by another party.");
  EXPECT_EQ(clip.open_attempts(), 6);
  EXPECT_EQ(clip.paused(), std::chrono::milliseconds(25));
  EXPECT_EQ(platform::read_clipboard_text(clip), std::nullopt);

  clip.hold_by_other_program(false);
  clip.fail_placing_text(true);
  const Status placed = platform::write_clipboard_text(clip, "x");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().to_string(),
            "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
  EXPECT_FALSE(clip.is_open());

  clip.copy_text_from_other_program("y");
  clip.fail_reading_text(true);
  EXPECT_EQ(platform::read_clipboard_text(clip), std::nullopt);
  EXPECT_FALSE(clip.is_open());
}

struct ClipboardWorld {
  ClipboardWorld() {
    log::set_filter(*log::Filter::parse("quelto_agent=trace"));
    session.grants = Grants{.clipboard = true};
  }
  void policy(std::string_view d) {
    ASSERT_TRUE(run(handle_control_message(session, frame(std::string(R"({"t":"clipboard.policy","d":)") + std::string(d) + "}"), env)));
  }
  void push(std::string_view text) {
    ASSERT_TRUE(run(handle_control_message(session, frame(*json::write(json::Value{{"t", "clipboard.push"}, {"d", {{"text", text}}}})), env)));
  }
  // One clipboard-watch tick; the texts sent in it.
  std::vector<std::string> tick() {
    session.sent.clear();
    run(poll_local_clipboard(session, env));
    std::vector<std::string> texts;
    for (const auto& m : session.sent) {
      EXPECT_EQ(m["t"], "clipboard.push");
      texts.push_back(m["d"]["text"].get<std::string>());
    }
    return texts;
  }
  std::optional<std::string> local() { return platform::read_clipboard_text(clipboard); }

  ManualWallClock wall;
  ManualMonotonicClock monotonic;
  platform::SimulatedClipboard clipboard{false};
  FakeSession session{monotonic};
  ControlEnv env{wall, monotonic, clipboard};
  log::CaptureSink logs;
};

using Texts = std::vector<std::string>;

TEST(ClipboardPolicy, LimitIsCappedAndTheLastTextKept) {
  ClipboardWorld w;
  auto& state = w.session.clipboard();
  state.last_text = "antes";
  w.policy(R"({"direction":"to_remote","max_bytes":5000000})");
  EXPECT_EQ(state.max_bytes, kClipboardMaxBytes);
  EXPECT_EQ(state.direction, ClipboardDirection::ToRemote);
  w.policy(R"({"max_bytes":0})");
  EXPECT_EQ(state.max_bytes, 0u);
  EXPECT_EQ(state.direction, ClipboardDirection::Manual);
  w.policy(R"({"direction":"both"})");
  EXPECT_EQ(state.max_bytes, kClipboardMaxBytes);
  EXPECT_EQ(state.last_text, "antes");
  const log::Record record = w.logs.records().back();
  EXPECT_EQ(record.message, "portapapeles: dirección nueva");
  EXPECT_EQ(record.fields[1].name, "direccion");
  EXPECT_EQ(record.fields[1].value, "Both");
}

TEST(ClipboardExchange, DirectionsDecideWhatPasses) {
  struct Case {
    const char* direction;
    bool writes;
    bool sends;
  };
  for (const Case c : {Case{"manual", false, false}, Case{"to_remote", true, false}, Case{"from_remote", false, true},
                       Case{"both", true, true}}) {
    ClipboardWorld w;
    w.policy(std::string(R"({"direction":")") + c.direction + "\"}");
    w.push("del visor");
    EXPECT_EQ(w.local() == "del visor", c.writes) << c.direction;
    w.clipboard.copy_text_from_other_program("de aquí");
    EXPECT_EQ(w.tick() == Texts{"de aquí"}, c.sends) << c.direction;
  }
  // Never any policy: nothing either way, and the clipboard is not even opened to look.
  ClipboardWorld fresh;
  fresh.push("x");
  fresh.clipboard.copy_text_from_other_program("y");
  const int attempts = fresh.clipboard.open_attempts();
  EXPECT_TRUE(fresh.tick().empty());
  EXPECT_EQ(fresh.clipboard.open_attempts(), attempts);
  EXPECT_EQ(fresh.local(), "y");
}

TEST(ClipboardExchange, IncomingSizeRepeatsAndEmptyTexts) {
  ClipboardWorld w;
  w.policy(R"({"direction":"to_remote"})");
  w.push(std::string(kClipboardMaxBytes, 'a'));
  EXPECT_EQ(w.local()->size(), kClipboardMaxBytes);
  w.logs.clear();
  w.push(std::string(kClipboardMaxBytes + 1, 'b'));
  ASSERT_TRUE(w.logs.contains("portapapeles entrante descartado por tamaño"));
  EXPECT_EQ(w.logs.records()[0].fields[0].value, "1048577");
  EXPECT_EQ(w.logs.records()[0].fields[1].value, "1048576");
  w.logs.clear();
  std::string enes;
  for (int i = 0; i < 524289; ++i) enes += "ñ";
  w.push(enes);
  EXPECT_TRUE(w.logs.contains("portapapeles entrante descartado por tamaño"));

  // The same text twice is written once.
  w.push("uno");
  w.clipboard.copy_text_from_other_program("otro programa");
  w.push("uno");
  EXPECT_EQ(w.local(), "otro programa");

  // An empty push passes only once some other text has crossed.
  ClipboardWorld e;
  e.policy(R"({"direction":"to_remote","max_bytes":0})");
  e.clipboard.copy_text_from_other_program("z");
  e.push("");
  EXPECT_EQ(e.local(), "z");
  e.push("a");
  EXPECT_EQ(e.local(), "z");
  e.session.clipboard().last_text = "a";
  e.push("");
  EXPECT_EQ(e.local(), "");
}

TEST(ClipboardExchange, AFailedWriteIsTriedAgainWhenPushedAgain) {
  ClipboardWorld w;
  w.policy(R"({"direction":"both"})");
  w.clipboard.hold_by_other_program(true);
  w.push("hola");
  EXPECT_TRUE(w.logs.contains("no se pudo escribir el portapapeles"));
  EXPECT_EQ(w.clipboard.paused(), std::chrono::milliseconds(25));
  EXPECT_EQ(w.session.clipboard().last_text, "");

  w.clipboard.hold_by_other_program(false);
  w.clipboard.fail_placing_text(true);
  w.push("hola");
  EXPECT_EQ(w.session.clipboard().last_text, "");

  w.clipboard.fail_placing_text(false);
  w.push("hola");
  EXPECT_EQ(w.local(), "hola");
  // Written and remembered: the watch does not send it back.
  EXPECT_TRUE(w.tick().empty());
}

TEST(ClipboardWatch, SendsNewLocalTextsOnce) {
  ClipboardWorld w;
  w.clipboard.copy_text_from_other_program("antes de la política");
  w.policy(R"({"direction":"from_remote"})");
  EXPECT_EQ(w.tick(), Texts{"antes de la política"});
  EXPECT_TRUE(w.tick().empty());
  w.clipboard.copy_text_from_other_program("antes de la política");
  EXPECT_TRUE(w.tick().empty());

  w.clipboard.copy_units_from_other_program(std::u16string{u'c', u'o', 0, u'x', 0});
  EXPECT_EQ(w.tick(), Texts{"co"});
  w.clipboard.copy_text_from_other_program("");
  EXPECT_EQ(w.tick(), Texts{""});
  w.clipboard.copy_picture_from_other_program();
  EXPECT_TRUE(w.tick().empty());

  w.clipboard.copy_text_from_other_program(std::string(kClipboardMaxBytes + 1, 'g'));
  EXPECT_TRUE(w.tick().empty());
  w.clipboard.copy_text_from_other_program(std::string(kClipboardMaxBytes, 'g'));
  EXPECT_EQ(w.tick().size(), 1u);

  w.clipboard.copy_text_from_other_program("ocupado");
  w.clipboard.hold_by_other_program(true);
  EXPECT_TRUE(w.tick().empty());
  w.clipboard.hold_by_other_program(false);
  EXPECT_EQ(w.tick(), Texts{"ocupado"});
}

TEST(ClipboardWatch, AFailedSendIsTriedAgain) {
  ClipboardWorld w;
  w.policy(R"({"direction":"both"})");
  w.clipboard.copy_text_from_other_program("copiado");
  w.session.send_error = "canal cerrado";
  EXPECT_TRUE(w.tick().empty());
  EXPECT_TRUE(w.logs.contains("no se pudo mandar el portapapeles"));
  EXPECT_EQ(w.session.clipboard().last_text, "");
  w.session.send_error.reset();
  EXPECT_EQ(w.tick(), Texts{"copiado"});
  // Sent and remembered: the viewer's echo of it is not written back.
  w.clipboard.copy_text_from_other_program("cambiado");
  w.session.clipboard().direction = ClipboardDirection::ToRemote;
  w.push("copiado");
  EXPECT_EQ(w.local(), "cambiado");
}

TEST(ClipboardWatch, NeedsAnAuthenticatedSessionWithThePermission) {
  for (const std::optional<Grants> grants : {std::optional<Grants>{}, std::optional<Grants>{Grants{.control = true}}}) {
    ClipboardWorld w;
    w.session.clipboard().direction = ClipboardDirection::Both;
    w.session.grants = grants;
    w.clipboard.copy_text_from_other_program("x");
    EXPECT_TRUE(w.tick().empty());
    EXPECT_EQ(w.clipboard.open_attempts(), 0);
  }
}

}  // namespace
}  // namespace quelto::agent::session
