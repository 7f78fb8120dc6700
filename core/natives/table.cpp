// The native table: 165 rows in their fixed order. A row's position is the native's number, which
// compiled code uses (CallNative and the destructuring calls of rows 0, 8 and 67), so rows are never
// moved, removed or inserted before others.
#include <algorithm>
#include <iterator>

#include "natives/families.h"
#include "natives/natives.h"

namespace varneth::vm::natives {

// X(name, implementation, documentation): signature line, newline, description line.
#define VARNETH_NATIVE_ROWS(X)                                                                          \
  /*   0 */ X("nth", native_nth, "Coll a × Int -> a\nReturns element at index.")                        \
  /*   1 */ X("first", native_first, "Coll a -> a\nReturns the first element.")                         \
  /*   2 */ X("rest", native_rest, "Coll a -> Coll a\nReturns all but the first element.")              \
  /*   3 */ X("cons", native_cons, "a × Coll a -> List a\nPrepends element to collection.")             \
  /*   4 */ X("conj", native_conj, "Coll a × a ... -> Coll a\nAdds elements to collection.")            \
  /*   5 */ X("count", native_count, "Coll a -> Int\nReturns number of elements.")                      \
  /*   6 */ X("empty?", native_empty, "Coll a -> Bool\nTrue if collection is empty.")                   \
  /*   7 */ X("seq", native_seq, "Coll a -> List a | Nil\nReturns a list of the elements, nil if empty.") \
  /*   8 */ X("get", native_get, "Map k v × k -> v\nReturns value at key.")                             \
  /*   9 */ X("assoc", native_assoc, "Map k v × k × v -> Map k v\nAssociates key with value.")          \
  /*  10 */ X("dissoc", native_dissoc, "Map k v × k ... -> Map k v\nRemoves keys from map.")            \
  /*  11 */ X("keys", native_keys, "Map k v -> List k\nReturns the keys of a map.")                     \
  /*  12 */ X("vals", native_vals, "Map k v -> List v\nReturns the values of a map.")                   \
  /*  13 */ X("contains?", native_contains, "Coll a × a -> Bool\nTrue if collection contains key.")     \
  /*  14 */ X("atom", native_atom, "a -> Atom a\nCreates an atom.")                                     \
  /*  15 */ X("deref", native_deref, "Atom a -> a\nReturns the value of an atom.")                      \
  /*  16 */ X("reset!", native_reset, "Atom a × a -> a\nSets the value of an atom.")                    \
  /*  17 */ X("swap!", native_swap, "Atom a × (a -> a) -> a\nUpdates the value of an atom with f.")     \
  /*  18 */ X("+", native_add, "Num ... -> Num\nAddition.")                                             \
  /*  19 */ X("-", native_sub, "Num ... -> Num\nSubtraction.")                                          \
  /*  20 */ X("*", native_mul, "Num ... -> Num\nMultiplication.")                                       \
  /*  21 */ X("/", native_div, "Num × Num -> Num\nDivision.")                                           \
  /*  22 */ X("=", native_eq, "a ... -> Bool\nEquality.")                                               \
  /*  23 */ X("<", native_lt, "Num ... -> Bool\nLess than.")                                            \
  /*  24 */ X("<=", native_le, "Num ... -> Bool\nLess than or equal.")                                  \
  /*  25 */ X(">", native_gt, "Num ... -> Bool\nGreater than.")                                         \
  /*  26 */ X(">=", native_ge, "Num ... -> Bool\nGreater than or equal.")                               \
  /*  27 */ X("nil?", native_nil, "a -> Bool\nTrue if nil.")                                            \
  /*  28 */ X("number?", native_number, "a -> Bool\nTrue if number.")                                   \
  /*  29 */ X("string?", native_string, "a -> Bool\nTrue if string.")                                   \
  /*  30 */ X("keyword?", native_keyword, "a -> Bool\nTrue if keyword.")                                \
  /*  31 */ X("symbol?", native_symbol, "a -> Bool\nTrue if symbol.")                                   \
  /*  32 */ X("fn?", native_fn, "a -> Bool\nTrue if function.")                                         \
  /*  33 */ X("list?", native_list, "a -> Bool\nTrue if list.")                                         \
  /*  34 */ X("vector?", native_vector, "a -> Bool\nTrue if vector.")                                   \
  /*  35 */ X("map?", native_map, "a -> Bool\nTrue if map.")                                            \
  /*  36 */ X("set?", native_set, "a -> Bool\nTrue if set.")                                            \
  /*  37 */ X("coll?", native_coll, "a -> Bool\nTrue if collection.")                                   \
  /*  38 */ X("seq?", native_list, "a -> Bool\nTrue if sequential.")                                    \
  /*  39 */ X("ratio?", native_ratio_pred, "a -> Bool\nTrue if ratio.")                                 \
  /*  40 */ X("str", native_str, "a ... -> String\nConcatenates display representations.")              \
  /*  41 */ X("subs", native_subs, "String × Int × Int -> String\nReturns substring.")                  \
  /*  42 */ X("string-length", native_string_length, "String -> Int\nReturns number of characters.")    \
  /*  43 */ X("pr-str", native_pr_str, "a ... -> String\nPrint-readable string representation.")        \
  /*  44 */ X("re-pattern", native_re_pattern, "String -> Regex\nCompiles a regular expression.")       \
  /*  45 */ X("re-find", native_re_find, "Regex × String -> String | Nil\nReturns the first match.")    \
  /*  46 */ X("re-matches", native_re_matches,                                                          \
              "Regex × String -> String | Nil\nReturns the string if the whole string matches.")        \
  /*  47 */ X("re-seq", native_re_seq, "Regex × String -> Vector String\nReturns all matches.")         \
  /*  48 */ X("view", native_view, "Optic s a × s -> a\nViews the value at optic focus.")               \
  /*  49 */ X("view-all", native_view_all, "Optic s a × s -> Vector a\nReturns all values at optic foci.") \
  /*  50 */ X("over", native_over, "Optic s a × (a -> a) × s -> s\nApplies f at optic focus.")          \
  /*  51 */ X("sett", native_set_optic, "Optic s a × a × s -> s\nSets value at optic focus.")           \
  /*  52 */ X("*>", native_optic_compose, "Optic s a ... -> Optic s a\nComposes optics left to right.") \
  /*  53 */ X("<*", native_optic_compose_rev, "Optic s a ... -> Optic s a\nComposes optics right to left.") \
  /*  54 */ X("_idx", native_optic_idx, "Int -> Optic s a\nIndex optic.")                               \
  /*  55 */ X("filtered", native_optic_filtered, "(a -> Bool) -> Optic s a\nFilters foci by predicate.") \
  /*  56 */ X("_slice", native_optic_slice, "Int × Int -> Optic s a\nSlice optic.")                     \
  /*  57 */ X("_when", native_optic_when, "(a -> Bool) -> Optic s a\nFocuses when predicate holds.")    \
  /*  58 */ X("_first", native_optic_first, "Optic s a -> Optic s a\nFocuses on the first match.")      \
  /*  59 */ X("lens", native_optic_lens, "(s -> a) × (s × a -> s) -> Optic s a\nCreates a custom lens.") \
  /*  60 */ X("xpath", native_xpath, "String -> Optic s a\nBuilds an optic from a path string.")        \
  /*  61 */ X("println", native_println, "a ... -> <console> Nil\nPrints to console with newline.")     \
  /*  62 */ X("print", native_print, "a ... -> <console> Nil\nPrints to console.")                      \
  /*  63 */ X("map", native_hof_map, "(a -> b) × Coll a -> Coll b\nMaps f over collection.")            \
  /*  64 */ X("filter", native_filter, "(a -> Bool) × Coll a -> Coll a\nFilters collection by predicate.") \
  /*  65 */ X("reduce", native_reduce, "(b × a -> b) × b × Coll a -> b\nReduces collection with f.")    \
  /*  66 */ X("take", native_take, "Int × Coll a -> Vector a\nTakes first n elements.")                 \
  /*  67 */ X("drop", native_drop, "Int × Coll a -> Vector a\nDrops first n elements.")                 \
  /*  68 */ X("split", native_split, "String × String -> Vector String\nSplits string by separator.")   \
  /*  69 */ X("join", native_join, "String × Coll a -> String\nJoins elements with separator.")         \
  /*  70 */ X("upper-case", native_upper_case, "String -> String\nConverts to upper case.")             \
  /*  71 */ X("lower-case", native_lower_case, "String -> String\nConverts to lower case.")             \
  /*  72 */ X("__subvec", intrinsic_subvec, "")                                                         \
  /*  73 */ X("__throw-arity", intrinsic_throw_arity, "")                                               \
  /*  74 */ X("__make_effect__", native_make_effect, "")                                                \
  /*  75 */ X("effect?", native_effect_pred, "a -> Bool\nTrue if effect.")                              \
  /*  76 */ X("list", native_list_constructor, "a ... -> List a\nCreates a list.")                      \
  /*  77 */ X("assert-failed", native_assert_failed, "")                                                \
  /*  78 */ X("symbol", native_symbol_constructor, "String -> Symbol\nCreates a symbol.")               \
  /*  79 */ X("keyword", native_keyword_constructor, "String -> Keyword\nCreates a keyword.")           \
  /*  80 */ X("name", native_name, "Symbol | Keyword | String -> String\nReturns name part.")           \
  /*  81 */ X("namespace", native_namespace, "Symbol | Keyword -> String | Nil\nReturns namespace part.") \
  /*  82 */ X("concat", native_concat, "Coll a ... -> List a\nConcatenates collections.")               \
  /*  83 */ X("vec", native_vec, "Coll a -> Vector a\nConverts to vector.")                             \
  /*  84 */ X("vector", native_vector_constructor, "a ... -> Vector a\nCreates a vector.")              \
  /*  85 */ X("set", native_set_constructor, "Coll a -> Set a\nConverts to set.")                       \
  /*  86 */ X("apply", native_apply, "(a ... -> b) × a ... × Coll a -> b\nApplies f with args spread from collection.") \
  /*  87 */ X("type", native_type, "a -> Keyword\nReturns the type of a value.")                        \
  /*  88 */ X("hash-map", native_hash_map, "k × v ... -> Map k v\nCreates a map.")                      \
  /*  89 */ X("hash-set", native_hash_set, "a ... -> Set a\nCreates a set.")                            \
  /*  90 */ X("empty", native_empty_coll, "Coll a -> Coll a\nReturns an empty collection of the same kind.") \
  /*  91 */ X("last", native_last, "Coll a -> a\nReturns the last element.")                            \
  /*  92 */ X("into", native_into, "Coll a × Coll a -> Coll a\nAdds all elements of source to target.") \
  /*  93 */ X("reverse", native_reverse, "Coll a -> Vector a\nReverses collection.")                    \
  /*  94 */ X("drop-last", native_drop_last, "Coll a -> Vector a\nDrops the last elements.")            \
  /*  95 */ X("repeat", native_repeat, "Int × a -> Vector a\nRepeats value n times.")                   \
  /*  96 */ X("range", native_range, "Int × Int × Int -> Vector Int\nReturns a range of integers.")     \
  /*  97 */ X("mod", native_mod, "Int × Int -> Int\nModulus.")                                          \
  /*  98 */ X("read-string", native_read_string, "String -> a\nParses a Varneth value from string.")    \
  /*  99 */ X("even?", native_even, "Int -> Bool\nTrue if even.")                                       \
  /* 100 */ X("odd?", native_odd, "Int -> Bool\nTrue if odd.")                                          \
  /* 101 */ X("floor", native_floor, "Num -> Int\nFloor.")                                              \
  /* 102 */ X("ceil", native_ceil, "Num -> Int\nCeiling.")                                              \
  /* 103 */ X("round", native_round, "Num -> Int\nRounds to nearest integer.")                          \
  /* 104 */ X("pow", native_pow, "Num × Num -> Float\nPower.")                                          \
  /* 105 */ X("sqrt", native_sqrt, "Num -> Float\nSquare root.")                                        \
  /* 106 */ X("exp", native_exp, "Num -> Float\nExponential.")                                          \
  /* 107 */ X("log", native_log, "Num -> Float\nNatural logarithm.")                                    \
  /* 108 */ X("log2", native_log2, "Num -> Float\nBase-2 logarithm.")                                   \
  /* 109 */ X("log10", native_log10, "Num -> Float\nBase-10 logarithm.")                                \
  /* 110 */ X("sin", native_sin, "Num -> Float\nSine.")                                                 \
  /* 111 */ X("cos", native_cos, "Num -> Float\nCosine.")                                               \
  /* 112 */ X("tan", native_tan, "Num -> Float\nTangent.")                                              \
  /* 113 */ X("asin", native_asin, "Num -> Float\nArcsine.")                                            \
  /* 114 */ X("acos", native_acos, "Num -> Float\nArccosine.")                                          \
  /* 115 */ X("atan", native_atan, "Num -> Float\nArctangent.")                                         \
  /* 116 */ X("atan2", native_atan2, "Num × Num -> Float\nTwo-argument arctangent.")                    \
  /* 117 */ X("sinh", native_sinh, "Num -> Float\nHyperbolic sine.")                                    \
  /* 118 */ X("cosh", native_cosh, "Num -> Float\nHyperbolic cosine.")                                  \
  /* 119 */ X("tanh", native_tanh, "Num -> Float\nHyperbolic tangent.")                                 \
  /* 120 */ X("asinh", native_asinh, "Num -> Float\nInverse hyperbolic sine.")                          \
  /* 121 */ X("acosh", native_acosh, "Num -> Float\nInverse hyperbolic cosine.")                        \
  /* 122 */ X("atanh", native_atanh, "Num -> Float\nInverse hyperbolic tangent.")                       \
  /* 123 */ X("hypot", native_hypot, "Num × Num -> Float\nHypotenuse.")                                 \
  /* 124 */ X("signum", native_signum, "Num -> Num\nSign of a number.")                                 \
  /* 125 */ X("quot", native_quot, "Int × Int -> Int\nQuotient truncated toward zero.")                 \
  /* 126 */ X("rem", native_rem, "Int × Int -> Int\nRemainder.")                                        \
  /* 127 */ X("gcd", native_gcd, "Int × Int -> Int\nGreatest common divisor.")                          \
  /* 128 */ X("lcm", native_lcm, "Int × Int -> Int\nLeast common multiple.")                            \
  /* 129 */ X("numerator", native_numerator, "Ratio | Int -> Int\nNumerator.")                          \
  /* 130 */ X("denominator", native_denominator, "Ratio | Int -> Int\nDenominator.")                    \
  /* 131 */ X("parse-int", native_parse_int, "String × Int -> Int | Nil\nParses an integer, nil if invalid.") \
  /* 132 */ X("parse-double", native_parse_double, "String -> Float | Nil\nParses a float, nil if invalid.") \
  /* 133 */ X("bit-and", native_bit_and, "Int × Int -> Int\nBitwise and.")                              \
  /* 134 */ X("bit-or", native_bit_or, "Int × Int -> Int\nBitwise or.")                                 \
  /* 135 */ X("bit-xor", native_bit_xor, "Int × Int -> Int\nBitwise exclusive or.")                     \
  /* 136 */ X("bit-not", native_bit_not, "Int -> Int\nBitwise complement.")                             \
  /* 137 */ X("bit-shift-left", native_bit_shift_left, "Int × Int -> Int\nShifts bits left.")           \
  /* 138 */ X("bit-shift-right", native_bit_shift_right, "Int × Int -> Int\nShifts bits right, keeping the sign.") \
  /* 139 */ X("pi", native_pi, "-> Float\nPi constant.")                                                \
  /* 140 */ X("e", native_e, "-> Float\nEuler's number constant.")                                      \
  /* 141 */ X("Infinity", native_infinity, "-> Float\nPositive infinity.")                              \
  /* 142 */ X("-Infinity", native_neg_infinity, "-> Float\nNegative infinity.")                         \
  /* 143 */ X("NaN", native_nan, "-> Float\nNot a number.")                                             \
  /* 144 */ X("int?", native_int_pred, "a -> Bool\nTrue if integer.")                                   \
  /* 145 */ X("float?", native_float_pred, "a -> Bool\nTrue if float.")                                 \
  /* 146 */ X("optic?", native_optic_pred, "a -> Bool\nTrue if optic.")                                 \
  /* 147 */ X("trim", native_trim, "String -> String\nRemoves whitespace from both ends.")              \
  /* 148 */ X("triml", native_triml, "String -> String\nRemoves whitespace from the start.")            \
  /* 149 */ X("trimr", native_trimr, "String -> String\nRemoves whitespace from the end.")              \
  /* 150 */ X("starts-with?", native_starts_with, "String × String -> Bool\nTrue if string starts with prefix.") \
  /* 151 */ X("ends-with?", native_ends_with, "String × String -> Bool\nTrue if string ends with suffix.") \
  /* 152 */ X("replace", native_replace, "String × String | Regex × String -> String\nReplaces all matches.") \
  /* 153 */ X("replace-first", native_replace_first,                                                    \
              "String × String | Regex × String -> String\nReplaces the first match.")                  \
  /* 154 */ X("format", native_format, "String × a ... -> String\nFormats a string with %d, %f and %s.") \
  /* 155 */ X("prn", native_prn, "a ... -> <console> Nil\nPrints readable representation with newline.") \
  /* 156 */ X("sort", native_sort, "Coll a -> Vector a\nSorts collection.")                             \
  /* 157 */ X("sort-by", native_sort_by, "(a -> b) × Coll a -> Vector a\nSorts collection by key function.") \
  /* 158 */ X("nano-time", native_nano_time, "-> Int\nCurrent time in nanoseconds.") \
  /* 159 */ X("__distinct", intrinsic_distinct, "")                                                   \
  /* 160 */ X("__reduce-kv", intrinsic_reduce_kv, "")                                                 \
  /* 161 */ X("__group-by", intrinsic_group_by, "")                                                   \
  /* 162 */ X("__frequencies", intrinsic_frequencies, "")                                             \
  /* 163 */ X("__get-in", intrinsic_get_in, "")                                                       \
  /* 164 */ X("__assoc-in", intrinsic_assoc_in, "")                                                   \
  /* 165 */ X("__mapv", intrinsic_mapv, "")                                                           \
  /* 166 */ X("__filterv", intrinsic_filterv, "")

// Each call builds a fresh vector. The row list is expanded in order, then each row is marked by
// its name with three properties: an in-place updater, a word for two-argument calls, and whether
// it only borrows its first argument. A row whose name matches no list keeps whatever NativeEntry
// starts with for the first two properties.
std::vector<NativeEntry> standard_native_table() {
// The row list gives its arguments as (name, implementation, documentation), but NativeEntry takes
// them as name, documentation, implementation, so they are reordered here. The trailing comma
// makes each row one element of the braced list, and a comma after the last element is allowed.
#define VARNETH_ROW(name, fn, doc) NativeEntry{name, doc, fn},
  // Rows expand in the order they are written, so each entry's index in this vector equals the
  // number in its row comment. That index is the native's number, which compiled code relies on.
  std::vector<NativeEntry> rows{VARNETH_NATIVE_ROWS(VARNETH_ROW)};
#undef VARNETH_ROW
  // The updates a loop variable holding its map, set or vector alone makes in place.
  const std::pair<std::string_view, InPlaceFunc> in_place[] = {
      {"conj", conj_in_place}, {"assoc", assoc_in_place}, {"dissoc", dissoc_in_place}};
  // The natives that only read their first argument: they keep nothing of it and give back an
  // item of it at most (an item is never the collection itself), or a new value.
  const std::string_view borrowing[] = {"count", "empty?",  "get",     "contains?", "nth",   "first",   "last",
                                        "=",     "<",       "<=",      ">",         ">=",    "nil?",    "number?",
                                        "string?", "keyword?", "symbol?", "fn?",     "list?", "vector?", "map?",
                                        "set?",  "coll?",   "seq?",    "ratio?",    "int?",  "float?",  "optic?",
                                        "effect?", "type",  "str",     "pr-str",    "even?", "odd?"};
  // The natives a call of two arguments compiles to a word for.
  const std::pair<std::string_view, OpCode> words[] = {
      {"+", OpCode::Add}, {"-", OpCode::Sub}, {"*", OpCode::Mul}, {"rem", OpCode::Rem},
      {"=", OpCode::Eq},  {"<", OpCode::Lt},  {"<=", OpCode::Le}, {">", OpCode::Gt},  {">=", OpCode::Ge}};
  // Properties are matched by name text, not by position. A name in these lists that is misspelt
  // or absent from the rows matches nothing and raises no error. Two rows with the same name would
  // both be marked.
  for (NativeEntry& row : rows) {
    // Only conj, assoc and dissoc get an in-place updater; no other row has one.
    for (const auto& [name, f] : in_place)
      if (row.name == name) row.in_place = f;
    // The word comes from kNativeWords, indexed by the opcode's numeric value. "/" and "mod" are
    // not in the list, so their rows get no word from this loop.
    for (const auto& [name, op] : words)
      if (row.name == name) row.word = kNativeWords[static_cast<uint8_t>(op)];
    // Every row is assigned here, true or false. std::find compares the views by their text.
    // "seq?" and "list?" share native_list and are both listed.
    row.borrows_first = std::find(std::begin(borrowing), std::end(borrowing), row.name) != std::end(borrowing);
  }
  // The vector is returned by value; its order and size are those of the row list.
  return rows;
}

}  // namespace varneth::vm::natives
