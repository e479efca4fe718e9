/*
 * Keeps a page as a map of nodes by id and plays the browser's part on both sides of the runtime.
 * Edit batches arrive through `apply` and change the tree, while the HTML, text and selector
 * queries only read it. A simulated event walks parent links to gather the listening nodes, hands
 * that list to the runtime and then polls the shared io_context, so that work posted by handlers
 * has run before the call returns. Node 0 is the body and the root of every search; lookups use
 * the same 0 to say that nothing was found.
 */
#include "platform/ui/headless.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/ui/host.hpp"
#include "platform/ui/runtime.hpp"

namespace platform::ui {

namespace asio = boost::asio;

// One pass over the input, so an ampersand added here is not escaped again: a<b becomes a&lt;b.
// Quotes pass unchanged, since they have no special meaning between tags.
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Escapes the double quote as well, because `write_html` wraps values in double quotes and a bare
// one would end the value early. Single quotes need nothing there.
std::string escape_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

struct Node {
  bool is_text = false;
  bool svg = false;
  std::string name;  // tag, or text
  std::vector<Element::Attribute> attrs;
  // What `SetValue` or a simulated input last stored. It is kept apart from `attrs`, so it never
  // shows up in the HTML.
  std::string value;
  // Event type to flag bits: 1 prevents the default, 2 stops propagation, as `fire` reads them.
  std::map<std::string, std::uint8_t> listens;
  // Empty for the body, and for a node that was created or detached and is not inserted yet.
  std::optional<NodeId> parent;
  std::vector<NodeId> children;
};

// These have no closing tag, so `write_html` stops after their opening tag.
bool void_element(const std::string& tag) {
  static const char* const kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                       "link", "meta", "source", "track", "wbr"};
  return std::any_of(std::begin(kVoid), std::end(kVoid), [&](const char* v) { return tag == v; });
}

// One blank-free piece of a selector. An empty tag or id sets no condition, and an attribute
// without a value asks only that the attribute is present.
struct Compound {
  std::string tag;
  std::vector<std::string> classes;
  std::string id;
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
};

