/*
 * Maps texts to ids and back: each new text is appended to a deque, whose strings stay in place,
 * and the map's string_view keys point into them; an id is the text's position plus one, so 0 is
 * never handed out.
 */
#include "platform/interner.h"

#include "platform/siphash.h"

namespace varneth::platform {

size_t Interner::Hash::operator()(std::string_view s) const { return fast_hash_bytes(s.data(), s.size()); }

uint32_t Interner::intern(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  texts_.emplace_back(text);
  auto id = static_cast<uint32_t>(texts_.size());
  ids_.emplace(std::string_view(texts_.back()), id);
  return id;
}

std::optional<uint32_t> Interner::lookup(std::string_view text) const {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  return std::nullopt;
}

std::string_view Interner::text(uint32_t id) const {
  // Ids never handed out, 0 among them, give an empty view.
  if (!valid(id)) return {};
  return texts_[id - 1];
}

}  // namespace varneth::platform
