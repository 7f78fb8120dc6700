// Helpers for reader tests: a compact, order-independent rendering of forms.
#pragma once
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "reader/reader.h"

namespace varneth::testing {

// Renders a form without spans: 1, 1.5f, 1/2, "s", a, ns/a, :k, (a b), [a b], {k v}, #{a}, #"re".
// A symbol whose whole text is one name but contains "/" renders as |a/b|. Map entries and set
// members are sorted so the rendering never depends on hash order.
inline std::string show(const Value& form) {
  const Value& v = form.strip_meta();
  auto name = [](const QualifiedName& n) {
    if (!n.has_ns() && n.name().find('/') != std::string_view::npos && n.name().size() > 1)
      return "|" + std::string(n.name()) + "|";
    return std::string(n.full_name());
  };
  auto seq = [](const auto& items, const char* open, const char* close, bool sorted) {
    std::vector<std::string> parts;
    for (const auto& item : items) parts.push_back(item);
    if (sorted) std::sort(parts.begin(), parts.end());
    std::string out = open;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
    return out + close;
  };
  auto shown = [&](const auto& coll) {
    std::vector<std::string> out;
    for (const auto& x : coll) out.push_back(show(x));
    return out;
  };
  switch (v.kind()) {
    case ValueKind::Nil: return "nil";
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::Ratio: return std::to_string(v.as_ratio().numer) + "/" + std::to_string(v.as_ratio().denom);
    case ValueKind::Float: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_float());
      return std::string(buf, r.ptr) + "f";
    }
    case ValueKind::String: return "\"" + std::string(v.as_string()) + "\"";
    case ValueKind::Symbol: return name(v.as_symbol());
    case ValueKind::Keyword: return ":" + name(v.as_keyword());
    case ValueKind::List: return seq(shown(v.as_list()), "(", ")", false);
    case ValueKind::Vector: return seq(shown(v.as_vector()), "[", "]", false);
    case ValueKind::Set: return seq(shown(v.as_set()), "#{", "}", true);
    case ValueKind::Map: {
      std::vector<std::string> entries;
      for (const auto& [k, x] : v.as_map()) entries.push_back(show(k) + " " + show(x));
      return seq(entries, "{", "}", true);
    }
    case ValueKind::Regex: return "#\"" + v.as_regex()->pattern() + "\"";
    default: return "<" + std::string(v.type_name()) + ">";
  }
}

// Renders every form of a text, separated by blanks, or "ERR <message> @start-end" for a failure.
inline std::string read_shown(std::string_view text) {
  auto r = reader::read_str(text);
  if (!r) {
    const Error& e = r.error();
    return "ERR " + std::string(e.message()) + " @" + std::to_string(e.span->start) + "-" +
           std::to_string(e.span->end);
  }
  std::string out;
  for (size_t i = 0; i < r->size(); ++i) out += (i ? " " : "") + show((*r)[i]);
  return out;
}

struct ReadCase {
  std::string text;
  std::string expected;
};

}  // namespace varneth::testing
