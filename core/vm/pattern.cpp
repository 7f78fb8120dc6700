// Matching compiled patterns: the parameters of a clause when its closure is called, and the
// clauses of a `match` form (its Match words).
//
// Items are tested and loaded where they are, run by run of the persistent vector, with nothing
// copied; only a rest pattern that keeps its list, and the characters of a string, make values.
// Collection is held off while matching, so those values need no other protection until they sit
// in their slots.
#include <algorithm>

#include "platform/utf8.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

VMError bad_constant() { return VMError::value_error("constant index out of range"); }

// A literal pattern's constant `c` against a value: as VM::values_equal, with values of one kind
// held in place compared without a call.
bool literal_fits(const VM& vm, VMValue c, VMValue value) {
  if (c.kind() == value.kind() && !c.is_heap_ref()) return c == value;
  return vm.values_equal(c, value);
}

// The matcher dispatches on the node's index.
template <size_t I>
using NodeKind = std::variant_alternative_t<I, CompiledPattern::Node>;
static_assert(std::is_same_v<NodeKind<0>, pattern::Bind> && std::is_same_v<NodeKind<1>, pattern::Wildcard> &&
              std::is_same_v<NodeKind<2>, pattern::Literal> && std::is_same_v<NodeKind<3>, pattern::Sequential> &&
              std::is_same_v<NodeKind<4>, pattern::Associative> && std::is_same_v<NodeKind<5>, pattern::Variant>);

// One match: the prototype's constants the pattern names, and the local slots it binds (a slot past
// them is skipped).
class Matcher {
 public:
  Matcher(VM& vm, const Prototype& proto, VMValue* locals, size_t nlocals)
      : vm_(vm), consts_(proto.constants.data()), nconsts_(proto.constants.size()), locals_(locals),
        nlocals_(nlocals) {}

  Result<bool> match(const CompiledPattern& pat, VMValue value) {
    switch (pat.node.index()) {
      case 0: bind(std::get_if<pattern::Bind>(&pat.node)->slot, value); return true;
      case 1: return true;
      case 2: {
        const uint16_t k = std::get_if<pattern::Literal>(&pat.node)->const_idx;
        if (k >= nconsts_) return fail(bad_constant());
        return literal_fits(vm_, consts_[k], value);
      }
      case 3: return sequential(*std::get_if<pattern::Sequential>(&pat.node), value);
      case 4: return associative(*std::get_if<pattern::Associative>(&pat.node), value);
      default: return variant(*std::get_if<pattern::Variant>(&pat.node), value);
    }
  }

 private:
  void bind(size_t slot, VMValue v) {
    if (slot < nlocals_) locals_[slot] = v;
  }

  Result<bool> sequential(const pattern::Sequential& p, VMValue value) {
    if (value.is_nil()) return false;
    const HeapObject* o = value.is_heap_ref() ? vm_.heap.get(value.heap_key()) : nullptr;
    const SeqData* seq = o ? o->as_seq() : nullptr;
    const platform::SharedString* str = o && !seq ? o->as_string() : nullptr;
    if (!seq && !str) return fail(VMError::type_error("expected sequential"));
    VM_TRY(m, seq ? items(p, seq->data, 0) : chars(p, str->view()));
    if (m && p.as_slot) bind(*p.as_slot, value);
    return m;
  }

  // The items of `d` from `from` on, in place.
  Result<bool> items(const pattern::Sequential& p, const PersistentVector& d, size_t from) {
    const size_t n = d.size() - from, nreq = p.required.size();
    if (p.rest ? n < nreq : n != nreq) return false;
    for (size_t i = 0; i < nreq;) {
      const VMValue *cur, *end;
      d.run_at(from + i, cur, end);
      for (; cur != end && i < nreq; ++cur, ++i) {
        VM_TRY(m, match(p.required[i], *cur));
        if (!m) return false;
      }
    }
    if (!p.rest) return true;
    // The rest is a list of the remaining items: a vector pattern without :as takes them in place,
    // `_` needs none.
    const CompiledPattern& rest = *p.rest;
    if (std::holds_alternative<pattern::Wildcard>(rest.node)) return true;
    const auto* inner = std::get_if<pattern::Sequential>(&rest.node);
    if (inner && !inner->as_slot) return items(*inner, d, from + nreq);
    return match(rest, vm_.make_list(d.drop(from + nreq)));
  }