// Returns the compounds outermost first: `ul.menu [data-id="7"]` gives one with tag ul and class
// menu, then one with the attribute data-id equal to 7. An empty or blank selector gives an empty
// list, which callers must check before matching.
std::vector<Compound> parse_selector(std::string_view s) {
  std::vector<Compound> out;
  std::size_t i = 0;
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  auto read_name = [&] {
    std::size_t start = i;
    while (i < s.size() && name_char(s[i])) ++i;
    return std::string(s.substr(start, i - start));
  };
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    Compound c;
    // The tag is optional. Any other start than a name, '.', '#' or '[' ends in the exception
    // below, so '*' and '>' are rejected.
    if (name_char(s[i])) c.tag = read_name();
    while (i < s.size() && s[i] != ' ') {
      char kind = s[i++];
      if (kind == '.') {
        c.classes.push_back(read_name());
      } else if (kind == '#') {
        c.id = read_name();
      } else if (kind == '[') {
        std::string name = read_name();
        std::optional<std::string> value;
        if (i < s.size() && s[i] == '=') {
          ++i;
          // The opening character decides where the value ends: a quoted one runs to the same
          // quote and may contain blanks or ']', an unquoted one runs to ']'.
          char quote = i < s.size() && (s[i] == '"' || s[i] == '\'') ? s[i++] : 0;
          std::size_t start = i;
          while (i < s.size() && (quote ? s[i] != quote : s[i] != ']')) ++i;
          value = std::string(s.substr(start, i - start));
          if (quote && i < s.size()) ++i;
        }
        // Also catches a quote that was never closed, because the scan above then stopped at the
        // end of the selector.
        if (i >= s.size() || s[i] != ']') throw std::invalid_argument(fmt::format("bad selector {:?}", s));
        ++i;
        c.attrs.emplace_back(std::move(name), std::move(value));
      } else {
        throw std::invalid_argument(fmt::format("bad selector {:?}", s));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

struct HeadlessHost::Impl final : HostPort {
  // Other threads may keep the poster after the host is gone.
  struct PostTarget {
    // Guards `io`, and is held across the post itself, so the destructor cannot clear the pointer
    // and destroy the context between the test and the use.
    std::mutex mutex;
    asio::io_context* io = nullptr;
  };

  asio::io_context io;
  std::shared_ptr<PostTarget> post_target = std::make_shared<PostTarget>();
  std::unordered_map<NodeId, Node> nodes;
  std::vector<Batch> batches;
  // Sum of the sizes of `batches`; the two are cleared together.
  std::size_t edit_total = 0;
  std::vector<Evaluated> scripts;
  std::vector<std::string> clipboard;
  // While this is set, clipboard writes fail with it and record nothing.
  std::optional<std::string> clipboard_failure;
  std::vector<std::string> opened;
  std::unique_ptr<Runtime> runtime;

  Impl() {
    post_target->io = &io;
    // No edit ever creates the body. The runtime numbers its nodes from 1 and inserts top-level
    // ones under 0, which would throw without this entry.
    nodes[0].name = "body";
    runtime = std::make_unique<Runtime>(*this);
  }

  ~Impl() override {
    // Goes first because dropping the components cancels their tasks, and those need `io` and the
    // page alive to finish.
    runtime.reset();
    // Cancelled tasks finish their last wait, and blocking work posts back,
    // before the executor goes away.
    io.restart();
    // Five seconds is only the upper limit: the call returns as soon as no work is left.
    io.run_for(std::chrono::seconds(5));
    // From here on, a poster kept by another thread finds null and discards its function.
    std::lock_guard lock(post_target->mutex);
    post_target->io = nullptr;
  }

  void post(std::function<void()> fn) override { asio::post(io, std::move(fn)); }

  std::function<void(std::function<void()>)> poster() override {
    // Captures the shared target rather than `this`, so the function may outlive the host.
    return [target = post_target](std::function<void()> fn) {
      std::lock_guard lock(target->mutex);
      if (target->io) asio::post(*target->io, std::move(fn));
    };
  }

  // Unlinks both directions but leaves the node and its subtree in the map, so a move can insert
  // them again. A freshly created node has no parent and passes through untouched.
  void detach(NodeId id) {
    Node& n = nodes.at(id);
    if (!n.parent) return;
    auto& siblings = nodes.at(*n.parent).children;
    std::erase(siblings, id);
    n.parent.reset();
  }

  void erase_subtree(NodeId id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    // Copied because erasing the entry destroys the vector that the loop below walks.
    auto children = it->second.children;
    nodes.erase(it);
    for (NodeId c : children) erase_subtree(c);
  }

  // Only the two create operations may bring in a new id. The others look the node up in a way
  // that throws when it is unknown, so a wrong edit shows at once.
  void apply_edit(const Edit& e) {
    switch (e.op) {
      case Op::Create: {
        Node& n = nodes[e.node];
        n.name = e.name;
        // In a `Create` edit, bit 0 of the flags is the svg mark; in a `Listen` edit the same
        // field holds the listener bits.
        n.svg = e.flags & 1;
        break;
      }
      case Op::CreateText: {
        Node& n = nodes[e.node];
        n.is_text = true;
        n.name = e.value;
        break;
      }
      case Op::SetAttr: {
        auto& attrs = nodes.at(e.node).attrs;
        // An existing attribute is changed in place, so its position in the HTML output stays the
        // same.
        auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == e.name; });
        if (it == attrs.end())
          attrs.emplace_back(e.name, e.value);
        else
          it->second = e.value;
        break;
      }
      case Op::RemoveAttr:
        std::erase_if(nodes.at(e.node).attrs, [&](const auto& a) { return a.first == e.name; });
        break;
      case Op::SetText:
        nodes.at(e.node).name = e.value;
        break;
      case Op::SetValue:
        nodes.at(e.node).value = e.value;
        break;
      case Op::Listen:
        nodes.at(e.node).listens[e.name] = e.flags;
        break;
      case Op::Unlisten:
        nodes.at(e.node).listens.erase(e.name);
        break;
      case Op::Insert:
      case Op::Move: {
        if (!nodes.contains(e.node) || !nodes.contains(e.parent)) throw std::logic_error("edit names an unknown node");
        // Must come before the search for `e.before`: taking a node out of the same list shifts
        // its siblings and would invalidate an iterator found earlier. Moving 7 before 5 in 5, 6,
        // 7 first leaves 5, 6 and then gives 7, 5, 6.
        detach(e.node);
        auto& siblings = nodes.at(e.parent).children;
        // A `before` of 0 means append.
        auto at = e.before ? std::find(siblings.begin(), siblings.end(), e.before) : siblings.end();
        if (e.before && at == siblings.end()) throw std::logic_error("insert before a node of another parent");
        siblings.insert(at, e.node);
        nodes.at(e.node).parent = e.parent;
        break;
      }
      case Op::Remove:
        if (!nodes.contains(e.node)) throw std::logic_error("removal of an unknown node");
        detach(e.node);
        erase_subtree(e.node);
        break;
    }
  }

  // The batch is counted and recorded only after every edit has been applied without throwing.
  void apply(const Batch& batch) override {
    for (const Edit& e : batch) apply_edit(e);
    edit_total += batch.size();
    batches.push_back(batch);
  }

  void evaluate(std::uint64_t script, const std::string& body) override { scripts.push_back(Evaluated{script, body}); }

  rt::Result<void> write_clipboard(const std::string& text) override {
    if (clipboard_failure) return rt::fail(*clipboard_failure);
    clipboard.push_back(text);
    return {};
  }

  void open_external(const std::string& target) override { opened.push_back(target); }

  asio::any_io_executor executor() override { return io.get_executor(); }

  // Runs what is ready without waiting for timers that are still pending. A context that ran out
  // of work stays stopped until `restart`, hence the call in each round. The loop ends at the
  // first round that runs nothing, and the cap of 1000 bounds work that keeps posting more.
  void poll() {
    for (int round = 0; round < 1000; ++round) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }

  // --- reading the page ----------------------------------------------------

  void write_html(NodeId id, std::string& out) const {
    const Node& n = nodes.at(id);
    if (n.is_text) {
      const Node* parent = n.parent ? &nodes.at(*n.parent) : nullptr;
      if (parent && !parent->is_text && parent->name == "style") {
        // Style text is not escaped in HTML, so the one sequence that would
        // end the element early is broken up instead.
        std::string raw = n.name;
        // Two characters become three, so the search resumes just behind the replacement.
        for (std::size_t at = 0; (at = raw.find("</", at)) != std::string::npos; at += 3) raw.replace(at, 2, "<\\/");
        out += raw;
      } else {
        out += escape_text(n.name);
      }
      return;
    }
    out += '<';
    out += n.name;
    for (const auto& [name, value] : n.attrs) {
      out += ' ';
      out += name;
      out += "=\"";
      out += escape_attribute(value);
      out += '"';
    }
    out += '>';
    // Inside svg the list of void names does not apply, and the element gets its closing tag.
    if (void_element(n.name) && !n.svg) return;
    for (NodeId c : n.children) write_html(c, out);
    out += "</";
    out += n.name;
    out += '>';
  }

  // Joins the text nodes in document order with nothing between them, so the texts of neighbouring
  // elements run together.
  void write_text(NodeId id, std::string& out) const {
    const Node& n = nodes.at(id);
    if (n.is_text) {
      out += n.name;
      return;
    }
    for (NodeId c : n.children) write_text(c, out);
  }

  // Compares whole blank-separated words: "btn" matches "btn big" but not "btn-big".
  static bool has_class(const Node& n, std::string_view cls) {
    for (const auto& [name, value] : n.attrs) {
      if (name != "class") continue;
      std::size_t i = 0;
      while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        std::size_t start = i;
        while (i < value.size() && value[i] != ' ') ++i;
        if (std::string_view(value).substr(start, i - start) == cls) return true;
      }
    }
    return false;
  }

  // The pointer leads into the node and holds only until its attributes change.
  static const std::string* attribute(const Node& n, std::string_view name) {
    for (const auto& [k, v] : n.attrs)
      if (k == name) return &v;
    return nullptr;
  }

  bool matches(const Node& n, const Compound& c) const {
    if (n.is_text) return false;
    if (!c.tag.empty() && n.name != c.tag) return false;
    for (const auto& cls : c.classes)
      if (!has_class(n, cls)) return false;
    if (!c.id.empty()) {
      const std::string* id = attribute(n, "id");
      if (!id || *id != c.id) return false;
    }
    for (const auto& [name, value] : c.attrs) {
      const std::string* v = attribute(n, name);
      if (!v || (value && *v != *value)) return false;
    }
    return true;
  }

  // Matches from right to left: `chain[last]` must fit this node and the earlier compounds some
  // ancestors. Each ancestor is tried in turn, because the nearest one that fits may itself lack
  // the outer ancestors the chain needs. The body is left out.
  bool matches_chain(NodeId id, const std::vector<Compound>& chain, std::size_t last) const {
    const Node& n = nodes.at(id);
    if (!matches(n, chain[last])) return false;
    if (last == 0) return true;
    for (auto p = n.parent; p && *p != 0; p = nodes.at(*p).parent)
      if (matches_chain(*p, chain, last - 1)) return true;
    return false;
  }

  // Adds a node before visiting its children, which gives document order. The starting node itself
  // is not tested.
  void collect(NodeId id, const std::vector<Compound>& chain, std::vector<NodeId>& out, bool first_only) const {
    for (NodeId c : nodes.at(id).children) {
      // Checked for every child, so a match found deep in one branch also stops the levels above
      // it.
      if (first_only && !out.empty()) return;
      if (matches_chain(c, chain, chain.size() - 1)) out.push_back(c);
      collect(c, chain, out, first_only);
    }
  }

  // Collects the whole path before any handler runs, since handlers may change the tree. An
  // unknown target throws from the lookup.
  Dispatch fire(std::string type, NodeId target, std::string key) {
    Dispatch d;
    PageEvent ev;
    ev.type = type;
    ev.target = target;
    ev.key = std::move(key);
    const Node& t = nodes.at(target);
    // For other elements the value stays unset, and the runtime passes their handlers an empty
    // string.
    if (!t.is_text && (t.name == "input" || t.name == "textarea" || t.name == "select")) ev.value = t.value;
    for (std::optional<NodeId> id = target; id; id = nodes.at(*id).parent) {
      const Node& n = nodes.at(*id);
      auto l = n.listens.find(type);
      if (l == n.listens.end()) continue;
      ev.handlers.push_back(*id);
      // The registered flags decide this, not what the handler does when it runs.
      if (l->second & 1) d.default_prevented = true;
      // Tested after the node was added, so the listener that stops the event still gets it: with
      // such a listener on a button and a plain one on its form, `handlers` is 1.
      if (l->second & 2) break;
    }
    d.handlers = ev.handlers.size();
    if (!ev.handlers.empty()) runtime->dispatch(ev);
    poll();
    return d;
  }
};

