// Matching compiled parameter patterns during clause selection.
//
// Clause selection holds collection off while it runs, so the rest lists and one-character
// strings made here need no other protection until the frame exists.
#include "platform/utf8.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

VMError bad_constant() { return VMError::value_error("constant index out of range"); }

void bind_slot(std::span<VMValue> locals, size_t slot, VMValue v) {
  if (slot < locals.size()) locals[slot] = v;
}

}  // namespace

Result<bool> VM::match_pattern_with_idx(uint32_t proto_idx, const CompiledPattern& pat, VMValue value,
                                        std::span<VMValue> locals) {
  if (proto_idx >= prototypes.size()) return fail(VMError::value_error("prototype index out of range"));
  auto constant = [&](uint16_t i) -> const VMValue* {
    const auto& cs = prototypes[proto_idx].constants;
    return i < cs.size() ? &cs[i] : nullptr;
  };
  return std::visit(
      [&](const auto& p) -> Result<bool> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, pattern::Bind>) {
          bind_slot(locals, p.slot, value);
          return true;
        } else if constexpr (std::is_same_v<T, pattern::Wildcard>) {
          return true;
        } else if constexpr (std::is_same_v<T, pattern::Literal>) {
          const VMValue* c = constant(p.const_idx);
          if (!c) return fail(bad_constant());
          return values_equal(*c, value);
        } else if constexpr (std::is_same_v<T, pattern::Sequential>) {
          if (value.is_nil()) return false;
          const HeapObject* o = value.is_heap_ref() ? heap.get(value.heap_key()) : nullptr;
          std::vector<VMValue> items;
          if (o && o->as_seq()) {
            const auto& d = o->as_seq()->data;
            items.assign(d.begin(), d.end());
          } else if (o && o->as_string()) {
            std::string_view text = o->as_string()->view();
            for (size_t pos = 0; pos < text.size();) {
              size_t start = pos;
              platform::utf8::decode(text, pos);
              items.push_back(alloc_string(text.substr(start, pos - start)));
            }
          } else {
            return fail(VMError::type_error("expected sequential"));
          }
          const size_t nreq = p.required.size();
          if (p.rest ? items.size() < nreq : items.size() != nreq) return false;
          for (size_t i = 0; i < nreq; ++i) {
            VM_TRY(m, match_pattern_with_idx(proto_idx, p.required[i], items[i], locals));
            if (!m) return false;
          }
          if (p.rest) {
            VMValue rest = make_list(std::vector<VMValue>(items.begin() + static_cast<std::ptrdiff_t>(nreq), items.end()));
            VM_TRY(m, match_pattern_with_idx(proto_idx, *p.rest, rest, locals));
            if (!m) return false;
          }
          if (p.as_slot) bind_slot(locals, *p.as_slot, value);
          return true;
        } else if constexpr (std::is_same_v<T, pattern::Associative>) {
          if (value.is_nil()) return false;
          const PersistentMap* map = heap_as<PersistentMap>(value);
          if (!map) return fail(VMError::type_error("expected map"));
          for (const auto& [key_idx, sub] : p.keys) {
            const VMValue* key = constant(key_idx);
            if (!key) return fail(bad_constant());
            // Keys by content: the pattern's constant finds an equal key built anywhere.
            const HeapKey map_key = value.heap_key();
            VMValue canonical = canonicalize_key(*key, {&map_key, 1});
            map = heap.get_as<PersistentMap>(map_key);
            const VMValue* found = map ? map->find(canonical) : nullptr;
            VMValue v = found ? *found : VMValue::nil();
            if (v.is_nil()) {
              v = VMValue::nil();
              for (const auto& [dk, dv] : p.defaults) {
                if (dk != key_idx) continue;
                const VMValue* d = constant(dv);
                if (!d) return fail(bad_constant());
                v = *d;
                break;
              }
            }
            VM_TRY(m, match_pattern_with_idx(proto_idx, sub, v, locals));
            if (!m) return false;
          }
          if (p.as_slot) bind_slot(locals, *p.as_slot, value);
          return true;
        } else {
          static_assert(std::is_same_v<T, pattern::Variant>);
          const VariantInstance* vi = heap_as<VariantInstance>(value);
          const uint32_t tag = (uint32_t{p.type_id} << 8) | p.variant_idx;
          if (!vi || vi->tag != tag || vi->fields.size() != p.field_patterns.size()) return false;
          for (size_t i = 0; i < p.field_patterns.size(); ++i) {
            VM_TRY(m, match_pattern_with_idx(proto_idx, p.field_patterns[i], vi->fields[i], locals));
            if (!m) return false;
          }
          return true;
        }
      },
      pat.node);
}

Result<bool> VM::bind_pattern_args_for_clause(const ClauseInfo& clause, std::span<const VMValue> args,
                                              std::span<VMValue> locals) {
  const auto& pats = clause.patterns;
  if (pats.empty()) return true;
  size_t fixed = clause.is_variadic ? pats.size() - 1 : pats.size();
  for (size_t i = 0; i < fixed && i < args.size(); ++i) {
    VM_TRY(m, match_pattern_with_idx(clause.proto_idx, pats[i], args[i], locals));
    if (!m) return false;
  }
  if (clause.is_variadic) {
    size_t from = std::min(fixed, args.size());
    VMValue rest = make_list(std::vector<VMValue>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()));
    VM_TRY(m, match_pattern_with_idx(clause.proto_idx, pats.back(), rest, locals));
    if (!m) return false;
  }
  return true;
}

}  // namespace varneth::vm
