/*
 * Renders components into element trees, compares them with the mounted fibers and collects the
 * differences as page edits for the host. Setting a signal only queues the components and effects
 * that read it and posts a flush; the flush re-renders outer components before inner ones, sends
 * one batch, runs the due effects and repeats while more is queued. Page events enter through
 * `dispatch`, which runs the handlers and then flushes in the same call. The fiber tree, the node
 * map and the queues have no locks, so all of this must stay on the UI thread, and other threads
 * come in through the host's poster.
 */
#include "platform/ui/runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/diagnostics.hpp"

namespace platform::ui::detail {

// Returned by reference so that a scope can save the pointer, replace it and put it back.
Observer*& current_observer() {
  thread_local Observer* observer = nullptr;
  return observer;
}

// Set by `render` while a component's body runs. Hooks find their slots through it and throw when
// it is null.
Instance*& current_instance() {
  thread_local Instance* instance = nullptr;
  return instance;
}

namespace {

// Lets `current_runtime` fall back on the newest runtime of this thread when no scope is active.
thread_local std::vector<RuntimeImpl*> live_runtimes;
thread_local RuntimeImpl* active_runtime = nullptr;

// Restores the previous runtime rather than null because scopes nest: `dispatch` opens one and
// then calls `flush`, which opens another.
class ActiveScope {
 public:
  explicit ActiveScope(RuntimeImpl* r) : saved_(active_runtime) { active_runtime = r; }
  ~ActiveScope() { active_runtime = saved_; }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  RuntimeImpl* saved_;
};

bool is_field(const std::string& tag) { return tag == "input" || tag == "textarea" || tag == "select"; }

// The bits of a `Listen` edit: 1 for preventing the default, 2 for stopping propagation, 3 for
// both.
std::uint8_t listen_flags(Listen l) {
  return static_cast<std::uint8_t>((l.prevent_default ? 1 : 0) | (l.stop_propagation ? 2 : 0));
}

// Which children keep their place when a list is reordered: those on a
// longest increasing run of old positions. Every other kept child is moved.
std::vector<char> stable_children(const std::vector<int>& from) {
  // For old positions 2, 0, 1 the longest increasing run is 0, 1, so the result is 0, 1, 1 and
  // only the first child moves. An entry of -1 is a new child and never counts as staying.
  std::vector<char> stays(from.size(), 0);
  // Quick way out for the common case: when the kept children are still in their old order, they
  // all stay and the search below is skipped.
  int last = -1;
  bool increasing = true;
  for (int f : from) {
    if (f < 0) continue;
    if (f < last) {
      increasing = false;
      break;
    }
    last = f;
  }
  if (increasing) {
    for (std::size_t i = 0; i < from.size(); ++i) stays[i] = from[i] >= 0;
    return stays;
  }
  std::vector<std::size_t> tails;  // index into `from` of the smallest tail of each run length
  std::vector<std::ptrdiff_t> prev(from.size(), -1);
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i] < 0) continue;
    // The positions behind `tails` are always ascending, which is what makes the binary search
    // valid. No position occurs twice, since each old fiber is taken only once.
    auto it = std::lower_bound(tails.begin(), tails.end(), from[i],
                               [&](std::size_t t, int v) { return from[t] < v; });
    if (it != tails.begin()) prev[i] = static_cast<std::ptrdiff_t>(*(it - 1));
    if (it == tails.end())
      tails.push_back(i);
    else
      *it = i;
  }
  // Follows the links back from the end of the longest run and marks its members.
  for (std::ptrdiff_t i = tails.empty() ? -1 : static_cast<std::ptrdiff_t>(tails.back()); i >= 0; i = prev[i])
    stays[static_cast<std::size_t>(i)] = 1;
  return stays;
}

}  // namespace

// Held by shared_ptr so that a posted flush can keep a weak pointer and do nothing once the
// runtime is gone.
class RuntimeImpl : public std::enable_shared_from_this<RuntimeImpl> {
 public:
  explicit RuntimeImpl(HostPort& h) : host(h) {
    // The root stands for the page's body. It is a tag that no `Create` edit announces, and it
    // gives upward walks such as `dom_parent_of` a place to stop.
    root.kind = Element::Kind::Tag;
    root.name = "body";
    live_runtimes.push_back(this);
  }
  ~RuntimeImpl() { std::erase(live_runtimes, this); }

