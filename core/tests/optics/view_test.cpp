// Building optics and reading through them: view, view-all, first-focus searches, deep traversal.
#include "tests/optics/test_util.h"

namespace varneth::vm::testing {
namespace {

// optic? answers true for keywords, each and built optics but false for symbols, strings, integers
// and vectors, although integers and vectors serve as optics in view and over. Each error row pins
// the exact message.
TEST(OpticsConstruct, ConstructorsAndTheirArgumentErrors) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"[(optic? :a) (optic? 'a) (optic? \"a\") (optic? 0) (optic? [:a]) (optic? each) (optic? (_idx 1))]",
       "[true false false false false true true]"},
      {"(optic?)", "Wrong number of arguments: expected 1, got 0"},
      {"(_idx 1.0)", "Type error: _idx requires an integer"},
      {"(_idx)", "Wrong number of arguments: expected 1, got 0"},
      {"(_slice 1 \"x\")", "Type error: _slice end must be integer or nil"},
      {"(_slice \"x\" \"y\")", "Type error: _slice start must be integer or nil"},
      {"(_slice 1)", "Wrong number of arguments: expected 2, got 1"},
      {"(_when :active)", "Type error: _when requires a predicate function"},
      {"(filtered 5)", "Type error: filtered requires a predicate function or keyword"},
      {"(lens first last)", "Type error: lens getter must be a function"},
      {"(lens (fn [s] s) 5)", "Type error: lens setter must be a function"},
      {"(*>)", "Wrong number of arguments: expected 1, got 0"},
      {"(<*)", "Wrong number of arguments: expected 1, got 0"},
      {"(*> :a '(1 2))", "Type error: expected an optic"},
      {"(<* '(1 2) 3.5)", "Type error: expected an optic"},
      {"(_first 3.5)", "Type error: expected an optic"},
      {"(view nil 1)", "Type error: expected an optic"},
      {"(view {:a 1} 1)", "Type error: expected an optic"},
      {"[(optic? (*> :a [:b [:c]])) (optic? (_first [each :a])) (optic? (filtered even?))]", "[true true true]"},
      // Every construction is a fresh object.
      {"(= (_idx 1) (_idx 1))", "false"},
  };
  expect_rows(rt, rows);
}

// *> composes left to right and <* right to left, so (<* :b :a) reads :a and then :b; one composed
// optic may appear twice in another.
TEST(OpticsConstruct, CompositionOrderAndCopies) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"(view (*> :a :b) {:a {:b 1}})", "1"},
      {"(view (<* :b :a) {:a {:b 1}})", "1"},
      {"(view [:a 0 :c] {:a [{:c 7}]})", "7"},
      {"(view (*> :a [:b [:c]]) {:a {:b {:c 3}}})", "3"},
      {"(do (def x (*> :a)) (view (*> x x) {:a {:a 5}}))", "5"},
      {"(view (*> (_idx 1)) [1 2])", "2"},
  };
  expect_rows(rt, rows);
}

