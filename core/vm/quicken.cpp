// Making a prototype's running code: fused words for common sequences.
#include "vm/quicken.h"

#include "vm/leaf.h"

#include <algorithm>
#include <array>
#include <optional>

namespace varneth::vm {

namespace {

bool is_op(uint32_t w, OpCode op) { return word_opcode(w) == static_cast<uint8_t>(op); }

// A jump at `at` whose target lies inside the code or just past it.
bool jump_ok(const std::vector<uint32_t>& code, size_t at) {
  int64_t target = static_cast<int64_t>(at) + 1 + arg_i16(code[at]);
  return target >= 0 && target <= static_cast<int64_t>(code.size());
}

// The native words, by row and argument count.
struct NativeWordRow {
  uint16_t row;
  uint8_t argc;
  QOp op;
};
template <class Form>
constexpr bool is_native_word = requires { Form::kRow; };
template <class Form, size_t N>
constexpr void add_native_word(std::array<NativeWordRow, N>& rows, size_t& i, QOp op) {
  if constexpr (is_native_word<Form>) rows[i++] = NativeWordRow{Form::kRow, Form::kArgc, op};
}
constexpr auto kNativeWords = [] {
  constexpr size_t n = 0
#define VARNETH_COUNT_NATIVE(name, form) +(is_native_word<form> ? 1 : 0)
      VARNETH_FUSED_FORMS(VARNETH_COUNT_NATIVE);
#undef VARNETH_COUNT_NATIVE
  std::array<NativeWordRow, n> rows{};
  size_t i = 0;
#define VARNETH_NATIVE_ROW(name, form) add_native_word<form>(rows, i, kQ##name);
  VARNETH_FUSED_FORMS(VARNETH_NATIVE_ROW)
#undef VARNETH_NATIVE_ROW
  return rows;
}();

// The row of a CallNative's native word, or null. The word runs the row the CallNative names,
// whatever the global of the native's name holds now: a CallNative always runs its row.
const NativeWordRow* native_word_row(uint32_t w) {
  if (!is_op(w, OpCode::CallNative)) return nullptr;
  for (const NativeWordRow& r : kNativeWords)
    if (r.row == arg_u16(w) && (r.argc == word_c(w) || r.argc == fused::kAnyArgc)) return &r;
  return nullptr;
}

// Whether word i of p.code is marked to take a form of its own (a read or call of a value held
// alone, a read into a vector taken apart): no longer form may pass over it.
bool marked(const Prototype& p, size_t i) {
  return std::find(p.owned_words.begin(), p.owned_words.end(), i) != p.owned_words.end() ||
         std::find(p.packing_words.begin(), p.packing_words.end(), i) != p.packing_words.end();
}

// The number of fused::Unpack groups from i on: each reads an item of the local the first reads,
// and none holds a word marked for a form of its own. The run ends after a group that stores into
// that local.
uint32_t unpack_groups(const Prototype& p, size_t i) {
  using U = fused::Unpack;
  const std::vector<uint32_t>& c = p.code;
  const uint8_t a = word_a(c[i]);
  uint32_t count = 0;
  for (size_t g = i; g + U::kGroup <= c.size() && count < 0xFF; g += U::kGroup) {
    const uint32_t k = c[g + U::kConst], store = c[g + U::kStore];
    const NativeWordRow* r = native_word_row(c[g + U::kCall]);
    if (!is_op(c[g], OpCode::GetLocal) || word_a(c[g]) != a || !is_op(k, OpCode::Const) ||
        arg_u16(k) >= p.constants.size() || !p.constants[arg_u16(k)].is_int() || !r || r->op != kQNativeNth ||
        !(is_op(store, OpCode::SetLocal) || is_op(store, OpCode::Pop)))
      break;
    if (marked(p, g) || marked(p, g + U::kConst) || marked(p, g + U::kCall) || marked(p, g + U::kStore)) break;
    ++count;
    if (is_op(store, OpCode::SetLocal) && word_a(store) == a) break;
  }
  return count;
}

// The fused word for the sequence starting at i, or nothing (0). Each form's words are found at
// the offsets its description (fused::) names.
// `pairs`: whether two plain reads of locals may fuse (GetLocal2); false to ask whether a read
// starts a longer form.
uint32_t fuse_at(const Prototype& p, size_t i, bool pairs = true) {
  const std::vector<uint32_t>& c = p.code;
  const size_t n = c.size();
  auto op_at = [&](size_t j, OpCode op) { return j < n && is_op(c[j], op); };
  auto jump_at = [&](size_t j, OpCode op) { return op_at(j, op) && jump_ok(c, j); };
  auto int_const = [&](size_t j) {
    if (!op_at(j, OpCode::Const)) return false;
    uint16_t k = arg_u16(c[j]);
    return k < p.constants.size() && p.constants[k].is_int();
  };
  // A keyword constant at j called on argc values at j + 1.
  auto keyword_call = [&](size_t j, uint8_t argc = 1) {
    if (!op_at(j, OpCode::Const) || !op_at(j + 1, OpCode::Call) || word_a(c[j + 1]) != argc) return false;
    uint16_t k = arg_u16(c[j]);
    return k < p.constants.size() && p.constants[k].is_keyword();
  };
  auto opcode_at = [&](size_t j) { return j < n ? static_cast<OpCode>(word_opcode(c[j])) : OpCode::Const; };
  const uint32_t w = c[i];
  if (is_op(w, OpCode::GetLocal)) {
    const uint8_t a = word_a(w);
    if (int_const(i + fused::LocalK::kConst)) {
      const uint16_t k = arg_u16(c[i + fused::LocalK::kConst]);
      using J = fused::JfLocalK;
      if (jump_at(i + J::kJump, OpCode::JumpIfFalse)) {
        QOp q = kQLast;
        switch (opcode_at(i + J::kCompare)) {
          case OpCode::Lt: q = kQJfLocalLtK; break;
          case OpCode::Le: q = kQJfLocalLeK; break;
          case OpCode::Gt: q = kQJfLocalGtK; break;
          case OpCode::Ge: q = kQJfLocalGeK; break;
          case OpCode::Eq: q = kQJfLocalEqK; break;
          case OpCode::Ne: q = kQJfLocalNeK; break;
          default: break;
        }
        if (q != kQLast) return q_local_k(q, a, k);
      }
      if (op_at(i + fused::LocalK::kArith, OpCode::Add)) return q_local_k(kQLocalAddK, a, k);
      if (op_at(i + fused::LocalK::kArith, OpCode::Sub)) return q_local_k(kQLocalSubK, a, k);
      if (const uint32_t groups = unpack_groups(p, i)) return encode(static_cast<OpCode>(kQUnpack), a, static_cast<uint8_t>(groups));
    }
    if (op_at(i + 1, OpCode::Return)) return encode(static_cast<OpCode>(kQReturnLocal), a);
    using RJ = fused::ReturnLocalJump;
    if (jump_at(i + RJ::kJump, OpCode::Jump) &&
        op_at(i + RJ::kJump + 1 + arg_i16(c[i + RJ::kJump]), OpCode::Return))
      return encode(static_cast<OpCode>(kQReturnLocalJump), a);
    using LL = fused::LocalLocal;
    if (op_at(i + LL::kSecond, OpCode::GetLocal)) {
      const uint8_t b = word_a(c[i + LL::kSecond]);
      if (op_at(i + LL::kArith, OpCode::Add)) return encode(static_cast<OpCode>(kQAddLL), a, b);
      if (op_at(i + LL::kArith, OpCode::Sub)) return encode(static_cast<OpCode>(kQSubLL), a, b);
      if (op_at(i + LL::kArith, OpCode::Mul)) return encode(static_cast<OpCode>(kQMulLL), a, b);
      using NL = fused::NthLocals;
      const NativeWordRow* r = i + NL::kCall < n ? native_word_row(c[i + NL::kCall]) : nullptr;
      if (r && r->op == kQNativeNth) return encode(static_cast<OpCode>(kQNthLL), a, b);
      using JL = fused::JfLocalLocal;
      if (jump_at(i + JL::kJump, OpCode::JumpIfFalse)) {
        switch (opcode_at(i + JL::kCompare)) {
          case OpCode::Lt: return encode(static_cast<OpCode>(kQJfLtLL), a, b);
          case OpCode::Le: return encode(static_cast<OpCode>(kQJfLeLL), a, b);
          case OpCode::Gt: return encode(static_cast<OpCode>(kQJfGtLL), a, b);
          case OpCode::Ge: return encode(static_cast<OpCode>(kQJfGeLL), a, b);
          default: break;
        }
      }
    }
    if (keyword_call(i + fused::KeywordLocal::kConst))
      return q_local_k(kQKeywordLocal, a, arg_u16(c[i + fused::KeywordLocal::kConst]));
    switch (opcode_at(i + fused::TopLocal::kArith)) {
      case OpCode::Add: return encode(static_cast<OpCode>(kQAddTL), a);
      case OpCode::Sub: return encode(static_cast<OpCode>(kQSubTL), a);
      case OpCode::Mul: return encode(static_cast<OpCode>(kQMulTL), a);
      default: break;
    }
    const size_t second = i + fused::GetLocal2::kSecond;
    if (pairs && op_at(second, OpCode::GetLocal) && fuse_at(p, second, false) == 0 && !marked(p, second))
      return encode(static_cast<OpCode>(kQGetLocal2), a, word_a(c[second]));
    return 0;
  }
  if (const NativeWordRow* r = native_word_row(w)) return (w & ~uint32_t{0xFF}) | r->op;
  if (keyword_call(i)) return q_local_k(kQKeywordTop, 0, arg_u16(w));
  if (keyword_call(i, 2)) return q_local_k(kQKeywordTopOr, 0, arg_u16(w));
  if (int_const(i)) {
    switch (opcode_at(i + fused::TopK::kArith)) {
      case OpCode::Add: return q_local_k(kQAddK, 0, arg_u16(w));
      case OpCode::Sub: return q_local_k(kQSubK, 0, arg_u16(w));
      case OpCode::Mul: return q_local_k(kQMulK, 0, arg_u16(w));
      case OpCode::Rem: return q_local_k(kQRemK, 0, arg_u16(w));
      default: break;
    }
  }
  if (is_op(w, OpCode::GetGlobalSlot) && op_at(i + fused::CallGlobal::kCall, OpCode::Call))
    return encode_u16(static_cast<OpCode>(kQCallGlobal), arg_u16(w));
  if (is_op(w, OpCode::SetLocal)) {
    size_t count = 1;
    while (count < 0xFF && op_at(i + count, OpCode::SetLocal)) ++count;
    if (count >= 3 && jump_at(i + fused::SetLocalsJump::jump(count), OpCode::Jump))
      return encode(static_cast<OpCode>(kQSetLocalsJump), word_a(w), static_cast<uint8_t>(count));
    using S2 = fused::SetLocal2Jump;
    if (op_at(i + S2::kSecond, OpCode::SetLocal) && jump_at(i + S2::kJump, OpCode::Jump))
      return encode(static_cast<OpCode>(kQSetLocal2Jump), word_a(w), word_a(c[i + S2::kSecond]));
    if (jump_at(i + fused::SetLocalJump::kJump, OpCode::Jump)) return encode(static_cast<OpCode>(kQSetLocalJump), word_a(w));
    return 0;
  }
  if (jump_at(i + fused::JfCompare::kJump, OpCode::JumpIfFalse)) {
    switch (static_cast<OpCode>(word_opcode(w))) {
      case OpCode::Lt: return kQJfLt;
      case OpCode::Le: return kQJfLe;
      case OpCode::Gt: return kQJfGt;
      case OpCode::Ge: return kQJfGe;
      default: break;
    }
  }
  return 0;
}

// A test of local A against a constant that is nil, a boolean, an integer or a keyword (EqChain)
// at i, no word of it marked, its JumpIfFalse going forward; nothing for any other code.
struct EqTest {
  static constexpr size_t kLength = 4;
  uint8_t local;
  VMValue key;
  uint32_t next;
};
std::optional<EqTest> eq_test_at(const Prototype& p, size_t i) {
  const std::vector<uint32_t>& c = p.code;
  constexpr size_t kJump = 3;
  if (i + kJump >= c.size() || !is_op(c[i], OpCode::GetLocal) || !is_op(c[i + 1], OpCode::Const) ||
      !is_op(c[i + 2], OpCode::Eq) || !is_op(c[i + kJump], OpCode::JumpIfFalse) || !jump_ok(c, i + kJump) ||
      arg_i16(c[i + kJump]) < 0)
    return std::nullopt;
  const uint16_t k = arg_u16(c[i + 1]);
  if (k >= p.constants.size()) return std::nullopt;
  const VMValue key = p.constants[k];
  if (!key.is_nil() && !key.is_bool() && !key.is_int() && !key.is_keyword()) return std::nullopt;
  for (size_t j = i; j <= i + kJump; ++j)
    if (marked(p, j)) return std::nullopt;
  return EqTest{word_a(c[i]), key, static_cast<uint32_t>(i + kJump + 1 + arg_i16(c[i + kJump]))};
}

// The chains of two tests or more of p.code (EqChain), each from its first test; the tests inside
// a chain start none of their own.
std::vector<EqChain> find_eq_chains(const Prototype& p, std::vector<uint32_t>& heads) {
  std::vector<EqChain> chains;
  std::vector<bool> inside(p.code.size(), false);
  for (size_t i = 0; i < p.code.size() && chains.size() < UINT16_MAX; ++i) {
    if (inside[i]) continue;
    std::optional<EqTest> t = eq_test_at(p, i);
    if (!t) continue;
    EqChain chain;
    chain.local = t->local;
    size_t at = i;
    for (;;) {
      if (std::none_of(chain.keys.begin(), chain.keys.end(), [&](const VMValue& k) { return k.same_as(t->key); })) {
        chain.keys.push_back(t->key);
        chain.to.push_back(static_cast<uint32_t>(at + EqTest::kLength));
      }
      chain.otherwise = t->next;
      std::optional<EqTest> n = eq_test_at(p, t->next);
      if (!n || n->local != chain.local) break;
      at = t->next;
      inside[at] = true;
      t = n;
    }
    if (at == i) continue;
    heads.push_back(static_cast<uint32_t>(i));
    chains.push_back(std::move(chain));
  }
  return chains;
}

}  // namespace

void quicken(Prototype& p) {
  const size_t n = p.code.size();
  std::vector<uint32_t> exec(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w = p.code[i];
    if (word_opcode(w) > kMaxOpCode) {
      exec[i] = uint32_t{kQInvalid} | (uint32_t{word_opcode(w)} << 8);
      continue;
    }
    const uint32_t f = fuse_at(p, i);
    exec[i] = f ? f : w;
  }
  // The words of values held alone take their own forms, in place of whatever sequence would
  // start there. One inside a longer form is a handing call, whose fused call of a global takes a
  // form of its own, or a form's second read: taken by Add or Sub, which only read
  // (vm/held.h), or by nth as its index or by a comparison, where the fused word runs
  // only for an integer, which nothing shares.
  for (const uint32_t at : p.owned_words) {
    if (at >= n) continue;
    const bool returned = leads_to_return(p.code, at);
    if (is_op(p.code[at], OpCode::GetLocal))
      exec[at] = encode(static_cast<OpCode>(returned ? kQGetLocalReturned : kQGetLocalShare), word_a(p.code[at]));
    if (is_op(p.code[at], OpCode::CallNative)) {
      const uint8_t op = returned ? kQOwnedReturnCall : arg_u16(p.code[at]) == native_row::kAssoc ? kQOwnedAssoc : kQOwnedCall;
      exec[at] = (p.code[at] & ~uint32_t{0xFF}) | op;
    }
    if (is_op(p.code[at], OpCode::Call)) {
      exec[at] = (p.code[at] & ~uint32_t{0xFF}) | (returned ? kQHandReturnCall : kQHandCall);
      if (at > 0 && word_opcode(exec[at - 1]) == kQCallGlobal) exec[at - 1] = (exec[at - 1] & ~uint32_t{0xFF}) | kQHandCallGlobal;
    }
  }
  // A call that gives up arguments after the first (its C) and hands nothing else gives them in a
  // word of its own (a handing call gives them too).
  for (size_t i = 0; i < n; ++i) {
    if (word_opcode(exec[i]) != static_cast<uint8_t>(OpCode::Call) || word_c(exec[i]) == 0) continue;
    exec[i] = (exec[i] & ~uint32_t{0xFF}) | kQGiveCall;
    if (i > 0 && word_opcode(exec[i - 1]) == kQCallGlobal) exec[i - 1] = (exec[i - 1] & ~uint32_t{0xFF}) | kQGiveCallGlobal;
  }
  for (const uint32_t at : p.packing_words) {
    if (at >= n) continue;
    if (is_op(p.code[at], OpCode::GetLocal)) exec[at] = encode(static_cast<OpCode>(kQGetLocalPacked), word_a(p.code[at]));
    if (is_op(p.code[at], OpCode::CallNative)) exec[at] = (p.code[at] & ~uint32_t{0xFF}) | kQOwnedPackCall;
  }
  // A recur whose two values are simple sums runs as one word: the first value's word becomes the
  // kQRecur2 form of its kind (the words after it stay, for a jump into them).
  auto simple_value = [](uint32_t w) {
    const uint8_t op = word_opcode(w);
    return op == kQLocalAddK || op == kQLocalSubK || op == kQAddLL || op == kQSubLL;
  };
  using R = fused::Recur2;
  for (size_t i = 0; i + R::kLength <= n; ++i) {
    if (!simple_value(exec[i]) || !simple_value(exec[i + R::kSecond]) ||
        word_opcode(exec[i + R::kStore]) != kQSetLocal2Jump)
      continue;
    const uint8_t op = word_opcode(exec[i]);
    const uint8_t recur = op == kQLocalAddK ? kQRecur2AddK
                          : op == kQLocalSubK ? kQRecur2SubK
                          : op == kQAddLL     ? kQRecur2AddLL
                                              : kQRecur2SubLL;
    exec[i] = (exec[i] & ~uint32_t{0xFF}) | recur;
  }
  // Each fused global call gets a call site, as many as the operand can number.
  size_t sites = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t op = word_opcode(exec[i]);
    if (op != kQCallGlobal && op != kQHandCallGlobal && op != kQGiveCallGlobal) continue;
    const uint32_t site = sites < kNoCallSite ? static_cast<uint32_t>(sites++) : kNoCallSite;
    exec[i] = (exec[i] & 0x00FFFFFFu) | (site << 24);
  }
  p.call_sites.assign(sites, CallSite{});
  // A match form chooses its clause in one word, the first of its Match words.
  p.match_forms = find_match_forms(p);
  for (size_t f = 0; f < p.match_forms.size(); ++f)
    exec[p.match_forms[f].at[0]] = encode_u16(static_cast<OpCode>(kQMatchForm), static_cast<uint16_t>(f));
  // A chain of equality tests of one local chooses its branch in one word, its first test's.
  std::vector<uint32_t> heads;
  p.eq_chains = find_eq_chains(p, heads);
  for (size_t k = 0; k < heads.size(); ++k)
    exec[heads[k]] = encode_u16(static_cast<OpCode>(kQEqChain), static_cast<uint16_t>(k));
  exec[n] = kQPastEnd;
  p.exec = std::move(exec);
  p.leaf = is_leaf_prototype(p);
}

}  // namespace varneth::vm