HeadlessHost::HeadlessHost() : impl_(std::make_unique<Impl>()) {}
HeadlessHost::~HeadlessHost() = default;

void HeadlessHost::mount(Element root, Contexts contexts) {
  impl_->runtime->mount(std::move(root), std::move(contexts));
  impl_->poll();
}

void HeadlessHost::unmount() {
  impl_->runtime->unmount();
  impl_->poll();
}

Runtime& HeadlessHost::runtime() { return *impl_->runtime; }

std::string HeadlessHost::html() const {
  std::string out;
  for (NodeId c : impl_->nodes.at(0).children) impl_->write_html(c, out);
  return out;
}

std::string HeadlessHost::html(NodeId node) const {
  std::string out;
  if (exists(node)) impl_->write_html(node, out);
  return out;
}

std::string HeadlessHost::text(NodeId node) const {
  std::string out;
  if (exists(node)) impl_->write_text(node, out);
  return out;
}

std::optional<std::string> HeadlessHost::attr(NodeId node, std::string_view name) const {
  if (!exists(node)) return std::nullopt;
  const std::string* v = Impl::attribute(impl_->nodes.at(node), name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::string HeadlessHost::value(NodeId node) const { return exists(node) ? impl_->nodes.at(node).value : ""; }

NodeId HeadlessHost::find(std::string_view selector) const {
  auto chain = parse_selector(selector);
  std::vector<NodeId> out;
  // `collect` starts from the last compound and needs at least one, so a blank selector finds
  // nothing.
  if (!chain.empty()) impl_->collect(0, chain, out, true);
  return out.empty() ? 0 : out.front();
}

std::vector<NodeId> HeadlessHost::find_all(std::string_view selector) const {
  auto chain = parse_selector(selector);
  std::vector<NodeId> out;
  if (!chain.empty()) impl_->collect(0, chain, out, false);
  return out;
}

// Refuses 0 although the body is in the map, so passing on the result of a failed `find` gives
// empty answers.
bool HeadlessHost::exists(NodeId node) const { return node != 0 && impl_->nodes.contains(node); }

// Turns "not found" into an exception, so the selector overloads never fire an event at node 0.
NodeId HeadlessHost::must_find(std::string_view selector) const {
  NodeId id = find(selector);
  if (!id) throw std::invalid_argument(fmt::format("nothing in the page matches {:?}", selector));
  return id;
}

HeadlessHost::Dispatch HeadlessHost::click(NodeId node) {
  Dispatch d = impl_->fire("click", node, "");
  // The browser's default action: a click in a details' summary opens or
  // shuts it, on the page only.
  if (d.default_prevented) return d;
  // Handlers and renders have already run, so the clicked node may be gone; each step looks its id
  // up afresh.
  for (std::optional<NodeId> id = node; id && impl_->nodes.contains(*id); id = impl_->nodes.at(*id).parent) {
    const auto& n = impl_->nodes.at(*id);
    if (n.is_text || n.name != "summary") continue;
    // The summary has to be a direct child of the details element.
    if (!n.parent || !impl_->nodes.contains(*n.parent)) break;
    auto& details = impl_->nodes.at(*n.parent);
    if (details.name != "details") break;
    auto& attrs = details.attrs;
    // Presence alone means open, so toggling adds or erases the attribute. The runtime is not
    // told.
    auto open = std::find_if(attrs.begin(), attrs.end(), [](const auto& a) { return a.first == "open"; });
    if (open == attrs.end())
      attrs.emplace_back("open", "");
    else
      attrs.erase(open);
    break;
  }
  return d;
}

HeadlessHost::Dispatch HeadlessHost::input(NodeId node, std::string value) {
  // Stored before firing, because `fire` copies the node's value into the event.
  impl_->nodes.at(node).value = std::move(value);
  return impl_->fire("input", node, "");
}

HeadlessHost::Dispatch HeadlessHost::submit(NodeId node) { return impl_->fire("submit", node, ""); }

HeadlessHost::Dispatch HeadlessHost::keydown(NodeId node, std::string key) {
  return impl_->fire("keydown", node, std::move(key));
}

const std::vector<Batch>& HeadlessHost::batches() const { return impl_->batches; }
std::size_t HeadlessHost::edits() const { return impl_->edit_total; }
void HeadlessHost::clear_batches() {
  impl_->batches.clear();
  impl_->edit_total = 0;
}

void HeadlessHost::poll() { impl_->poll(); }

void HeadlessHost::run_for(std::chrono::milliseconds duration) {
  // The guard counts as work, so the wait lasts the full duration even when nothing is queued.
  auto guard = asio::make_work_guard(impl_->io);
  impl_->io.restart();
  impl_->io.run_for(duration);
  guard.reset();
  impl_->poll();
}

bool HeadlessHost::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto guard = asio::make_work_guard(impl_->io);
  for (;;) {
    impl_->poll();
    // Tested before the deadline, so even a zero timeout gets one poll and one check.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    impl_->io.restart();
    // Waits at most 5 ms for a handler, so `done` is asked again regularly even if what it watches
    // changes outside this context.
    impl_->io.run_one_for(std::chrono::milliseconds(5));
  }
}

const std::vector<HeadlessHost::Evaluated>& HeadlessHost::scripts() const { return impl_->scripts; }

void HeadlessHost::send(std::uint64_t script, std::string json) {
  impl_->runtime->script_message(script, std::move(json));
  impl_->poll();
}

void HeadlessHost::fail_script(std::uint64_t script, std::string message) {
  impl_->runtime->script_failed(script, message);
  impl_->poll();
}

const std::vector<std::string>& HeadlessHost::clipboard() const { return impl_->clipboard; }
// Passing no error lets writes succeed again.
void HeadlessHost::fail_clipboard(std::optional<std::string> error) { impl_->clipboard_failure = std::move(error); }
const std::vector<std::string>& HeadlessHost::opened() const { return impl_->opened; }

}  // namespace platform::ui