// Index -1 on [1 2 3] focuses 3 while -4 falls outside and gives nil; strings are not sequences
// for index. view returns the first focus: each on [4 5] gives 4, deep gives the whole target.
// (filtered :ok) tests the value under :ok, so {:ok 1} passes while {:ok false} and 5 do not. A
// set serves as a _when predicate but an optic does not.
TEST(OpticsView, SingleFocusByKind) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"[(view :a {:a 1}) (view :b {:a 1}) (view :a nil)]", "[1 nil nil]"},
      {"(view :a 5)", "Type error: key optic requires a map or variant"},
      {"(view :a [1 2])", "Type error: key optic requires a map or variant"},
      {"(view \"k\" {\"k\" 1})", "1"},
      {"(view (str \"k\" \"ey\") {\"key\" 2})", "2"},
      {"(view 'a {'a 1})", "1"},
      {"(view [1 2] {[1 2] :x})", "Type error: index optic requires a sequence"},
      {"[(view -1 [1 2 3]) (view 3 [1 2 3]) (view 0 nil) (view -4 [1 2 3]) (view 1 '(1 2))]", "[3 nil nil nil 2]"},
      {"(view 0 \"abc\")", "Type error: index optic requires a sequence"},
      {"[(view each []) (view each nil) (view each [4 5]) (view (_slice 1 nil) [1 2 3])]", "[nil nil 4 2]"},
      {"(view _vals nil)", "Type error: vals requires a map"},
      {"(view _keys [1])", "Type error: keys requires a map"},
      {"(view each 5)", "Type error: each requires a sequence or set"},
      {"(view (_slice 0 1) {:a 1})", "Type error: slice requires a sequence"},
      {"[(view deep 5) (view deep [1 [2]]) (view _some nil) (view _some 3)]", "[5 [1 [2]] nil 3]"},
      {"[(view (filtered even?) 4) (view (filtered even?) 3) (view (filtered :ok) {:ok false})"
       " (view (filtered :ok) 5) (view (filtered :ok) {:ok 1})]",
       "[4 nil nil nil {:ok 1}]"},
      {"(view (_when even?) \"x\")", "Type error: even? requires an integer"},
      {"[(view (_when (fn [x] (> x 2))) 3) (view (_when (fn [x] (> x 2))) 1)]", "[3 nil]"},
      {"(view (_when 5) 1)", "Type error: _when requires a predicate function"},
      {"(view (_when #{:a}) :a)", ":a"},
      {"(view (_when (_idx 0)) 1)", "Value is not callable"},
      {"(view (lens (fn [s] (:x s)) (fn [s v] s)) {:x 9})", "9"},
      {"[(view [] 5) (view [:a :b] {}) (view [:a :b] {:a {:b 2}})]", "[5 nil 2]"},
      {"(view [:a :b] {:a 5})", "Type error: key optic requires a map or variant"},
  };
  expect_rows(rt, rows);
}

// view-all drops a nil focus ({:a nil} gives []) but keeps false. Slices clamp to the sequence:
// (_slice -10 1) on (7 8) gives [7]. deep lists nodes parent before children, so {:a [1 2]} gives
// the map, then [1 2], 1 and 2. [each :a] skips the 5 here, though view with the same path fails
// on it.
TEST(OpticsView, AllFociByKind) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"(view-all (_slice -2 nil) [1 2 3])", "[2 3]"},
      {"[(view-all (_slice 2 1) [1 2 3]) (view-all (_slice 0 10) [1 2]) (view-all (_slice 5 nil) [1 2])"
       " (view-all (_slice nil nil) nil) (view-all (_slice -10 1) '(7 8))]",
       "[[] [1 2] [] [] [7]]"},
      {"[(view-all :a {:a nil}) (view-all :a {:a false}) (view-all 5 [1])]", "[[] [false] []]"},
      {"(view-all deep {:a [1 2]})", "[{:a [1 2]} [1 2] 1 2]"},
      {"(view-all deep [1 #{2} \"s\"])", "[[1 #{2} \"s\"] 1 #{2} 2 \"s\"]"},
      {"(view-all [each :a] [{:a 1} 5 {:a 2}])", "[1 2]"},
      {"(view [each :a] [5 {:a 1}])", "Type error: key optic requires a map or variant"},
      {"(view-all :a 5)", "Type error: key optic requires a map or variant"},
      {"(view-all [each each] [[1 2] 3 [4]])", "[1 2 4]"},
      {"(view-all each '(1 2))", "[1 2]"},
      {"(view-all each #{1})", "[1]"},
      {"(view-all _some nil)", "[]"},
      {"(view-all [:xs (filtered even?)] {:xs 4})", "[4]"},
      {"(view-all [:xs each (filtered even?)] {:xs [1 2 3 4]})", "[2 4]"},
      {"(view-all [] 3)", "[3]"},
      {"(view-all (_first [each :a]) [{:b 1} {:a 2} {:a 3}])", "[2]"},
  };
  expect_rows(rt, rows);
}

