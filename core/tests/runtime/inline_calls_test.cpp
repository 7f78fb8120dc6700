// Calls of inc, dec, update, min and max written out in line do what calling the stdlib's functions does,
// and call whatever the names are bound to once they are bound to something else.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/runtime/stdlib_test_util.h"
#include "vm/opcode.h"

namespace varneth::vm {
namespace {

class InlineCalls : public stdlib_test::StdlibTest {
 protected:
  // The value or error of `text` with the function called through a local, which is never
  // written out in line, as `name`'s call would give it.
  void expect_same_as_call(const std::string& text, const std::string& name) {
    const std::string through_local = "(let [" + name + "-fn " + name + "] " + replace_head(text, name) + ")";
    auto inlined = rt().eval_str(text);
    const std::string inlined_error = inlined.ok() ? "" : inlined.error().to_string();
    auto called = rt().eval_str(through_local);
    const std::string called_error = called.ok() ? "" : called.error().to_string();
    EXPECT_EQ(inlined_error, called_error) << text;
    // Both values in one evaluation: a value is no root once the evaluation that made it ended.
    if (inlined_error.empty() && called_error.empty()) {
      EXPECT_EQ(eval("(= " + text + " " + through_local + ")"), "true") << text;
    }
  }
  // Whether the code of the function named `name` holds an IsBuiltin word.
  bool written_out(std::string_view name) {
    VM& vm = rt().vm();
    for (const Prototype& p : vm.prototypes)
      if (p.name == vm.intern(name))
        return std::any_of(p.code.begin(), p.code.end(),
                           [](uint32_t w) { return word_opcode(w) == static_cast<uint8_t>(OpCode::IsBuiltin); });
    return false;
  }

