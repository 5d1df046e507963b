#include "agent/input/batch.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/log.hpp"

namespace quelto::agent::input {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool reads(std::string_view text) { return read_input_batch(bytes(text)).has_value(); }

TEST(InputBatch, ReadsBothFormsAndEveryVariant) {
  const auto batch = read_input_batch(bytes(R"( {"monitor":"sintetico_1","t0":-5,"extra":[1],"events":[
      {"k":"mouse_move","t_off":4,"x":0.25,"y":1},
      {"x":0.5,"k":"mouse_move","y":0.75},
      ["mouse_button",0,{"left":null},true],
      {"k":"mouse_button","button":{"back":{}},"pressed":false},
      {"k":"mouse_scroll"},
      ["mouse_scroll",0,-0.5],
      {"k":"key","code":"KeyA","pressed":true},
      ["text",0,"hé"]]} )"));
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ(batch->monitor, "sintetico_1");
  EXPECT_EQ(batch->t0, -5);
  ASSERT_EQ(batch->events.size(), 8u);
  EXPECT_EQ(batch->events[0].t_off, 4u);
  const auto& m0 = std::get<MouseMove>(batch->events[0].action);
  EXPECT_EQ(m0.x, 0.25f);
  EXPECT_EQ(m0.y, 1.0f);
  const auto& m1 = std::get<MouseMove>(batch->events[1].action);
  EXPECT_EQ(m1.x, 0.5f);
  EXPECT_EQ(m1.y, 0.75f);
  EXPECT_EQ(std::get<MouseButton>(batch->events[2].action).button, PointerButton::left);
  EXPECT_TRUE(std::get<MouseButton>(batch->events[2].action).pressed);
  EXPECT_EQ(std::get<MouseButton>(batch->events[3].action).button, PointerButton::back);
  EXPECT_EQ(std::get<MouseScroll>(batch->events[4].action).dx, 0.0f);
  EXPECT_EQ(std::get<MouseScroll>(batch->events[4].action).dy, 0.0f);
  EXPECT_EQ(std::get<MouseScroll>(batch->events[5].action).dx, -0.5f);
  EXPECT_EQ(std::get<Key>(batch->events[6].action).code, "KeyA");
  EXPECT_EQ(std::get<Text>(batch->events[7].action).text, "hé");

  const auto array_form = read_input_batch(bytes(R"(["m",7,[]])"));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->monitor, "m");
  EXPECT_EQ(array_form->t0, 7);
  EXPECT_TRUE(array_form->events.empty());

  const auto bare = read_input_batch(bytes(R"({"events":[]})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->monitor, "");
  EXPECT_EQ(bare->t0, 0);
}

TEST(InputBatch, RefusesWholeBatches) {
  const char* unreadable[] = {
      R"({})",                                                     // no events
      R"({"events":{}})",
      R"({"events":[],"events":[]})",                              // repeated key
      R"({"monitor":null,"events":[]})",
      R"({"monitor":1,"events":[]})",
      R"({"t0":1.5,"events":[]})",
      R"({"t0":1e2,"events":[]})",
      R"({"t0":9223372036854775808,"events":[]})",
      R"(["m",0])",                                               // array form: exactly three
      R"(["m",0,[],1])",
      R"("events")",
      R"({"events":[]} x)",
      R"({"events":[{"k":"key","code":"KeyA","pressed":true},{"k":"wheel"}]})",  // second event bad
      R"({"events":[{"k":"Key","code":"KeyA","pressed":true}]})",  // tag case
      R"({"events":[{"code":"KeyA","pressed":true}]})",            // no tag
      R"({"events":[{"k":"key","k":"key","code":"KeyA","pressed":true}]})",
      R"({"events":[{"k":1}]})",
      R"({"events":[{"k":"key","code":"KeyA"}]})",                 // pressed required
      R"({"events":[{"k":"key","code":"KeyA","pressed":1}]})",
      R"({"events":[{"k":"key","code":"KeyA","pressed":true,"code":"KeyB"}]})",
      R"({"events":[{"k":"mouse_move","x":0.5}]})",
      R"({"events":[{"k":"mouse_move","x":"0.5","y":0}]})",
      R"({"events":[{"k":"mouse_move","t_off":-1,"x":0,"y":0}]})",
      R"({"events":[{"k":"mouse_move","t_off":4294967296,"x":0,"y":0}]})",
      R"({"events":[{"k":"mouse_move","t_off":1.0,"x":0,"y":0}]})",
      R"({"events":[{"k":"mouse_scroll","dy":null}]})",
      R"({"events":[["mouse_scroll",0,1,1,1]]})",                  // surplus element
      R"({"events":[{"k":"mouse_button","button":"Left","pressed":true}]})",
      R"({"events":[{"k":"mouse_button","button":{"left":1},"pressed":true}]})",
      R"({"events":[{"k":"mouse_button","button":{"left":null,"right":null},"pressed":true}]})",
      R"({"events":[{"k":"text"}]})",
      R"({"events":[[]]})",
      R"({"events":[5]})",
  };
  for (const char* text : unreadable) EXPECT_FALSE(reads(text)) << text;
  EXPECT_TRUE(reads(R"({"events":[{"k":"mouse_move","t_off":4294967295,"x":0,"y":0}]})"));
}

TEST(InputBatch, NumbersBeyondTheDoubleRangeAreClampedNotDropped) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const auto moves = [](int count) {
    std::string text = R"({"events":[)";
    for (int i = 0; i < count; ++i) text += R"({"k":"mouse_move","x":1e400,"y":-1e400},)";
    text.back() = ']';
    return text + "}";
  };
  struct Case {
    std::string text;
    std::size_t events;
  };
  const Case cases[] = {
      {R"({"events":[{"k":"mouse_move","x":1e400,"y":-1e400},{"k":"mouse_scroll","dy":1e39,"dx":-1e400}]})", 2},
      {moves(150), 150},  // 300 such numbers: no count limit
  };
  for (const auto& c : cases) {
    const auto batch = read_input_batch(bytes(c.text));
    ASSERT_TRUE(batch) << batch.error().to_string();
    ASSERT_EQ(batch->events.size(), c.events);
    for (const auto& event : batch->events) {
      if (const auto* move = std::get_if<MouseMove>(&event.action)) {
        EXPECT_EQ(move->x, kMax);
        EXPECT_EQ(move->y, -kMax);
      } else {
        const auto& scroll = std::get<MouseScroll>(event.action);
        EXPECT_EQ(scroll.dy, kMax);
        EXPECT_EQ(scroll.dx, -kMax);
      }
    }
  }
}

