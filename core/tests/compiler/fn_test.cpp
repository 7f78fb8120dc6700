// Compiled code of functions, captures, loop/recur, let destructuring, patterns and match.
#include <gtest/gtest.h>

#include "tests/compiler/test_util.h"

namespace varneth::vm {
namespace {

using testing::CompileFixture;
using testing::disassemble;

// Fixture for these tests. The `clauses` and `locals` helpers here are used with `unit`, `code`,
// `error`, `slot_of` and `vm`, which are inherited from CompileFixture.
class CompilerFn : public ::testing::Test, public CompileFixture {
 protected:
  // The clause list of the template constant `k` of the unit's entry prototype.
  const std::vector<ClauseInfo>& clauses(const CompilationUnit& u, size_t k) {
    // The entry prototype is the last one in the unit, after every closure prototype it creates.
    // The test at SimpleAndMultiClauseClosures checks this with an entry index of 2 after two
    // closures.
    const Prototype& entry = u.prototypes.back();
    // Constant `k` must be a heap key whose object is a ClosureTemplate. `get_as` yields null
    // otherwise.
    const auto* t = u.heap.get_as<ClosureTemplate>(entry.constants.at(k).heap_key());
    // EXPECT_NE only records the failure and lets the test go on.
    EXPECT_NE(t, nullptr);
    return *t->clauses;
  }
  // Builds the expected `upvalue_desc` for a closure whose captures are all locals of its
  // enclosing function, in the given order. For example, locals({1, 0}) is [Local 1, Local 0].
  std::vector<UpvalueDesc> locals(std::initializer_list<int> slots) {
    std::vector<UpvalueDesc> out;
    for (int s : slots) out.push_back({UpvalueDesc::Kind::Local, static_cast<uint8_t>(s)});
    return out;
  }
};

TEST_F(CompilerFn, SimpleAndMultiClauseClosures) {
  // `(fn [x] x)` gives two prototypes: the clause at index 0 and the entry at index 1. In
  // "MakeClosure 0,0", the first operand is the clause prototype and the second is the number of
  // captures.
  auto u = unit("(fn [x] x)");
  ASSERT_TRUE(u.ok());
  ASSERT_EQ(u.value().prototypes.size(), 2u);
  const Prototype& clause = u.value().prototypes[0];
  EXPECT_EQ(disassemble(clause.code), "GetLocal 0; Return");
  EXPECT_EQ(clause.arity, 1);
  EXPECT_EQ(clause.locals, 1);
  EXPECT_EQ(disassemble(u.value().prototypes[1].code), "MakeClosure 0,0; Return");

  // A `_` parameter takes a slot as a name does.
  EXPECT_EQ(code("(fn [_] 1)"), "MakeClosure 0,0; Return");
  // Underscores take slots 0 and 2 and x takes slot 1, so this is still a simple closure.
  EXPECT_EQ(code("(fn [_ x _] x)"), "MakeClosure 0,0; Return");
  // Not simple: a rest parameter, a destructuring parameter, a guard.
  for (const char* form : {"(fn [x & xs] xs)", "(fn [x & _] 1)", "(fn [[a b]] a)", "(fn [x :when (pos? x)] x)"})
    EXPECT_EQ(code(form), "MakeMultiClosure 0,0; Return") << form;
  // A guard is compiled into its own prototype, so the unit holds three: the clause, the guard and
  // the entry.
  EXPECT_EQ(unit("(fn [x :when (pos? x)] x)").value().prototypes.size(), 3u);

  // (do (fn [] 1) (fn [] 2)): the entry prototype comes last.
  Compiler c = Compiler::with_vm(vm);
  // `compile` returns the entry's prototype index. The two `(fn [] ...)` forms take 0 and 1, so
  // the entry is 2.
  auto entry = c.compile(testing::read_one("(do (fn [] 1) (fn [] 2))"));
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry.value(), 2u);

