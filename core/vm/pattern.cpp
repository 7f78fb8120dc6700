// Matching compiled patterns: the parameters of a clause when its closure is called, and the
// clauses of a `match` form (its Match words).
//
// Items are tested and loaded where they are, run by run of the persistent vector, with nothing
// copied; only a rest pattern that keeps its list, and the characters of a string, make values.
// Collection is held off while matching, so those values need no other protection until they sit
// in their slots.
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

// One item or field of a flat pattern; false for a part that needs the matcher.
bool flat_part(const CompiledPattern& p, Part& out) {
  switch (p.node.index()) {
    case 0: out = {PartKind::Bind, std::get_if<pattern::Bind>(&p.node)->slot}; return true;
    case 1: out = {PartKind::Skip, 0}; return true;
    case 2: out = {PartKind::Literal, std::get_if<pattern::Literal>(&p.node)->const_idx}; return true;
    default: return false;
  }
}

bool flat_parts(const std::vector<CompiledPattern>& ps, std::vector<Part>& out) {
  out.resize(ps.size());
  for (size_t i = 0; i < ps.size(); ++i)
    if (!flat_part(ps[i], out[i])) return false;
  return true;
}

// The flat form of a pattern (shape None when it has none).
FlatPattern flatten(const CompiledPattern& p) {
  FlatPattern f;
  switch (p.node.index()) {
    case 0: f.shape = Shape::Any; f.slot = std::get_if<pattern::Bind>(&p.node)->slot; return f;
    case 1: f.shape = Shape::Any; return f;
    case 2: f.shape = Shape::Literal; f.literal = std::get_if<pattern::Literal>(&p.node)->const_idx; return f;
    case 3: {
      const auto& s = *std::get_if<pattern::Sequential>(&p.node);
      // A rest that binds needs a list made: only `& _` stays flat.
      if (s.rest && !std::holds_alternative<pattern::Wildcard>(s.rest->node)) return {};
      if (s.required.size() > UINT16_MAX || !flat_parts(s.required, f.parts)) return {};
      f.shape = s.rest ? Shape::SeqAtLeast : Shape::Seq;
      f.count = static_cast<uint16_t>(s.required.size());
      if (s.as_slot) f.slot = *s.as_slot;
      return f;
    }
    case 5: {
      const auto& v = *std::get_if<pattern::Variant>(&p.node);
      if (v.field_patterns.size() > UINT16_MAX || !flat_parts(v.field_patterns, f.parts)) return {};
      f.shape = Shape::Variant;
      f.count = static_cast<uint16_t>(v.field_patterns.size());
      f.tag = (uint32_t{v.type_id} << 8) | v.variant_idx;
      return f;
    }
    default: return {};
  }
}

// The key of a clause's first parameter (ClauseForm::key_kind), over the constants of its body.
void first_key(const CompiledPattern& p, const Prototype& body, ClauseForm& form) {
  if (const auto* v = std::get_if<pattern::Variant>(&p.node)) {
    form.key_kind = ClauseForm::KeyKind::Tag;
    form.key = VMValue::integer((int64_t{v->type_id} << 8) | v->variant_idx);
    return;
  }
  const auto* s = std::get_if<pattern::Sequential>(&p.node);
  const auto* lit = s && !s->required.empty() ? std::get_if<pattern::Literal>(&s->required[0].node) : nullptr;
  if (!lit || lit->const_idx >= body.constants.size()) return;
  // Values of these kinds equal only themselves, bit for bit.
  const VMValue k = body.constants[lit->const_idx];
  if (!k.is_keyword() && !k.is_symbol() && !k.is_nil() && !k.is_bool()) return;
  form.key_kind = ClauseForm::KeyKind::SeqHead;
  form.key = k;
}

ClauseForm clause_form(const ClauseInfo& cl, const Prototype* body) {
  ClauseForm form;
  if (body && cl.arity > 0 && !cl.patterns.empty()) first_key(cl.patterns[0], *body, form);
  form.simple = !cl.is_variadic;
  for (size_t i = 0; i < cl.patterns.size() && form.simple; ++i) {
    const auto* b = std::get_if<pattern::Bind>(&cl.patterns[i].node);
    form.simple = b && b->slot == i;
  }
  if (cl.is_variadic || cl.patterns.size() != cl.arity) return form;
  uint32_t binds = 0;
  form.params.reserve(cl.patterns.size());
  for (const CompiledPattern& p : cl.patterns) {
    form.params.push_back(flatten(p));
    if (form.params.back().shape == Shape::None) return form;
    binds += form.params.back().binds();
  }
  form.flat = binds <= ClauseForm::kMaxFlatBinds;
  return form;
}