  // What is handed down the tree: the nearest component, whether children are svg, and how many
  // components enclose this point.
  struct Scope {
    Instance* owner;
    bool svg;
    int depth;
  };

  HostPort& host;
  Fiber root;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> root_contexts;
  // Raw pointers used by `dispatch`, so `unmount` must erase an entry before its fiber is freed.
  std::unordered_map<std::uint32_t, Fiber*> nodes;
  // Ids are counted up and not handed out again, so a late event for a removed node finds nothing
  // instead of a stranger. 0 is left for the body and for "none".
  std::uint32_t next_id = 1;
  // The `dirty` flag on each instance keeps it from being queued twice. The shared pointers let an
  // instance unmounted meanwhile be examined and skipped.
  std::vector<std::shared_ptr<Instance>> dirty;
  std::vector<std::shared_ptr<Effect>> effects_due;
  bool flush_posted = false;
  bool flushing = false;
  std::uint64_t render_count = 0;
  // Weak, so an entry here does not keep its sink alive.
  std::unordered_map<std::uint64_t, std::weak_ptr<ScriptSink>> scripts;
  std::uint64_t next_script = 1;
  // Edits gathered since the last `send`, in the order the page must apply them.
  Batch out;

  std::uint32_t new_node(Fiber* f) {
    std::uint32_t id = next_id++;
    nodes.emplace(id, f);
    return id;
  }

