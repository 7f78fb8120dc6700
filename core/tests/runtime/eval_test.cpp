// End to end through the Runtime: text in, value (or error text) out.
#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

namespace varneth::vm {
namespace {

class RuntimeEval : public ::testing::Test {
 protected:
  Runtime rt;

  // The readable rendering of the value, or "error: " and the error's text.
  std::string eval(std::string_view text) {
    auto r = rt.eval_str(text);
    if (!r.ok()) return "error: " + r.error().to_string();
    return natives::value_to_pr_string(rt.vm(), r.value());
  }

  // Evaluates `call` under a poll hook that fails at once: the call must end with the hook's error
  // after exactly one poll. The countdown starts full, so the code around the call never reaches it.
  void expect_stopped_by_first_poll(const std::string& call) {
    static int calls;
    rt.vm().set_poll_hook(nullptr, nullptr);
    ASSERT_TRUE(rt.vm().poll_host().ok());
    calls = 0;
    rt.vm().set_poll_hook(
        [](void*) -> Status {
          ++calls;
          return VMError::host_interrupt("stopped");
        },
        nullptr);
    EXPECT_EQ(eval(call), "error: stopped") << call;
    EXPECT_EQ(calls, 1) << call;
    rt.vm().set_poll_hook(nullptr, nullptr);
  }
};

TEST_F(RuntimeEval, Values) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {"", "nil"},
      {";; only a comment", "nil"},
      {"(+ 1 2)", "3"},
      {"(+ 1 2) (* 3 4)", "12"},
      {"(- 10 3 2)", "5"},
      {"(- 5)", "-5"},
      {"(mod -7 3)", "2"},
      {"(rem -7 3)", "-1"},
      {"(= 1 2 3)", "false"},
      {"(not nil)", "true"},
      {"(if false 1)", "nil"},
      {"(if true 1 2 3)", "1"},
      {"(do)", "nil"},
      {"(and)", "true"},
      {"(or)", "nil"},
      {"(and 1 nil 3)", "nil"},
      {"(or nil false 7)", "7"},
      {"(def x \"doc\" 5) x", "5"},
      {"(def s \"s\")", "\"s\""},
      {"(let [x 1 y x] y)", "1"},
      {"(let [x 1] (let [x 2] x))", "2"},
      {"(let [+ -] (+ 5 3))", "8"},
      {"(let [str list] (str 1))", "(1)"},
      {"(:k {:k 1})", "1"},
      {"[1 (+ 1 1) {:a [3]} #{}]", "[1 2 {:a [3]} #{}]"},
      {"()", "()"},
      {"'x", "x"},
      {"'(1 [2 \"s\"])", "(1 [2 \"s\"])"},
      {"(get '{\"a\" 1} \"a\")", "1"},
      {"(= '(1 [2 3]) '(1 [2 3]))", "true"},
      // Slots given to names a form defines are right whatever order the definitions run in.
      {"(do (if false (def a 1)) (def b 2) b)", "2"},
      {"(do (if false (def u 1)) u)", "error: Undefined variable: u"},
      {"(do (defn g [] (h)) (g) (defn h [] 1))", "error: Undefined variable: h"},
      {"((fn [x] (* x x)) 7)", "49"},
      {"(defn fact [n] (if (= n 0) 1 (* n (fact (- n 1))))) (fact 10)", "3628800"},
      {"(let [f (fn [x] (fn [] (fn [] (fn [] x))))] ((((f 42)))))", "42"},
      {"(let [a 1 b 2] ((fn [x :when (> x a)] (+ x b)) 5))", "7"},
      {"((fn [x & more] more) 1 2 3)", "(2 3)"},
      {"((fn ([x] :one) ([x y] :two)) 1 2)", ":two"},
      {"(defn sgn ([x :when (> x 0)] :pos) ([x] :other)) [(sgn 5) (sgn -1)]", "[:pos :other]"},
      {"((fn [[a b]] (+ a b)) [1 2])", "3"},
      {"((fn [{:strs [name]}] name) {\"name\" 7})", "7"},
      {"((fn [{v \"k\"}] v) {\"k\" 8})", "8"},
      {"((fn [{:keys [a b] :or {a 1}}] [a b]) {:b 2})", "[1 2]"},
      {"(loop [i 0 acc 1] (if (< i 5) (recur (+ i 1) (* acc 2)) acc))", "32"},
      {"(loop [x 1 y (+ x 1)] y)", "2"},
      {"(loop [i 0] (if (< i 1000000) (recur (+ i 1)) i))", "1000000"},
      {"(defn down [n] (if (= n 0) :done (recur (- n 1)))) (down 100000)", ":done"},
      {"(let [[a b] [1 2 3]] (+ a b))", "3"},
      {"(let [[a & r] [1 2 3]] r)", "[2 3]"},
      {"(let [[a & r] nil] [a r])", "[nil ()]"},
      {"(let [[a b] \"xy\"] b)", "\"y\""},
      {"(let [[[a b] c] [[1 2] 3]] (+ a b c))", "6"},
      {"(let [{:keys [a b] :or {b 10}} {:a 1}] (+ a b))", "11"},
      {"(let [{:strs [name]} {\"name\" 7}] name)", "7"},
      {"(let [{a :a [p q] :pt} {:a 1 :pt [2 3]}] (+ a p q))", "6"},
      {"(match 3 1 :one 3 :three _ :other)", ":three"},
      {"(match nil [a] a _ :other)", ":other"},
      {"(match [1 [2 3]] [x [y z]] (+ x y z))", "6"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.value) << c.text;
}

TEST_F(RuntimeEval, PatternsAndMatch) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      // Items across the runs of a vector (a head buffer, the tree, the tail), rests of rests.
      {"(match (cons 0 (vec (range 1 40))) [a b c & r] [a b c (count r) (last r)])", "[0 1 2 37 39]"},
      {"(match (vec (range 70)) [a & [b & [c & r]]] [a b c (count r) (first r)])", "[0 1 2 67 3]"},
      {"[(match [1 2 3] [a & [b c :as r]] [a b c r]) (match [1 2 3] [a & [b :as r]] r _ :no)]",
       "[[1 2 3 (2 3)] :no]"},
      {"[(match \"h\u00e9llo\" [a b & r] [a b r]) (match \"ab\" [a & [b]] [a b]) (match \"ab\" [a] a _ :no)]",
       "[[\"h\" \"\u00e9\" (\"l\" \"l\" \"o\")] [\"a\" \"b\"] :no]"},
      // A clause that fails after binding leaves nothing to the next; names in closures keep
      // their own values although clauses share slots.
      {"(match [1 2] [a 3] a [b c] [b c])", "[1 2]"},
      {"(map (fn [f] (f)) (map #(match % [a b] (fn [] (+ a b)) [c] (fn [] c)) [[1 2] [5] [3 4]]))", "[3 5 7]"},
      // A constructor in a match pattern is hidden only by the pattern's own names.
      {"(do (defdata S (C [r])) (let [v (C 2) C 5] (match v (C r) [r C])))", "[2 5]"},
      // A handler's answer to a failed match is the form's value; no later clause runs.
      {"(with-handler [exn] (+ 1 (match 5 [a] a _ 0)) :handle (raise [e k] (k 10)))", "11"},
      {"(with-handler [exn] (+ 1 (match 5 1 :one 2 :two)) :handle (raise [e k] (k 10)))", "11"},
      // Clause parameters: a guard that runs deep calls sees the values its patterns bound.
      {"(do (defn deep [n] (if (= n 0) 0 (+ 1 (deep (- n 1)))))"
       " (defn g ([[a b] :when (> (+ a (deep 3000)) b)] [:gt a b]) ([[a b & r]] [:le a b r]))"
       " [(g [2 1]) (g '(1 5000 6))])",
       "[[:gt 2 1] [:le 1 5000 (6)]]"},
      {"[((fn [[a] & [b & r]] [a b r]) [1] 2 3) ((fn [x & r] [x r]) 1)]", "[[1 2 (3)] [1 ()]]"},
      // Clauses chosen by shape, item literals and binds one level down, and what only the matcher
      // decides (a string's characters, a rest that binds) beside them.
      {"(do (defn t ([[:a x]] [:a x]) ([[:b x y]] [:b x y]) ([[1 x :as all]] [:one x all]) ([[k & _]] [:k k])"
       " ([x] [:any x])) [(t [:a 1]) (t '(:b 2 3)) (t [1.0 5]) (t [:c 9 9]) (t \"ab\") (t []) (t nil)])",
       "[[:a 1] [:b 2 3] [:one 5 [1 5]] [:k :c] [:k \"a\"] [:any []] [:any nil]]"},
      {"(do (defdata T (P [a b]) (Q)) (defn v ([(P 1 b)] [:p1 b]) ([(P a b) [c & r]] [a b c r]) ([(Q) _] :q)"
       " ([_ _] :none)) [(v (P 1 2)) (v (P 3 4) [5 6 7]) (v (Q) 0) (v (P 3 4) nil) (v 3 [1])])",
       "[[:p1 2] [3 4 5 (6 7)] :q :none :none]"},
      // A first item that names no clause turns those clauses away; a rest parameter is not a first one.
      {"[((fn ([[:a x]] x) ([[nil & r]] r) ([[true]] :t) ([y] y)) [:c 1]) ((fn ([[:a x]] x) ([[nil & r]] r)) [nil 2])"
       " ((fn ([[true]] :t) ([y] y)) [true]) ((fn ([& [:a x]] x)) :a 5)]",
       "[[:c 1] (2) :t 5]"},
      {"(do (defn walk ([[] n] n) ([[_ & _ :as v] n] (walk (rest v) (+ n 1)))) (walk (vec (range 2000)) 0))",
       "2000"},
      {"[(match [:x 1 2] [:y a b] a [:x a b :as all] [b a all]) (match (list nil nil) [nil nil] :leaf _ :node)]",
       "[[2 1 [:x 1 2]] :leaf]"},
      // `_` parameters: each takes its argument and binds nothing, in plain functions, in clauses and
      // through recur; arity counts them.
      {"[((fn [_ x _] x) 1 2 3) ((fn [_ n] (if (> n 3) n (recur nil (+ n 1)))) 0 0) ((fn ([_] 1) ([_ _] 2)) 7 8)"
       " ((fn [_ __arg0__] __arg0__) 1 2) ((fn [_ & r] r) 1 2 3) ((fn [a _ v] (+ a v)) 1 2 3)]",
       "[2 4 2 2 (2 3) 4]"},
      {"((fn [_] _) 1)", "error: Undefined variable: _"},
      {"((fn [_] 5) 1 2)", "error: Value error: Wrong number of arguments (2), function expects [1]"},
      // A guard's own locals.
      {"(do (defn f ([x :when (let [a 1 b 2] (= x a))] :one) ([[x] :when (match x [a b] (= a b) _ false)] :two)"
       " ([x] :other)) [(f 1) (f [[3 3]]) (f [[3 4]])])",
       "[:one :two :other]"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.value) << c.text;
}

