// Rows whose family is not written yet: each fails with a clear error until its family replaces it.
#include "src/vm/natives/families.h"

namespace varneth::vm::natives {

// A row whose family is not written yet: fails clearly instead of pretending to work.
#define VARNETH_PENDING_NATIVE(fn, name) \
  VARNETH_NATIVE(fn) { return VMError::value_error(name " is not available yet"); }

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