  // Several signals set in a row lead to one posted flush. During a flush no post is needed,
  // because its loop looks at the queues again.
  void schedule_flush() {
    if (flush_posted || flushing) return;
    flush_posted = true;
    host.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->flush_posted = false;
        self->flush();
      }
    });
  }

  // Decides between patching a fiber and replacing it. Tags must agree in name and components in
  // type; two texts, fragments or empties always fit.
  static bool same_type(const Fiber& f, const Element& e) {
    if (f.kind != e.kind_) return false;
    if (f.kind == Element::Kind::Tag) return f.name == e.name_;
    if (f.kind == Element::Kind::Component) return f.instance->component->type() == e.component_->type();
    return true;
  }

  // Fragments and components have no page node of their own, so the search goes down into their
  // children. 0 means that nothing is rendered.
  static std::uint32_t first_node(const Fiber& f) {
    if (f.kind == Element::Kind::Text || f.kind == Element::Kind::Tag) return f.id;
    for (const auto& c : f.children)
      if (std::uint32_t id = first_node(*c)) return id;
    return 0;
  }

  // Emits one edit for each topmost page node. All of them use the same `before` and go in order,
  // so A and then B before X ends as A, B, X.
  void place(const Fiber& f, std::uint32_t parent, std::uint32_t before, Op op) {
    if (f.kind == Element::Kind::Text || f.kind == Element::Kind::Tag) {
      out.push_back(Edit{.op = op, .node = f.id, .parent = parent, .before = before});
      return;
    }
    for (const auto& c : f.children) place(*c, parent, before, op);
  }

  Element render(Instance& in) {
    ++render_count;
    Instance* saved = current_instance();
    current_instance() = &in;
    ObserverScope reads(&in);
    // Back to the start, so that the n-th hook call meets the n-th slot again.
    in.cursor = 0;
    // Cleared before the body runs, so a signal set during the render can queue this instance
    // again.
    in.dirty = false;
    Element result;
    try {
      result = in.component->render();
      // Too few hooks only cause this warning, whereas an extra one throws in `hook_slot` and ends
      // in the catch below.
      if (!in.first_render && in.cursor != in.hooks.size())
        warn("a component called fewer hooks than in its first render");
    } catch (const std::exception& e) {
      warn(fmt::format("a component's render failed and renders nothing: {}", e.what()));
      result = Element();
    }
    in.first_render = false;
    current_instance() = saved;
    return result;
  }

  void set_attributes(Fiber& f, std::vector<Element::Attribute>&& attrs) {
    bool field = is_field(f.name);
    if (field) {
      // The page's value property is written only when it differs from what
      // the page holds: writing it again would move the caret and drop typing.
      auto it = std::find_if(attrs.begin(), attrs.end(), [](const auto& a) { return a.first == "value"; });
      if (it != attrs.end()) {
        if (f.page_value != it->second) {
          out.push_back(Edit{.op = Op::SetValue, .node = f.id, .value = it->second});
          f.page_value = it->second;
        }
        // Taken out so that the comparison below does not also write it as an attribute.
        attrs.erase(it);
      }
    }
    auto& old = f.attrs;
    // With the same names in the same order, the values can be compared pair by pair. Otherwise
    // both lists are searched: going from class=a, id=x to class=b removes id and sets class. On
    // mount the old list is empty, so every attribute is sent.
    bool same_names = old.size() == attrs.size();
    for (std::size_t i = 0; same_names && i < attrs.size(); ++i) same_names = old[i].first == attrs[i].first;
    if (same_names) {
      for (std::size_t i = 0; i < attrs.size(); ++i)
        if (old[i].second != attrs[i].second)
          out.push_back(Edit{.op = Op::SetAttr, .node = f.id, .name = attrs[i].first, .value = attrs[i].second});
    } else {
      for (const auto& a : old) {
        bool kept = std::any_of(attrs.begin(), attrs.end(), [&](const auto& n) { return n.first == a.first; });
        if (!kept) out.push_back(Edit{.op = Op::RemoveAttr, .node = f.id, .name = a.first});
      }
      for (const auto& a : attrs) {
        auto it = std::find_if(old.begin(), old.end(), [&](const auto& o) { return o.first == a.first; });
        if (it == old.end() || it->second != a.second)
          out.push_back(Edit{.op = Op::SetAttr, .node = f.id, .name = a.first, .value = a.second});
      }
    }
    old = std::move(attrs);
  }

  void set_listeners(Fiber& f, std::vector<Listener>&& listeners) {
    // Handlers change identity on every render; the page only needs to know
    // which types are listened to and how, so only that makes edits.
    for (const auto& o : f.listeners) {
      bool kept = std::any_of(listeners.begin(), listeners.end(), [&](const auto& l) { return l.type == o.type; });
      if (!kept) out.push_back(Edit{.op = Op::Unlisten, .node = f.id, .name = o.type});
    }
    std::vector<FiberListener> next;
    next.reserve(listeners.size());
    for (auto& l : listeners) {
      // New or changed flags send `Listen` again, which overwrites the page's entry for that type.
      auto it = std::find_if(f.listeners.begin(), f.listeners.end(), [&](const auto& o) { return o.type == l.type; });
      if (it == f.listeners.end() || listen_flags(it->flags) != listen_flags(l.flags))
        out.push_back(Edit{.op = Op::Listen, .node = f.id, .flags = listen_flags(l.flags), .name = l.type});
      // The new handler is stored even when no edit is needed, so `dispatch` calls the closure of
      // the latest render.
      next.push_back(FiberListener{std::move(l.type), std::move(l.handler), l.flags});
    }
    f.listeners = std::move(next);
  }

  // Builds the fiber and its page nodes but leaves placing the topmost ones to the caller. A tag's
  // children are inserted into it before the tag itself is placed, so a list with one item gives
  // two creates, the item's insert and then the list's, and the subtree enters the page complete.
  std::unique_ptr<Fiber> mount(Element&& e, Fiber* parent, const Scope& s) {
    auto f = std::make_unique<Fiber>();
    f->kind = e.kind_;
    f->parent = parent;
    f->key = std::move(e.key_);
    switch (e.kind_) {
      case Element::Kind::Empty:
        break;
      case Element::Kind::Text:
        f->id = new_node(f.get());
        f->raw = e.raw_;
        f->name = std::move(e.name_);
        out.push_back(Edit{.op = Op::CreateText, .node = f->id, .value = f->name});
        break;
      case Element::Kind::Tag: {
        f->id = new_node(f.get());
        f->name = std::move(e.name_);
        f->svg = s.svg || f->name == "svg";
        out.push_back(Edit{.op = Op::Create, .node = f->id, .flags = static_cast<std::uint8_t>(f->svg), .name = f->name});
        set_attributes(*f, std::move(e.attrs_));
        set_listeners(*f, std::move(e.listeners_));
        // A foreignObject is itself svg, but what it contains is HTML again.
        Scope inner{s.owner, f->svg && f->name != "foreignObject", s.depth};
        f->children.reserve(e.children_.size());
        for (auto& c : e.children_) {
          auto child = mount(std::move(c), f.get(), inner);
          place(*child, f->id, 0, Op::Insert);
          f->children.push_back(std::move(child));
        }
        break;
      }
      case Element::Kind::Fragment:
        f->children.reserve(e.children_.size());
        // Nothing is placed here: the caller's `place` goes down through the fragment to these
        // nodes.
        for (auto& c : e.children_) f->children.push_back(mount(std::move(c), f.get(), s));
        break;
      case Element::Kind::Component: {
        auto in = std::make_shared<Instance>();
        in->runtime = this;
        // Stays valid when lists are reordered, because only the unique_ptrs move and not the
        // fibers.
        in->fiber = f.get();
        in->parent = s.owner;
        in->component = std::move(e.component_);
        in->depth = s.depth + 1;
        f->instance = in;
        Element rendered = render(*in);
        f->children.push_back(mount(std::move(rendered), f.get(), Scope{in.get(), s.svg, in->depth}));
        break;
      }
    }
    return f;
  }

  // Expects that `same_type` held for this pair. `parent` and `before` matter to fragments and
  // components, whose nodes sit among those of an outer tag; a tag's own children go under its id
  // and are appended.
  void patch(Fiber& f, Element&& e, const Scope& s, std::uint32_t parent, std::uint32_t before) {
    switch (f.kind) {
      case Element::Kind::Empty:
        return;
      case Element::Kind::Text:
        if (f.name != e.name_) {
          f.name = std::move(e.name_);
          out.push_back(Edit{.op = Op::SetText, .node = f.id, .value = f.name});
        }
        f.raw = e.raw_;
        return;
      case Element::Kind::Tag:
        set_attributes(f, std::move(e.attrs_));
        set_listeners(f, std::move(e.listeners_));
        reconcile(f, std::move(e.children_), Scope{s.owner, f.svg && f.name != "foreignObject", s.depth}, f.id, 0);
        return;
      case Element::Kind::Fragment:
        reconcile(f, std::move(e.children_), s, parent, before);
        return;
      case Element::Kind::Component: {
        Instance& in = *f.instance;
        // Equal props skip the whole subtree unless this instance is itself dirty. Dirty
        // components further down have their own place in the queue and do not depend on this
        // visit.
        bool same = in.component == e.component_ || in.component->same_props(*e.component_);
        if (same && !in.dirty) return;
        if (!same) in.component = std::move(e.component_);
        // Wrapped as a list of one, so `reconcile` decides whether the old output is patched or
        // replaced.
        std::vector<Element> rendered;
        rendered.push_back(render(in));
        reconcile(f, std::move(rendered), Scope{&in, s.svg, in.depth}, parent, before);
        return;
      }
    }
  }

  // Slots already claimed are null and skipped, so a repeated key cannot take the same fiber
  // twice; the second element gets a later fiber with that key or is mounted anew.
  int find_keyed(std::vector<std::unique_ptr<Fiber>>& old, const Element& e) {
    for (std::size_t j = 0; j < old.size(); ++j)
      if (old[j] && old[j]->key == e.key_ && same_type(*old[j], e)) return static_cast<int>(j);
    return -1;
  }

  // Works in three steps: claim an old fiber for each new element, unmount the fibers left over,
  // then patch, mount and place from the last child to the first.
  void reconcile(Fiber& parent, std::vector<Element>&& elements, const Scope& s, std::uint32_t dom_parent,
                 std::uint32_t before) {
    std::vector<std::unique_ptr<Fiber>> old = std::move(parent.children);
    parent.children.clear();
    const std::size_t n = elements.size();
    std::vector<std::unique_ptr<Fiber>> next(n);
    // Old index claimed by each new element, or -1 when it has to be mounted.
    std::vector<int> from(n, -1);

    std::unordered_map<Key, std::size_t> keyed;  // only for long lists: short ones are scanned
    const bool use_map = old.size() > 16;
    // With duplicate keys the first old fiber keeps the entry, since emplace does not overwrite.
    if (use_map)
      for (std::size_t j = 0; j < old.size(); ++j)
        if (old[j]->key.index() != 0) keyed.emplace(old[j]->key, j);

    for (std::size_t i = 0; i < n; ++i) {
      const Element& e = elements[i];
      int j = -1;
      // A keyed element finds its fiber at any position, an unkeyed one only at its own index.
      // Removing the first of three alike unkeyed items therefore patches the first two in place
      // and unmounts the third, so state stays with the position.
      if (e.key_.index() != 0) {
        if (use_map) {
          auto it = keyed.find(e.key_);
          if (it != keyed.end() && old[it->second] && same_type(*old[it->second], e)) j = static_cast<int>(it->second);
        } else {
          j = find_keyed(old, e);
        }
      } else if (i < old.size() && old[i] && old[i]->key.index() == 0 && same_type(*old[i], e)) {
        j = static_cast<int>(i);
      }
      if (j >= 0) {
        from[i] = j;
        next[i] = std::move(old[static_cast<std::size_t>(j)]);
      }
    }
    // What is still in `old` was claimed by nobody. Its removals and drop hooks come before
    // anything new is mounted.
    for (auto& o : old)
      if (o) unmount(*o, true);

    const std::vector<char> stays = stable_children(from);
    // Going backwards means that the node after each child is already in its final place. When A,
    // B, C becomes C, A, B, then B and A stay and the cursor reaches A, so a single edit moves C
    // before A.
    std::uint32_t cursor = before;
    for (std::size_t k = n; k-- > 0;) {
      if (next[k]) {
        patch(*next[k], std::move(elements[k]), s, dom_parent, cursor);
        if (!stays[k]) place(*next[k], dom_parent, cursor, Op::Move);
      } else {
        next[k] = mount(std::move(elements[k]), &parent, s);
        place(*next[k], dom_parent, cursor, Op::Insert);
      }
      next[k]->parent = &parent;
      // A child that renders nothing leaves the cursor where it was.
      if (std::uint32_t first = first_node(*next[k])) cursor = first;
    }
    parent.children = std::move(next);
  }

  void drop(Instance& in) {
    // Set first, so signals changed by the drop hooks below cannot queue this instance again.
    in.mounted = false;
    in.dirty = false;
    if (in.tasks) in.tasks->cancel();
    // Effects still waiting in a queue see this and do nothing.
    for (auto& e : in.effects) e->alive = false;
    // Each hook has its own try block, so one that throws does not keep the others from running.
    for (auto& d : in.drops) {
      try {
        if (*d) (*d)();
      } catch (const std::exception& e) {
        warn(fmt::format("a drop hook failed: {}", e.what()));
      }
    }
  }

  void unmount(Fiber& f, bool remove) {
    if (remove && (f.kind == Element::Kind::Text || f.kind == Element::Kind::Tag)) {
      out.push_back(Edit{.op = Op::Remove, .node = f.id});
      remove = false;  // the page drops the whole subtree with its top node
    }
    // Children go before this fiber's own drop, which gives the inside-out order that `use_drop`
    // promises.
    for (auto& c : f.children) unmount(*c, remove);
    if (f.id) nodes.erase(f.id);
    if (f.instance) drop(*f.instance);
  }

  // Fragments and components are passed over, as they have no page node to insert into.
  static std::uint32_t dom_parent_of(const Fiber& f) {
    const Fiber* p = f.parent;
    while (p && p->kind != Element::Kind::Tag) p = p->parent;
    return p ? p->id : 0;
  }

  // Rebuilds the svg mark for a re-render that starts in the middle of the tree; it must agree
  // with the scope that `mount` and `patch` hand down.
  static bool svg_inside(const Fiber& f) {
    const Fiber* p = f.parent;
    while (p && p->kind != Element::Kind::Tag) p = p->parent;
    return p && p->svg && p->name != "foreignObject";
  }

  // The page node that follows everything `f` renders, 0 when it ends its parent.
  static std::uint32_t node_after(const Fiber& f) {
    const Fiber* cur = &f;
    // Checks the later siblings at each level and climbs through fragments and components. For the
    // last item of a fragment that is followed by a paragraph, the answer is the paragraph's node.
    while (const Fiber* p = cur->parent) {
      bool seen = false;
      for (const auto& c : p->children) {
        if (seen) {
          if (std::uint32_t id = first_node(*c)) return id;
        } else if (c.get() == cur) {
          seen = true;
        }
      }
      // Siblings of a tag have another page parent, so none of them can serve as `before`.
      if (p->kind == Element::Kind::Tag) return 0;
      cur = p;
    }
    return 0;
  }

  // Starts below the root, so it works out for itself what `patch` would otherwise have been
  // handed: page parent, following node and svg state.
  void rerender(Instance& in) {
    Fiber& f = *in.fiber;
    const std::uint32_t parent = dom_parent_of(f);
    const std::uint32_t before = node_after(f);
    std::vector<Element> rendered;
    rendered.push_back(render(in));
    reconcile(f, std::move(rendered), Scope{&in, svg_inside(f), in.depth}, parent, before);
  }

  void send() {
    if (out.empty()) return;
    Batch batch;
    // Leaves `out` empty before the host is called, so edits made from inside that call would
    // start a new batch.
    batch.swap(out);
    host.apply(batch);
  }

  void flush() {
    // A nested call returns at once, and the loop already running picks up whatever was queued.
    if (flushing) return;
    flushing = true;
    ActiveScope active(this);
    for (int pass = 0; pass < 64; ++pass) {
      for (int round = 0; !dirty.empty(); ++round) {
        if (round == 64) {
          warn("renders keep setting signals that re-render; stopped after 64 rounds");
          dirty.clear();
          break;
        }
        std::vector<std::shared_ptr<Instance>> list;
        list.swap(dirty);
        // Outer components first: their render may already patch an inner one, which clears its
        // flag, or unmount it. The check below then skips it instead of rendering it again.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->depth < b->depth; });
        for (auto& in : list)
          if (in->mounted && in->dirty) rerender(*in);
      }
      // Sent before the effects run, because they may rely on the page showing this render.
      send();
      if (effects_due.empty()) break;
      std::vector<std::shared_ptr<Effect>> effects;
      // Swapped out so that effects queued while these run wait for the next pass, after any new
      // renders have been sent.
      effects.swap(effects_due);
      for (auto& e : effects) e->run();
      if (dirty.empty() && effects_due.empty()) break;
    }
    flushing = false;
  }

  void mount_root(Element element, const Contexts& contexts) {
    ActiveScope active(this);
    unmount_root(true);
    // Must be in place before `reconcile`, since the first render may look contexts up. The old
    // tree is gone by then, so its drop hooks still saw the old ones.
    root_contexts = contexts.entries();
    std::vector<Element> one;
    one.push_back(std::move(element));
    reconcile(root, std::move(one), Scope{nullptr, false, 0}, 0, 0);
    flush();
  }

  // Without `tell_page` the collected edits are thrown away, as the destructor wants.
  void unmount_root(bool tell_page) {
    ActiveScope active(this);
    for (auto& c : root.children) unmount(*c, tell_page);
    root.children.clear();
    // Emptied after the unmounting, because drop hooks may set signals and queue components that
    // were still mounted.
    dirty.clear();
    effects_due.clear();
    if (tell_page)
      send();
    else
      out.clear();
  }

  void dispatch(const PageEvent& ev) {
    ActiveScope active(this);
    // The page already shows what was typed, so it is recorded before the handlers run. If the
    // field goes from "a" to "ab" and the handler stores "ab", the next render finds it equal and
    // writes nothing; storing "AB" would send a `SetValue`.
    if (ev.type == "input" && ev.value) {
      auto it = nodes.find(ev.target);
      if (it != nodes.end() && is_field(it->second->name)) it->second->page_value = *ev.value;
    }
    Event event{ev.type, ev.value.value_or(std::string()), ev.key, ev.target};
    for (std::uint32_t id : ev.handlers) {
      auto it = nodes.find(id);
      if (it == nodes.end()) continue;  // an earlier handler removed it
      // This copy keeps the handler alive while it runs, even if its fiber is removed during the
      // call.
      std::shared_ptr<const Handler> handler;
      for (const auto& l : it->second->listeners)
        if (l.type == ev.type) handler = l.handler;
      if (!handler || !*handler) continue;
      try {
        (*handler)(event);
      } catch (const std::exception& e) {
        warn(fmt::format("a {} handler failed: {}", ev.type, e.what()));
      }
    }
    // Renders caused by the handlers happen here, without waiting for the posted flush, which
    // later finds empty queues.
    flush();
  }

  void close_scripts() {
    // Moved out first, so an `unregister_script` during `close` cannot disturb the loop.
    auto all = std::move(scripts);
    scripts.clear();
    for (auto& [id, weak] : all)
      if (auto sink = weak.lock()) sink->close();
  }
};