  // A string as its characters, each a one-character string.
  Result<bool> chars(const pattern::Sequential& p, std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n) platform::utf8::decode(text, pos);
    const size_t nreq = p.required.size();
    if (p.rest ? n < nreq : n != nreq) return false;
    size_t pos = 0;
    auto next = [&] {
      const size_t start = pos;
      platform::utf8::decode(text, pos);
      return vm_.alloc_string(text.substr(start, pos - start));
    };
    for (size_t i = 0; i < nreq; ++i) {
      VM_TRY(m, match(p.required[i], next()));
      if (!m) return false;
    }
    if (!p.rest || std::holds_alternative<pattern::Wildcard>(p.rest->node)) return true;
    PersistentVector::Builder rest;
    while (pos < text.size()) rest.push_back(next());
    return match(*p.rest, vm_.make_list(rest.finish()));
  }

  Result<bool> associative(const pattern::Associative& p, VMValue value) {
    if (value.is_nil()) return false;
    if (!vm_.heap_as<PersistentMap>(value)) return fail(VMError::type_error("expected map"));
    const HeapKey map_key = value.heap_key();
    for (const auto& [key_idx, sub] : p.keys) {
      if (key_idx >= nconsts_) return fail(bad_constant());
      // Keys by content: the pattern's constant finds an equal key built anywhere.
      const VMValue key = vm_.canonicalize_key(consts_[key_idx], {&map_key, 1});
      const PersistentMap* map = vm_.heap.get_as<PersistentMap>(map_key);
      const VMValue* found = map ? map->find(key) : nullptr;
      VMValue v = found ? *found : VMValue::nil();
      if (v.is_nil()) {
        for (const auto& [dk, dv] : p.defaults) {
          if (dk != key_idx) continue;
          if (dv >= nconsts_) return fail(bad_constant());
          v = consts_[dv];
          break;
        }
      }
      VM_TRY(m, match(sub, v));
      if (!m) return false;
    }
    if (p.as_slot) bind(*p.as_slot, value);
    return true;
  }

  Result<bool> variant(const pattern::Variant& p, VMValue value) {
    const VariantInstance* vi = vm_.heap_as<VariantInstance>(value);
    const uint32_t tag = (uint32_t{p.type_id} << 8) | p.variant_idx;
    if (!vi || vi->tag != tag || vi->fields.size() != p.field_patterns.size()) return false;
    for (size_t i = 0; i < p.field_patterns.size(); ++i) {
      VM_TRY(m, match(p.field_patterns[i], vi->fields[i]));
      if (!m) return false;
    }
    return true;
  }

  VM& vm_;
  const VMValue* consts_;
  size_t nconsts_;
  VMValue* locals_;
  size_t nlocals_;
};

}  // namespace

namespace {

// A clause without patterns: the arguments by position, a variadic clause's rest as a new list.
[[gnu::noinline]] void bind_positional(VM& vm, const ClauseInfo& clause, const VMValue* args, size_t argc,
                                       VMValue* slots, size_t nlocals) {
  const size_t fixed = clause.is_variadic ? clause.arity : argc;
  for (size_t i = 0; i < fixed && i < nlocals; ++i) slots[i] = args[i];
  if (clause.is_variadic && clause.arity < nlocals)
    slots[clause.arity] = vm.make_list(PersistentVector::from_range(args + std::min<size_t>(clause.arity, argc), args + argc));
}

}  // namespace

