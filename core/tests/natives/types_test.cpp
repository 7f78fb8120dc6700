// Type predicates and `type` over every kind of value, stale references included.
#include "tests/natives/test_util.h"
#include "platform/regex.h"

namespace varneth::vm::testing {
namespace {

// One value of every kind the predicates tell apart.
struct Zoo {
  // Every value below is allocated in this machine's heap, so the rows must be checked through
  // z.vm and not through another VM.
  VM vm{natives::standard_native_table()};
  VMValue str, list, vec, map, set, closure, templ, atom, optic, keybox, regex, effect, variant, unknown_variant,
      stale;

  Zoo() {
    str = vm.alloc_string("s");
    list = vm.make_list(std::vector<VMValue>{VMValue::integer(1)});
    vec = vm.make_vector(PersistentVector{VMValue::integer(1)});
    map = vm.intern_map(PersistentMap());
    set = vm.intern_set(PersistentSet());
    closure = VMValue::heap_ref(vm.make<Closure>(Closure{}));
    templ = VMValue::heap_ref(vm.make<ClosureTemplate>(ClosureTemplate{}));
    atom = VMValue::heap_ref(vm.make<AtomCell>(AtomCell{VMValue::integer(1)}));
    // The optic is the machine's own each optic rather than a newly built object.
    optic = VMValue::heap_ref(vm.optic_each);
    keybox = VMValue::heap_ref(vm.make<KeyBox>(KeyBox{VMValue::keyword(vm.intern("k"))}));
    regex = VMValue::heap_ref(vm.make<RegexObj>(RegexObj{Regex::compile("a+").value()}));
    // The effect value is read from the global exn; the dereference requires the standard table to
    // bind that name.
    effect = *vm.get_global("exn");
    VariantDef circle;
    circle.name = vm.intern("Circle");
    circle.field_names = {vm.intern("r")};
    // Shape gets one variant, Circle, with one field r; the instance below uses variant index 0
    // with one field value, and `type` is expected to report it by the type name, :Shape.
    TypeId shape = vm.type_registry.register_type(vm.intern("Shape"), {circle}).value();
    variant = VMValue::heap_ref(vm.make<VariantInstance>(VariantInstance::make(shape, 0, {VMValue::integer(1)})));
    // This instance names type id 77 and has no fields; the rows expect `type` to answer the
    // generic :variant for it rather than a type name.
    unknown_variant = VMValue::heap_ref(vm.make<VariantInstance>(VariantInstance::make(77, 0, {})));
    // stale keeps the slot of str but bumps the version by one, so it no longer matches the object
    // in that slot; the rows expect every predicate to reject it and `type` to give :unknown.
    HeapKey k = str.heap_key();
    stale = VMValue::heap_ref(HeapKey{k.slot, k.version + 1});
  }

  // The names of the predicates (of those given) that accept v, and its type keyword.
  std::string profile(VMValue v, std::vector<const char*> predicates) {
    // Predicate names are appended in the order given, each followed by a space, and the type
    // description comes last: an integer gives "number? int? :int".
    std::string out;
    for (const char* p : predicates) {
      auto r = call_values(vm, p, {v});
      // Every predicate must succeed on one argument of any kind, the stale reference included.
      EXPECT_TRUE(r.ok()) << p;
      if (r.ok() && r.value().is_truthy()) out += std::string(p) + " ";
    }
    return out + describe(vm, call_values(vm, "type", {v}));
  }
};

TEST(NativesTypes, PredicatesAndTypeOfEveryKind) {
  Zoo z;
  // The expected strings in the rows follow this order, so reordering the list means rewriting
  // every row.
  std::vector<const char*> preds = {"nil?",  "number?", "string?", "keyword?", "symbol?", "fn?",    "list?", "seq?",
                                    "vector?", "map?",  "set?",    "coll?",    "ratio?",  "effect?", "int?",  "float?"};
  VM& vm = z.vm;
  struct Row {
    VMValue v;
    const char* expected;
  };
  // nil counts as a collection but not as a seq, false passes no predicate at all, and
  // native_fn(18) is the + row.
  const Row rows[] = {
      {VMValue::nil(), "nil? coll? :nil"},
      {VMValue::boolean(false), ":bool"},
      {VMValue::integer(1), "number? int? :int"},
      {VMValue::from_float(1.0), "number? float? :float"},
      {VMValue::ratio(1, 2), "number? ratio? :ratio"},
      {VMValue::symbol(vm.intern("a")), "symbol? :symbol"},
      {VMValue::keyword(vm.intern("a")), "keyword? :keyword"},
      {VMValue::native_fn(18), "fn? :fn"},
      {VMValue::native_fn(200), "fn? :fn"},  // host functions are numbered after the table
      {z.str, "string? :string"},
      {z.list, "list? seq? coll? :list"},
      {z.vec, "vector? coll? :vector"},
      {z.map, "map? coll? :map"},
      {z.set, "set? coll? :set"},
      {z.closure, "fn? :fn"},
      {z.templ, ":closure-template"},
      {z.atom, ":atom"},
      {z.optic, ":optic"},
      {z.keybox, ":keybox"},
      {z.regex, ":regex"},
      {z.effect, "effect? :effect"},
      {z.variant, ":Shape"},
      {z.unknown_variant, ":variant"},
      {z.stale, ":unknown"},
  };
  for (const Row& r : rows) EXPECT_EQ(z.profile(r.v, preds), r.expected) << natives::value_to_pr_string(vm, r.v);
}

// Arity rules differ: nil?, coll? and number? accept any count, judge only the first argument and
// answer false with none; effect? needs one argument but ignores extras; int?, float? and type
// need exactly one.
TEST(NativesTypes, ArgumentCounts) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"nil?", {}, "bool false"},
      {"nil?", {N(), I(1)}, "bool true"},
      {"coll?", {}, "bool false"},
      {"number?", {I(1), S("x")}, "bool true"},
      {"effect?", {}, "Wrong number of arguments: expected 1, got 0"},
      {"effect?", {I(1), I(2)}, "bool false"},
      {"int?", {}, "Wrong number of arguments: expected 1, got 0"},
      {"int?", {I(1), I(2)}, "Wrong number of arguments: expected 1, got 2"},
      {"float?", {}, "Wrong number of arguments: expected 1, got 0"},
      {"type", {}, "Wrong number of arguments: expected 1, got 0"},
      {"type", {I(1), I(2)}, "Wrong number of arguments: expected 1, got 2"},
  });
}

}  // namespace
}  // namespace varneth::vm::testing
