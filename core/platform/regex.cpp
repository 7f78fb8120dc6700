/*
 * Wraps a compiled RE2 expression behind a small regex API. compile rewrites "(?<name>" groups to
 * the engine's "(?P<name>" form, keeps the caller's original pattern text and returns a shared
 * read-only Regex. find fills Groups with views into the searched text, with group 0 being the
 * whole match. expand builds replacement text from those groups, so the searched text must outlive
 * them.
 */
#include "platform/regex.h"

#include <re2/re2.h>

namespace varneth {

namespace {

// The engine knows only "(?P<name>...)" for named groups; "(?<name>...)" is rewritten to it.
// Escapes, "\Q...\E" runs and character classes are skipped so that only real groups change.
std::string with_perl_group_names(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A backslash and the character after it are copied as a pair, so an escaped "(" or "[" never
    // opens a group or class; a "\Q" run is copied unchanged through its "\E", or to the end if
    // there is none.
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'Q') {
        size_t end = pattern.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i, stop - i));
        // stop - 1 because the loop's ++i lands on the first character after the run.
        i = stop - 1;
        continue;
      }
      out.push_back(c);
      out.push_back(pattern[++i]);
      continue;
    }
    out.push_back(c);
    if (in_class) {
      if (c == '[' && pattern.substr(i + 1, 1) == ":") {  // a named class such as [:alpha:]
        size_t end = pattern.find(":]", i + 2);
        if (end != std::string_view::npos) {
          // Copies from ":" through ":]", e.g. "[[:alpha:]]" appends ":alpha:]" and leaves i on
          // that "]", so it does not close the outer class.
          out.append(pattern.substr(i + 1, end + 1 - i));
          i = end + 1;
        }
      } else if (c == ']') {
        in_class = false;
      }
    } else if (c == '[') {
      in_class = true;
      // A leading "^" and then a "]" directly after "[" are class members, so "[]a]" and "[^]]"
      // stay open past that "]".
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
    } else if (c == '(' && pattern.substr(i + 1, 2) == "?<" && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
               pattern[i + 3] != '!') {
      // Lookbehinds "(?<=" and "(?<!" are untouched; "(?<year>\d+)" becomes "(?P<year>\d+)"
      // because "(" is already out and "?P" follows it.
      out.append("?P");
      i += 1;  // the "<" follows on the next turn
    }
  }
  return out;
}

}  // namespace

Regex::Regex(std::string pattern, std::unique_ptr<re2::RE2> re) : pattern_(std::move(pattern)), re_(std::move(re)) {}
Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>, std::string> Regex::compile(std::string_view pattern) {
  re2::RE2::Options options;
  // Errors return through the Result as the engine's message rather than being logged.
  options.set_log_errors(false);
  std::string engine_pattern = with_perl_group_names(pattern);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(engine_pattern.data(), engine_pattern.size()), options);
  if (!re->ok()) return fail(re->error());
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(re)));
}

// Adds one for group 0, the whole match.
size_t Regex::group_count() const { return static_cast<size_t>(re_->NumberOfCapturingGroups()) + 1; }

// Byte length of the UTF-8 character at pos from its lead byte; a continuation byte counts as 1,
// and the width is cut to the bytes left, so 0xE2 with two bytes remaining gives 2.
size_t Regex::char_width(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  size_t w = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(w, text.size() - pos);
}

// Searches from byte offset from to the end; a miss leaves groups unchanged, and a group that took
// no part has a null data pointer.
bool Regex::find(std::string_view text, Groups& groups, size_t from) const {
  size_t n = group_count();
  std::vector<re2::StringPiece> pieces(n);
  re2::StringPiece input(text.data(), text.size());
  if (!re_->Match(input, from, text.size(), re2::RE2::UNANCHORED, pieces.data(), static_cast<int>(n))) return false;
  groups.resize(n);
  for (size_t i = 0; i < n; ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
  return true;
}

bool Regex::full_match(std::string_view text) const {
  re2::StringPiece input(text.data(), text.size());
  return re_->Match(input, 0, text.size(), re2::RE2::ANCHOR_BOTH, nullptr, 0);
}

// Replaces "$n", "$name" and "${name}" with the group and "$$" with "$"; unknown names,
// out-of-range numbers and unmatched groups add nothing.
void Regex::expand(std::string_view tmpl, const Groups& groups, std::string& out) const {
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto append_group = [&](std::string_view name) {
    size_t index = 0;
    // Up to nine all-digit characters form a group number, e.g. "12" gives 12; anything else, such
    // as "1a", is looked up as a name.
    bool numeric = !name.empty() && name.size() <= 9;
    for (char c : name) {
      if (c < '0' || c > '9') numeric = false;
      if (numeric) index = index * 10 + static_cast<size_t>(c - '0');
    }
    if (!numeric) {
      const auto& names = re_->NamedCapturingGroups();
      auto it = names.find(std::string(name));
      if (it == names.end()) return;
      index = static_cast<size_t>(it->second);
    }
    if (index < groups.size() && groups[index].data() != nullptr) out.append(groups[index]);
  };
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t dollar = tmpl.find('$', i);
    // A "$" that ends the template is copied literally.
    if (dollar == std::string_view::npos || dollar + 1 == tmpl.size()) {
      out.append(tmpl.substr(i));
      return;
    }
    out.append(tmpl.substr(i, dollar - i));
    size_t name_from = dollar + 1, name_to = name_from, next = name_from;
    if (tmpl[name_from] == '$') {
      out.push_back('$');
      i = dollar + 2;
      continue;
    }
    if (tmpl[name_from] == '{') {
      size_t close = tmpl.find('}', name_from);
      // A "{" with no "}" leaves next at dollar + 1, so the "$" is kept and copying resumes at the
      // "{".
      if (close != std::string_view::npos) name_from += 1, name_to = close, next = close + 1;
    } else {
      while (name_to < tmpl.size() && is_name_char(tmpl[name_to])) ++name_to;
      next = name_to;
    }
    if (next == dollar + 1) {  // no reference: the "$" stands for itself
      out.push_back('$');
      i = dollar + 1;
      continue;
    }
    append_group(tmpl.substr(name_from, name_to - name_from));
    i = next;
  }
}

}  // namespace varneth
