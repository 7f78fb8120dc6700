// The one wrapper around the regular-expression engine (RE2) used by the whole system.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "src/result.h"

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

 private:
  Regex(std::string pattern, std::unique_ptr<re2::RE2> re);
  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace varneth