Result<bool> VM::bind_clause_args(const ClauseInfo& clause, size_t base, size_t argc, HeapKey closure) {
  if (clause.proto_idx >= prototypes.size()) return fail(VMError::value_error("prototype index out of range"));
  GcHold hold(heap);
  const Prototype& proto = prototypes[clause.proto_idx];
  const size_t nlocals = proto.locals;
  if (__builtin_expect(stack.size() < base + argc, 0)) stack.resize(base + argc);
  // The clause's slots are made above the arguments and take their place once the clause is taken.
  const size_t block = stack.size();
  stack.reserve_more(nlocals);
  for (size_t i = 0; i < nlocals; ++i) stack.push_back(VMValue::nil());
  VMValue* slots = stack.data() + block;
  const VMValue* args = stack.data() + base;
  const auto& pats = clause.patterns;
  auto matched = [&]() -> Result<bool> {
    if (pats.empty()) {
      bind_positional(*this, clause, args, argc, slots, nlocals);
      return true;
    }
    Matcher m(*this, proto, slots, nlocals);
    const size_t npats = clause.is_variadic ? pats.size() - 1 : pats.size();
    for (size_t i = 0; i < npats && i < argc; ++i) {
      VM_TRY(ok, m.match(pats[i], args[i]));
      if (!ok) return false;
    }
    if (!clause.is_variadic) return true;
    return m.match(pats.back(), make_list(PersistentVector::from_range(args + std::min(npats, argc), args + argc)));
  }();
  if (!matched.ok() || !*matched) {
    stack.resize(block);
    return matched;
  }
  if (clause.guard_proto_idx) {
    auto g = eval_guard(*clause.guard_proto_idx, closure, std::vector<VMValue>(slots, slots + nlocals));
    if (!g.ok() || g->is_falsy()) {
      stack.resize(block);
      if (!g.ok()) return fail(std::move(g).error());
      return false;
    }
    slots = stack.data() + block;  // the guard's run may have moved the stack
  }
  std::copy(slots, slots + nlocals, stack.data() + base);
  stack.resize(base + nlocals);
  return true;
}