void Effect::invalidate() {
  if (!alive || queued) return;
  queued = true;
  runtime->effects_due.push_back(std::static_pointer_cast<Effect>(shared_from_this()));
  runtime->schedule_flush();
}

void Effect::run() {
  // Cleared before `fn` runs, so an effect that sets a signal it reads is queued once more.
  queued = false;
  if (!alive) return;
  // Reads are recorded anew on each run, so the subscriptions follow what the latest run looked
  // at.
  ObserverScope reads(this);
  try {
    if (fn) fn();
  } catch (const std::exception& e) {
    warn(fmt::format("an effect failed: {}", e.what()));
  }
}

// Only marks and queues; the render waits for a flush. Once dropped, an instance ignores this.
void Instance::invalidate() {
  if (!mounted || dirty) return;
  dirty = true;
  runtime->dirty.push_back(std::static_pointer_cast<Instance>(shared_from_this()));
  runtime->schedule_flush();
}

// The innermost active runtime, else the newest one on this thread, else null.
RuntimeImpl* current_runtime() {
  if (active_runtime) return active_runtime;
  return live_runtimes.empty() ? nullptr : live_runtimes.back();
}

HostPort& host_of(RuntimeImpl& runtime) { return runtime.host; }

Post poster_of(RuntimeImpl& runtime) { return runtime.host.poster(); }