TEST_F(RuntimeEval, ErrorsOfEachLayer) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"(if)", "error: compile error: invalid syntax: if requires a test expression"},
      {"(undefined-fn)", "error: Undefined variable: undefined-fn"},
      {"(match 1 2 :two)", "error: No matching clause"},
      {"(match 5 [a] a _ :other)", "error: Type error: expected sequential"},
      {"((fn ([[:a x]] x) ([y] y)) 5)", "error: Type error: expected sequential"},
      {"(let [[a] 5] a)", "error: Type error: nth requires a sequence"},
      {"(fn [a a] a)", "error: compile error: duplicate parameter: a"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.error) << c.text;
  auto r = rt.eval_str("(+ 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EvalError::Kind::Parse);
  EXPECT_EQ(r.error().to_string(), r.error().parse_error()->to_string());
}

TEST_F(RuntimeEval, TheFirstFailingFormStopsTheText) {
  EXPECT_EQ(eval("(def a 1) (undefined-fn) (def b 2)"), "error: Undefined variable: undefined-fn");
  EXPECT_EQ(eval("a"), "1");
  EXPECT_EQ(eval("b"), "error: Undefined variable: b");
  // A reading error anywhere: nothing of the text runs.
  EXPECT_EQ(eval("(def c 1) (").rfind("error: ", 0), 0u);
  EXPECT_EQ(eval("c"), "error: Undefined variable: c");
  // A form that fails at run time keeps what it merged.
  EXPECT_EQ(eval("(do (defn f [] 1) (undefined-fn))"), "error: Undefined variable: undefined-fn");
  EXPECT_EQ(eval("(f)"), "1");
}

