// String interner: texts to small ids (from 1) and back. Nothing is ever removed.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varneth::platform {

class Interner {
 public:
  uint32_t intern(std::string_view text);
  std::optional<uint32_t> lookup(std::string_view text) const;
  // The text of an id handed out by intern; ids are checked.
  std::string_view text(uint32_t id) const;
  bool valid(uint32_t id) const { return id >= 1 && id <= texts_.size(); }
  size_t size() const { return texts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  std::deque<std::string> texts_;  // id - 1 -> text; a deque keeps the texts in place
  std::unordered_map<std::string_view, uint32_t, Hash, std::equal_to<>> ids_;
};

}  // namespace varneth::platform
