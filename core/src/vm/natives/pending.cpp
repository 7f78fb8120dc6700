// Rows whose family is not written yet: each fails with a clear error until its family replaces it.
#include "src/vm/natives/families.h"

namespace varneth::vm::natives {

// A row whose family is not written yet: fails clearly instead of pretending to work.
#define VARNETH_PENDING_NATIVE(fn, name) \
  VARNETH_NATIVE(fn) { return VMError::value_error(name " is not available yet"); }

// atoms (swap! needs calls back into the language)
VARNETH_PENDING_NATIVE(native_swap, "swap!")

// sequences
VARNETH_PENDING_NATIVE(native_nth, "nth")
VARNETH_PENDING_NATIVE(native_first, "first")
VARNETH_PENDING_NATIVE(native_rest, "rest")
VARNETH_PENDING_NATIVE(native_cons, "cons")
VARNETH_PENDING_NATIVE(native_conj, "conj")
VARNETH_PENDING_NATIVE(native_count, "count")
VARNETH_PENDING_NATIVE(native_empty, "empty?")
VARNETH_PENDING_NATIVE(native_seq, "seq")
VARNETH_PENDING_NATIVE(native_take, "take")
VARNETH_PENDING_NATIVE(native_drop, "drop")
VARNETH_PENDING_NATIVE(intrinsic_subvec, "__subvec")
VARNETH_PENDING_NATIVE(native_list_constructor, "list")
VARNETH_PENDING_NATIVE(native_concat, "concat")
VARNETH_PENDING_NATIVE(native_vec, "vec")
VARNETH_PENDING_NATIVE(native_vector_constructor, "vector")
VARNETH_PENDING_NATIVE(native_empty_coll, "empty")
VARNETH_PENDING_NATIVE(native_last, "last")
VARNETH_PENDING_NATIVE(native_into, "into")
VARNETH_PENDING_NATIVE(native_reverse, "reverse")
VARNETH_PENDING_NATIVE(native_drop_last, "drop-last")
VARNETH_PENDING_NATIVE(native_repeat, "repeat")
VARNETH_PENDING_NATIVE(native_range, "range")

// maps and sets
VARNETH_PENDING_NATIVE(native_get, "get")
VARNETH_PENDING_NATIVE(native_assoc, "assoc")
VARNETH_PENDING_NATIVE(native_dissoc, "dissoc")
VARNETH_PENDING_NATIVE(native_keys, "keys")
VARNETH_PENDING_NATIVE(native_vals, "vals")
VARNETH_PENDING_NATIVE(native_contains, "contains?")
VARNETH_PENDING_NATIVE(native_set_constructor, "set")
VARNETH_PENDING_NATIVE(native_hash_map, "hash-map")
VARNETH_PENDING_NATIVE(native_hash_set, "hash-set")

// higher-order
VARNETH_PENDING_NATIVE(native_hof_map, "map")
VARNETH_PENDING_NATIVE(native_filter, "filter")
VARNETH_PENDING_NATIVE(native_reduce, "reduce")
VARNETH_PENDING_NATIVE(native_apply, "apply")

// sorting
VARNETH_PENDING_NATIVE(native_sort, "sort")
VARNETH_PENDING_NATIVE(native_sort_by, "sort-by")

// optics
VARNETH_PENDING_NATIVE(native_view, "view")
VARNETH_PENDING_NATIVE(native_view_all, "view-all")
VARNETH_PENDING_NATIVE(native_over, "over")
VARNETH_PENDING_NATIVE(native_set_optic, "sett")
VARNETH_PENDING_NATIVE(native_optic_compose, "*>")
VARNETH_PENDING_NATIVE(native_optic_compose_rev, "<*")
VARNETH_PENDING_NATIVE(native_optic_idx, "_idx")
VARNETH_PENDING_NATIVE(native_optic_filtered, "filtered")
VARNETH_PENDING_NATIVE(native_optic_slice, "_slice")
VARNETH_PENDING_NATIVE(native_optic_when, "_when")
VARNETH_PENDING_NATIVE(native_optic_first, "_first")
VARNETH_PENDING_NATIVE(native_optic_lens, "lens")
VARNETH_PENDING_NATIVE(native_xpath, "xpath")
VARNETH_PENDING_NATIVE(native_optic_pred, "optic?")

}  // namespace varneth::vm::natives