TEST_F(RuntimeEval, HostDefinitions) {
  rt.define("hx", VMValue::integer(5));
  EXPECT_EQ(eval("hx"), "5");
  // Code compiled earlier reads the global by slot and sees the new value.
  EXPECT_EQ(eval("(def y 1) (defn gety [] y) (gety)"), "1");
  rt.define("y", VMValue::integer(2));
  EXPECT_EQ(eval("(gety)"), "2");

  auto st = rt.define_fn("host-add", make_dynamic_native([](NativeContext&, std::span<const VMValue> args) -> Result<VMValue> {
    return VMValue::integer(args[0].int_val() + args[1].int_val());
  }));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(eval("(host-add 2 3)"), "5");
  EXPECT_EQ(eval("(let [f host-add] (f 4 5))"), "9");
}

TEST_F(RuntimeEval, HostPollEndsRunawayCode) {
  // The hook answers an interrupt on its second call; the language cannot catch it, and the
  // runtime stays usable with every earlier definition.
  struct Poll {
    int calls = 0;
  };
  static Poll poll;
  rt.vm().set_poll_hook(
      [](void* ctx) -> Status {
        if (++static_cast<Poll*>(ctx)->calls % 2 == 0) return VMError::host_interrupt("stopped");
        return {};
      },
      &poll);
  const char* runaway[] = {
      "(loop [] (recur))",
      "(defn spin [n] (if (= n 0) (spin 1) (spin 0))) (spin 0)",
      "(map (fn [x] x) (range 1000000))",
      // Walks of a value that shares its structure (2^60 paths over 60 objects): printing, and
      // optic walks that read, rebuild or search every path.
      "(pr-str (reduce (fn [a _] [a a]) 0 (range 60)))",
      "(assert false (reduce (fn [a _] [a a]) 0 (range 60)))",
      "(view-all [deep (_when number?)] (reduce (fn [a _] [a a]) 0 (range 60)))",
      "(sett [deep (_when number?)] 1 (reduce (fn [a _] [a a]) 0 (range 60)))",
      "(view (_first [deep (_when string?)]) (reduce (fn [a _] [a a]) 0 (range 60)))",
  };
  for (const char* body : runaway) {
    poll.calls = 0;
    std::string text = std::string("(def before 1) (with-handler [exn] ") + body + " :handle (raise [m k] :caught))";
    EXPECT_EQ(eval(text), "error: stopped") << body;
    EXPECT_EQ(poll.calls, 2) << body;
    EXPECT_EQ(eval("(+ before 1)"), "2");
  }
  // A macro whose result shares its structure: its expansion ends with the interrupt.
  poll.calls = 0;
  EXPECT_EQ(eval("(defmacro shared [] (list 'quote (reduce (fn [a _] [a a]) 0 (range 60)))) (shared)"),
            "error: compile error: macro expansion error: stopped");
  EXPECT_EQ(poll.calls, 2);
  rt.vm().set_poll_hook(nullptr, nullptr);
}