namespace {

using Part = FlatPattern::Part;
using PartKind = FlatPattern::PartKind;
using Shape = FlatPattern::Shape;

// One item or field of a flat pattern over the constants `consts`; false for a part that needs the
// matcher.
bool flat_part(const CompiledPattern& p, std::span<const VMValue> consts, Part& out) {
  switch (p.node.index()) {
    case 0: out = {PartKind::Bind, std::get_if<pattern::Bind>(&p.node)->slot, {}}; return true;
    case 1: out = {PartKind::Skip, 0, {}}; return true;
    case 2: {
      const uint16_t k = std::get_if<pattern::Literal>(&p.node)->const_idx;
      if (k < consts.size() && equal_only_to_itself(consts[k]))
        out = {PartKind::Same, k, consts[k]};
      else
        out = {PartKind::Literal, k, {}};
      return true;
    }
    default: return false;
  }
}

bool flat_parts(const std::vector<CompiledPattern>& ps, std::span<const VMValue> consts, std::vector<Part>& out) {
  out.resize(ps.size());
  for (size_t i = 0; i < ps.size(); ++i)
    if (!flat_part(ps[i], consts, out[i])) return false;
  return true;
}

// The flat form of a pattern over the constants `consts` (shape None when it has none).
FlatPattern flatten(const CompiledPattern& p, std::span<const VMValue> consts) {
  FlatPattern f;
  switch (p.node.index()) {
    case 0: f.shape = Shape::Any; f.slot = std::get_if<pattern::Bind>(&p.node)->slot; return f;
    case 1: f.shape = Shape::Any; return f;
    case 2: f.shape = Shape::Literal; f.literal = std::get_if<pattern::Literal>(&p.node)->const_idx; return f;
    case 3: {
      const auto& s = *std::get_if<pattern::Sequential>(&p.node);
      // A rest that binds needs a list made: only `& _` stays flat.
      if (s.rest && !std::holds_alternative<pattern::Wildcard>(s.rest->node)) return {};
      if (s.required.size() > UINT16_MAX || !flat_parts(s.required, consts, f.parts)) return {};
      f.shape = s.rest ? Shape::SeqAtLeast : Shape::Seq;
      f.count = static_cast<uint16_t>(s.required.size());
      if (s.as_slot) f.slot = *s.as_slot;
      return f;
    }
    case 5: {
      const auto& v = *std::get_if<pattern::Variant>(&p.node);
      if (v.field_patterns.size() > UINT16_MAX || !flat_parts(v.field_patterns, consts, f.parts)) return {};
      f.shape = Shape::Variant;
      f.count = static_cast<uint16_t>(v.field_patterns.size());
      f.tag = (uint32_t{v.type_id} << 8) | v.variant_idx;
      return f;
    }
    default: return {};
  }
}

// What the first parameter `p` of a clause, over the constants of the clause's body, tests first.
ClauseKey clause_key(const CompiledPattern& p, std::span<const VMValue> consts) {
  if (const auto* v = std::get_if<pattern::Variant>(&p.node))
    return {ClauseKey::Kind::Tag, VMValue::integer((int64_t{v->type_id} << 8) | v->variant_idx)};
  ClauseKey::Kind kind = ClauseKey::Kind::Literal;
  const auto* lit = std::get_if<pattern::Literal>(&p.node);
  if (const auto* s = std::get_if<pattern::Sequential>(&p.node); s && !s->required.empty()) {
    kind = ClauseKey::Kind::SeqHead;
    lit = std::get_if<pattern::Literal>(&s->required[0].node);
  }
  if (!lit || lit->const_idx >= consts.size() || !equal_only_to_itself(consts[lit->const_idx])) return {};
  return {kind, consts[lit->const_idx]};
}

ClauseForm clause_form(const ClauseInfo& cl, std::span<const VMValue> consts) {
  ClauseForm form;
  form.proto_idx = cl.proto_idx;
  form.arity = cl.arity;
  form.variadic = cl.is_variadic;
  form.guarded = cl.guard_proto_idx.has_value();
  form.simple = !cl.is_variadic;
  for (size_t i = 0; i < cl.patterns.size() && form.simple; ++i) {
    const auto* b = std::get_if<pattern::Bind>(&cl.patterns[i].node);
    form.simple = b && b->slot == i;
  }
  if (cl.is_variadic || cl.patterns.size() != cl.arity) return form;
  uint32_t binds = 0;
  form.params.reserve(cl.patterns.size());
  for (const CompiledPattern& p : cl.patterns) {
    form.params.push_back(flatten(p, consts));
    if (form.params.back().shape == Shape::None) return form;
    binds += form.params.back().binds();
  }
  form.flat = binds <= ClauseForm::kMaxFlatBinds;
  return form;
}

// Where a flat pattern's bound values go: held aside in a FlatBinds (the count kept in a register
// until the fit is known), or written into a frame's slots at once (a slot past them is skipped),
// where a failed fit may leave some written.
struct HeldBinds {
  VM::FlatBinds& b;
  uint32_t n;
  VARNETH_INLINE void put(uint16_t slot, VMValue v) {
    b.slot[n] = slot;
    b.value[n] = v;
    ++n;
  }
};
struct SlotBinds {
  VMValue* slots;
  size_t n;
  VARNETH_INLINE void put(uint16_t slot, VMValue v) {
    if (slot < n) slots[slot] = v;
  }
};

// Tests the items or fields of a value, `item(i)` the i-th, against the parts of `f` from part
// `from` on (those before are known to hold), putting what they bind into `out`.
template <class Item, class Out>
VARNETH_INLINE VM::Fit fit_parts(const VM& vm, const FlatPattern& f, Item item, const VMValue* consts, size_t n,
                                 Out& out, size_t from = 0) {
  const Part* const parts = f.parts.data();
  const size_t count = f.parts.size();
  for (size_t i = from; i < count; ++i) {
    const Part& p = parts[i];
    switch (p.kind) {
      case PartKind::Skip: break;
      case PartKind::Bind: out.put(p.operand, item(i)); break;
      case PartKind::Same: {
        const VMValue x = item(i);
        if (x.same_as(p.same)) break;
        if (!p.same.is_int() || x.is_int() || !x.is_number() || !vm.values_equal(p.same, x)) return VM::Fit::No;
        break;
      }
      case PartKind::Literal:
        if (p.operand >= n) return VM::Fit::Unsure;
        if (!literal_fits(vm, consts[p.operand], item(i))) return VM::Fit::No;
        break;
    }
  }
  return VM::Fit::Yes;
}

// Tests value `v` against flat pattern `f` over the constants `consts` (n of them), putting what it
// binds into `out` (which has room for them). `obj` is v's object when the caller has it at hand.
template <class Out>
VARNETH_INLINE VM::Fit fit_flat(const VM& vm, const FlatPattern& f, VMValue v, const VMValue* consts, size_t n,
                                Out& out, const HeapObject* obj = nullptr) {
  VM::Fit fit = VM::Fit::Yes;
  switch (f.shape) {
    case Shape::None: return VM::Fit::Unsure;
    case Shape::Any: break;
    case Shape::Literal:
      if (f.literal >= n) return VM::Fit::Unsure;
      if (!literal_fits(vm, consts[f.literal], v)) return VM::Fit::No;
      break;
    case Shape::Seq:
    case Shape::SeqAtLeast: {
      if (!v.is_heap_ref()) return v.is_nil() ? VM::Fit::No : VM::Fit::Unsure;
      if (!obj) obj = vm.heap.get(v.heap_key());
      const SeqData* seq = obj ? obj->as_seq() : nullptr;
      if (!seq) return VM::Fit::Unsure;  // a string's characters, or the matcher's error
      const PersistentVector& d = seq->data;
      const size_t size = d.size();
      if (f.shape == Shape::Seq ? size != f.count : size < f.count) return VM::Fit::No;
      if (f.count == 0) break;
      // The items tested lie in one run, but for a long vector.
      const VMValue *cur, *end;
      d.run_at(0, cur, end);
      if (static_cast<size_t>(end - cur) >= f.count) [[likely]]
        fit = fit_parts(vm, f, [cur](size_t i) { return cur[i]; }, consts, n, out);
      else
        fit = fit_parts(vm, f, [&d](size_t i) { return d[i]; }, consts, n, out);
      break;
    }
    case Shape::Variant: {
      if (!v.is_heap_ref()) return VM::Fit::No;
      if (!obj) obj = vm.heap.get(v.heap_key());
      const VariantInstance* vi = obj ? obj->as_variant() : nullptr;
      if (!vi || vi->tag != f.tag || vi->fields.size() != f.count) return VM::Fit::No;
      const VMValue* fields = vi->fields.data();
      fit = fit_parts(vm, f, [fields](size_t i) { return fields[i]; }, consts, n, out);
      break;
    }
  }
  if (fit == VM::Fit::Yes && f.slot >= 0) out.put(static_cast<uint16_t>(f.slot), v);
  return fit;
}

}  // namespace