 private:
  // `text` with its first "(name " made "(name-fn ".
  static std::string replace_head(std::string text, const std::string& name) {
    const size_t at = text.find("(" + name + " ");
    if (at != std::string::npos) text.replace(at, name.size() + 2, "(" + name + "-fn ");
    return text;
  }
};

TEST_F(InlineCalls, WrittenOutCallsGiveWhatTheCallsGive) {
  const std::pair<const char*, const char*> cases[] = {
      {"(inc 41)", "inc"},
      {"(inc 1.5)", "inc"},
      {"(inc 9223372036854775807)", "inc"},
      {"(inc \"a\")", "inc"},
      {"(inc nil)", "inc"},
      {"(dec 0)", "dec"},
      {"(dec 1/2)", "dec"},
      {"(dec :k)", "dec"},
      {"(update {:a 1} :a (fn [c] (inc c)))", "update"},
      {"(update nil :a (fn [c] (if c (inc c) 1)))", "update"},
      {"(update {:a 1} :b (fn [c] c))", "update"},
      {"(update [1 2 3] 1 (fn [c] (* c 10)))", "update"},
      {"(update [1 2 3] 5 (fn [c] c))", "update"},
      {"(update 3 :a (fn [c] 1))", "update"},
      {"(update {:a 1} :a (fn [c] (/ c 0)))", "update"},
      {"(update {:a 1} :a (fn [] 1))", "update"},
      {"(update {:a 1} :a (fn [c d] 1))", "update"},
      {"(update {:a 1} :a dec)", "update"},
      {"(update {:a 1} :a 7)", "update"},
      // Keys of equal content that are different objects are one key; 1 and 1.0 are two.
      {"(let [r ((fn [k] (update {(str \"w\" 1) 1} k (fn [c] (inc c)))) (str \"w\" 1))] [(count r) (get r \"w1\")])",
       "update"},
      {"(let [r ((fn [] (update {1 :int} 1.0 (fn [c] [c]))))] [(count r) (get r 1) (get r 1.0)])", "update"},
      // The literal's parameter hides a name around it; its body sees the others.
      {"(let [m {:a 1} c 5 n 7] (update m :a (fn [c] (+ c n))))", "update"},
      {"(let [m {:a 1}] (update m :b (fn [c] (count m))))", "update"},
      {"((get (update {:a 1} :a (fn [c] (fn [] c))) :a))", "update"},
      {"(update {:a 3} :a (fn [c] (if (> c 10) c (recur (* c 2)))))", "update"},
      {"(update {:a 3} :a (fn step [c] (if (> c 10) c (step (* c 2)))))", "update"},
      {"(update {:a [1]} :a (fn [[x]] x))", "update"},
      // Not the function's value: the value goes on to what takes it, errors and all.
      {"[(update {:a 1} :a (fn [c] (inc c))) :after]", "update"},
      {"(count (update {:a 1} :b (fn [c] c)))", "update"},
      {"(if (update nil :a (fn [c] c)) :yes :no)", "update"},
      {"[(update 3 :a (fn [c] 1)) :after]", "update"},
      {"[(update {:a 1} :a (fn [c] (/ c 0))) :after]", "update"},
      {"[(update {:a 1} :a dec) :after]", "update"},
      {"(update (update {:a 1 :b 2} :a (fn [c] (inc c))) :b (fn [c] (* c 10)))", "update"},
      {"(loop [i 0 m {:a 0}] (if (< i 3) (recur (inc i) (update m :a (fn [c] (+ c i)))) m))", "update"},
      // A tie keeps the later argument; a value that is no number fails wherever it stands.
      {"(min 3 1 2)", "min"},
      {"(max 2 7 1 7 5 0 3 4)", "max"},
      {"(let [r (min 1 1.0)] [r (float? r)])", "min"},
      {"(let [r (max 2.0 1 2)] [r (float? r)])", "max"},
      {"(max 1/2 0.75 1/3)", "max"},
      {"(str (min NaN 1 NaN))", "min"},
      {"(str (max 1 NaN 2))", "max"},
      {"(min 2 :a 1)", "min"},
      {"(max \"b\" \"a\")", "max"},
      {"(min 1 2 nil)", "min"},
      {"(let [a (atom [])] [(min (do (swap! a conj 1) 3) (do (swap! a conj 2) 1)) (deref a)])", "min"},
  };
  for (const auto& [text, name] : cases) expect_same_as_call(text, name);
}

TEST_F(InlineCalls, NamesBoundAnewAreCalled) {
  ASSERT_EQ(eval("(defn f [m] (update m :a (fn [c] (inc c))))"), "<fn>");
  ASSERT_EQ(eval("(defn g [x] (inc (dec x)))"), "<fn>");
  ASSERT_EQ(eval("(defn k [x] [(max x 2) (min x 9 3)])"), "<fn>");
  EXPECT_TRUE(written_out("f"));
  EXPECT_TRUE(written_out("g"));
  EXPECT_TRUE(written_out("k"));
  EXPECT_EQ(eval("[(f {:a 1}) (g 5) (k 5)]"), "[{:a 2} 5 [5 3]]");
  ASSERT_EQ(eval("(defn min [& xs] [:min (count xs)])"), "<fn>");
  EXPECT_EQ(eval("(k 5)"), "[5 [:min 3]]");
  // Bound anew after f and g were compiled, and before h was.
  ASSERT_EQ(eval("(defn inc [x] [:inc x])"), "<fn>");
  ASSERT_EQ(eval("(defn update [m k f] [:update k])"), "<fn>");
  ASSERT_EQ(eval("(defn h [x] (inc x))"), "<fn>");
  EXPECT_FALSE(written_out("h"));
  EXPECT_EQ(eval("[(f {:a 1}) (g 5) (h 1)]"), "[[:update :a] [:inc 4] [:inc 1]]");
  // A local of the name is called, whatever the global holds.
  EXPECT_EQ(eval("(let [dec (fn [x] :local)] (dec 1))"), ":local");
}

TEST_F(InlineCalls, AFoldByUpdateChangesItsOwnMapInPlaceOnly) {
  ASSERT_EQ(eval("(defn count-words [base words] "
                 "  (reduce (fn [m w] (update m w (fn [c] (if c (inc c) 1)))) base words))"),
            "<fn>");
  expect_all({
      {"(let [base {\"a\" 1} r (count-words base [\"a\" \"b\" (str \"a\")])] [base r])", "[{\"a\" 1} {\"a\" 3 \"b\" 1}]"},
      {"(let [r (count-words {} [\"x\" \"x\"])] [r (count-words r [\"x\"]) r])", "[{\"x\" 2} {\"x\" 3} {\"x\" 2}]"},
  });
  // The folding function keeps its first argument held alone, as with update called.
  VM& vm = rt().vm();
  const auto held = std::count_if(vm.prototypes.begin(), vm.prototypes.end(), [](const Prototype& p) {
    return p.arity == 2 && p.holds_first_alone &&
           std::any_of(p.code.begin(), p.code.end(),
                       [](uint32_t w) { return word_opcode(w) == static_cast<uint8_t>(OpCode::IsBuiltin); });
  });
  EXPECT_GE(held, 1);
  EXPECT_EQ(eval("(let [m (update {} :a (fn [c] 1))] m)"), "{:a 1}");
}

TEST_F(InlineCalls, UpdatesWhoseValueGoesOnLeaveTheMapsOthersSee) {
  // Each update's value goes on to the next, as in a step that moves two records of a system.
  ASSERT_EQ(eval("(defn step [sys [i j] d] "
                 "  (-> sys (update i (fn [b] (assoc b :v (- (:v b) d)))) "
                 "          (update j (fn [b] (assoc b :v (+ (:v b) d))))))"),
            "<fn>");
  EXPECT_TRUE(written_out("step"));
  expect_all({
      {"(let [s {:a {:v 1} :b {:v 2}} t (step s [:a :b] 5)] (mapv (fn [m] [(:v (:a m)) (:v (:b m))]) [s t]))",
       "[[1 2] [-4 7]]"},
      {"(let [s (reduce (fn [s p] (step s p 1)) {:a {:v 0} :b {:v 0} :c {:v 0}} [[:a :b] [:b :c] [:a :c]])] "
       "  (mapv (fn [k] (:v (k s))) [:a :b :c]))",
       "[-2 0 2]"},
      {"(let [b {:v 0} s {:a b :b b} t (step s [:a :b] 1)] [b (= s {:a b :b b}) (:v (:a t)) (:v (:b t))])",
       "[{:v 0} true -1 1]"},
      {"(let [m {:a 1} r [(update m :a (fn [c] (inc c))) m]] r)", "[{:a 2} {:a 1}]"},
      {"(step {:a {:v 1}} [:a :a] 1)", "{:a {:v 1}}"},
      {"(step {:a {:v 1}} [:a :b] 1)", "error: Type error: expected numbers"},
  });
}

}  // namespace
}  // namespace varneth::vm