TEST_F(RuntimeEval, HostPollEndsOneLongNativeCall) {
  // Each native call below runs a few instructions of code and far more than the poll's interval
  // of work in the native itself: the poll (failing at once) ends it there, and the runtime stays
  // usable.
  ASSERT_EQ(eval("(def big (vec (range 10000))) (def pairs (map (fn [i] [i i]) big)) (def m (into {} pairs))"
                 "(def vecs (map vector big)) (def s (apply str (repeat 5000 \"ab c\u00e9 \"))) "
                 "(def t (str \"[\" (join \" \" big) \"]\")) nil"),
            "nil");
  const char* calls_of_natives[] = {
      "(sort big)", "(sort > big)", "(sort-by - big)", "(into #{} big)", "(into {} pairs)", "(into () big)",
      "(into [] m)", "(set big)", "(set s)", "(__distinct big)", "(reverse big)", "(join \",\" big)",
      "(apply str big)", "(apply hash-set big)", "(apply hash-map big)", "(apply concat vecs)",
      "(apply conj #{} big)", "(apply assoc {} big)", "(apply dissoc m big)", "(keys m)", "(vals m)",
      "(pr-str big)", "(split s \" \")", "(split s \"\")", "(re-seq #\"\\w+\" s)", "(replace s #\"b\" \"x\")",
      "(replace s \"b\" \"x\")", "(replace s \"\" \"x\")", "(upper-case s)", "(lower-case s)",
      "(read-string t)", "(apply format (apply str (repeat 10000 \"%s\")) big)"};
  for (const char* call : calls_of_natives) {
    expect_stopped_by_first_poll(std::string("(count ") + call + ")");
    EXPECT_EQ(eval("(count big)"), "10000") << call;
  }
}