std::uint64_t register_script(RuntimeImpl& runtime, std::weak_ptr<ScriptSink> sink) {
  // Counting starts at 1, because `run_script` uses 0 for scripts that nobody listens to.
  std::uint64_t id = runtime.next_script++;
  runtime.scripts.emplace(id, std::move(sink));
  return id;
}

void unregister_script(RuntimeImpl& runtime, std::uint64_t id) { runtime.scripts.erase(id); }

// --- signals and hooks ------------------------------------------------------

void CellBase::track() const {
  Observer* o = current_observer();
  if (!o) return;
  // A repeated read refreshes the stamp of the existing entry, so a cell holds one entry per
  // observer however often it is read.
  for (auto& s : subscribers_) {
    if (s.raw == o) {
      // A new observer may sit at the address of one that is gone; the entry then needs the new
      // one's weak pointer.
      if (s.epoch != o->epoch && s.observer.expired()) s.observer = o->weak_from_this();
      s.epoch = o->epoch;
      return;
    }
  }
  subscribers_.push_back(Subscription{o, o->weak_from_this(), o->epoch});
}

void CellBase::notify() {
  // Invalidation only schedules; nothing runs inside this loop, so the list
  // cannot change under it.
  std::erase_if(subscribers_, [](Subscription& s) {
    auto o = s.observer.lock();
    if (!o || o->epoch != s.epoch) return true;  // gone, or its last run did not read this cell
    o->invalidate();
    return false;
  });
}

