// The interpreter loop: one dispatch loop (computed goto) shared by the three drivers.
//
// The running frame lives in three locals: its code (RunningCode, loaded from a prototype in one
// way, running_code), its instruction pointer and its locals' base. The instruction pointer is
// written back to the frame (SAVE_IP) before anything that may look at or change the frame stack,
// and the three are loaded again (LOAD_FRAME) after it. The value stack's top lives in a local too
// (LoopStack), handed to the machine around every call out of the loop. Int and Float cases of the
// arithmetic and comparison opcodes are decided in line (vm/fast_case.h); everything else calls out.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "vm/enter.h"
#include "vm/fast_case.h"
#include "vm/leaf.h"
#include "vm/loop_words.h"
#include "vm/native_words.h"
#include "vm/quicken.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

VMError broken_index(const char* what) { return VMError::value_error(std::string(what) + " index out of range"); }

// A loop's test that a recur may run in line: a fused compare and jump of a local with a constant
// (kQJfLocalLtK ...) or with another local (kQJfLtLL ...). Its comparison as an index into
// test_holds's relations (Lt, Le, Gt, Ge, Eq, Ne), or -1 for any other word.
inline int loop_test_relation(uint32_t w) {
  static_assert(kQJfLocalNeK - kQJfLocalLtK == 5 && kQJfGeLL - kQJfLtLL == 3, "Lt, Le, Gt, Ge(, Eq, Ne) in order");
  const uint8_t op = word_opcode(w);
  if (op >= kQJfLocalLtK && op <= kQJfLocalNeK) return op - kQJfLocalLtK;
  if (op >= kQJfLtLL && op <= kQJfGeLL) return op - kQJfLtLL;
  return -1;
}
static_assert(fused::JfLocalK::kJump == fused::JfLocalLocal::kJump, "both loop tests end in their jump at one offset");

// Whether relation `rel` (of loop_test_relation) holds between a and b, without branching on its
// kind: bit 0, 1 or 2 of the relation's mask answers for a below, equal to or above b.
inline __attribute__((always_inline)) bool test_holds(int rel, int64_t a, int64_t b) {
  // Lt, Le, Gt, Ge, Eq, Ne
  constexpr uint32_t kMasks = 0b001u | 0b011u << 3 | 0b100u << 6 | 0b110u << 9 | 0b010u << 12 | 0b101u << 15;
  const unsigned order = static_cast<unsigned>((a > b) - (a < b) + 1);
  return (kMasks >> (3 * unsigned(rel) + order)) & 1;
}

// One simple sum of a recur, decoded once: local a plus or minus a constant or local b.
struct SimpleSum {
  const VMValue* a;
  const VMValue* b;  // null: the constant k
  int64_t k;
  bool sub;
  SimpleSum(uint8_t op, uint32_t w, const VMValue* lb, const VMValue* consts)
      : a(lb + word_a(w)), b(op == kQLocalAddK || op == kQLocalSubK ? nullptr : lb + word_b(w)),
        k(b ? 0 : consts[q_k(w)].int_val()), sub(op == kQLocalSubK || op == kQSubLL) {}
  bool within(const VMValue* top) const { return a < top && (!b || b < top); }
  VARNETH_INLINE bool value(int64_t* out) const {
    if (!a->is_int()) return false;
    int64_t y = k;
    if (b) {
      if (!b->is_int()) return false;
      y = b->int_val();
    }
    return sub ? fast::Sub::ints(a->int_val(), y, out) : fast::Add::ints(a->int_val(), y, out);
  }
};

// VM::enter of an entry chosen already, as a call, for the call of a global whose call site holds;
// kept out of line so the loop's registers stay as they are.
[[gnu::noinline]] void enter_out_of_line(VM& vm, uint32_t proto, uint32_t locals, HeapKey closure, size_t argc) {
  vm.enter(proto, locals, closure, argc);
}

}  // namespace

// The shapes of the arithmetic and comparison words, plain and fused, each taking the word's fast
// case (vm/fast_case.h). Where it declines, a plain word runs the machine's function for the word
// (binary_word) and a fused word its plain first word (DEFUSE). They expand inside run_loop.
//
// A plain binary word: FAST of the two values on top, its value in their place.
#define BINARY_WORD(FAST)            \
  {                                  \
    NEED2();                         \
    VMValue& a_ = stack.end()[-2];   \
    if (FAST(a_, stack.back(), a_)) { \
      stack.pop_back();              \
      NEXT();                        \
    }                                \
    goto binary_word;                \
  }
// A fused word whose operands are there when OK holds: where FAST gives r_, PUT stores it and the
// loop goes on past form F.
#define FUSED_WORD(OK, FAST, PUT, F)              \
  {                                               \
    VMValue r_;                                   \
    if (__builtin_expect(OK, 1) && (FAST)) {      \
      PUT;                                        \
      PAST_FORM(F);                               \
      NEXT();                                     \
    }                                             \
    DEFUSE();                                     \
  }
// A fused compare and jump, when OK holds (its operands there and integers): the form's jump is
// taken where relation R of integers X and Y does not hold; POP first takes the form's operands off
// the stack.
#define FUSED_JUMP(OK, X, Y, R, POP, F)          \
  {                                              \
    if (__builtin_expect(OK, 1)) {               \
      const bool holds_ = R::holds(X, Y);        \
      POP;                                       \
      const uint32_t jw_ = FORM_WORD(F::kJump);  \
      PAST_JUMP(F);                              \
      if (!holds_) ip += arg_i16(jw_);           \
      NEXT();                                    \
    }                                            \
    DEFUSE();                                    \
  }
// The operands of the fused forms (vm/quicken.h): local X (a or b, the word's A or B) of the
// running frame and whether it is there. A word's integer constant is rc.constants[q_k(word)].
#define LOCAL(X) stack[fp + word_##X(word)]
#define HAS(X) (fp + word_##X(word) < stack.size())
// Arithmetic O of local A and the constant, pushed; of the value on top and the constant, in its
// place; of locals A and B, pushed; of the value on top and local A, in its place.
#define LOCAL_K(O) \
  FUSED_WORD(HAS(a), fast::arith_k<O>(LOCAL(a), rc.constants[q_k(word)].int_val(), r_), stack.push_back(r_), fused::LocalK)
#define TOP_K(O)                                                                                       \
  FUSED_WORD(!stack.empty(), fast::arith_k<O>(stack.back(), rc.constants[q_k(word)].int_val(), r_), \
             stack.back() = r_, fused::TopK)
#define LOCALS(O) FUSED_WORD(HAS(a) && HAS(b), fast::arith<O>(LOCAL(a), LOCAL(b), r_), stack.push_back(r_), fused::LocalLocal)
#define TOP_LOCAL(O) FUSED_WORD(HAS(a), fast::arith<O>(stack.back(), LOCAL(a), r_), stack.back() = r_, fused::TopLocal)
// Relation R of local A and the constant, of the two values on top (taken off), of locals A and B.
#define JF_LOCAL_K(R)                                                                                          \
  FUSED_JUMP(HAS(a) && LOCAL(a).is_int(), LOCAL(a).int_val(), rc.constants[q_k(word)].int_val(), R, (void)0, \
             fused::JfLocalK)