uint32_t FlatPattern::binds() const {
  uint32_t k = slot >= 0 ? 1 : 0;
  for (const Part& p : parts) k += p.kind == PartKind::Bind;
  return k;
}

void VM::make_clause_forms(const ClauseList& clauses) {
  std::vector<ClauseForm>& forms = clauses.forms();
  forms.clear();
  std::vector<ClauseKey> keys;
  for (const ClauseInfo& cl : *clauses) {
    const Prototype* body = cl.proto_idx < prototypes.size() ? &prototypes[cl.proto_idx] : nullptr;
    forms.push_back(clause_form(cl, body ? std::span<const VMValue>(body->constants) : std::span<const VMValue>()));
    // A clause's first parameter, when it has one apart from a rest parameter.
    keys.push_back(body && cl.arity > 0 && !cl.patterns.empty() ? clause_key(cl.patterns[0], body->constants)
                                                                : ClauseKey{});
  }
  clauses.index() = ClauseIndex(keys);
  ClauseList::Entries& entries = clauses.entries();
  for (size_t argc = 0; argc < entries.size(); ++argc) {
    auto first = std::find_if(forms.begin(), forms.end(), [argc](const ClauseForm& f) { return f.takes(argc); });
    entries[argc] = first != forms.end() && first->simple && !first->guarded && first->proto_idx < prototypes.size()
                        ? first->proto_idx
                        : ClauseList::kNoEntry;
  }
}

ClauseProbe VM::clause_probe(VMValue v) const {
  using Class = ClauseProbe::Class;
  if (!v.is_heap_ref()) return {equal_only_to_itself(v) ? Class::Plain : Class::Other, v, nullptr};
  const HeapObject* o = heap.get(v.heap_key());
  if (const SeqData* seq = o ? o->as_seq() : nullptr) {
    if (seq->data.empty()) return {Class::EmptySeq, {}, o};
    const VMValue head = seq->data[0];
    return {equal_only_to_itself(head) ? Class::Head : Class::OtherSeq, head, o};
  }
  if (const VariantInstance* vi = o ? o->as_variant() : nullptr) return {Class::Tag, VMValue::integer(vi->tag), o};
  return {Class::Other, {}, o};
}

VM::Fit VM::fit_flat_clause(const ClauseForm& form, const Prototype& proto, size_t base, FlatBinds& binds,
                            const HeapObject* first) const {
  return fit_flat_args(form, proto, &stack[base], binds, first);
}