TEST_F(RuntimeEval, HostPollEndsLongEqualityAndKeyWalks) {
  // `=` of two large collections, and a large key hashed or compared with its twin, poll the host
  // as they walk: a failing poll ends each with its error, files no key, and keeps no hash, so the
  // same calls give their values once the host lets them run.
  ASSERT_EQ(eval("(def a (vec (range 20000))) (def b (vec (range 20000))) (def m {a 1}) "
                 "(def ma (into {} (map (fn [i] [i i]) a))) (def mb (into {} (map (fn [i] [i i]) b))) (def s #{[a]}) nil"),
            "nil");
  const struct {
    const char* call;
    const char* value;
  } cases[] = {{"(= a b)", "true"},          {"(= ma mb)", "true"},         {"(not= ma mb)", "false"},
               {"(get m b)", "1"},           {"(contains? m b)", "true"},   {"(m b)", "1"},
               {"(hash-set [b])", "#{[" },   {"(contains? s [b])", "true"}, {"(get {[b] 2} [a])", "2"},
               {"(__distinct [a b])", "[["},   {"(= [ma] (list mb))", "true"}};
  for (const auto& c : cases) {
    expect_stopped_by_first_poll(c.call);
    EXPECT_EQ(eval(c.call).substr(0, std::string(c.value).size()), c.value) << c.call;
  }
}

TEST_F(RuntimeEval, EffectsByName) {
  EXPECT_EQ(rt.get_effect_id("console"), std::optional<EffectId>(kConsoleEffectId));
  EXPECT_EQ(rt.get_effect_id("exn"), std::optional<EffectId>(kExnEffectId));
  EXPECT_EQ(eval("(def n 1)"), "1");
  EXPECT_EQ(rt.get_effect_id("n"), std::nullopt);
  auto handler = make_native_handler(
      [](NativeContext&, InternId, std::vector<VMValue>) -> Result<HandlerAction> { return HandlerAction::resume(VMValue::nil()); });
  auto bad = rt.register_native_handler_by_name("nope", handler);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Type error: effect not found");
  EXPECT_TRUE(rt.register_native_handler_by_name("console", handler).ok());
  EXPECT_EQ(rt.vm().native_handlers.count(kConsoleEffectId), 1u);
}