#define JF_TOP2(R)                                                                    \
  FUSED_JUMP(stack.size() >= 2 && stack.end()[-2].is_int() && stack.back().is_int(), \
             stack.end()[-2].int_val(), stack.back().int_val(), R, stack.resize(stack.size() - 2), fused::JfCompare)
#define JF_LOCALS(R)                                                                                          \
  FUSED_JUMP(HAS(a) && HAS(b) && LOCAL(a).is_int() && LOCAL(b).is_int(), LOCAL(a).int_val(), LOCAL(b).int_val(), R, \
             (void)0, fused::JfLocalLocal)

// The loop's own steps, used by the word bodies below.
#define SAVE_IP() (frames.back().ip = static_cast<uint32_t>(ip - rc.exec))
// Runs the code CODE from the frame F's place in it.
#define RESUME(CODE, F)                                          \
  do {                                                           \
    rc = (CODE);                                                 \
    ip = rc.exec + std::min<uint32_t>((F).ip, rc.size());        \
    fp = (F).fp;                                                 \
  } while (0)
#define LOAD_FRAME()                                                       \
  do {                                                                     \
    if (frames.empty()) {                                                  \
      err = VMError::stack_underflow();                                    \
      goto on_error_saved;                                                 \
    }                                                                      \
    LOAD_FRAME_OF(frames.back());                                          \
  } while (0)
// The same for a frame known to be there.
#define LOAD_FRAME_OF(F)                                                            \
  do {                                                                              \
    const CallFrame& lf_ = (F);                                                     \
    if (__builtin_expect(!prototype_index_ok(lf_.proto_idx), 0)) {                  \
      err = broken_index("prototype");                                              \
      goto on_error_saved;                                                          \
    }                                                                               \
    RESUME(running_code(prototypes.data()[lf_.proto_idx], interp.code_epoch), lf_); \
  } while (0)
// A call of closure C (key KEY, possibly null) with the top ARGC values as its arguments, entered
// by the call rule (VM::enter), its frame's code run next; CS, when not null, is the call site to
// remember the callee in.
#define ENTER(C, KEY, ARGC, CS)                       \
  do {                                                \
    stack.sync();                                     \
    Status st_ = enter((C), (KEY), (ARGC), rc, (CS)); \
    stack.reload();                                   \
    ON_FAILURE(st_);                                  \
    ip = rc.exec;                                     \
    fp = frames.back().fp;                            \
  } while (0)
// Whether the running frame's value is held alone where it goes (VM::returns_held).
#define RETURNS_HELD() returns_held(base, drive && drive->hold_results)
// The word past the end of the running form stops a frame that runs off its code.
#define FETCH()                 \
  do {                          \
    word = *ip++;               \
    goto* kLabels[word & 0xFF]; \
  } while (0)
// A fused word whose fast case does not hold runs its plain first word.
#define DEFUSE()                    \
  do {                              \
    word = rc.plain[ip - 1 - rc.exec]; \
    goto* kLabels[word & 0xFF];     \
  } while (0)
// Dispatch is a computed goto, which does not run the destructors of the locals it jumps out of:
// an opcode body keeps every local that has a destructor inside an inner block closed before NEXT().
#define NEXT() FETCH()
#define FAIL(e)         \
  do {                  \
    err = (e);          \
    goto on_error;      \
  } while (0)
// A call out of the loop, which may look at and change the stack: the stack's top handed over
// before and taken back after. VAR holds its result.
#define CALL_OUT(VAR, EXPR) \
  stack.sync();             \
  auto VAR = (EXPR);        \
  stack.reload()
// A failed result R of a call-out: its error goes to the error path.
#define ON_FAILURE(R)               \
  if (!(R).ok()) {                  \
    err = std::move(R).error();     \
    goto on_error_saved;            \
  }
// A call-out whose error goes to the error path.
#define CHECK_STATUS(expr)  \
  do {                      \
    CALL_OUT(st_, (expr));  \
    ON_FAILURE(st_);        \
  } while (0)
// The collection that is due, if one is: the frame's ip and the stack as the loop has them (the
// stack's values are roots).
#define COLLECT_DUE()      \
  do {                     \
    if (heap.needs_gc()) { \
      SAVE_IP();           \
      stack.sync();        \
      collect_due();       \
    }                      \
  } while (0)
// After a call-out that may have changed the frames: reload, or handle its error.
#define AFTER_STATUS(expr) \
  do {                     \
    CHECK_STATUS(expr);    \
    LOAD_FRAME();          \
    NEXT();                \
  } while (0)
// The same after a call or return that left the loop's code (VM::call_value, VM::leave):
// the frame now on top goes on, or the loop's last frame has ended.
#define AFTER_CALL(expr)                \
  do {                                  \
    {                                   \
      CALL_OUT(r_, (expr));             \
      ON_FAILURE(r_);                   \
      if (r_->done) {                   \
        rv = r_->value;                 \
        goto loop_done;                 \
      }                                 \
    }                                   \
    LOAD_FRAME();                       \
    NEXT();                             \
  } while (0)
// The same after a native's call: a native that left the frames as it found them (callbacks run
// above them) leaves the running code at hand, unless code was made meanwhile.
#define AFTER_NATIVE(expr)                                                                     \
  do {                                                                                         \
    const uint64_t epoch_ = interp.code_epoch;                                                 \
    const size_t depth_ = frames.size();                                                       \
    CHECK_STATUS(expr);                                                                        \
    if (__builtin_expect(interp.code_epoch == epoch_ && frames.size() == depth_, 1)) NEXT();   \
    LOAD_FRAME();                                                                              \
    NEXT();                                                                                    \
  } while (0)
#define POP_INTO(v)                              \
  if (__builtin_expect(stack.empty(), 0)) FAIL(VMError::stack_underflow()); \
  VMValue v = VMValue::copy_of(stack.back());    \
  stack.pop_back()
#define NEED2()                                  \
  if (__builtin_expect(stack.size() < 2, 0)) {   \
    stack.clear();                               \
    FAIL(VMError::stack_underflow());            \
  }
// Counts a backward jump (after it) or a call (before it); every word that jumps back or calls,
// plain or fused, does this. Every so often the host is polled, out of line, and may end the run;
// then the loop goes on after the jump, or runs the call's word again. After a jump nothing reads
// `word`, so that no loop inside a word keeps it live (it stays in its register).
#define POLL_HOST() \
  if (__builtin_expect(--interp.poll_countdown == 0, 0)) goto poll_host_due
#define POLL_HOST_CALL() \
  if (__builtin_expect(--interp.poll_countdown == 0, 0)) goto poll_host_call_due
// In a fused word's body (ip one past the word): the word at offset OFF of its form, and going on
// after its form F, or just after the form's jump word (vm/quicken.h describes each form).
#define FORM_WORD(OFF) ip[(OFF) - 1]
#define PAST_FORM(F) (ip += (F::kLength) - 1)
#define PAST_JUMP(F) (ip += (F::kJump))
#define CONST_INTO(v, i)                                 \
  if ((i) >= rc.nconstants) FAIL(broken_index("constant")); \
  VMValue v = rc.constants[i]

