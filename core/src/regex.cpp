/*
 * Compiles a pattern with RE2, error logging off, and wraps the engine object with a copy of the
 * pattern text in a shared const Regex; a rejected pattern yields RE2's own error text instead.
 */
#include "src/regex.h"

#include <re2/re2.h>

namespace varneth {

Regex::Regex(std::string pattern, std::unique_ptr<re2::RE2> re) : pattern_(std::move(pattern)), re_(std::move(re)) {}
Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>, std::string> Regex::compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return fail(re->error());
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(re)));
}

}  // namespace varneth