// Tests value `v` against flat pattern `f` over the constants `consts` (n of them), adding what it
// binds to `b` (which has room for them).
VM::Fit fit_flat(const VM& vm, const FlatPattern& f, VMValue v, const VMValue* consts, size_t n,
                 VM::FlatBinds& b) {
  auto bind = [&b](int slot, VMValue x) {
    b.slot[b.n] = static_cast<uint16_t>(slot);
    b.value[b.n++] = x;
  };
  auto parts = [&](auto item) {
    for (size_t i = 0; i < f.parts.size(); ++i) {
      const Part& p = f.parts[i];
      if (p.kind == PartKind::Bind) {
        bind(p.operand, item(i));
      } else if (p.kind == PartKind::Literal) {
        if (p.operand >= n) return VM::Fit::Unsure;
        if (!literal_fits(vm, consts[p.operand], item(i))) return VM::Fit::No;
      }
    }
    return VM::Fit::Yes;
  };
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
      if (v.is_nil()) return VM::Fit::No;
      const SeqData* seq = vm.heap_as<SeqData>(v);
      if (!seq) return VM::Fit::Unsure;  // a string's characters, or the matcher's error
      const PersistentVector& d = seq->data;
      if (f.shape == Shape::Seq ? d.size() != f.count : d.size() < f.count) return VM::Fit::No;
      fit = parts([&d](size_t i) { return d[i]; });
      break;
    }
    case Shape::Variant: {
      const VariantInstance* vi = vm.heap_as<VariantInstance>(v);
      if (!vi || vi->tag != f.tag || vi->fields.size() != f.count) return VM::Fit::No;
      fit = parts([vi](size_t i) { return vi->fields[i]; });
      break;
    }
  }
  if (fit == VM::Fit::Yes && f.slot >= 0) bind(f.slot, v);
  return fit;
}

}  // namespace

uint32_t FlatPattern::binds() const {
  uint32_t k = slot >= 0 ? 1 : 0;
  for (const Part& p : parts) k += p.kind == PartKind::Bind;
  return k;
}

const std::vector<ClauseForm>& VM::clause_forms(const ClauseList& clauses) {
  std::vector<ClauseForm>& forms = clauses.forms();
  if (__builtin_expect(forms.size() != clauses->size(), 0)) {
    forms.clear();
    for (const ClauseInfo& cl : *clauses)
      forms.push_back(clause_form(cl, cl.proto_idx < prototypes.size() ? &prototypes[cl.proto_idx] : nullptr));
  }
  return forms;
}

void VM::FirstArgKey::read(const VM& vm) {
  made = true;
  if (const HeapObject* o = arg.is_heap_ref() ? vm.heap.get(arg.heap_key()) : nullptr) {
    if (const SeqData* seq = o->as_seq(); seq && !seq->data.empty()) {
      has_head = true;
      head = seq->data[0];
    } else if (const VariantInstance* vi = o->as_variant()) {
      tag = VMValue::integer(vi->tag);
    }
  }
}

VM::Fit VM::fit_flat_clause(const ClauseForm& form, const Prototype& proto, size_t base, FlatBinds& binds) const {
  binds.n = 0;
  const VMValue* consts = proto.constants.data();
  const size_t n = proto.constants.size();
  for (size_t i = 0; i < form.params.size(); ++i) {
    const Fit f = fit_flat(*this, form.params[i], stack[base + i], consts, n, binds);
    if (f != Fit::Yes) return f;
  }
  return Fit::Yes;
}

Result<bool> VM::match_subject(uint16_t pattern_idx, size_t fp) {
  if (frames.empty() || stack.empty()) return fail(VMError::stack_underflow());
  const uint32_t proto_idx = frames.back().proto_idx;
  if (proto_idx >= prototypes.size()) return fail(VMError::value_error("prototype index out of range"));
  const Prototype& proto = prototypes[proto_idx];
  if (pattern_idx >= proto.patterns.size()) return fail(VMError::value_error("pattern index out of range"));
  const VMValue subject = stack.back();
  // The frame's slots lie below the subject.
  const size_t nlocals = fp < stack.size() ? std::min<size_t>(proto.locals, stack.size() - 1 - fp) : 0;
  Prototype& p = prototypes[proto_idx];
  if (__builtin_expect(p.flat_patterns.size() != p.patterns.size(), 0)) {
    p.flat_patterns.clear();
    for (const CompiledPattern& cp : p.patterns) {
      p.flat_patterns.push_back(flatten(cp));
      if (p.flat_patterns.back().binds() > ClauseForm::kMaxFlatBinds) p.flat_patterns.back() = FlatPattern{};
    }
  }
  FlatBinds binds;
  const Fit fit = fit_flat(*this, p.flat_patterns[pattern_idx], subject, p.constants.data(), p.constants.size(), binds);
  if (fit != Fit::Unsure) {
    if (fit == Fit::No) return false;
    for (uint32_t i = 0; i < binds.n; ++i)
      if (binds.slot[i] < nlocals) stack[fp + binds.slot[i]] = binds.value[i];
    stack.pop_back();
    return true;
  }
  GcHold hold(heap);
  auto m = Matcher(*this, proto, stack.data() + fp, nlocals).match(proto.patterns[pattern_idx], subject);
  if (!m.ok() || *m) stack.pop_back();
  return m;
}

uint32_t VM::match_form_end(uint32_t at) const {
  if (frames.empty() || frames.back().proto_idx >= prototypes.size()) return at;
  const std::vector<uint32_t>& code = prototypes[frames.back().proto_idx].code;
  // From a Match word the jump after it leads to the next clause's Match, and the last to NoMatch,
  // which the form's end follows.
  for (uint32_t i = at; i < code.size();) {
    const auto op = static_cast<OpCode>(word_opcode(code[i]));
    if (op == OpCode::NoMatch) return i + 1;
    if (op != OpCode::Match || i + 1 >= code.size() || word_opcode(code[i + 1]) != static_cast<uint8_t>(OpCode::Jump))
      break;
    const int64_t next = int64_t{i} + 2 + arg_i16(code[i + 1]);
    if (next <= int64_t{i} || next > static_cast<int64_t>(code.size())) break;
    i = static_cast<uint32_t>(next);
  }
  return at + 1;
}

}  // namespace varneth::vm