TEST(InputBatch, NestingBeyond128LevelsIsRefused) {
  const auto with_depth = [](int levels) {  // the batch object is level 1, events level 2
    return R"({"monitor":"m","events":[)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "]}";
  };
  // Both are unreadable as events, but only the deeper one for its depth; the shallower
  // must fail on the event, which a parse limit set too low would hide.
  EXPECT_EQ(read_input_batch(bytes(with_depth(128))).error().to_string().find("recursion"), std::string::npos);
  EXPECT_NE(read_input_batch(bytes(with_depth(129))).error().to_string().find("recursion"), std::string::npos);
}

struct Display {
  std::string id;
  std::int32_t x;
  std::int32_t y;
  std::uint32_t width;
  std::uint32_t height;
};

TEST(InputBatch, DisplayChoice) {
  const std::vector<Display> two{{"sintetico_0", 0, 0, 1280, 720}, {"sintetico_1", 1280, 80, 1024, 640}};
  EXPECT_EQ(choose_display(two, "sintetico_1"), (DisplayArea{1280, 80, 1024, 640}));
  EXPECT_EQ(choose_display(two, "otro"), (DisplayArea{0, 0, 1280, 720}));
  EXPECT_EQ(choose_display(two, ""), (DisplayArea{0, 0, 1280, 720}));
  EXPECT_EQ(choose_display(std::vector<Display>{}, "sintetico_0"), (DisplayArea{0, 0, 1920, 1080}));
}

class RecordingInjector final : public InputInjector {
 public:
  Status inject(const Event& event, const DisplayArea& display) override {
    seen.push_back(event.action.index());
    areas.push_back(display);
    if (fail_first && seen.size() == 1) return fail("rechazado");
    return {};
  }
  Status special_action(SpecialAction) override { return {}; }
  Status set_local_input_blocked(bool) override { return {}; }
  void release_all() override {}

  bool fail_first = false;
  std::vector<std::size_t> seen;
  std::vector<DisplayArea> areas;
};

TEST(InputBatch, AppliesEveryEventInOrderPastFailures) {
  log::set_filter(*log::Filter::parse("quelto_agent=trace"));
  log::CaptureSink logs;
  const std::vector<Display> one{{"a", 0, 0, 800, 600}};
  RecordingInjector injector;
  injector.fail_first = true;
  EXPECT_TRUE(apply_input_batch(
      bytes(R"({"monitor":"zz","events":[{"k":"text","text":"x"},{"k":"mouse_scroll"},["key",0,"KeyA",false]]})"),
      one, injector));
  EXPECT_EQ(injector.seen, (std::vector<std::size_t>{4, 2, 3}));
  EXPECT_EQ(injector.areas.front(), (DisplayArea{0, 0, 800, 600}));
  EXPECT_TRUE(logs.contains("no se pudo aplicar un evento de input"));

  RecordingInjector untouched;
  EXPECT_FALSE(apply_input_batch(bytes(R"({"events":[{"k":"text","text":"x"},{"k":"bogus"}]})"), one, untouched));
  EXPECT_TRUE(untouched.seen.empty());
}

}  // namespace
}  // namespace quelto::agent::input
