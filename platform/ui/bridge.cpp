/*
 * Holds the script that runs in the page and the C++ that talks to it. The text from bridge_script
 * must run first, since it defines window.__tolvane, which the texts from apply_call and
 * script_call use. Going out, edit batches and script bodies become JavaScript calls; coming back,
 * the page posts JSON objects tagged by k, and parse_page_message turns each into one PageMessage
 * alternative or nullopt. A batch also needs the ready message to have come: until then id 0, the
 * body, names nothing in the page's node map.
 */
#include "platform/ui/bridge.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace platform::ui {

namespace {

// Kept whole, in one string, so the page's half of the protocol can be read next to
// the edit codes of edits.hpp. Events are caught once, on the document: the
// walk from the target up decides preventDefault and stopPropagation while
// the event is still being dispatched, and reports the handlers it passed.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  const SVG = 'http://www.w3.org/2000/svg';
  const nodes = new Map();
  const ids = new WeakMap();
  const listens = new Map();
  const post = (m) => { try { POST(JSON.stringify(m)); } catch (e) { console.error(e); } };
  const track = (id, n) => { nodes.set(id, n); ids.set(n, id); };
  const forget = (n) => {
    const id = ids.get(n);
    if (id !== undefined) { nodes.delete(id); listens.delete(id); }
    for (let c = n.firstChild; c; c = c.nextSibling) forget(c);
  };
  const edit = (e) => {
    const n = nodes.get(e[1]);
    switch (e[0]) {
      case 1: track(e[1], e[3] ? document.createElementNS(SVG, e[2]) : document.createElement(e[2])); break;
      case 2: track(e[1], document.createTextNode(e[2])); break;
      case 3: n.setAttribute(e[2], e[3]); break;
      case 4: n.removeAttribute(e[2]); break;
      case 5: n.data = e[2]; break;
      case 6: if (n.value !== e[2]) n.value = e[2]; break;
      case 7: { let l = listens.get(e[1]); if (!l) listens.set(e[1], l = {}); l[e[2]] = e[3]; break; }
      case 8: { const l = listens.get(e[1]); if (l) delete l[e[2]]; break; }
      case 9: case 10: n.insertBefore(nodes.get(e[2]), e[3] ? nodes.get(e[3]) : null); break;
      case 11: if (n) { n.remove(); forget(n); } break;
    }
  };
  const apply = (batch) => {
    for (const e of batch) {
      try { edit(e); } catch (err) { post({k: 'error', msg: String(err) + ' in ' + JSON.stringify(e)}); }
    }
  };
  const onEvent = (ev) => {
    const found = [];
    let target;
    for (let n = ev.target; n; n = n.parentNode) {
      const id = ids.get(n);
      if (id === undefined) continue;
      if (target === undefined) target = id;
      const l = listens.get(id);
      const f = l ? l[ev.type] : undefined;
      if (f === undefined) continue;
      found.push(id);
      if (f & 1) ev.preventDefault();
      if (f & 2) { ev.stopPropagation(); break; }
    }
    if (!found.length) return;
    const t = ev.target;
    post({k: 'event', type: ev.type, ids: found, target: target || 0,
          value: t && typeof t.value === 'string' ? t.value : null,
          key: typeof ev.key === 'string' ? ev.key : null});
  };
  for (const type of ['click', 'input', 'submit', 'keydown']) document.addEventListener(type, onEvent);
  const run = (id, fn) => {
    const send = id ? (v) => post({k: 'script', id, v: JSON.stringify(v === undefined ? null : v)}) : () => {};
    Promise.resolve().then(() => fn(send)).catch((e) => post({k: 'script_error', id, msg: String(e && e.stack || e)}));
  };
  window.__tolvane = {apply, run};
  const ready = () => { track(0, document.body); post({k: 'ready'}); };
  if (document.body) ready(); else document.addEventListener('DOMContentLoaded', ready);
})();
)JS";

}  // namespace

// Puts the caller's expression in the place of the word POST: with post = f, the call
// POST(JSON.stringify(m)) becomes (f)(JSON.stringify(m)). The parentheses let a whole expression,
// such as an arrow function, be called there.
std::string bridge_script(std::string_view post) {
  std::string out(kBridge);
  const std::string_view marker = "POST(";
  // The marker is part of kBridge, so find succeeds. Only the first match is replaced, so the
  // script must keep to a single POST( call, the one inside its own post function.
  auto at = out.find(marker);
  out.replace(at, marker.size(), fmt::format("({})(", post));
  return out;
}

std::string script_call(std::uint64_t id, std::string_view body) {
  // The body becomes that of an async function, so it may use await as well as send. The line
  // break after it keeps a line comment at its end from swallowing the closing brackets. With id 0
  // the page hands over a send that does nothing, though a failure is still posted.
  return fmt::format("window.__tolvane.run({}, async (send) => {{\n{}\n}});", id, body);
}

std::string apply_call(std::string_view encoded_batch) {
  // The batch goes in as an array literal, not as a string to be parsed: [[11,5]] gives
  // window.__tolvane.apply([[11,5]]); and so must be valid JavaScript as well as JSON.
  return fmt::format("window.__tolvane.apply({});", encoded_batch);
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  // The final false turns exceptions off: malformed text gives a discarded value, which ends as
  // nullopt like a message of the wrong shape.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto kind = j.find("k");
  if (kind == j.end() || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The parser stores a whole number without a sign as unsigned, so -1, 1.5 and "7" all give
  // nullopt here.
  auto id_of = [&](const char* name) -> std::optional<std::uint64_t> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  if (k == "ready") return PageReady{};
  if (k == "event") {
    PageEvent e;
    auto type = text_of("type");
    auto handlers = j.find("ids");
    if (!type || handlers == j.end() || !handlers->is_array()) return std::nullopt;
    e.type = *type;
    // The ids keep the order of the page's walk, from the target outwards. One entry that is not
    // an unsigned 32-bit number rejects the whole event, so no partial handler list gets out.
    for (const auto& h : *handlers) {
      if (!h.is_number_unsigned() || h.get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
      e.handlers.push_back(h.get<std::uint32_t>());
    }
    e.target = static_cast<std::uint32_t>(id_of("target").value_or(0));
    // The page sends null when the target has no string value; text_of makes that nullopt, which
    // stays distinct from the "" of an emptied field.
    e.value = text_of("value");
    e.key = text_of("key").value_or("");
    return e;
  }
  if (k == "script") {
    auto id = id_of("id");
    // The value is JSON text inside a JSON string, so the parse above took off only the outer
    // layer: a sent {"a":1} is still the text {"a":1} here.
    auto value = text_of("v");
    if (!id || !value) return std::nullopt;
    return ScriptMessage{*id, *value};
  }
  if (k == "script_error") {
    auto id = id_of("id");
    if (!id) return std::nullopt;
    // Only the id is required: a failure without a message is still reported, with empty text, so
    // the script it belongs to can be told.
    return ScriptFailure{*id, text_of("msg").value_or("")};
  }
  if (k == "error") return PageError{text_of("msg").value_or("")};
  return std::nullopt;
}

}  // namespace platform::ui