VM::Fit VM::fit_flat_args(const ClauseForm& form, const Prototype& proto, const VMValue* args, FlatBinds& binds,
                          const HeapObject* first) const {
  const VMValue* consts = proto.constants.data();
  const size_t n = proto.constants.size();
  HeldBinds out{binds, 0};
  const FlatPattern* params = form.params.data();
  const size_t count = form.params.size();
  for (size_t i = 0; i < count; ++i) {
    const Fit f = fit_flat(*this, params[i], args[i], consts, n, out, i == 0 ? first : nullptr);
    if (f != Fit::Yes) {
      binds.n = 0;
      return f;
    }
  }
  binds.n = out.n;
  return Fit::Yes;
}

namespace {

// The `match` form whose Match word is at `at` in `code`, as the compiler lays it out: from each
// Match word the jump after it leads forward to the next clause's Match word, and the last to the
// form's NoMatch word. Gives the position of the NoMatch word and appends the Match words from `at`
// on to `matches` (when given); nothing for code laid out otherwise.
std::optional<uint32_t> follow_match_form(const std::vector<uint32_t>& code, uint32_t at,
                                          std::vector<uint32_t>* matches) {
  for (uint32_t i = at; i < code.size();) {
    const auto op = static_cast<OpCode>(word_opcode(code[i]));
    if (op == OpCode::NoMatch) return i;
    if (op != OpCode::Match || i + 1 >= code.size() || word_opcode(code[i + 1]) != static_cast<uint8_t>(OpCode::Jump))
      break;
    if (matches) matches->push_back(i);
    const int64_t next = int64_t{i} + 2 + arg_i16(code[i + 1]);
    if (next <= int64_t{i} + 1 || next >= static_cast<int64_t>(code.size())) break;
    i = static_cast<uint32_t>(next);
  }
  return std::nullopt;
}

}  // namespace

std::vector<MatchForm> find_match_forms(const Prototype& p) {
  std::vector<MatchForm> forms;
  if (p.patterns.empty()) return forms;  // every Match word names a pattern
  std::vector<bool> seen(p.code.size());
  for (uint32_t at = 0; at < p.code.size() && forms.size() < UINT16_MAX; ++at) {
    // The first Match word of a form comes before its others.
    if (word_opcode(p.code[at]) != static_cast<uint8_t>(OpCode::Match) || seen[at]) continue;
    MatchForm form;
    const std::optional<uint32_t> no_match = follow_match_form(p.code, at, &form.at);
    if (!no_match) continue;
    form.no_match = *no_match;
    std::vector<ClauseKey> keys;
    bool ok = true;
    for (const uint32_t m : form.at) {
      seen[m] = true;
      const uint16_t idx = arg_u16(p.code[m]);
      ok = ok && idx < p.patterns.size();
      if (!ok) break;
      form.patterns.push_back(idx);
      form.flat.push_back(flatten(p.patterns[idx], p.constants));
      if (form.flat.back().binds() > ClauseForm::kMaxFlatBinds) form.flat.back() = FlatPattern{};
      keys.push_back(clause_key(p.patterns[idx], p.constants));
    }
    if (!ok) continue;
    form.index = ClauseIndex(keys);
    if (form.index.usable()) forms.push_back(std::move(form));
  }
  return forms;
}

Result<std::pair<const Prototype*, size_t>> VM::matching_frame(size_t fp) const {
  if (frames.empty() || stack.empty()) return fail(VMError::stack_underflow());
  const uint32_t proto_idx = frames.back().proto_idx;
  if (proto_idx >= prototypes.size()) return fail(VMError::value_error("prototype index out of range"));
  const Prototype& p = prototypes[proto_idx];
  return std::pair{&p, fp < stack.size() ? std::min<size_t>(p.locals, stack.size() - 1 - fp) : 0};
}

Result<bool> VM::match_subject(uint16_t pattern_idx, size_t fp) {
  VM_TRY(frame, matching_frame(fp));
  const auto [proto, nlocals] = frame;
  const Prototype& p = *proto;
  if (pattern_idx >= p.patterns.size()) return fail(VMError::value_error("pattern index out of range"));
  GcHold hold(heap);
  auto m = Matcher(*this, p, stack.data() + fp, nlocals).match(p.patterns[pattern_idx], stack.back());
  if (!m.ok() || *m) stack.pop_back();
  return m;
}