namespace {

Instance& require_instance(const char* what) {
  Instance* in = current_instance();
  if (!in) throw std::logic_error(fmt::format("{} was called outside a component's render", what));
  return *in;
}

// Empty types whose typeid marks a slot as made by `provide_context` or `use_drop`, so that
// `hook_slot` can tell those hooks from others when it checks the order.
struct ProvidedTag {};
struct DropTag {};

}  // namespace

void* hook_slot(const std::type_info& type, const std::function<std::shared_ptr<void>()>& make) {
  Instance& in = require_instance("a hook");
  if (in.cursor < in.hooks.size()) {
    // Later renders take the slots in turn. The type check catches a changed order when the two
    // hooks differ in type.
    HookSlot& h = in.hooks[in.cursor++];
    if (*h.type != type) throw std::logic_error("hooks were called in another order than in the first render");
    return h.value.get();
  }
  if (!in.first_render) throw std::logic_error("a hook was called that the first render did not call");
  in.hooks.push_back(HookSlot{&type, make()});
  ++in.cursor;
  // Points to the stored object and not to the slot, so it stays valid while the vector grows.
  return in.hooks.back().value.get();
}

// Starts with the running component's own values, climbs through the enclosing components and ends
// at the root's. Outside a render only the root's are searched.
void* find_context(std::type_index type) {
  Instance* in = current_instance();
  RuntimeImpl* runtime = in ? in->runtime : current_runtime();
  for (; in; in = in->parent)
    for (const auto& [t, v] : in->provided)
      if (t == type) return v.get();
  if (runtime)
    for (const auto& [t, v] : runtime->root_contexts)
      if (t == type) return v.get();
  return nullptr;
}