// A recur of two simple sums: the two values, then the two stores and the jump; any case the fused
// words would not finish runs the plain words from the first. When the jump lands on the loop's test
// (a local compared with a constant or another local) and its true branch comes straight back
// here, the test and the next round run here too, without dispatching. What a round reads is
// decoded before the first.
#define RECUR2(OP1)                                                                                   \
  {                                                                                                   \
    using R = fused::Recur2;                                                                          \
    using T = fused::JfLocalK;                                                                        \
    VMValue* const lb = stack.data() + fp;                                                            \
    const VMValue* const top = stack.data() + stack.size();                                           \
    const uint32_t* const self = ip - 1;                                                              \
    const uint32_t w2 = self[R::kSecond], sw = self[R::kStore];                                       \
    const SimpleSum first(OP1, word, lb, rc.constants), second(word_opcode(w2), w2, lb, rc.constants); \
    VMValue* const s1 = lb + word_b(sw);                                                              \
    VMValue* const s2 = lb + word_a(sw);                                                              \
    if (!first.within(top) || !second.within(top) || s1 >= top || s2 >= top) DEFUSE();               \
    const uint32_t* const landing = self + R::kJump + 1 + arg_i16(self[R::kJump]);                    \
    const uint32_t tw = landing[0];                                                                   \
    const int rel = loop_test_relation(tw);                                                           \
    const VMValue* const t = lb + word_a(tw);                                                         \
    const VMValue* const t2 = word_opcode(tw) >= kQJfLtLL && rel >= 0 ? lb + word_b(tw) : nullptr;    \
    const bool tested = rel >= 0 && t < top && (!t2 || t2 < top);                                     \
    const int64_t tk = tested && !t2 ? rc.constants[q_k(tw)].int_val() : 0;                           \
    const uint32_t* const past_test = landing + T::kJump + 1;                                         \
    for (;;) {                                                                                        \
      int64_t v1, v2;                                                                                 \
      if (__builtin_expect(!(first.value(&v1) && second.value(&v2)), 0)) {                            \
        ip = self + 1;                                                                                \
        DEFUSE();                                                                                     \
      }                                                                                               \
      *s2 = VMValue::integer(v2);                                                                     \
      *s1 = VMValue::integer(v1);                                                                     \
      ip = landing;                                                                                   \
      POLL_HOST();                                                                                    \
      if (!tested || !t->is_int() || (t2 && !t2->is_int())) NEXT();                                   \
      if (!test_holds(rel, t->int_val(), t2 ? t2->int_val() : tk)) {                                  \
        ip = past_test + arg_i16(landing[T::kJump]);                                                  \
        NEXT();                                                                                       \
      }                                                                                               \
      ip = past_test;                                                                                 \
      if (past_test != self) NEXT();                                                                  \
    }                                                                                                 \
  }
// A native word: the native's common case in line (WORK, of vm/native_words.h, on the arguments
// below `top`), else the plain CallNative. Its value takes the place of the arguments.
#define NATIVE_WORD(F, WORK)                                    \
  {                                                             \
    if (__builtin_expect(stack.size() >= F::kArgc, 1)) {        \
      const VMValue* const top = stack.end();                   \
      VMValue r;                                                \
      if (WORK) {                                               \
        for (int k_ = 1; k_ < F::kArgc; ++k_) stack.pop_back(); \
        stack.back() = r;                                       \
        NEXT();                                                 \
      }                                                         \
    }                                                           \
    DEFUSE();                                                   \
  }

// The branch of the first test of EqChain `idx` of the running prototype whose constant the local
// equals, else where the last test goes; UINT32_MAX where the plain tests must run: a value that
// `=` may find equal to a constant of another kind (a number other than an integer, a heap object).
uint32_t VM::eq_chain_branch(uint16_t idx, size_t fp) const {
  const Prototype& p = prototypes[frames.back().proto_idx];
  if (idx >= p.eq_chains.size()) return UINT32_MAX;
  const EqChain& chain = p.eq_chains[idx];
  if (fp + chain.local >= stack.size()) return UINT32_MAX;
  const VMValue v = stack[fp + chain.local];
  if (v.is_heap_ref() || v.is_float() || v.is_ratio()) return UINT32_MAX;
  for (size_t j = 0; j < chain.keys.size(); ++j)
    if (chain.keys[j].same_as(v)) return chain.to[j];
  return chain.otherwise;
}