  // `(fn f ...)` with two clauses becomes a multi-closure whose template is constant 0 of the
  // entry.
  auto multi = unit("(fn f ([x] 1) ([x y & z] 2))");
  ASSERT_TRUE(multi.ok());
  const auto& cl = clauses(multi.value(), 0);
  ASSERT_EQ(cl.size(), 2u);
  EXPECT_EQ(cl[0].proto_idx, 0u);
  EXPECT_EQ(cl[1].proto_idx, 1u);
  // The arity counts only the required parameters x and y. The patterns list also holds the rest
  // parameter z, which makes three.
  EXPECT_EQ(cl[1].arity, 2);
  EXPECT_TRUE(cl[1].is_variadic);
  EXPECT_EQ(cl[1].patterns.size(), 3u);
  EXPECT_EQ(vm.resolve(*multi.value().prototypes[0].name), "f");
}

TEST_F(CompilerFn, CapturesChainThroughEveryEnclosingFunction) {
  // x is a local of the top-level code, four functions out from the innermost one.
  auto u = unit("(let [x 1] (fn [] (fn [] (fn [] (fn [] x)))))");
  ASSERT_TRUE(u.ok());
  const auto& p = u.value().prototypes;  // innermost first
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(disassemble(p[0].code), "GetUpvalue 0; Return");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(p[i].upvalue_desc.size(), 1u);
    EXPECT_EQ(p[i].upvalue_desc[0].kind, UpvalueDesc::Kind::Upvalue) << i;
  }
  EXPECT_EQ(p[3].upvalue_desc, locals({0}));
  // The entry stores 1 into slot 0 and pushes that slot as the one capture. It then runs
  // "MakeClosure 3,1", meaning prototype 3 with 1 capture.
  EXPECT_EQ(disassemble(p[4].code), "Const 0; SetLocal 0; GetLocal 0; MakeClosure 3,1; Return");

  // A closure that reads the same local twice captures it once.
  auto twice = unit("(fn [a] (fn [] (+ a a)))");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice.value().prototypes[0].upvalue_desc, locals({0}));
}

TEST_F(CompilerFn, CapturesMergeOverClausesAndGuards) {
  auto u = unit("(let [limit 1 offset 2] (fn [x :when (> x limit)] (+ x offset)))");
  ASSERT_TRUE(u.ok());
  const auto& p = u.value().prototypes;
  ASSERT_EQ(p.size(), 3u);
  // The clause captured offset first, the guard limit: merged in that order.
  EXPECT_EQ(p[0].upvalue_desc, locals({1, 0}));
  EXPECT_EQ(p[1].upvalue_desc, locals({1, 0}));
  EXPECT_EQ(disassemble(p[0].code), "GetLocal 0; GetUpvalue 0; Add; Return");
  EXPECT_EQ(disassemble(p[1].code), "GetLocal 0; GetUpvalue 1; Gt; Return");
  // The captures are pushed in merged order, GetLocal 1 then GetLocal 0. In "MakeMultiClosure
  // 2,2", the first 2 is the template's constant index (constants 0 and 1 are the let values) and
  // the second is the capture count.
  EXPECT_EQ(disassemble(p[2].code),
            "Const 0; SetLocal 0; Const 1; SetLocal 1; GetLocal 1; GetLocal 0; MakeMultiClosure 2,2; Return");
  const auto& cl = clauses(u.value(), 2);
  // The guard of the only clause is prototype 1, which sits between the clause (0) and the entry
  // (2).
  EXPECT_EQ(cl[0].guard_proto_idx, std::optional<uint32_t>(1));
}

TEST_F(CompilerFn, DefnDefinesAfterReservingItsName) {
  auto u = unit("(defn fact \"doc\" [n] (if (= n 0) 1 (* n (fact (- n 1)))))");
  ASSERT_TRUE(u.ok());
  // After Dup, one copy of the closure goes to DefGlobal 0 and the other stays as the value that
  // Return hands back.
  EXPECT_EQ(disassemble(u.value().prototypes.back().code), "MakeClosure 0,0; Dup; DefGlobal 0; Return");
  // The recursive call reads the slot the name was given before the body compiled.
  EXPECT_NE(disassemble(u.value().prototypes[0].code).find("GetGlobalSlot " + std::to_string(slot_of("fact"))),
            std::string::npos);
  EXPECT_EQ(u.value().docs.at(vm.intern("fact")).kind, DefKind::Defn);
  // A string that is the only form after the parameters is the body, not a docstring, so no doc
  // entry is made.
  EXPECT_TRUE(unit("(defn f [x] \"text\")").value().docs.empty());
}