void* provide(std::type_index type, std::shared_ptr<void> value) {
  Instance& in = require_instance("provide_context");
  // Runs the lambda on the first render only: later renders get the stored value back, and the one
  // they pass is ignored.
  return hook_slot(typeid(ProvidedTag), [&] {
    in.provided.emplace_back(type, value);
    return value;
  });
}

void missing_context(const char* type_name) {
  throw std::logic_error(fmt::format("no context value of type {} is provided above this component", type_name));
}

}  // namespace platform::ui::detail

namespace platform::ui {

using detail::current_runtime;
using detail::Instance;
using detail::RuntimeImpl;

void use_effect(std::function<void()> fn) {
  Instance& in = detail::require_instance("use_effect");
  bool created = false;
  auto* effect = static_cast<detail::Effect*>(detail::hook_slot(typeid(detail::Effect), [&] {
    created = true;
    auto e = std::make_shared<detail::Effect>();
    e->runtime = in.runtime;
    in.effects.push_back(e);
    return std::static_pointer_cast<void>(e);
  }));
  // Replaced on every render, so a later run uses the newest closure.
  effect->fn = std::move(fn);
  if (created) {
    // The first run is queued by hand, without posting a flush, because a render is followed by
    // one. Setting `queued` keeps a signal change before then from adding the effect twice.
    effect->queued = true;
    in.runtime->effects_due.push_back(std::static_pointer_cast<detail::Effect>(effect->shared_from_this()));
  }
}

void use_drop(std::function<void()> fn) {
  Instance& in = detail::require_instance("use_drop");
  auto* slot = static_cast<std::function<void()>*>(detail::hook_slot(typeid(detail::DropTag), [&] {
    auto d = std::make_shared<std::function<void()>>();
    // The slot and `drops` share one function object, so the assignment below also changes what
    // `drop` will call.
    in.drops.push_back(d);
    return std::static_pointer_cast<void>(d);
  }));
  *slot = std::move(fn);
}

void run_script(std::string script) {
  RuntimeImpl* runtime = current_runtime();
  if (!runtime) {
    detail::warn("run_script without a host: the script is dropped");
    return;
  }
  runtime->host.evaluate(0, script);
}

rt::Result<void> write_clipboard(const std::string& text) {
  RuntimeImpl* runtime = current_runtime();
  if (!runtime) return rt::fail("no window to reach the clipboard through");
  return runtime->host.write_clipboard(text);
}

void open_external(const std::string& target) {
  // Does nothing when this thread has no runtime.
  if (RuntimeImpl* runtime = current_runtime()) runtime->host.open_external(target);
}

Post use_post() {
  Instance& in = detail::require_instance("use_post");
  // Made on the first render and kept, so later renders return the same poster.
  return use_once([&] { return in.runtime->host.poster(); });
}

Runtime::Runtime(HostPort& host) : impl_(std::make_shared<RuntimeImpl>(host)) {}

Runtime::~Runtime() {
  // Components go first, so their tasks are cancelled before the remaining script sinks are
  // closed. The page gets no edits.
  impl_->unmount_root(false);
  impl_->close_scripts();
}

void Runtime::mount(Element root, Contexts contexts) { impl_->mount_root(std::move(root), contexts); }
void Runtime::unmount() { impl_->unmount_root(true); }
void Runtime::flush() { impl_->flush(); }
void Runtime::dispatch(const PageEvent& event) { impl_->dispatch(event); }

void Runtime::script_message(std::uint64_t script, std::string json) {
  auto it = impl_->scripts.find(script);
  if (it == impl_->scripts.end()) return;  // its task has ended
  if (auto sink = it->second.lock()) sink->deliver(std::move(json));
}

void Runtime::script_failed(std::uint64_t script, const std::string& message) {
  detail::warn(fmt::format("page script {} failed: {}", script, message));
  auto it = impl_->scripts.find(script);
  if (it == impl_->scripts.end()) return;
  auto sink = it->second.lock();
  // Erased before `close`, so the iterator is no longer needed if closing changes the table.
  impl_->scripts.erase(it);
  if (sink) sink->close();
}

std::uint64_t Runtime::renders() const { return impl_->render_count; }

}  // namespace platform::ui