Result<uint32_t> VM::match_form(uint16_t form_idx, size_t fp) {
  // The running frame's prototype, checked as matching_frame checks it, in line.
  if (frames.empty() || stack.empty()) [[unlikely]] return fail(VMError::stack_underflow());
  const uint32_t proto_idx = frames.back().proto_idx;
  // The index checked against the records' bytes, without dividing by a record's size.
  if (size_t{proto_idx} * sizeof(Prototype) >=
      static_cast<size_t>(reinterpret_cast<const char*>(std::to_address(prototypes.end())) -
                          reinterpret_cast<const char*>(prototypes.data()))) [[unlikely]]
    return fail(VMError::value_error("prototype index out of range"));
  const Prototype& p = prototypes.data()[proto_idx];
  const size_t height = stack.size();
  const size_t nlocals = fp < height ? std::min<size_t>(p.locals, height - 1 - fp) : 0;
  if (form_idx >= p.match_forms.size()) [[unlikely]] return fail(VMError::value_error("match form index out of range"));
  const MatchForm& form = p.match_forms[form_idx];
  VMValue* const slots = stack.data() + fp;
  const VMValue subject = stack.data()[height - 1];
  const VMValue* const consts = p.constants.data();
  const size_t nconsts = p.constants.size();
  // A list or vector subject is read once: its length, first run and head serve the index and
  // every clause of a sequence shape.
  ClauseProbe probe;
  const SeqData* seq = nullptr;
  size_t size = 0;
  const VMValue *run = nullptr, *run_end = nullptr;
  using Class = ClauseProbe::Class;
  if (!subject.is_heap_ref()) {
    probe = {equal_only_to_itself(subject) ? Class::Plain : Class::Other, subject, nullptr};
  } else if (const HeapObject* o = heap.get(subject.heap_key()); (seq = o ? o->as_seq() : nullptr)) {
    size = seq->data.size();
    if (size != 0) {
      seq->data.run_at(0, run, run_end);
      probe = {equal_only_to_itself(*run) ? Class::Head : Class::OtherSeq, *run, o};
    } else {
      probe = {Class::EmptySeq, {}, o};
    }
  } else if (const VariantInstance* vi = o ? o->as_variant() : nullptr) {
    probe = {Class::Tag, VMValue::integer(vi->tag), o};
  } else {
    probe = {Class::Other, {}, o};
  }
  const HeapObject* obj = probe.obj;
  SlotBinds out{slots, nlocals};
  // A clause whose key the index found equal to the probe's has its first test passed: for a
  // sequence shape, its first item's.
  uint64_t keyed;
  const std::span<const uint16_t> candidates = form.index.candidates(probe, keyed);
  size_t run_len = static_cast<size_t>(run_end - run);
  for (size_t k = 0; k < candidates.size(); ++k, keyed >>= 1) {
    const uint16_t c = candidates[k];
    const FlatPattern& f = form.flat[c];
    Fit fit;
    const bool seq_shape = f.shape == FlatPattern::Shape::Seq || f.shape == FlatPattern::Shape::SeqAtLeast;
    // The items tested lie in the first run (an empty run, or none, has no items to test).
    if (seq_shape && size_t{f.count} - 1 < run_len) {
      if (f.shape == FlatPattern::Shape::Seq ? size != f.count : size < f.count) continue;
      fit = fit_parts(*this, f, [run](size_t i) { return run[i]; }, consts, nconsts, out, keyed & 1);
      if (fit == Fit::Yes && f.slot >= 0) out.put(static_cast<uint16_t>(f.slot), subject);
    } else {
      fit = fit_flat(*this, f, subject, consts, nconsts, out, obj);
    }
    if (fit == Fit::No) continue;
    if (fit == Fit::Unsure) {
      // The matcher may make objects, which may move those there are: later clauses look again.
      obj = nullptr;
      run_len = 0;
      GcHold hold(heap);
      auto m = Matcher(*this, p, slots, nlocals).match(p.patterns[form.patterns[c]], subject);
      if (!m.ok()) {
        stack.pop_back();
        return fail(std::move(m).error());
      }
      if (!*m) continue;
    }
    stack.pop_back();
    return form.at[c] + 2;
  }
  return form.no_match;
}

uint32_t VM::match_form_end(uint32_t at) const {
  if (frames.empty() || frames.back().proto_idx >= prototypes.size()) return at;
  const std::optional<uint32_t> no_match = follow_match_form(prototypes[frames.back().proto_idx].code, at, nullptr);
  return no_match ? *no_match + 1 : at + 1;
}

}  // namespace varneth::vm