TEST_F(CompilerFn, LoopAndRecurCode) {
  // Jumps count instructions from the one after the jump. JumpIfFalse 11 at index 7 lands on 19,
  // GetLocal 1 (acc). Jump -13 at 16 lands on 4, the loop test. The recur arguments are evaluated
  // first and then stored last-first: SetLocal 1, then SetLocal 0. The literal 1 reuses Const 1
  // for both `acc` and `(+ i 1)`.
  EXPECT_EQ(code("(loop [i 0 acc 1] (if (< i 5) (recur (+ i 1) (* acc 2)) acc))"),
            "Const 0; SetLocal 0; Const 1; SetLocal 1; GetLocal 0; Const 2; Lt; JumpIfFalse 11; GetLocal 0; Const 1; "
            "Add; GetLocal 1; Const 3; Mul; SetLocal 1; SetLocal 0; Jump -13; Const 4; Jump 1; GetLocal 1; Return");
  // recur stores into the loop's own slots, after a local declared by a binding value.
  EXPECT_EQ(code("(loop [x (let [t 5] t)] (recur x))"),
            "Const 0; SetLocal 0; GetLocal 0; SetLocal 1; GetLocal 1; SetLocal 1; Jump -3; Const 1; Return");
  // A function body is a target: slots 0.. of its parameters, a `_` parameter's one included.
  auto u = unit("(fn [_ n] (recur 1 n))");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(disassemble(u.value().prototypes[0].code), "Const 0; GetLocal 1; SetLocal 1; SetLocal 0; Jump -5; Const 1; Return");
}

TEST_F(CompilerFn, LetDestructuringCode) {
  struct Case {
    const char* form;
    const char* code;
  };
  // For a vector pattern, the value is kept in hidden slot 0, and each element is read by a native
  // call on that slot with a constant index. Constant 1 is the literal 0, shared by the first
  // index and the body. Map patterns keep no hidden slot: a key with an `:or` default passes three
  // arguments to the native call, a plain key passes two. Pop drops the copy left by Dup.
  const Case cases[] = {
      {"(let [[a b] v] 0)",
       "GetGlobal 0; Dup; SetLocal 0; GetLocal 0; Const 1; CallNative 0,2; SetLocal 1; GetLocal 0; Const 2; "
       "CallNative 0,2; SetLocal 2; Pop; Const 1; Return"},
      {"(let [[a & r :as all] v] 0)",
       "GetGlobal 0; Dup; SetLocal 0; GetLocal 0; SetLocal 1; GetLocal 0; Const 1; CallNative 0,2; SetLocal 2; "
       "Const 2; GetLocal 0; CallNative 67,2; SetLocal 3; Pop; Const 1; Return"},
      {"(let [{:keys [a] :or {a 5}} v] 0)",
       "GetGlobal 0; Dup; Const 1; Const 2; CallNative 8,3; SetLocal 0; Pop; Const 3; Return"},
      {"(let [{p :pos} v] 0)", "GetGlobal 0; Dup; Const 1; CallNative 8,2; SetLocal 0; Pop; Const 2; Return"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.form), c.code) << c.form;
}

TEST_F(CompilerFn, PatternTrees) {
  // Slots follow pattern order: a 0, b 1, x 2, r 3, all 4. That makes the five locals checked at
  // the end.
  auto u = unit("(fn [{:keys [a b] :or {a 1}} [x & r :as all] 7] a)");
  ASSERT_TRUE(u.ok());
  const auto& cl = clauses(u.value(), 0);
  ASSERT_EQ(cl[0].patterns.size(), 3u);
  const auto& assoc = std::get<pattern::Associative>(cl[0].patterns[0].node);
  ASSERT_EQ(assoc.keys.size(), 2u);
  ASSERT_EQ(assoc.defaults.size(), 1u);
  // A default is keyed by the index of its key within the associative pattern.
  EXPECT_EQ(assoc.defaults[0].first, assoc.keys[0].key_idx);  // the default pairs with :a
  EXPECT_EQ(std::get<pattern::Bind>(assoc.keys[1].pattern.node).slot, 1);
  const auto& seq = std::get<pattern::Sequential>(cl[0].patterns[1].node);
  EXPECT_EQ(seq.required.size(), 1u);
  ASSERT_NE(seq.rest, nullptr);
  EXPECT_EQ(seq.as_slot, std::optional<uint8_t>(4));
  const auto& lit = std::get<pattern::Literal>(cl[0].patterns[2].node);
  // The literal 7 is kept in the clause prototype's constants, and the pattern refers to it by
  // index.
  EXPECT_EQ(u.value().prototypes[0].constants.at(lit.const_idx).int_val(), 7);
  EXPECT_EQ(u.value().prototypes[0].locals, 5);
}

