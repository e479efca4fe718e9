/*
 * Builds and compares the element trees that components return. The static makers fix an element's
 * kind, and the setters then fill it in, checking names and links as they go, so that what is
 * stored has already been filtered. A call that does not suit the kind changes nothing and returns
 * the element, which keeps call chains working. Equality looks at the whole tree, but takes
 * handlers by pointer and child components by function and props.
 */
#include "platform/ui/element.hpp"

#include "platform/ui/diagnostics.hpp"

namespace platform::ui {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The page creates nodes with createElement and setAttribute, which throw on
// names outside these sets; one bad name must not stop a whole batch.
bool valid_tag(std::string_view name) {
  // The first character must be a letter, so "2col" and "-x" fail while "h1" and "my-item" pass.
  if (name.empty() || !ascii_alpha(name[0])) return false;
  for (char c : name)
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '-') return false;
  return true;
}

bool valid_attribute(std::string_view name) {
  if (name.empty() || !(ascii_alpha(name[0]) || name[0] == '_' || name[0] == ':')) return false;
  for (char c : name)
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '-' && c != '_' && c != ':' && c != '.') return false;
  // Inline handler attributes would run page script outside the event bridge.
  if (name.size() >= 2 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N')) return false;
  return true;
}

bool url_attribute(std::string_view name) {
  return name == "href" || name == "src" || name == "action" || name == "formaction" || name == "xlink:href" ||
         name == "poster" || name == "cite";
}

// A link to "javascript:…" runs page script on a click, escaping or not;
// browsers skip leading blanks and controls and tabs or line breaks inside
// the scheme, so the check does too.
bool script_url(std::string_view value) {
  // Collects the lower-cased scheme up to the colon: " Java", a tab, then "Script:x" becomes
  // "javascript" and matches.
  std::string scheme;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20) continue;
    if (c == ':') break;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    // "javascript" has 10 letters, so an eleventh character rules out both schemes and ends the
    // scan early on long values.
    if (scheme.size() > 10) return false;
  }
  return scheme == "javascript" || scheme == "vbscript";
}

}  // namespace

Element Element::tag(std::string name) {
  Element e;
  e.kind_ = Kind::Tag;
  if (!valid_tag(name)) {
    detail::warn(fmt::format("element name {:?} is not a tag name; rendered as div", name));
    // The element stays in the tree under a harmless name, so its children and handlers are kept.
    name = "div";
  }
  e.name_ = std::move(name);
  return e;
}

Element Element::text_node(std::string text) {
  Element e;
  e.kind_ = Kind::Text;
  // A text has no tag, so name_ holds its content; comparing name_ thus compares the text as well.
  e.name_ = std::move(text);
  return e;
}

Element Element::fragment(std::vector<Element> children) {
  Element e;
  e.kind_ = Kind::Fragment;
  e.children_ = std::move(children);
  return e;
}

Element Element::component(std::shared_ptr<const detail::ComponentBase> component) {
  Element e;
  e.kind_ = Kind::Component;
  e.component_ = std::move(component);
  return e;
}

Element& Element::attr(std::string name, std::string value) & {
  if (kind_ != Kind::Tag) return *this;
  if (!valid_attribute(name)) {
    detail::warn(fmt::format("attribute {:?} dropped from <{}>", name, name_));
    return *this;
  }
  // Done before the value is stored, so it covers both a first setting and the replacement of an
  // earlier value.
  if (url_attribute(name) && script_url(value)) value = "#";
  // Replacing in place keeps the attribute's position. That matters to operator==, which compares
  // the lists in order: the same attributes set in another order count as different.
  for (auto& [n, v] : attrs_) {
    if (n == name) {
      v = std::move(value);
      return *this;
    }
  }
  attrs_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Element& Element::flag(std::string name, bool on) & {
  // An empty value is enough, because HTML looks only at whether a boolean attribute is present;
  // even disabled="false" would disable. Switching off therefore has to erase the entry, including
  // one set earlier through attr.
  if (on) return attr(std::move(name), "");
  std::erase_if(attrs_, [&](const Attribute& a) { return a.first == name; });
  return *this;
}

Element& Element::key(std::string k) & {
  key_ = std::move(k);
  return *this;
}

Element& Element::key(std::int64_t k) & {
  // Integer and text keys are different alternatives of the variant, so 1 and "1" are not the same
  // key.
  key_ = k;
  return *this;
}

Element& Element::text(std::string t) & {
  if (kind_ == Kind::Tag || kind_ == Kind::Fragment) children_.push_back(text_node(std::move(t)));
  return *this;
}

Element& Element::raw(std::string css) & {
  if (kind_ != Kind::Tag || name_ != "style") {
    detail::warn(fmt::format("raw text is only allowed in a style element, not in <{}>", name_));
    return *this;
  }
  Element t = text_node(std::move(css));
  // The mark sets this child apart from a normal text with the same content, and operator== checks
  // it too.
  t.raw_ = true;
  children_.push_back(std::move(t));
  return *this;
}

Element& Element::add(Element child) & {
  if (kind_ == Kind::Tag || kind_ == Kind::Fragment) children_.push_back(std::move(child));
  return *this;
}

Element& Element::add(std::vector<Element> children) & {
  // The list becomes a single fragment child, so a parent given a title, a list and a footer has
  // three children whether the list holds none or fifty.
  return add(fragment(std::move(children)));
}

Element& Element::on_(std::string type, Handler handler, Listen flags) {
  if (kind_ != Kind::Tag) return *this;
  // Each call makes a new pointer, and pointers are what operator== compares. Copies of an element
  // share the handler and stay equal, while a tree built again with the same lambda does not.
  auto h = std::make_shared<const Handler>(std::move(handler));
  // A second handler for a type takes over the first one's place and flags, so the list never
  // holds a type twice.
  for (auto& l : listeners_) {
    if (l.type == type) {
      l.handler = std::move(h);
      l.flags = flags;
      return *this;
    }
  }
  listeners_.push_back(detail::Listener{std::move(type), std::move(h), flags});
  return *this;
}

bool Element::operator==(const Element& o) const {
  if (kind_ != o.kind_ || raw_ != o.raw_ || name_ != o.name_ || key_ != o.key_ || attrs_ != o.attrs_) return false;
  if (listeners_.size() != o.listeners_.size()) return false;
  // Listeners are compared by position, so the order in which types were first added counts.
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    const auto& a = listeners_[i];
    const auto& b = o.listeners_[i];
    if (a.type != b.type || a.handler != b.handler || a.flags.prevent_default != b.flags.prevent_default ||
        a.flags.stop_propagation != b.flags.stop_propagation)
      return false;
  }
  if (kind_ == Kind::Component) {
    if (component_ == o.component_) return true;
    // The types must match before same_props runs, since it casts the other component to its own
    // class without checking. A null pointer equals only another null, which the line above has
    // settled.
    if (!component_ || !o.component_ || component_->type() != o.component_->type()) return false;
    return component_->same_props(*o.component_);
  }
  // Compares the children in order, each through this same operator, down to the leaves; lists of
  // different lengths are unequal at once.
  return children_ == o.children_;
}

}  // namespace platform::ui
