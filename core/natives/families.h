// Every native implementation of the table, by family. A family lives in its own file of this
// directory.
#pragma once

#include "natives/natives.h"

namespace varneth::vm::natives {

// numbers
VARNETH_NATIVE(native_add);  // +
VARNETH_NATIVE(native_sub);  // -
VARNETH_NATIVE(native_mul);  // *
VARNETH_NATIVE(native_div);  // /
VARNETH_NATIVE(native_eq);  // =
VARNETH_NATIVE(native_lt);  // <
VARNETH_NATIVE(native_le);  // <=
VARNETH_NATIVE(native_gt);  // >
VARNETH_NATIVE(native_ge);  // >=
VARNETH_NATIVE(native_mod);  // mod
VARNETH_NATIVE(native_even);  // even?
VARNETH_NATIVE(native_odd);  // odd?
VARNETH_NATIVE(native_signum);  // signum
VARNETH_NATIVE(native_quot);  // quot
VARNETH_NATIVE(native_rem);  // rem
VARNETH_NATIVE(native_gcd);  // gcd
VARNETH_NATIVE(native_lcm);  // lcm
VARNETH_NATIVE(native_numerator);  // numerator
VARNETH_NATIVE(native_denominator);  // denominator
VARNETH_NATIVE(native_bit_and);  // bit-and
VARNETH_NATIVE(native_bit_or);  // bit-or
VARNETH_NATIVE(native_bit_xor);  // bit-xor
VARNETH_NATIVE(native_bit_not);  // bit-not
VARNETH_NATIVE(native_bit_shift_left);  // bit-shift-left
VARNETH_NATIVE(native_bit_shift_right);  // bit-shift-right

// math
VARNETH_NATIVE(native_floor);  // floor
VARNETH_NATIVE(native_ceil);  // ceil
VARNETH_NATIVE(native_round);  // round
VARNETH_NATIVE(native_pow);  // pow
VARNETH_NATIVE(native_sqrt);  // sqrt
VARNETH_NATIVE(native_exp);  // exp
VARNETH_NATIVE(native_log);  // log
VARNETH_NATIVE(native_log2);  // log2
VARNETH_NATIVE(native_log10);  // log10
VARNETH_NATIVE(native_sin);  // sin
VARNETH_NATIVE(native_cos);  // cos
VARNETH_NATIVE(native_tan);  // tan
VARNETH_NATIVE(native_asin);  // asin
VARNETH_NATIVE(native_acos);  // acos
VARNETH_NATIVE(native_atan);  // atan
VARNETH_NATIVE(native_atan2);  // atan2
VARNETH_NATIVE(native_sinh);  // sinh
VARNETH_NATIVE(native_cosh);  // cosh
VARNETH_NATIVE(native_tanh);  // tanh
VARNETH_NATIVE(native_asinh);  // asinh
VARNETH_NATIVE(native_acosh);  // acosh
VARNETH_NATIVE(native_atanh);  // atanh
VARNETH_NATIVE(native_hypot);  // hypot
VARNETH_NATIVE(native_parse_int);  // parse-int
VARNETH_NATIVE(native_parse_double);  // parse-double
VARNETH_NATIVE(native_pi);  // pi
VARNETH_NATIVE(native_e);  // e
VARNETH_NATIVE(native_infinity);  // Infinity
VARNETH_NATIVE(native_neg_infinity);  // -Infinity
VARNETH_NATIVE(native_nan);  // NaN
VARNETH_NATIVE(native_nano_time);  // nano-time

// types
VARNETH_NATIVE(native_nil);  // nil?
VARNETH_NATIVE(native_number);  // number?
VARNETH_NATIVE(native_string);  // string?
VARNETH_NATIVE(native_keyword);  // keyword?
VARNETH_NATIVE(native_symbol);  // symbol?
VARNETH_NATIVE(native_fn);  // fn?
VARNETH_NATIVE(native_list);  // list?
VARNETH_NATIVE(native_vector);  // vector?
VARNETH_NATIVE(native_map);  // map?
VARNETH_NATIVE(native_set);  // set?
VARNETH_NATIVE(native_coll);  // coll?
VARNETH_NATIVE(native_ratio_pred);  // ratio?
VARNETH_NATIVE(native_effect_pred);  // effect?
VARNETH_NATIVE(native_type);  // type
VARNETH_NATIVE(native_int_pred);  // int?
VARNETH_NATIVE(native_float_pred);  // float?

// printing
VARNETH_NATIVE(native_str);  // str
VARNETH_NATIVE(native_pr_str);  // pr-str
VARNETH_NATIVE(native_println);  // println
VARNETH_NATIVE(native_print);  // print
VARNETH_NATIVE(native_format);  // format
VARNETH_NATIVE(native_prn);  // prn

// strings
VARNETH_NATIVE(native_subs);  // subs
VARNETH_NATIVE(native_string_length);  // string-length
VARNETH_NATIVE(native_split);  // split
VARNETH_NATIVE(native_join);  // join
VARNETH_NATIVE(native_upper_case);  // upper-case
VARNETH_NATIVE(native_lower_case);  // lower-case
VARNETH_NATIVE(native_symbol_constructor);  // symbol
VARNETH_NATIVE(native_keyword_constructor);  // keyword
VARNETH_NATIVE(native_name);  // name
VARNETH_NATIVE(native_namespace);  // namespace
VARNETH_NATIVE(native_trim);  // trim
VARNETH_NATIVE(native_triml);  // triml
VARNETH_NATIVE(native_trimr);  // trimr
VARNETH_NATIVE(native_starts_with);  // starts-with?
VARNETH_NATIVE(native_ends_with);  // ends-with?
VARNETH_NATIVE(native_replace);  // replace
VARNETH_NATIVE(native_replace_first);  // replace-first

// regex
VARNETH_NATIVE(native_re_pattern);  // re-pattern
VARNETH_NATIVE(native_re_find);  // re-find
VARNETH_NATIVE(native_re_matches);  // re-matches
VARNETH_NATIVE(native_re_seq);  // re-seq

// reading
VARNETH_NATIVE(native_read_string);  // read-string

// atoms and effects
VARNETH_NATIVE(native_atom);  // atom
VARNETH_NATIVE(native_deref);  // deref
VARNETH_NATIVE(native_reset);  // reset!
VARNETH_NATIVE(native_swap);  // swap!
VARNETH_NATIVE(intrinsic_throw_arity);  // __throw-arity
VARNETH_NATIVE(native_make_effect);  // __make_effect__
VARNETH_NATIVE(native_assert_failed);  // assert-failed

// sequences
VARNETH_NATIVE(native_nth);  // nth
VARNETH_NATIVE(native_first);  // first
VARNETH_NATIVE(native_rest);  // rest
VARNETH_NATIVE(native_cons);  // cons
VARNETH_NATIVE(native_conj);  // conj
bool conj_in_place(NativeContext& vm, HeapObject& target, Args args);
VARNETH_NATIVE(native_count);  // count
VARNETH_NATIVE(native_empty);  // empty?
VARNETH_NATIVE(native_seq);  // seq
VARNETH_NATIVE(native_take);  // take
VARNETH_NATIVE(native_drop);  // drop
VARNETH_NATIVE(intrinsic_subvec);  // __subvec
VARNETH_NATIVE(native_list_constructor);  // list
VARNETH_NATIVE(native_concat);  // concat
VARNETH_NATIVE(native_vec);  // vec
VARNETH_NATIVE(native_vector_constructor);  // vector
VARNETH_NATIVE(native_empty_coll);  // empty
VARNETH_NATIVE(native_last);  // last
VARNETH_NATIVE(native_into);  // into
VARNETH_NATIVE(native_reverse);  // reverse
VARNETH_NATIVE(native_drop_last);  // drop-last
VARNETH_NATIVE(native_repeat);  // repeat
VARNETH_NATIVE(native_range);  // range

// maps and sets
VARNETH_NATIVE(native_get);  // get
VARNETH_NATIVE(native_assoc);  // assoc
VARNETH_NATIVE(native_dissoc);  // dissoc
VARNETH_NATIVE(intrinsic_get_in);  // __get-in
VARNETH_NATIVE(intrinsic_assoc_in);  // __assoc-in
bool assoc_in_place(NativeContext& vm, HeapObject& target, Args args);
bool dissoc_in_place(NativeContext& vm, HeapObject& target, Args args);
VARNETH_NATIVE(native_keys);  // keys
VARNETH_NATIVE(native_vals);  // vals
VARNETH_NATIVE(native_contains);  // contains?
VARNETH_NATIVE(native_set_constructor);  // set
VARNETH_NATIVE(native_hash_map);  // hash-map
VARNETH_NATIVE(native_hash_set);  // hash-set
VARNETH_NATIVE(intrinsic_distinct);  // __distinct

// higher-order
VARNETH_NATIVE(native_hof_map);  // map
VARNETH_NATIVE(native_filter);  // filter
VARNETH_NATIVE(intrinsic_mapv);  // __mapv
VARNETH_NATIVE(intrinsic_filterv);  // __filterv
VARNETH_NATIVE(native_reduce);  // reduce
VARNETH_NATIVE(intrinsic_reduce_kv);  // __reduce-kv
VARNETH_NATIVE(intrinsic_group_by);  // __group-by
VARNETH_NATIVE(intrinsic_frequencies);  // __frequencies
VARNETH_NATIVE(native_apply);  // apply

// sorting
VARNETH_NATIVE(native_sort);  // sort
VARNETH_NATIVE(native_sort_by);  // sort-by

// optics
VARNETH_NATIVE(native_view);  // view
VARNETH_NATIVE(native_view_all);  // view-all
VARNETH_NATIVE(native_over);  // over
VARNETH_NATIVE(native_set_optic);  // sett
VARNETH_NATIVE(native_optic_compose);  // *>
VARNETH_NATIVE(native_optic_compose_rev);  // <*
VARNETH_NATIVE(native_optic_idx);  // _idx
VARNETH_NATIVE(native_optic_filtered);  // filtered
VARNETH_NATIVE(native_optic_slice);  // _slice
VARNETH_NATIVE(native_optic_when);  // _when
VARNETH_NATIVE(native_optic_first);  // _first
VARNETH_NATIVE(native_optic_lens);  // lens
VARNETH_NATIVE(native_xpath);  // xpath
VARNETH_NATIVE(native_optic_pred);  // optic?

}  // namespace varneth::vm::natives