TEST_F(RuntimeEval, EffectsAndAssertions) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {"(assert true)", "nil"},
      {"(assert 0)", "nil"},
      {"(assert nil)", "error: Assertion failed: assertion failed"},
      {"(assert false \"boom\")", "error: Assertion failed: boom"},
      {"(assert (= 1 2) 42)", "error: Assertion failed: 42"},
      {"(effect? (effect (op [x])))", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.value) << c.text;

  // Operations reach the host handler of the effect the global names.
  EXPECT_EQ(eval("(def Ask (effect (ask [q]) (tell []))) (effect? Ask)"), "true");
  auto st = rt.register_native_handler_by_name(
      "Ask", make_native_handler([](NativeContext& vm, InternId op, std::vector<VMValue> args) -> Result<HandlerAction> {
        int64_t base = vm.resolve(op) == "ask" ? 100 : 200;
        return HandlerAction::resume(VMValue::integer(base + static_cast<int64_t>(args.size())));
      }));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(eval("(Ask/ask 1)"), "101");
  EXPECT_EQ(eval("(Ask/tell)"), "200");
  EXPECT_EQ(eval("(perform Ask 1 2)"), "202");
  EXPECT_EQ(eval("(Nope/op)"), "error: Undefined variable: Nope");
}

TEST_F(RuntimeEval, MacrosAndSyntaxQuote) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {"(defmacro unless2 [c & body] (list 'if c nil (cons 'do body)))", "nil"},
      {"(unless2 false 1 2)", "2"},
      {"(let [unless2 5] (unless2 false 1 2))", "2"},
      {"(do (defmacro m [] 42) (m))", "42"},
      {"(defmacro m1 [x] x) (m1 (+ 1 2))", "3"},
      {"(defmacro greet [] \"hi\") (greet)", "\"hi\""},
      {"(defmacro my-when [c & body] `(if ~c (do ~@body) nil)) (my-when true 1 2)", "2"},
      {"(let [x 2 ys [3 4]] `(a ~x ~@ys 5))", "(a 2 3 4 5)"},
      {"(let [x 2 ys [3 4]] `[a ~x ~@ys])", "[a 2 3 4]"},
      {"`(a ~@[])", "(a)"},
      {"`(a ~@nil)", "(a)"},
      {"`(let [v# 1] v#)", "(let [v__1__auto 1] v__1__auto)"},
      {"(let [f `(f a# b# a#)] [(= (nth f 1) (nth f 3)) (= (nth f 1) (nth f 2)) (= (nth f 1) 'v__1__auto)])",
       "[true false false]"},
      {"`ns/sym", "ns/sym"},
      {"`(a ())", "(a ())"},
      {"(let [x 2] `{:k ~x})", "{:k (unquote x)}"},
      {"(macroexpand-1 '(unless2 a b))", "(if a nil (do b))"},
      {"(macroexpand '(+ 1 2))", "(+ 1 2)"},
      {"(macroexpand 'x)", "x"},
      {"(do (defmacro m2 [] 1) (if))", "error: compile error: invalid syntax: if requires a test expression"},
      {"(m2)", "error: Undefined variable: m2"},
      {"(defmacro)", "error: compile error: invalid syntax: defmacro requires a name and parameter vector"},
      {"(defmacro 5 [] 1)", "error: compile error: invalid syntax: defmacro name must be a symbol"},
      {"(defmacro m \"doc\")", "error: compile error: invalid syntax: defmacro parameters must be a vector"},
      {"(defmacro m [a & b c] a)", "error: compile error: invalid syntax: only one rest parameter allowed"},
      {"(defmacro m [&] 1)", "error: compile error: invalid syntax: missing rest parameter after &"},
      {"(defmacro m [1] 1)", "error: compile error: invalid syntax: defmacro parameter must be a symbol"},
      {"(do (defmacro m4 [] (fn [] 1)) (m4))", "error: compile error: invalid macro result: cannot convert closure to AST"},
      {"(macroexpand)", "error: compile error: invalid syntax: macroexpand expects exactly 1 argument"},
      {"(let [ys 1] `~@ys)", "error: compile error: invalid syntax: unquote-splicing not in list context"},
      {"(syntax-quote)", "error: compile error: invalid syntax: syntax-quote expects exactly 1 argument"},
      {"(do (defmacro forever [] '(forever)) (forever))",
       "error: compile error: macro expansion error: expansion nested too deeply"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.value) << c.text;
  EXPECT_EQ(eval("(do (defmacro m3 [x] x) (m3))").rfind("error: compile error: macro expansion error: ", 0), 0u);
}