Result<LoopExit> VM::run_loop(size_t base, LoopMode mode, DrivenCalls* drive) {
  // The dispatch table, filled once (machines on several threads may start at once).
  static const void* kLabels[256];
  static std::atomic<bool> labels_ready{false};
  if (__builtin_expect(!labels_ready.load(std::memory_order_acquire), 0)) {
    static std::mutex fill_lock;
    std::lock_guard<std::mutex> guard(fill_lock);
    if (!labels_ready.load(std::memory_order_relaxed)) {
      for (auto& l : kLabels) l = &&op_invalid;
#define VARNETH_LABEL(name, value, ...) kLabels[value] = &&op_##name;
      VARNETH_OPCODES(VARNETH_LABEL)
#undef VARNETH_LABEL
#define VARNETH_FUSED_LABEL(name, form) kLabels[kQ##name] = &&op_Q##name;
      VARNETH_FUSED_FORMS(VARNETH_FUSED_LABEL)
#undef VARNETH_FUSED_LABEL
      labels_ready.store(true, std::memory_order_release);
    }
  }

  // The running frame: its code, the next word and its locals' base.
  RunningCode rc;
  const uint32_t* ip = nullptr;
  size_t fp = 0;
  uint32_t word = 0;
  VMValue rv;  // the value a frame returns (return_rv)
  VMValue next_args[DrivenCalls::kMaxArgs];  // a driven loop's next call (loop_done)
  VMError err;
  // The value stack with its top in a local (LoopStack). Inside the loop `stack` names this view,
  // which hides the machine's member: stack.sync() just before a call out of the loop that may look
  // at the stack, stack.reload() just after one that may have changed it.
  LoopStack stack(this->stack);

  LOAD_FRAME();
  FETCH();

op_Const: {
  uint16_t i = arg_u16(word);
  if (i >= rc.nconstants) FAIL(broken_index("constant"));
  stack.push_back(rc.constants[i]);
  NEXT();
}
op_Pop: {
  if (stack.empty()) FAIL(VMError::stack_underflow());
  stack.pop_back();
  NEXT();
}
op_Dup: {
  if (stack.empty()) FAIL(VMError::stack_underflow());
  VMValue v = stack.back();
  stack.push_back(v);
  NEXT();
}
op_GetLocal: {
  size_t i = fp + word_a(word);
  if (i >= stack.size()) FAIL(VMError::index_out_of_bounds(static_cast<int64_t>(i), stack.size()));
  VMValue v = stack[i];
  stack.push_back(v);
  NEXT();
}
op_SetLocal: {
  POP_INTO(v);
  size_t i = fp + word_a(word);
  if (i >= stack.size()) FAIL(VMError::index_out_of_bounds(static_cast<int64_t>(i), stack.size()));
  stack[i] = v;
  NEXT();
}
op_GetUpvalue: {
  const CallFrame& f = frames.back();
  if (!f.closure) FAIL(VMError::type_error("no closure for upvalue access"));
  const Closure* c = heap.get_as<Closure>(*f.closure);
  if (!c) FAIL(VMError::type_error("expected closure"));
  uint8_t a = word_a(word);
  if (a >= c->upvalues.size()) FAIL(broken_index("upvalue"));
  VMValue v = c->upvalues[a];
  stack.push_back(v);
  NEXT();
}
op_SetUpvalue: {
  std::optional<HeapKey> ck = frames.back().closure;
  if (!ck) FAIL(VMError::type_error("no closure for upvalue access"));
  POP_INTO(v);
  Closure* c = heap.get_as_mut<Closure>(*ck);
  if (!c) FAIL(VMError::type_error("expected closure"));
  uint8_t a = word_a(word);
  if (a >= c->upvalues.size()) FAIL(broken_index("upvalue"));
  c->upvalues[a] = v;
  heap.remember(*ck);
  NEXT();
}
op_GetGlobal: {
  CONST_INTO(s, arg_u16(word));
  if (!s.is_symbol()) FAIL(VMError::type_error("expected symbol"));
  auto it = global_index.find(s.intern_id());
  if (it == global_index.end() || is_unbound(globals[it->second]))
    FAIL(VMError::undefined_global(std::string(resolve(s.intern_id()))));
  stack.push_back(globals[it->second]);
  NEXT();
}
op_SetGlobal:
op_DefGlobal: {
  CONST_INTO(s, arg_u16(word));
  if (!s.is_symbol()) FAIL(VMError::type_error("expected symbol"));
  POP_INTO(v);
  set_global(s.intern_id(), v);
  if (v.is_heap_ref())
    if (Effect* e = heap.get_as_mut<Effect>(v.heap_key()); e && !e->name) e->name = s.intern_id();
  NEXT();
}

op_Add: BINARY_WORD(fast::arith<fast::Add>)
op_Sub: BINARY_WORD(fast::arith<fast::Sub>)
op_Mul: BINARY_WORD(fast::arith<fast::Mul>)
op_Div: BINARY_WORD(fast::div)
op_Rem: BINARY_WORD(fast::arith<fast::Rem>)
op_Lt: BINARY_WORD(fast::compare<fast::Lt>)
op_Le: BINARY_WORD(fast::compare<fast::Le>)
op_Gt: BINARY_WORD(fast::compare<fast::Gt>)
op_Ge: BINARY_WORD(fast::compare<fast::Ge>)
binary_word: {
  // A binary word whose fast case declined: the machine's function on the two values on top, passed
  // where they lie (every call out of the loop passes its arguments in registers, so that the loop
  // needs no frame pointer).
  {
    auto r = binary_word(word_opcode(word), stack.end() - 2);
    stack.resize(stack.size() - 2);
    if (!r.ok()) FAIL(std::move(r).error());
    stack.push_back(*r);
  }
  NEXT();
}
op_Neg: {
  if (stack.empty()) FAIL(VMError::stack_underflow());
  if (fast::neg(stack.back(), stack.back())) NEXT();
  const VMValue a = stack.back();
  stack.pop_back();
  {
    auto r = unary_neg(a);
    if (!r.ok()) FAIL(std::move(r).error());
    stack.push_back(*r);
  }
  NEXT();
}
op_Eq:
op_Ne: {
  NEED2();
  VMValue b = stack.back();
  stack.pop_back();
  VMValue& a = stack.back();
  const bool want = word_opcode(word) == static_cast<uint8_t>(OpCode::Eq);
  if (__builtin_expect(!a.is_heap_ref() || !b.is_heap_ref() || a.heap_key() == b.heap_key(), 1)) {
    bool eq = (a.is_int() && b.is_int()) ? a.int_val() == b.int_val() : values_equal(a, b);
    a = VMValue::boolean(want ? eq : !eq);
    NEXT();
  }
  {
    // Two objects: their walk polls the host.
    VMValue av = a;
    stack.pop_back();
    SAVE_IP();
    CALL_OUT(r, values_equal_polled(av, b));
    ON_FAILURE(r);
    stack.push_back(VMValue::boolean(*r == want));
  }
  NEXT();
}

op_Not: {
  if (stack.empty()) FAIL(VMError::stack_underflow());
  stack.back() = VMValue::boolean(stack.back().is_falsy());
  NEXT();
}
op_Jump: {
  ip += arg_i16(word);
  if (ip < rc.exec || ip > rc.end) FAIL(broken_index("jump target"));
  if (arg_i16(word) < 0) POLL_HOST();
  NEXT();
}
op_JumpIfFalse:
op_JumpIfTrue: {
  POP_INTO(c);
  bool jump_on = word_opcode(word) == static_cast<uint8_t>(OpCode::JumpIfTrue);
  if (c.is_truthy() == jump_on) {
    ip += arg_i16(word);
    if (ip < rc.exec || ip > rc.end) FAIL(broken_index("jump target"));
  }
  NEXT();
}
op_Call: {
  POLL_HOST_CALL();
  // Fast path: a closure whose one clause binds its parameters in place, without a guard.
  size_t argc = word_a(word);
  if (stack.size() > argc && stack.back().is_heap_ref()) {
    VMValue callee = stack.back();
    const Closure* c = heap.get_as<Closure>(callee.heap_key());
    if (c) {
      SAVE_IP();
      stack.pop_back();
      ENTER(c, callee.heap_key(), argc, nullptr);
      NEXT();
    }
    // A continuation called with one value resumes at once.
    if (argc == 1) {
      if (Continuation* k = heap.get_as_mut<Continuation>(callee.heap_key())) {
        SAVE_IP();
        const VMValue v = stack.end()[-2];
        stack.resize(stack.size() - 2);
        AFTER_STATUS(resume(callee.heap_key(), k, v));
      }
    }
  }
  if (argc == 1 && stack.size() >= 2 && stack.back().is_keyword()) {
    stack.end()[-2] = keyword_lookup(stack.back().intern_id(), stack.end()[-2]);
    stack.pop_back();
    NEXT();
  }
  SAVE_IP();
  COLLECT_DUE();  // callee and arguments are still on the stack
  AFTER_CALL(call_value(argc, false, base));
}
op_TailCall: {
  POLL_HOST_CALL();
  SAVE_IP();
  AFTER_CALL(call_value(word_a(word), true, base));
}
op_Return: {
  if (__builtin_expect(stack.empty(), 0)) FAIL(VMError::stack_underflow());
  rv = VMValue::copy_of(stack.back());
  stack.pop_back();
  goto return_rv;
}
return_rv: {
  // The running frame ends with rv (VM::leave); the frame below goes on, or the loop's last ended.
  {
    Status st_ = leave(stack, rv, base);
    ON_FAILURE(st_);
  }
  if (frames.size() <= base) goto loop_done;
  const CallFrame& cf = frames.back();
  auto& last = interp.returned_into;
  if (__builtin_expect(cf.proto_idx == last.proto && last.epoch == interp.code_epoch, 1)) {
    RESUME(last.code, cf);
    NEXT();
  }
  LOAD_FRAME_OF(cf);
  last.proto = cf.proto_idx;
  last.epoch = interp.code_epoch;
  last.code = rc;
  NEXT();
}
op_MakeClosure:
op_MakeMultiClosure: {
  {
    uint16_t u = arg_u16(word);
    size_t ncap = word_c(word);
    ClauseList clauses;
    if (word_opcode(word) == static_cast<uint8_t>(OpCode::MakeClosure)) {
      if (u >= prototypes.size()) FAIL(broken_index("prototype"));
      clauses = simple_clause_list(u);
    } else {
      if (u >= rc.nconstants || !rc.constants[u].is_heap_ref())
        FAIL(VMError::type_error("expected closure template constant"));
      const ClosureTemplate* t = heap.get_as<ClosureTemplate>(rc.constants[u].heap_key());
      if (!t) FAIL(VMError::type_error("expected closure template"));
      clauses = t->clauses;
    }
    if (stack.size() < ncap) {
      stack.clear();
      FAIL(VMError::stack_underflow());
    }
    COLLECT_DUE();  // the captured values are still on the stack
    Closure made{std::move(clauses), FixedValues(stack.end() - ncap, stack.end())};
    stack.resize(stack.size() - ncap);
    set_fast_call(made);
    HeapKey k = heap.emplace_no_gc<Closure>(std::move(made));
    stack.push_back(VMValue::heap_ref(k));
  }
  NEXT();
}
op_MakeList:
op_MakeVector: {
  COLLECT_DUE();  // the operands are still on the stack
  {
    SeqKind kind = word_opcode(word) == static_cast<uint8_t>(OpCode::MakeList) ? SeqKind::List : SeqKind::Vector;
    stack.sync();
    seq_of_top(std::min<size_t>(arg_u16(word), stack.size()), kind);
    stack.reload();
  }
  NEXT();
}
op_MakeMap:
op_MakeSet: {
  COLLECT_DUE();  // the operands are still on the stack
  SAVE_IP();
  CHECK_STATUS(make_map_or_set(*this, word_opcode(word) == static_cast<uint8_t>(OpCode::MakeMap), arg_u16(word)));
  NEXT();
}
op_PushHandler: {
  CONST_INTO(c, arg_u16(word));
  SAVE_IP();
  const Prototype& p = prototypes[frames.back().proto_idx];
  CHECK_STATUS(push_handler(c, p, static_cast<uint32_t>(ip - rc.exec)));
  NEXT();
}
op_PopHandler: {
  if (handlers.empty()) NEXT();
  if (handlers.back().queue.empty()) {
    handlers.pop_back();
    NEXT();
  }
  SAVE_IP();
  VMValue v = stack.empty() ? VMValue::nil() : stack.back();
  if (!stack.empty()) stack.pop_back();
  AFTER_STATUS(end_handler_form_by_body(handlers.size() - 1, v));
}
op_Perform:
op_PerformOp:
  SAVE_IP();
  AFTER_STATUS(perform_word(*this, word, rc));
op_Resume: {
  POP_INTO(v);
  POP_INTO(k);
  if (!k.is_heap_ref()) FAIL(VMError::type_error("expected continuation"));
  SAVE_IP();
  AFTER_STATUS(resume_continuation(k.heap_key(), v));
}
op_CallNative: {
  SAVE_IP();
  size_t argc = word_c(word);
  if (argc > stack.size()) FAIL(VMError::stack_underflow());
  // What earlier native calls allocated (they run with collection held off) is reclaimed here,
  // while the arguments are still on the stack.
  COLLECT_DUE();
  AFTER_NATIVE(do_call_native(arg_u16(word), static_cast<uint8_t>(argc)));
}
op_GetGlobalSlot: {
  uint16_t slot = arg_u16(word);
  if (slot >= globals.size()) FAIL(broken_index("global slot"));
  if (is_unbound(globals[slot])) FAIL(VMError::undefined_global(global_name_of_slot(slot)));
  stack.push_back(globals[slot]);
  NEXT();
}
op_MakeVariant: {
  TypeId t = arg_u16(word);
  uint8_t vi = word_c(word);
  const TypeDef* td = type_registry.get(t);
  if (!td) FAIL(VMError::type_error("unknown variant type"));
  if (vi >= td->variants.size()) FAIL(broken_index("variant"));
  const VariantDef& vd = td->variants[vi];
  if (vd.field_names.empty()) {
    if (!vd.singleton_key) FAIL(VMError::value_error("variant has no singleton instance"));
    stack.push_back(VMValue::heap_ref(*vd.singleton_key));
    NEXT();
  }
  COLLECT_DUE();  // the fields are still on the stack
  {
    size_t n = std::min(vd.field_names.size(), stack.size());
    const HeapKey k = heap.emplace_no_gc<VariantInstance>(VariantInstance::tag_of(t, vi),
                                                          FixedValues(stack.end() - static_cast<std::ptrdiff_t>(n), stack.end()));
    stack.resize(stack.size() - n);
    stack.push_back(VMValue::heap_ref(k));
  }
  NEXT();
}
op_Match: {
  SAVE_IP();
  {
    CALL_OUT(m, match_subject(arg_u16(word), fp));
    if (__builtin_expect(!m.ok(), 0)) {
      err = std::move(m).error();
      ip = rc.exec + match_form_end(static_cast<uint32_t>(ip - 1 - rc.exec));
      goto on_error;
    }
    ip += *m;  // a fit skips the jump to the next clause
  }
  NEXT();
}
op_NoMatch: {
  if (!stack.empty()) stack.pop_back();
  FAIL(VMError::no_matching_clause());
}
op_IsBuiltin:
  stack.push_back(VMValue::boolean(builtin_intact(word_a(word))));
  NEXT();
op_QMatchForm: {
  // The whole form's choice of clause; it goes on in the clause's body, or at the form's NoMatch.
  SAVE_IP();
  {
    CALL_OUT(to, match_form(arg_u16(word), fp));
    if (__builtin_expect(!to.ok(), 0)) {
      err = std::move(to).error();
      ip = rc.exec + match_form_end(static_cast<uint32_t>(ip - 1 - rc.exec));
      goto on_error;
    }
    ip = rc.exec + *to;
  }
  NEXT();
}
op_QEqChain: {
  // The branch the chain's tests choose, or the plain tests (eq_chain_branch).
  const uint32_t to = eq_chain_branch(arg_u16(word), fp);
  if (to == UINT32_MAX) DEFUSE();
  ip = rc.exec + to;
  NEXT();
}
op_invalid:
  FAIL(VMError::invalid_opcode(word_opcode(word)));

  // ---- Fused words (vm/quicken.h): the fast case, else the plain first word ----
op_QInvalid:
  FAIL(VMError::invalid_opcode(word_a(word)));
op_QPastEnd:
  --ip;
  goto past_end;

op_QLocalAddK: LOCAL_K(fast::Add)
op_QLocalSubK: LOCAL_K(fast::Sub)
op_QJfLocalLtK: JF_LOCAL_K(fast::Lt)
op_QJfLocalLeK: JF_LOCAL_K(fast::Le)
op_QJfLocalGtK: JF_LOCAL_K(fast::Gt)
op_QJfLocalGeK: JF_LOCAL_K(fast::Ge)
op_QJfLocalEqK: JF_LOCAL_K(fast::Eq)
op_QJfLocalNeK: JF_LOCAL_K(fast::Ne)
op_QJfLt: JF_TOP2(fast::Lt)
op_QJfLe: JF_TOP2(fast::Le)
op_QJfGt: JF_TOP2(fast::Gt)
op_QJfGe: JF_TOP2(fast::Ge)
op_QJfLtLL: JF_LOCALS(fast::Lt)
op_QJfLeLL: JF_LOCALS(fast::Le)
op_QJfGtLL: JF_LOCALS(fast::Gt)
op_QJfGeLL: JF_LOCALS(fast::Ge)
op_QAddLL: LOCALS(fast::Add)
op_QSubLL: LOCALS(fast::Sub)
op_QMulLL: LOCALS(fast::Mul)
op_QAddTL: TOP_LOCAL(fast::Add)
op_QSubTL: TOP_LOCAL(fast::Sub)
op_QMulTL: TOP_LOCAL(fast::Mul)
op_QAddK: TOP_K(fast::Add)
op_QSubK: TOP_K(fast::Sub)
op_QMulK: TOP_K(fast::Mul)
op_QRemK: TOP_K(fast::Rem)

op_QKeywordLocal: {
  const size_t i = fp + word_a(word);
  if (__builtin_expect(i < stack.size(), 1)) {
    const InternId kw = rc.constants[q_k(word)].intern_id();
    VMValue v;
    if (!native_words::keyword_in_small_map(heap, kw, stack[i], v)) v = keyword_lookup(kw, stack[i]);
    stack.push_back(v);
    PAST_FORM(fused::KeywordLocal);
    NEXT();
  }
  DEFUSE();
}
op_QKeywordTop:
  if (__builtin_expect(!stack.empty(), 1)) {
    const InternId kw = rc.constants[q_k(word)].intern_id();
    VMValue v;
    if (!native_words::keyword_in_small_map(heap, kw, stack.back(), v)) v = keyword_lookup(kw, stack.back());
    stack.back() = v;
    PAST_FORM(fused::KeywordTop);
    NEXT();
  }
  DEFUSE();

op_QSetLocal2Jump: {
  // Stored one after the other, as the plain words do (the first may overwrite the second value).
  size_t n = stack.size(), i = fp + word_a(word), j = fp + word_b(word);
  if (__builtin_expect(n >= 2 && i < n - 1 && j < n - 2, 1)) {
    stack[i] = VMValue::copy_of(stack[n - 1]);
    stack[j] = VMValue::copy_of(stack[n - 2]);
    stack.resize(n - 2);
    const uint32_t jw = FORM_WORD(fused::SetLocal2Jump::kJump);
    PAST_JUMP(fused::SetLocal2Jump);
    ip += arg_i16(jw);
    POLL_HOST();  // a recur
    NEXT();
  }
  DEFUSE();
}
op_QRecur2AddK:
  RECUR2(kQLocalAddK)
op_QRecur2SubK:
  RECUR2(kQLocalSubK)
op_QRecur2AddLL:
  RECUR2(kQAddLL)
op_QRecur2SubLL:
  RECUR2(kQSubLL)
op_QCallGlobal: {
  // GetGlobalSlot; Call of a closure marked for the fast path: the callee is never pushed. The call
  // site remembers the closure it called last; while the global still holds it, the call enters its
  // prototype from there.
  POLL_HOST_CALL();
  const uint16_t slot = arg_u16(word);
  const size_t argc = word_a(FORM_WORD(fused::CallGlobal::kCall));
  if (__builtin_expect(slot < globals.size() && stack.size() >= argc, 1)) {
    const VMValue callee = globals[slot];
    CallSite* const cs = word_c(word) != kNoCallSite ? rc.sites + word_c(word) : nullptr;
    if (cs && site_holds(*cs, callee, interp.code_epoch, argc) && push_frame_allowed()) {
      PAST_FORM(fused::CallGlobal);
      SAVE_IP();
      const uint32_t nfp = static_cast<uint32_t>(stack.size() - argc);
      stack.sync();
      enter_out_of_line(*this, cs->proto_idx, cs->locals, callee.heap_key(), argc);
      stack.reload();
      rc = cs->code;
      ip = rc.exec;
      fp = nfp;
      NEXT();
    }
    // A leaf callee's value, made here while its word's fast case holds.
    if (cs && site_holds(*cs, callee, interp.code_epoch, argc | kLeafSite)) {
      VMValue v;
      if (run_leaf(cs->code.plain, cs->code.constants, stack.end() - argc, v)) {
        PAST_FORM(fused::CallGlobal);
        stack.resize(stack.size() - argc);
        stack.push_back(v);
        NEXT();
      }
    }
    if (callee.is_heap_ref()) {
      const Closure* c = heap.get_as<Closure>(callee.heap_key());
      if (c) {
        PAST_FORM(fused::CallGlobal);
        SAVE_IP();
        ENTER(c, callee.heap_key(), argc, cs);
        NEXT();
      }
    }
  }
  DEFUSE();
}
op_QGetLocalShare: {
  const size_t i = fp + word_a(word);
  if (__builtin_expect(i < stack.size(), 1)) {
    const VMValue v = stack[i];
    share(v);
    stack.push_back(v);
    NEXT();
  }
  DEFUSE();
}
op_QGetLocalReturned: {
  const size_t i = fp + word_a(word);
  if (__builtin_expect(i < stack.size(), 1)) {
    const VMValue v = stack[i];
    if (!RETURNS_HELD()) share(v);
    stack.push_back(v);
    NEXT();
  }
  DEFUSE();
}
op_QGetLocalPacked: {
  const size_t i = fp + word_a(word);
  if (__builtin_expect(i < stack.size(), 1)) {
    const VMValue v = stack[i];
    if (v.is_heap_ref() && !returns_taken_apart(base)) share(v);
    stack.push_back(v);
    NEXT();
  }
  DEFUSE();
}
op_QHandCall:
op_QHandReturnCall: {
  // The caller gives its first argument up: held alone, it stays so for a callee that keeps it
  // so, and is shared for any other. Then, below, the arguments after the first it gives up and the
  // plain word (a poll of the host runs the word again as it finds it).
  const size_t argc = word_a(word);
  if (argc > 0 && stack.size() > argc) hand_first(stack[stack.size() - 1 - argc], stack.back(), argc);
}
op_QGiveCall: {
  // The arguments after the first it gives up (C) stay held alone for a callee whose parameters
  // keep them so, and are shared for any other (VM::give_args). Then the plain word.
  const size_t argc = word_a(word);
  if (word_c(word) && stack.size() > argc) give_args(stack.end() - 1 - argc, stack.back(), argc, word_c(word));
  word = (word & ~uint32_t{0xFF}) | static_cast<uint8_t>(OpCode::Call);
  goto op_Call;
}
op_QHandCallGlobal: {
  // The same for a fused call of a global, whose callee is not on the stack: what the call site
  // remembers of the callee while the global still holds it. Then, below, the arguments after the
  // first.
  const uint16_t slot = arg_u16(word);
  const size_t argc = word_a(FORM_WORD(fused::CallGlobal::kCall));
  if (argc > 0 && stack.size() >= argc) {
    const VMValue callee = slot < globals.size() ? globals[slot] : VMValue::nil();
    const VMValue first = stack[stack.size() - argc];
    const CallSite* cs = word_c(word) != kNoCallSite ? rc.sites + word_c(word) : nullptr;
    if (cs && site_holds(*cs, callee, interp.code_epoch, argc)) {
      if (!cs->holds_first_alone) share(first);
    } else {
      hand_first(first, callee, argc);
    }
  }
}
op_QGiveCallGlobal: {
  // The arguments after the first a fused call of a global gives up.
  const uint32_t cw = FORM_WORD(fused::CallGlobal::kCall);
  const uint16_t slot = arg_u16(word);
  const size_t argc = word_a(cw);
  if (word_c(cw) && stack.size() >= argc && slot < globals.size())
    give_args(stack.end() - argc, globals[slot], argc, word_c(cw));
  word = (word & ~uint32_t{0xFF}) | kQCallGlobal;
  goto op_QCallGlobal;
}
op_QOwnedCall:
op_QOwnedReturnCall: {
  SAVE_IP();
  size_t argc = word_c(word);
  if (argc > stack.size()) FAIL(VMError::stack_underflow());
  COLLECT_DUE();
  // A slot holds its update's value alone; a function's value is held alone where it
  // goes (RETURNS_HELD). Any other call of the function got its first argument shared: a plain
  // call.
  const bool held = word_opcode(word) == kQOwnedCall || RETURNS_HELD();
  AFTER_NATIVE(held ? call_native_owned(arg_u16(word), static_cast<uint8_t>(argc))
                    : do_call_native(arg_u16(word), static_cast<uint8_t>(argc)));
}
op_QOwnedPackCall:
  // Its value is held alone by the vector the frame returns when that vector is taken apart where
  // it goes: the update's own word (assoc's sets a vector held alone in line); else the plain call.
  if (!returns_taken_apart(base)) word = (word & ~uint32_t{0xFF}) | static_cast<uint8_t>(OpCode::CallNative);
  else word = (word & ~uint32_t{0xFF}) | (arg_u16(word) == native_row::kAssoc ? kQOwnedAssoc : kQOwnedCall);
  goto* kLabels[word & 0xFF];
op_QOwnedAssoc: {
  // The vector held alone set in line (VM::assoc_held_vector), the call's value the same vector;
  // a vector others may see copied once, the copy held alone; any other case is the OwnedCall's.
  const size_t argc = word_c(word);
  if (__builtin_expect(argc >= 3 && argc <= stack.size(), 1)) {
    if (assoc_held_vector(stack.end() - argc, argc)) {
      stack.resize(stack.size() - argc + 1);
      NEXT();
    }
    COLLECT_DUE();
    VMValue made;
    if (assoc_vector_held_copy(stack.end() - argc, argc, made)) {
      stack.resize(stack.size() - argc + 1);
      stack.back() = made;
      NEXT();
    }
  }
  word = (word & ~uint32_t{0xFF}) | kQOwnedCall;
  goto op_QOwnedCall;
}
op_QReturnLocal: {
  const size_t i = fp + word_a(word);
  if (__builtin_expect(i < stack.size(), 1)) {
    rv = VMValue::copy_of(stack[i]);
    PAST_FORM(fused::ReturnLocal);
    goto return_rv;
  }
  DEFUSE();
}
op_QReturnLocalJump: {
  // ip is past the Return the jump lands on, as after the plain words.
  const size_t i = fp + word_a(word);
  if (__builtin_expect(i < stack.size(), 1)) {
    rv = VMValue::copy_of(stack[i]);
    const int16_t to = arg_i16(FORM_WORD(fused::ReturnLocalJump::kJump));
    PAST_JUMP(fused::ReturnLocalJump);
    ip += to + 1;
    goto return_rv;
  }
  DEFUSE();
}
op_QSetLocalJump: {
  size_t n = stack.size(), i = fp + word_a(word);
  if (__builtin_expect(n >= 1 && i < n - 1, 1)) {
    stack[i] = VMValue::copy_of(stack[n - 1]);
    stack.resize(n - 1);
    const uint32_t jw = FORM_WORD(fused::SetLocalJump::kJump);
    PAST_JUMP(fused::SetLocalJump);
    ip += arg_i16(jw);
    POLL_HOST();  // a recur
    NEXT();
  }
  DEFUSE();
}

op_QSetLocalsJump: {
  // Stored one after the other, as the plain words do (a store may overwrite a value still to
  // come); a store the plain word would refuse runs that word, after the ones before it.
  const size_t count = word_b(word), n = stack.size();
  VMValue* const lb = stack.data() + fp;
  const VMValue* top = stack.end();
  for (size_t m = 0; m < count; ++m, --top) {
    const uint32_t slot = word_a(m ? ip[m - 1] : word);
    if (__builtin_expect(lb + slot >= top - 1, 0)) {
      stack.resize(n - m);
      ip += m;
      DEFUSE();
    }
    lb[slot] = VMValue::copy_of(top[-1]);
  }
  stack.resize(n - count);
  const uint32_t jw = ip[fused::SetLocalsJump::jump(count) - 1];
  ip += fused::SetLocalsJump::jump(count);
  ip += arg_i16(jw);
  POLL_HOST();  // a recur
  NEXT();
}
op_QGetLocal2: {
  const size_t n = stack.size(), i = fp + word_a(word), j = fp + word_b(word);
  if (__builtin_expect(i < n && j < n, 1)) {
    const VMValue a = stack[i], b = stack[j];
    stack.push_back(a);
    stack.push_back(b);
    PAST_FORM(fused::GetLocal2);
    NEXT();
  }
  DEFUSE();
}
op_QUnpack: {
  // A binding's vector pattern (native_words::unpack); from a group it does not do, the plain words.
  const size_t i = fp + word_a(word), n = stack.size();
  if (__builtin_expect(i < n, 1)) {
    const uint32_t* const self = ip - 1;
    const uint32_t done = native_words::unpack(heap, stack[i], self, word_b(word), rc.constants, stack.data() + fp, n - fp);
    ip = self + fused::Unpack::kGroup * done;  // past the groups, or at the first not done
    if (__builtin_expect(done == word_b(word), 1)) NEXT();
    ++ip;
  }
  DEFUSE();
}

op_QNativeNth:
  NATIVE_WORD(fused::Nth, native_words::item(heap, top[-2], top[-1], r))
op_QNativeFirst:
  NATIVE_WORD(fused::First, native_words::first(heap, top[-1], r))
op_QNativeCount:
  NATIVE_WORD(fused::Count, native_words::count(heap, top[-1], r))
op_QNativeEmpty:
  NATIVE_WORD(fused::Empty, native_words::empty(heap, top[-1], r))
op_QNativeEven:
  NATIVE_WORD(fused::Even, native_words::even(heap, top[-1], r))
op_QNativeOdd:
  NATIVE_WORD(fused::Odd, native_words::odd(heap, top[-1], r))
op_QNativeGet:
  NATIVE_WORD(fused::Get, native_words::get(heap, top[-2], top[-1], r))
op_QNativeContains:
  NATIVE_WORD(fused::Contains, native_words::contains(heap, top[-2], top[-1], r) ||
                                    native_words::contains_text(heap, top[-2], top[-1], r))
op_QNativeMod:
  NATIVE_WORD(fused::Mod, native_words::mod(heap, top[-2], top[-1], r))
op_QNativeQuot:
  NATIVE_WORD(fused::Quot, native_words::quot(heap, top[-2], top[-1], r))
op_QNativeGetOr:
  NATIVE_WORD(fused::GetOr, native_words::get_or(heap, top[-3], top[-2], top[-1], r))
op_QNativeSqrt:
  NATIVE_WORD(fused::Sqrt, native_words::square_root(heap, top[-1], r))
op_QNativeAssoc: {
  // A new map or vector: a collection that is due runs first, while the arguments are on the stack.
  const size_t argc = word_c(word);
  if (__builtin_expect(argc <= stack.size(), 1)) {
    COLLECT_DUE();
    VMValue r;
    if (native_words::assoc_map(heap, *this, stack.end() - argc, argc, r) ||
        native_words::assoc_vector(heap, stack.end() - argc, argc, r)) {
      stack.resize(stack.size() - argc + 1);
      stack.back() = r;
      NEXT();
    }
  }
  DEFUSE();
}
op_QNativeRest:
op_QNativeCons: {
  // A new list or vector: a collection that is due runs first, while the arguments are on the stack.
  const bool cons = word_opcode(word) == kQNativeCons;
  if (__builtin_expect(stack.size() >= (cons ? 2u : 1u), 1)) {
    COLLECT_DUE();
    VMValue r;
    if (cons ? native_words::cons(heap, stack.end()[-2], stack.end()[-1], r) : native_words::rest(heap, stack.end()[-1], r)) {
      if (cons) stack.pop_back();
      stack.back() = r;
      NEXT();
    }
  }
  DEFUSE();
}
op_QKeywordTopOr:
  if (__builtin_expect(stack.size() >= 2, 1)) {
    const VMValue d = stack.back();
    stack.pop_back();
    stack.back() = keyword_lookup(rc.constants[q_k(word)].intern_id(), stack.back(), d);
    PAST_FORM(fused::KeywordTopOr);
    NEXT();
  }
  DEFUSE();
op_QNthLL:
  FUSED_WORD(HAS(a) && HAS(b), native_words::item(heap, LOCAL(a), LOCAL(b), r_), stack.push_back(r_), fused::NthLocals)

  // ---- The host's poll, the loop's end and its errors ----
poll_host_due: {
  // The countdown ran out: poll the host, then go on after the jump, or run the call it stopped.
  SAVE_IP();
  CHECK_STATUS(poll_host());
  NEXT();
}
poll_host_call_due: {
  SAVE_IP();
  CHECK_STATUS(poll_host());
  goto* kLabels[word & 0xFF];
}

loop_done:
  // The loop's last frame returned rv. A driven loop hands it over and starts the next call here.
  {
    if (drive && frames.size() == base) {
      stack.resize(drive->sp);
      stack.sync();
      if (!drive->loop->next(rv, next_args)) {
        drive->ended = true;
        return LoopExit{true, rv};
      }
      stack.reload();
      if (__builtin_expect(--interp.poll_countdown == 0, 0)) {
        auto st = poll_host();
        if (!st.ok()) return fail(std::move(st).error());
      }
      const uint32_t ep = drive->proto;
      if (__builtin_expect(drive->epoch != interp.code_epoch, 0)) {
        if (!prototype_index_ok(ep)) return fail(broken_index("prototype"));
        drive->code = running_code(prototypes.data()[ep], interp.code_epoch);
        drive->epoch = interp.code_epoch;
      }
      if (drive->flat) {
        if (!enter_flat(*drive->flat, ep, drive->locals, drive->closure, next_args)) {
          std::copy_n(next_args, drive->arity, drive->args);
          drive->pending = true;
          return LoopExit{true, rv};
        }
      } else {
        stack.push_first(next_args, drive->arity);
        stack.sync();
        enter(ep, drive->locals, drive->closure, drive->arity);
      }
      stack.reload();
      rc = drive->code;
      ip = rc.exec;
      fp = frames.back().fp;
      NEXT();
    }
  }
  stack.sync();
  return LoopExit{true, rv};

past_end:
  // Running off the end of the code cannot be resumed from, so it is not offered to `exn`.
  SAVE_IP();
  stack.sync();
  return fail(VMError::invalid_opcode(0xFF));

on_error:
  SAVE_IP();
on_error_saved:
  stack.sync();
  if (interp.unwind.under_way()) {
    if (interp.unwind.handler < handlers.size() && handlers[interp.unwind.handler].prompt.frame > base) {
      CHECK_STATUS(finish_unwind());
      LOAD_FRAME();
      NEXT();
    }
    return fail(std::move(err));
  }
  if (mode == LoopMode::Guard) return fail(std::move(err));
  {
    CALL_OUT(st, try_raise_error(err));
    if (!st.ok()) {
      if (mode == LoopMode::Nested) note_failure_place(err);
      return fail(std::move(err));
    }
  }
  // A handler of the language runs now (or the host's answer was pushed).
  LOAD_FRAME();
  NEXT();
}

#undef SAVE_IP
#undef RESUME
#undef LOAD_FRAME
#undef LOAD_FRAME_OF
#undef ENTER
#undef FETCH
#undef NEXT
#undef DEFUSE
#undef FAIL
#undef AFTER_STATUS
#undef AFTER_NATIVE
#undef AFTER_CALL
#undef CHECK_STATUS
#undef CALL_OUT
#undef ON_FAILURE
#undef COLLECT_DUE
#undef POP_INTO
#undef NEED2
#undef CONST_INTO
#undef FORM_WORD
#undef PAST_FORM
#undef PAST_JUMP
#undef POLL_HOST
#undef POLL_HOST_CALL
#undef RECUR2
#undef NATIVE_WORD
#undef BINARY_WORD
#undef FUSED_WORD
#undef FUSED_JUMP
#undef LOCAL
#undef HAS
#undef LOCAL_K
#undef TOP_K
#undef LOCALS
#undef TOP_LOCAL
#undef JF_LOCAL_K
#undef JF_TOP2
#undef JF_LOCALS

}  // namespace varneth::vm
