// Reading program text at run time: `read-string` turns the first form of a text into data.
#include "platform/stack_guard.h"
#include "reader/reader.h"
#include "natives/families.h"

namespace varneth::vm::natives {

namespace {

using FormKind = ::varneth::ValueKind;
using FormItems = ::varneth::PersistentVector;

VMError unsupported() { return VMError::type_error("unsupported value type for read-string"); }

// Converts a form into a new runtime value (spans dropped; strings and collections are new,
// not interned objects; map keys and set members canonicalised), one step of the host's poll per
// form. The reader bounds nesting; the walk also stops when the thread's stack runs low.
Result<VMValue> value_to_vmvalue(NativeContext& vm, const Value& wrapped) {
  if (stack_nearly_exhausted()) return VMError::value_error("Reader error: Nesting too deep");
  VM_CHECK(vm.poll_host_step());
  const Value& form = wrapped.strip_meta();
  switch (form.kind()) {
    case FormKind::Nil:
      return VMValue::nil();
    case FormKind::Bool:
      return VMValue::boolean(form.as_bool());
    case FormKind::Int:
      return VMValue::integer(form.as_int());
    case FormKind::Float:
      return VMValue::from_float(form.as_float());
    case FormKind::Ratio:
      return VMValue::ratio(form.as_ratio().numer, form.as_ratio().denom);
    case FormKind::String:
      return vm.alloc_string(form.as_string());
    // A namespaced name keeps its namespace: the runtime text is namespace, "/", name, as for
    // quoted forms in compiled code.
    case FormKind::Symbol:
      return VMValue::symbol(vm.intern(form.as_symbol().full_name()));
    case FormKind::Keyword:
      return VMValue::keyword(vm.intern(form.as_keyword().full_name()));
    case FormKind::List:
    case FormKind::Vector: {
      const FormItems& items =
          form.kind() == FormKind::List ? form.as_list().items() : form.as_vector();
      PersistentVector::Builder out;
      out.reserve(items.size());
      for (const Value& item : items) {
        VM_TRY(v, value_to_vmvalue(vm, item));
        out.push_back(v);
      }
      return form.kind() == FormKind::List ? vm.make_list(out.finish()) : vm.make_vector(out.finish());
    }
    case FormKind::Map: {
      PersistentMap map;
      for (const auto& [key_form, value_form] : form.as_map()) {
        VM_TRY(key, value_to_vmvalue(vm, key_form));
        VM_TRY(value, value_to_vmvalue(vm, value_form));
        VM_TRY(added, vm.map_insert(map, key, value));
        map = std::move(added);
      }
      return VMValue::heap_ref(vm.make<PersistentMap>(std::move(map)));
    }
    case FormKind::Set: {
      PersistentSet set;
      for (const Value& member_form : form.as_set()) {
        VM_TRY(member, value_to_vmvalue(vm, member_form));
        VM_TRY(added, vm.set_insert(set, member));
        set = std::move(added);
      }
      return VMValue::heap_ref(vm.make<PersistentSet>(std::move(set)));
    }
    default:
      return unsupported();
  }
}

}  // namespace

VARNETH_NATIVE(native_read_string) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(text, string_arg(vm, args[0]));
  auto forms = reader::read_str(text);
  if (!forms) return VMError::value_error(forms.error().to_string());
  if (forms->empty()) return VMValue::nil();
  return value_to_vmvalue(vm, forms->front());
}

}  // namespace varneth::vm::natives