// Map entries come in no fixed order, so results are compared as sets or by membership.
TEST(OpticsView, MapFociInAnyOrder) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"(= (set (view-all _vals {:a 1 :b 2})) #{1 2})", "true"},
      {"(= (set (view-all _keys {:a 1 :b 2})) #{:a :b})", "true"},
      {"(= (set (view-all [_vals each] {:a [1 2] :b [3]})) #{1 2 3})", "true"},
      {"(= (set (view-all deep {:a {:b 1} :c 2})) #{{:a {:b 1} :c 2} {:b 1} 1 2})", "true"},
      {"(contains? #{1 2} (view _vals {:a 1 :b 2}))", "true"},
  };
  expect_rows(rt, rows);
}

// (_first [deep :a]) passes over {:a nil} and finds 3 under its :b before the later {:a 4}.
// Grouping matters: on the same data [[each :a] :b] gives nil and [each :a :b] gives 2. A type
// error inside the deep walk skips that node, but the same kind of error under each ends the
// search.
TEST(OpticsView, FirstFocusSearch) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"(view (_first [each :a]) [{:b 1} {:a 2}])", "2"},
      {"(view (_first [each :a]) #{{:a 1}})", "nil"},
      {"(view (_first each) #{1})", "1"},
      {"(view (_first [deep :a]) [1 {:a 2}])", "2"},
      {"(view (_first [deep :a]) [{:a nil :b {:a 3}} {:a 4}])", "3"},
      {"(view (_first [[each :a] :b]) [{:x 1} {:a {:b 2}}])", "nil"},
      {"(view (_first [each :a :b]) [{:x 1} {:a {:b 2}}])", "2"},
      {"(view (_first (_slice 1 nil)) [1 2 3])", "2"},
      {"(view (_first _vals) {:a 1})", "1"},
      {"(view (_first deep) [1])", "[1]"},
      {"(view (_first []) 4)", "4"},
      {"(view (_first (_first each)) [9 8])", "9"},
      // A type error deep down is skipped; another error ends the search.
      {"(view (_first [deep (_when (fn [x] (> x 1)))]) [1 \"s\" 3])", "3"},
      {"(view (_first [deep (_when (fn [x] (assert-failed \"boom\")))]) [1])", "Assertion failed: boom"},
      {"(view (_first [each (_when odd?)]) [2 \"x\" 3])", "Type error: odd? requires an integer"},
  };
  expect_rows(rt, rows);
}

// In #x filters, ordering compares numbers only, so 3/2 passes > 1 while the string "3" and the
// bare 5 do not; != keeps values without the key; = counts 1 and 1.0 as equal; a bare word such as
// bob or true is compared as a string. The #id=5 search returns the nested map with :x 1.
TEST(OpticsView, CompareAndFalsyKeyFilters) {
  Runtime rt = optic_runtime();
  const Row rows[] = {
      {"(view-all #x\"/*[.age >= 18]/name\" [{:name \"a\" :age 20} {:name \"b\" :age 3} {:name \"c\" :age 18.0}])",
       "[\"a\" \"c\"]"},
      {"(view-all #x\"/*[.n > 1]\" [{:n 3/2} {:n 2} {:n \"3\"} 5])", "[{:n 2}]"},
      {"(view-all #x\"/*[.n != 1]\" [{:n 1} {:n 2} 5 nil])", "[{:n 2} 5 nil]"},
      {"(count (view-all #x\"/*[.n = 1]\" [{:n 1} {:n 1.0} {:n 2}]))", "2"},
      {"(view-all #x\"/*[!:deleted]\" [{:deleted true} {:deleted false} {} 7])", "[{:deleted false} {} 7]"},
      {"(view-all #x\"/*[:ok]\" [{:ok true} {:ok nil} 3])", "[{:ok true}]"},
      {"(view-all #x\"/*[.name = bob]\" [{:name \"bob\"} {:name :bob}])", "[{:name \"bob\"}]"},
      {"(view-all #x\"/*[.on = true]\" [{:on true} {:on \"true\"}])", "[{:on \"true\"}]"},
      {"(:x (view #x\"/#id=5\" [{:id 1 :kids [{:id 5 :x 1}]} {:id 5 :x 2}]))", "1"},
  };
  expect_rows(rt, rows);
}

}  // namespace
}  // namespace varneth::vm::testing