TEST_F(CompilerFn, MatchClausesAreMatchWords) {
  // Each clause: Match over the subject on the stack, the jump to the next clause, the body, the
  // jump to the end; NoMatch after the last clause.
  EXPECT_EQ(code("[(match 3 x x)]"), "Const 0; Match 0; Jump 2; GetLocal 0; Jump 1; NoMatch; MakeVector 1; Return");
  auto u = unit("(match 3 1 :one _ :other)");
  ASSERT_TRUE(u.ok());
  // match creates no closure, so the unit has only the entry prototype.
  ASSERT_EQ(u.value().prototypes.size(), 1u);
  const Prototype& top = u.value().prototypes[0];
  // Each Match operand indexes `top.patterns`. Constant 1 is the pattern literal 1, so the bodies
  // use Const 2 and 3. Jump 5 at index 4 lands on 10, the Return.
  EXPECT_EQ(disassemble(top.code), "Const 0; Match 0; Jump 2; Const 2; Jump 5; Match 1; Jump 2; Const 3; Jump 1; NoMatch; Return");
  ASSERT_EQ(top.patterns.size(), 2u);
  EXPECT_EQ(top.constants.at(std::get<pattern::Literal>(top.patterns[0].node).const_idx).int_val(), 1);
  // The clauses' names share slots: v, then a or c, then b.
  auto f = unit("(fn [v] (match v [a b] a [c] (let [d c] d)))");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value().prototypes[0].locals, 3);
}

TEST_F(CompilerFn, Errors) {
  struct Case {
    const char* form;
    const char* error;
  };
  // An empty expected string means the form compiles, so `[a :as a]` binding a twice is accepted.
  // A fn inside a loop makes its own body the recur target, hence "expected 0". Guards and match
  // clause bodies are not targets.
  const Case cases[] = {
      {"(fn)", "invalid syntax: fn requires parameters"},
      {"(fn f)", "invalid syntax: fn requires parameters"},
      {"(fn ([x] 1) 5)", "invalid syntax: fn clause must be a list"},
      {"(fn ([x] 1) ())", "invalid syntax: fn clause is empty"},
      {"(fn (x 1))", "invalid syntax: fn clause requires a parameter vector"},
      {"(fn 5 6)", "invalid syntax: fn clause requires a parameter vector"},
      {"(fn [x :when] x)", "invalid syntax: :when requires an expression"},
      {"(fn [x &] x)", "invalid syntax: missing rest parameter after &"},
      {"(fn [& a b] a)", "invalid syntax: multiple rest parameters"},
      {"(fn [a a] a)", "duplicate parameter: a"},
      {"(fn [{:keys [a]} a] a)", "duplicate parameter: a"},
      {"(fn [[a :as a]] a)", ""},
      {"(defn f)", "invalid syntax: defn requires a name and parameter vector"},
      {"(defn 5 [x] x)", "invalid syntax: defn name must be a symbol"},
      {"(defn f \"doc\")", "invalid syntax: fn requires parameters"},
      {"(loop)", "invalid syntax: loop requires bindings vector"},
      {"(loop (x 1) x)", "invalid syntax: loop bindings must be a vector"},
      {"(loop [x] x)", "invalid syntax: loop bindings must have even count"},
      {"(loop [[a b] [1 2]] a)", "invalid syntax: only simple symbol patterns supported in loop bindings"},
      {"(loop [x 1] (+ 1 (recur 2)))", "invalid syntax: recur must be in tail position"},
      {"(loop [x 1] (do (recur 2) x))", "invalid syntax: recur must be in tail position"},
      {"(loop [x 1] (recur (recur 2)))", "invalid syntax: recur must be in tail position"},
      {"(recur 1)", "invalid syntax: recur outside of loop"},
      {"(loop [x 1 y 2] (recur 1))", "invalid syntax: recur arity mismatch: expected 2, got 1"},
      {"(loop [x 1] (fn [] (recur 2)))", "invalid syntax: recur arity mismatch: expected 0, got 1"},
      {"(fn [x :when (recur 1)] x)", "invalid syntax: recur outside of loop"},
      {"(loop [i 0] (match i 3 :done _ (recur (+ i 1))))", "invalid syntax: recur outside of loop"},
      {"(fn [[a] b] (recur a b))", "invalid syntax: recur in a function with destructuring parameters (use loop)"},
      {"(let [[a & r & s] v] 1)", "invalid syntax: multiple & in pattern"},
      {"(let [[a &] v] 1)", "invalid syntax: expected pattern after &"},
      {"(let [[& r b] v] 1)", "invalid syntax: only :as allowed after rest parameter"},
      {"(let [[a :as] v] 1)", "invalid syntax: expected symbol after :as"},
      {"(let [{:keys a} v] 1)", "invalid syntax: expected vector of symbols"},
      {"(let [{:keys [:a]} v] 1)", "invalid syntax: expected symbol in binding list"},
      {"(let [{:or [1]} v] 1)", "invalid syntax: expected map after :or"},
      {"(let [{:as \"m\"} v] 1)", "invalid syntax: expected symbol after :as"},
      {"(let [(Foo a) 1] a)", "invalid syntax: list patterns in let bindings are only supported for ADT variant destructuring"},
      {"(let [() 1] 1)", "invalid syntax: only simple symbol patterns supported in let bindings"},
      {"(fn [#{a}] 1)", "invalid syntax: invalid pattern"},
      {"(fn [()] 1)", "invalid syntax: invalid pattern"},
      {"(fn [(Foo x)] 1)", "invalid syntax: list patterns require a variant constructor"},
      {"(match x)", "invalid syntax: match requires a scrutinee and pattern/body pairs"},
      {"(match x 1 :a 2)", "invalid syntax: match requires a scrutinee and pattern/body pairs"},
      {"(match x a :when (pos? a) b)", "invalid syntax: list patterns are only supported for variant constructors in match"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.form), c.error) << c.form;
}

