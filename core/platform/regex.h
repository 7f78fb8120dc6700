// The one wrapper around the regular-expression engine (RE2) used by the whole system.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace re2 {
class RE2;
}

namespace varneth {

// A compiled regular expression that keeps its pattern text. Compiled with the engine's default
// options (UTF-8, leftmost-first matching); the engine never logs. Immutable and shared.
class Regex {
 public:
  // Compiles the pattern; on failure returns the engine's error text.
  static Result<std::shared_ptr<const Regex>, std::string> compile(std::string_view pattern);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  // The compiled engine object, for matching (include <re2/re2.h> to use it).
  const re2::RE2& re2() const { return *re_; }

  // Byte slices of the text for group 0 (the whole match) and every capture group; a group that
  // took no part in the match has a null data pointer.
  using Groups = std::vector<std::string_view>;

  // Number of groups, the whole match included.
  size_t group_count() const;
  // The leftmost-first match at or after byte `from` (a character boundary). "^" still matches
  // only at the start of the whole text.
  bool find(std::string_view text, Groups& groups, size_t from = 0) const;
  // Whether the whole text matches.
  bool full_match(std::string_view text) const;
  // Every match from left to right without overlap: after a match the search resumes at its end,
  // and an empty match that ends where the previous match ended is skipped, the search then
  // resuming one character later. `fn(groups)` returns false to stop early.
  template <class F>
  void for_each_match(std::string_view text, F&& fn) const {
    Groups groups;
    size_t from = 0;
    size_t last_end = std::string_view::npos;
    while (from <= text.size() && find(text, groups, from)) {
      size_t start = static_cast<size_t>(groups[0].data() - text.data());
      size_t end = start + groups[0].size();
      if (start == end && end == last_end) {
        if (start >= text.size()) break;
        from = start + char_width(text, start);
        continue;
      }
      if (!fn(static_cast<const Groups&>(groups))) return;
      last_end = end;
      from = end;
    }
  }
  // Appends the expansion of a replacement template for one match: "$$" is "$"; "$" followed by
  // a name (the longest run of ASCII letters, digits and "_") or by a name in braces refers to
  // the group with that number (an all-digit name) or that name; a group that does not exist or
  // took no part gives nothing; any other "$" stands for itself.
  void expand(std::string_view tmpl, const Groups& groups, std::string& out) const;
  // The text with the first (or every) match replaced by the expansion of the template.
  std::string replace(std::string_view text, std::string_view tmpl, bool all) const {
    return *replace(text, tmpl, all, [] { return true; });
  }
  // The same, asking `go_on()` after each match whether to go on: nothing when it answers false.
  template <class GoOn>
  std::optional<std::string> replace(std::string_view text, std::string_view tmpl, bool all, GoOn&& go_on) const {
    std::string out;
    size_t copied = 0;
    bool stopped = false;
    for_each_match(text, [&](const Groups& groups) {
      size_t start = static_cast<size_t>(groups[0].data() - text.data());
      out.append(text.substr(copied, start - copied));
      expand(tmpl, groups, out);
      copied = start + groups[0].size();
      stopped = !go_on();
      return all && !stopped;
    });
    if (stopped) return std::nullopt;
    out.append(text.substr(copied));
    return out;
  }

 private:
  Regex(std::string pattern, std::unique_ptr<re2::RE2> re);
  static size_t char_width(std::string_view text, size_t pos);
  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace varneth