TEST_F(RuntimeEval, DocumentationIsMerged) {
  EXPECT_EQ(eval("(def d \"the doc\" 1)"), "1");
  ASSERT_EQ(rt.vm().docs.count(rt.intern("d")), 1u);
  EXPECT_EQ(rt.vm().docs.at(rt.intern("d")).docstring, "the doc");
}

TEST(RuntimeStdlib, LoadsAndBareRuntimesHaveNone) {
  auto rt = Runtime::with_stdlib();
  ASSERT_TRUE(rt.ok()) << rt.error().to_string();
  Runtime bare;
  auto r = bare.eval_str("(+ 1 2)");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().int_val(), 3);
}

}  // namespace
}  // namespace varneth::vm

namespace varneth::vm {
namespace {

// A host that evaluates forever keeps no prototype per finished form, and macros defined by a form
// that failed to compile are dropped while the others stay.
TEST(RuntimeEvalMemory, FinishedFormsGiveBackTheirEntry) {
  Runtime rt;
  ASSERT_TRUE(rt.eval_str("(+ 1 2)").ok());
  const uint32_t count = rt.vm().prototype_count();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(rt.eval_str("(+ 1 2)").ok());
    ASSERT_FALSE(rt.eval_str("(/ 1 0)").ok());
    ASSERT_TRUE(rt.eval_str("(let [s \"text\"] (str s 1))").ok());
  }
  EXPECT_EQ(rt.vm().prototype_count(), count);
  // Closures made by a finished form still run.
  ASSERT_TRUE(rt.eval_str("(def add1 (let [k 1] (fn [x] (+ x k))))").ok());
  ASSERT_TRUE(rt.eval_str("(+ 1 2)").ok());
  auto r = rt.eval_str("(add1 41)");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().as_int(), 42);
}

TEST(RuntimeEvalMemory, MacrosOfAFailedCompileAreDropped) {
  Runtime rt;
  ASSERT_TRUE(rt.eval_str("(defmacro kept [] 1)").ok());
  EXPECT_FALSE(rt.eval_str("(do (defmacro kept [] 2) (defmacro dropped [] 3) (let))").ok());
  auto r = rt.eval_str("(kept)");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().as_int(), 1);
  EXPECT_FALSE(rt.eval_str("(dropped)").ok());
}

// assoc of several pairs on a map: the pairs go in order into one new map, the argument unchanged;
// keys are equal by kind and content (1 and 1.0 differ, so do a list and a vector; two equal
// strings are one key).
TEST_F(RuntimeEval, AssocOfSeveralPairsOnAMap) {
  const std::pair<const char*, const char*> cases[] = {
      {"(let [m {:a 1} n (assoc m :a 2 :a 3)] [(count n) (:a n) (:a m)])", "[1 3 1]"},
      {"(let [m (assoc {:a 1} :b nil :c 3 :a nil)] [(count m) (:a m) (contains? m :b) (:c m)])", "[3 nil true 3]"},
      {"(let [m (assoc nil 1 :i 1.0 :f 1/2 :r)] [(count m) (get m 1) (get m 1.0) (get m 1/2)])", "[3 :i :f :r]"},
      {"(let [m (assoc {} \"k\" 1 (str \"k\") 2 [1] 3 '(1) 4)] [(count m) (get m \"k\") (get m [1]) (get m '(1))])",
       "[3 2 3 4]"},
      // Past the size of one node, from each size up, every key kept.
      {"(let [ks (range 40) m (reduce (fn [m k] (assoc m k (- k) (str k) k :x k)) {} ks)]"
       " [(count m) (reduce + 0 (map (fn [k] (+ (get m k) (get m (str k)))) ks)) (:x m)])",
       "[81 0 39]"},
      {"(let [m (reduce (fn [m k] (assoc m k k)) {} (range 33)) n (assoc m 0 :a 32 :b 40 :c)]"
       " [(count m) (count n) (get m 0) (get n 0) (get n 32) (get n 40)])",
       "[33 34 0 :a :b :c]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(eval(text), expected) << text;
}

}  // namespace
}  // namespace varneth::vm


