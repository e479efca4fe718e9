/*
 * Mounts small component trees on a HeadlessHost and checks both the html and the edits sent to
 * reach it. The usual path is: mount, clear the batches, change a signal, poll, then count renders
 * and edits. Components here are plain functions without captures, so signals local to a test
 * reach them through file-level or static pointers, which must be set before mount. Render
 * counters and g_log are shared by the tests and reset by the fixture.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/bridge.hpp"
#include "platform/ui/edits.hpp"
#include "platform/ui/element.hpp"
#include "platform/ui/headless.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/runtime.hpp"

namespace ui = platform::ui;
using ui::Element;
using ui::el;

namespace {

// Renders counted per test, by component.
int g_card_renders = 0;
int g_counter_renders = 0;
int g_reader_renders = 0;
int g_peeker_renders = 0;
// Effects, drop hooks and event handlers append here, so one comparison checks both what ran and
// in which order.
std::vector<std::string> g_log;

struct CardProps {
  std::string title;
  double price = 0;
  // Compares price as a double, so props holding a NaN price are unequal even to their own copy.
  bool operator==(const CardProps&) const = default;
};

// std::to_string prints six decimals, so a price of 1.5 shows as 1.500000.
Element Card(const CardProps& p) {
  ++g_card_renders;
  return el("div").cls("card").add(el("h2").text(p.title)).add(el("span").cls("num").text(std::to_string(p.price)));
}

// A component whose state must follow its key.
struct CounterProps {
  std::string name;
  bool operator==(const CounterProps&) const = default;
};

// The count lives in the instance, not in the props, so the text after the colon shows whether an
// instance survived or was made anew.
Element Counter(const CounterProps& p) {
  ++g_counter_renders;
  auto count = ui::use_signal(0);
  return el("li")
      .attr("data-name", p.name)
      .add(el("button").text(p.name + ":" + std::to_string(count.get())).on_click([count] {
        // The handler holds its own copy of the signal, which still refers to the same state. peek
        // reads it without subscribing.
        count.set(count.peek() + 1);
      }));
}

struct NamesProps {
  std::vector<std::string> names;
  bool operator==(const NamesProps&) const = default;
};

// The name is both the key and the prop, so a reordered list gives each instance the props it
// already had. Names must be unique within the list.
Element Counters(const NamesProps& p) {
  std::vector<Element> items;
  for (const auto& n : p.names) items.push_back(ui::component(Counter, CounterProps{n}).key(n));
  return el("ul").add(std::move(items));
}

// Points at a signal local to the running test, so it is valid only until that test ends.
ui::Signal<int>* g_shared = nullptr;

// get subscribes the instance, so a change of the signal renders it again.
Element Reader() {
  ++g_reader_renders;
  return el("b").text(std::to_string(g_shared->get()));
}

// peek takes the value without subscribing, so a later change leaves the shown text as it was.
Element Peeker() {
  ++g_peeker_renders;
  return el("i").text(std::to_string(g_shared->peek()));
}

}  // namespace

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtest runs the tests in one process, so without this a count would carry over from the test
    // before.
    g_card_renders = g_counter_renders = g_reader_renders = g_peeker_renders = 0;
    g_log.clear();
  }
};

TEST_F(ComponentTest, EqualPropsSkipTheRenderAndNaNPropsNeverCompareEqual) {
  ui::HeadlessHost host;
  auto props = ui::Signal<CardProps>(CardProps{"BTC", 1.5});
  // The lambda below must convert to a function pointer and so cannot capture; it can still name a
  // static.
  static ui::Signal<CardProps>* s;
  s = &props;
  host.mount(ui::component(+[]() { return ui::component(Card, s->get()); }));
  EXPECT_EQ(g_card_renders, 1);
  EXPECT_EQ(host.html(), "<div class=\"card\"><h2>BTC</h2><span class=\"num\">1.500000</span></div>");

  // Drops the edits of the mount, so that edits() counts only what follows.
  host.clear_batches();
  // An equal value: Card must not run again and the page must get no edit.
  props.set(CardProps{"BTC", 1.5});
  host.poll();
  EXPECT_EQ(g_card_renders, 1);
  EXPECT_EQ(host.edits(), 0u);

  props.set(CardProps{"BTC", std::nan("")});
  host.poll();
  EXPECT_EQ(g_card_renders, 2);
  // The same NaN props as before, yet Card renders a third time, because the comparison can never
  // find them equal.
  props.set(CardProps{"BTC", std::nan("")});
  host.poll();
  EXPECT_EQ(g_card_renders, 3);
}

// Two lambdas with the same body are still different callbacks; only a copy compares equal. A
// callback made afresh in each render therefore makes the props that hold it unequal.
TEST_F(ComponentTest, CallbackPropsCompareByIdentity) {
  ui::Callback<void(std::string)> a = [](std::string) {};
  ui::Callback<void(std::string)> b = [](std::string) {};
  auto a2 = a;
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
}

// The clicks leave a at 0, b at 2 and c at 1; those numbers then have to travel with their keys.
TEST_F(ComponentTest, KeyedInstancesKeepTheirStateWhenTheyMove) {
  ui::HeadlessHost host;
  auto names = ui::Signal<NamesProps>(NamesProps{{"a", "b", "c"}});
  static ui::Signal<NamesProps>* s;
  s = &names;
  host.mount(ui::component(+[]() { return ui::component(Counters, s->get()); }));
  host.click("li[data-name=b] button");
  host.click("li[data-name=b] button");
  host.click("li[data-name=c] button");
  EXPECT_EQ(host.text(host.find("ul")), "a:0b:2c:1");
  int renders = g_counter_renders;

  host.clear_batches();
  names.set(NamesProps{{"c", "a", "b"}});
  host.poll();
  EXPECT_EQ(host.text(host.find("ul")), "c:1a:0b:2");
  EXPECT_EQ(g_counter_renders, renders) << "moved instances with equal props do not render";
  // One move puts c in front; a and b stay where they are.
  ASSERT_EQ(host.edits(), 1u);
  EXPECT_EQ(host.batches()[0][0].op, ui::Op::Move);

  // Drops a and c, keeps b with its 2 and starts d at 0.
  names.set(NamesProps{{"b", "d"}});
  host.poll();
  EXPECT_EQ(host.text(host.find("ul")), "b:2d:0");
  names.set(NamesProps{{"a", "b"}});
  host.poll();
  EXPECT_EQ(host.text(host.find("ul")), "a:0b:2") << "a was dropped, so it starts afresh";
}

// The list is reversed and shortened in one step, so moves and a removal have to be worked out
// together.
TEST_F(ComponentTest, IntegerKeysAndLongListsReorder) {
  ui::HeadlessHost host;
  static ui::Signal<std::vector<int>>* s;
  ui::Signal<std::vector<int>> order(std::vector<int>{});
  s = &order;
  std::vector<int> v;
  for (int i = 0; i < 40; ++i) v.push_back(i);
  order.set(v);
  host.mount(ui::component(+[]() {
    std::vector<Element> items;
    for (int i : s->get()) items.push_back(el("li").key(std::int64_t{i}).text(std::to_string(i)));
    return el("ol").add(std::move(items));
  }));
  std::vector<ui::NodeId> before = host.find_all("li");
  std::reverse(v.begin(), v.end());
  // After the reversal index 5 holds 34, so 39 items remain and that key disappears from the
  // middle.
  v.erase(v.begin() + 5);
  order.set(v);
  host.poll();
  std::vector<ui::NodeId> after = host.find_all("li");
  ASSERT_EQ(after.size(), 39u);
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(host.text(after[i]), std::to_string(v[i]));
  // Key 39 was last and is now first. Equal node ids show that it was moved and not rebuilt with
  // the same text.
  EXPECT_EQ(after.front(), before.back()) << "the same page node moved";
}

// Reader goes from one render to two while Peeker stays at one and keeps showing the old 1. The
// parent div is not rebuilt, so the single edit is Reader's text.
TEST_F(ComponentTest, SignalsRerenderOnlyTheirReaders) {
  ui::HeadlessHost host;
  ui::Signal<int> shared(1);
  g_shared = &shared;
  host.mount(el("div").add(ui::component(Reader)).add(ui::component(Peeker)));
  EXPECT_EQ(host.html(), "<div><b>1</b><i>1</i></div>");
  host.clear_batches();
  shared.set(2);
  host.poll();
  EXPECT_EQ(g_reader_renders, 2);
  EXPECT_EQ(g_peeker_renders, 1);
  EXPECT_EQ(host.html(), "<div><b>2</b><i>1</i></div>");
  EXPECT_EQ(host.edits(), 1u);
}

namespace {

struct Theme {
  std::string name;
};

// Needs both a Theme and an int in context. Each is looked up by its type alone.
Element ThemeName() { return el("p").text(ui::use_context<Theme>().name + "/" + std::to_string(ui::use_context<int>())); }

// Provides only a Theme, so the int for the components below still has to come from further up.
Element Provider() {
  ui::provide_context(Theme{"light"});
  return el("div").add(ui::component(ThemeName));
}

}  // namespace

// The first ThemeName sees the dark theme given at mount. The one inside Provider sees light, but
// the same 7, because each type is searched for separately.
TEST_F(ComponentTest, ContextValuesAreFoundByTypeFromTheNearestProvider) {
  ui::HeadlessHost host;
  host.mount(el("main").add(ui::component(ThemeName)).add(ui::component(Provider)),
             ui::Contexts().add(Theme{"dark"}).add(7));
  EXPECT_EQ(host.html(), "<main><p>dark/7</p><div><p>light/7</p></div></main>");
}

// Only the component that lacks its context disappears; the div around it is still rendered.
TEST_F(ComponentTest, MissingContextRendersNothingInsteadOfCrashing) {
  ui::HeadlessHost host;
  host.mount(el("div").add(ui::component(ThemeName)));
  EXPECT_EQ(host.html(), "<div></div>");
}

namespace {

ui::Signal<bool>* g_show = nullptr;
ui::Signal<int>* g_tick = nullptr;

// Registers two drop hooks, so the log also shows the order of hooks within one instance.
Element Child() {
  ui::use_effect([] { g_log.push_back("child effect"); });
  ui::use_drop([] { g_log.push_back("child drop 1"); });
  ui::use_drop([] { g_log.push_back("child drop 2"); });
  return el("span");
}

// The tick is read inside the effect and not in the body, so a new tick runs the effect again
// without touching the children.
Element Parent() {
  ui::use_effect([] { g_log.push_back("parent effect " + std::to_string(g_tick->get())); });
  ui::use_drop([] { g_log.push_back("parent drop"); });
  return el("div").add(ui::component(Child)).add(ui::component(Child));
}

// The empty Element stands for no output, so switching to false drops Parent and all below it.
Element Toggle() { return g_show->get() ? ui::component(Parent) : Element(); }

}  // namespace

TEST_F(ComponentTest, EffectsAndDropHooksRunInOrder) {
  ui::HeadlessHost host;
  ui::Signal<bool> show(true);
  ui::Signal<int> tick(0);
  g_show = &show;
  g_tick = &tick;
  host.mount(ui::component(Toggle));
  // On mount the parent's effect runs before those of its children.
  EXPECT_EQ(g_log, (std::vector<std::string>{"parent effect 0", "child effect", "child effect"}));
  g_log.clear();
  tick.set(1);  // only the effect that read it runs again
  host.poll();
  EXPECT_EQ(g_log, (std::vector<std::string>{"parent effect 1"}));
  g_log.clear();
  show.set(false);
  host.poll();
  // On removal the order turns round: the children go first, each with its hooks in the order they
  // were registered, and the parent goes last.
  EXPECT_EQ(g_log, (std::vector<std::string>{"child drop 1", "child drop 2", "child drop 1", "child drop 2",
                                             "parent drop"}));
  EXPECT_EQ(host.html(), "");
  g_log.clear();
  tick.set(2);  // a dropped instance's effect is gone
  host.poll();
  EXPECT_TRUE(g_log.empty());
}

// A click on the span finds no handler there and rises to the li, so one handler runs. A click on
// the button stops at its own handler, so "li" is logged only once.
TEST_F(ComponentTest, EventsBubbleWithPreventDefaultAndStopPropagation) {
  ui::HeadlessHost host;
  host.mount(el("li")
                 .on_click([] { g_log.push_back("li"); })
                 .add(el("span").cls("name").text("BTC"))
                 .add(el("button")
                          .cls("remove")
                          .on_click([] { g_log.push_back("remove"); }, {.stop_propagation = true})));
  auto d = host.click(".name");
  EXPECT_EQ(d.handlers, 1u);
  EXPECT_FALSE(d.default_prevented);
  host.click(".remove");
  EXPECT_EQ(g_log, (std::vector<std::string>{"li", "remove"}));

  ui::HeadlessHost form;
  std::vector<std::string> submitted;
  form.mount(el("form")
                 .on_submit([&] { submitted.push_back("submit"); }, {.prevent_default = true})
                 .add(el("input").attr("type", "text").on_keydown([&](const ui::Event& e) { submitted.push_back(e.key); })));
  // The prevent_default option is reported in the dispatch result; the plain click above reported
  // false.
  EXPECT_TRUE(form.submit("form").default_prevented);
  form.keydown(form.find("input"), "Enter");
  EXPECT_EQ(submitted, (std::vector<std::string>{"submit", "Enter"}));
}

namespace {

// Set by AddForm while it renders, so it is usable only after the mount.
ui::Signal<std::string>* g_text = nullptr;

Element AddForm() {
  auto text = ui::use_signal(std::string());
  // use_once keeps a copy of the signal with the instance, which gives the test an address that
  // outlasts a single render.
  g_text = &ui::use_once([&] { return text; });
  return el("form")
      .on_submit([text] { text.set(""); }, {.prevent_default = true})
      .add(el("input").attr("type", "text").attr("value", text.get()).on_input([text](const ui::Event& e) {
        text.set(e.value);
      }));
}

}  // namespace

// After typing, the page and the signal agree on "bt", so there is nothing to write. Submitting
// empties only the signal; the page still holds "bt", and that difference costs one SetValue.
TEST_F(ComponentTest, AFieldsValueIsWrittenOnlyWhenThePageHoldsAnother) {
  ui::HeadlessHost host;
  host.mount(ui::component(AddForm));
  ui::NodeId input = host.find("input");
  host.clear_batches();
  host.input(input, "b");
  host.input(input, "bt");
  EXPECT_EQ(g_text->peek(), "bt");
  EXPECT_EQ(host.edits(), 0u) << "typing re-renders but writes nothing back";
  host.submit("form");
  EXPECT_EQ(host.value(input), "");
  ASSERT_EQ(host.edits(), 1u);
  EXPECT_EQ(host.batches()[0][0].op, ui::Op::SetValue);
}

// Covers text, attribute values, attribute names, tag names and raw content, each with input that
// would change the markup if it were written out as it is.
TEST_F(ComponentTest, HostileTextAndAttributesAreEscaped) {
  ui::HeadlessHost host;
  host.mount(el("div")
                 .attr("title", "\"><script>alert(1)</script>")
                 .attr("onclick", "alert(1)")
                 .attr("bad name", "x")
                 .add(el("a").attr("href", " JaVa\tScript:alert(1)").text("<b>&amp;</b>"))
                 .add(el("style").raw("p{color:red}</style><script>alert(1)</script>"))
                 .add(el("p").raw("<b>not raw</b>"))
                 .add(el("img onerror=alert(1)")));
  // The onclick attribute and the name with a blank are gone. The script link becomes # despite
  // its leading blank, mixed case and tab. Raw content is kept in style with each closing slash
  // escaped, but dropped in p, and the malformed tag name becomes a plain div.
  EXPECT_EQ(host.html(),
            "<div title=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"
            "<a href=\"#\">&lt;b&gt;&amp;amp;&lt;/b&gt;</a>"
            "<style>p{color:red}<\\/style><script>alert(1)<\\/script></style>"
            "<p></p><div></div></div>");
}

// Flag 1 on a Create edit marks an SVG node. The path gets it from the svg around it, so two nodes
// carry it and the button does not.
TEST_F(ComponentTest, SvgChildrenAreMadeInTheSvgNamespace) {
  ui::HeadlessHost host;
  host.mount(el("button").add(el("svg").attr("viewBox", "0 0 24 24").add(el("path").attr("d", "M12 15a3 3 0 100-6"))));
  const auto& batch = host.batches().at(0);
  int svg_nodes = 0;
  for (const auto& e : batch)
    if (e.op == ui::Op::Create && e.flags == 1) ++svg_nodes;
  EXPECT_EQ(svg_nodes, 2);
  EXPECT_EQ(host.html(), "<button><svg viewBox=\"0 0 24 24\"><path d=\"M12 15a3 3 0 100-6\"></path></svg></button>");
}

namespace {

ui::Signal<int>* g_changed_row = nullptr;

// Only row 7 depends on the signal. Every render still builds all 170 rows with new click
// handlers, so handlers that merely differ in identity must not cause edits.
Element Table500() {
  int changed = g_changed_row->get();
  std::vector<Element> rows;
  for (int i = 0; i < 170; ++i) {
    std::string cell = i == 7 ? std::to_string(changed) : "v" + std::to_string(i);
    rows.push_back(el("tr").key(std::int64_t{i}).on_click([] {}).add(el("td").cls("num").text(cell)));
  }
  return el("table").add(el("tbody").add(std::move(rows)));
}

}  // namespace

TEST_F(ComponentTest, AnUnchangedTreeSendsNoEditAndOneChangedTextSendsOne) {
  ui::HeadlessHost host;
  ui::Signal<int> changed(0);
  g_changed_row = &changed;
  host.mount(ui::component(Table500));
  EXPECT_GE(host.edits(), 1000u);  // 510 nodes created and placed, classed, listened
  host.clear_batches();
  // The value is already 0, so no edit may result.
  changed.set(0);
  host.poll();
  EXPECT_EQ(host.edits(), 0u);
  changed.set(1);
  host.poll();
  ASSERT_EQ(host.edits(), 1u);
  EXPECT_EQ(host.batches()[0][0].op, ui::Op::SetText);
  EXPECT_EQ(host.batches()[0][0].value, "1");
}

// Each edit becomes an array that starts with its op number; Insert puts the parent before the
// node. The line separator U+2028 is written as an escape, and the invalid byte \xff becomes
// U+FFFD.
TEST_F(ComponentTest, BatchesEncodeAsJsonTheBridgeReads) {
  ui::Batch batch{
      {.op = ui::Op::Create, .node = 3, .name = "div"},
      {.op = ui::Op::SetAttr, .node = 3, .name = "title", .value = "a\"b\\c\n\xe2\x80\xa8\xff"},
      {.op = ui::Op::Insert, .node = 3, .parent = 0, .before = 0},
  };
  EXPECT_EQ(ui::encode_batch(batch), R"([[1,3,"div",0],[3,3,"title","a\"b\\c\n\u2028\ufffd"],[9,0,3,0]])");

  // The null key must not make the message fail, and the handler ids keep their order, 5 before 2.
  auto event = ui::parse_page_message(
      R"({"k":"event","type":"input","ids":[5,2],"target":5,"value":"bt","key":null})");
  ASSERT_TRUE(event);
  const auto& e = std::get<ui::PageEvent>(*event);
  EXPECT_EQ(e.type, "input");
  EXPECT_EQ(e.handlers, (std::vector<std::uint32_t>{5, 2}));
  EXPECT_EQ(e.value, "bt");
  auto script = ui::parse_page_message(R"({"k":"script","id":4,"v":"true"})");
  ASSERT_TRUE(script);
  // The script's result stays JSON text and is not decoded here.
  EXPECT_EQ(std::get<ui::ScriptMessage>(*script).json, "true");
  // Valid JSON is not enough: an event without its other fields is refused.
  EXPECT_FALSE(ui::parse_page_message("{\"k\":\"event\"}"));
  EXPECT_FALSE(ui::parse_page_message("not json"));
}

namespace {

ui::Signal<bool>* g_shown = nullptr;

// An optional child, shown eagerly or made lazily, before a field, a details
// and a component with state of its own.
Element OptionalFirst() {
  // Read once, so the three optional children agree within a render. The lambdas are the lazy
  // form, where the child is built by a call instead of being passed in ready.
  const bool shown = g_shown->get();
  return el("div")
      .add_if(shown, el("p").cls("note").text("note"))
      .add_if(!shown, [] { return el("p").cls("waiting").text("waiting"); })
      .add_if(shown, [] { return ui::component(Card, CardProps{"X", 1}); })
      .add(el("input").cls("field"))
      .add(el("details").add(el("summary").text("more")).add(el("p").text("inside")))
      .add(ui::component(Counter, CounterProps{"n"}));
}

}  // namespace

// Optional children come and go in front of siblings that hold state. If a missing child gave up
// its slot, the later siblings would shift and be matched with the wrong nodes.
TEST_F(ComponentTest, AnOptionalChildKeepsItsSlotSoTheSiblingsAfterItKeepTheirNodesAndState) {
  ui::HeadlessHost host;
  ui::Signal<bool> shown(false);
  g_shown = &shown;
  host.mount(ui::component(OptionalFirst));
  EXPECT_FALSE(host.find(".note"));
  const ui::NodeId field = host.find("input.field");
  const ui::NodeId details = host.find("details");
  // These three steps create state that a rebuilt node or instance would lose: the typed value,
  // the open details and the count of 1.
  host.input(field, "typed");
  host.click("summary");
  host.click("li button");
  ASSERT_TRUE(host.attr(details, "open"));
  EXPECT_EQ(host.text(host.find("li")), "n:1");
  const int counter_renders = g_counter_renders;

  // The test starts at false, so every pass is a real change, and both directions are taken more
  // than once.
  for (bool show : {true, false, true, false, true}) {
    shown.set(show);
    host.poll();
    EXPECT_EQ(static_cast<bool>(host.find(".note")), show);
    EXPECT_EQ(static_cast<bool>(host.find(".card")), show);
    EXPECT_EQ(static_cast<bool>(host.find(".waiting")), !show);
    EXPECT_EQ(host.find("input.field"), field) << "the field is the same page node";
    EXPECT_EQ(host.value(field), "typed");
    EXPECT_EQ(host.find("details"), details);
    EXPECT_TRUE(host.attr(details, "open")) << "the details stays open";
    EXPECT_EQ(host.text(host.find("li")), "n:1") << "the component after it keeps its state";
  }
  EXPECT_EQ(g_counter_renders, counter_renders) << "nothing after the optional child renders again";
  // "<div>" is five characters long, so the note has to begin right after the opening tag and not
  // at the end of the children.
  EXPECT_EQ(host.html().find("<p class=\"note\">"), host.html().find("<div>") + 5) << "shown in its own place";
}