TEST_F(CompilerFn, DuplicateParameterPointsAtTheFirstBinding) {
  Compiler c = Compiler::with_vm(vm);
  // In "(fn [a a] a)", the first `a` starts at offset 5 and the second at offset 7.
  auto r = c.compile(testing::read_one("(fn [a a] a)"));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().related.size(), 1u);
  EXPECT_EQ(r.error().related[0].message, std::optional<std::string>("first defined here"));
  EXPECT_EQ(r.error().related[0].span.start, 5u);
  EXPECT_EQ(r.error().span->start, 7u);
}

TEST_F(CompilerFn, CaptureAndParameterLimits) {
  // 255 distinct captured variables compile; 256 do not.
  auto captures = [](int n) {
    std::string s = "(let [";
    for (int i = 0; i < n; ++i) s += "v" + std::to_string(i) + " 1 ";
    s += "] (fn [] [";
    for (int i = 0; i < n; ++i) s += " v" + std::to_string(i);
    return s + "]))";
  };
  // The empty string means that 255 captures compile.
  EXPECT_EQ(error(captures(255)), "");
  // Captures from two functions out and from the enclosing function add up in the innermost one.
  std::string nested = "(let [";
  for (int i = 0; i < 200; ++i) nested += "t" + std::to_string(i) + " 1 ";
  nested += "] (fn [";
  for (int i = 0; i < 60; ++i) nested += " u" + std::to_string(i);
  nested += "] (fn [] [";
  for (int i = 0; i < 200; ++i) nested += " t" + std::to_string(i);
  for (int i = 0; i < 60; ++i) nested += " u" + std::to_string(i);
  // The innermost fn captures 200 let locals plus 60 outer parameters. That is 260, over the 255
  // that compile above.
  EXPECT_EQ(error(nested + "])))"), "invalid syntax: too many upvalues");
  std::string params = "(fn [";
  for (int i = 0; i < 256; ++i) params += " p" + std::to_string(i);
  // With 256 parameters, the count is one past the stated maximum of 255.
  EXPECT_EQ(error(params + "] 1)"), "invalid syntax: too many parameters (max 255)");
}

}  // namespace
}  // namespace varneth::vm