namespace varneth::vm::testing {
namespace {

// Names whose calls never reach a global of that name, and why; any other name binds.
TEST(RuntimeNames, UnbindableReasons) {
  auto rt = Runtime::with_stdlib();
  ASSERT_TRUE(rt.ok());
  ASSERT_TRUE(rt.value().eval_str("(defmacro twice [x] [x x])").ok());
  const std::pair<const char*, const char*> rows[] = {
      {"if", "it names a special form"},
      {"match", "it names a special form"},
      {"when", "it names a macro, which calls of it expand"},
      {"twice", "it names a macro, which calls of it expand"},
      {"+", "calls of it compile to the operator"},
      {"not=", "calls of it compile to the operator"},
      {"mod", "calls of it compile to the built-in native function"},
      {"count", "calls of it compile to the built-in native function"},
  };
  for (const auto& [name, why] : rows) EXPECT_EQ(rt.value().unbindable_reason(name), why) << name;
  for (const char* name : {"inc", "update", "my-fn"}) EXPECT_EQ(rt.value().unbindable_reason(name), std::nullopt) << name;
}

// What a runtime keeps between texts (the form list, the reader's and the compiler's room, a freed
// prototype's code) serves a text evaluated while another's forms run, and texts after failures of
// each kind, with every value and every error right.
TEST_F(RuntimeEval, TextsInsideTextsAndAfterFailures) {
  auto inner = [this](NativeContext&, std::span<const VMValue> args) -> Result<VMValue> {
    auto r = rt.eval_str("(def seen (+ 40 2)) (* seen " + std::to_string(args[0].int_val()) + ")");
    if (!r.ok()) return VMError::value_error(r.error().to_string());
    return r.value();
  };
  ASSERT_TRUE(rt.define_fn("inner", make_dynamic_native(inner)).ok());
  EXPECT_EQ(eval("(def a (inner 1)) (def b (inner 2)) [a b seen (+ a b)]"), "[42 84 42 126]");
  const std::pair<const char*, const char*> cases[] = {
      {"(+ 1 2) (+ 3", "error: Reader error: Unclosed list"},
      {"(+ 1 2) (let [x] x)", "error: compile error: invalid syntax: let bindings must have even count"},
      {"(def c 5) (/ c 0) (def c 6)", "error: Division by zero"},
      {"(inner c)", "210"},
      {"(defn sq [x] (* x x)) (sq c)", "25"},
      {"(map (fn [x] (+ x c)) [1 2 3])", "[6 7 8]"},
  };
  for (int round = 0; round < 3; ++round)
    for (const auto& [text, want] : cases) EXPECT_EQ(eval(text), want) << text;
  // The place of a failure in a later text is that text's own.
  auto r = rt.eval_str("(+ 1 2)\n  (undefined-here 1)");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().runtime_error(), nullptr);
  const auto& span = r.error().runtime_error()->span;
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->line, 1u);
  EXPECT_EQ(span->col, 3u);
  EXPECT_EQ(eval("[c (inner 3)]"), "[5 126]");
}

}  // namespace
}  // namespace varneth::vm::testing
