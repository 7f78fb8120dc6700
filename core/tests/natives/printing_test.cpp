// Float text, the two renderings, `str` / `pr-str` / `format`, and the standard-output writer.
#include <unistd.h>

#include <cmath>
#include <limits>

#include "tests/natives/test_util.h"
#include "runtime/runtime.h"
#include "natives/numtext.h"

namespace varneth::vm::testing {
namespace {

TEST(NativesPrinting, FloatText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double x;
    const char* text;
  };
  const Row rows[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const Row& r : rows) EXPECT_EQ(natives::format_float(r.x), r.text);
  EXPECT_EQ(natives::format_float(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(natives::format_float(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
  // Every rendering reads back as the same double.
  for (double x : {0.1, 2.0 / 3.0, 1e300, 1.7976931348623157e308, 2.2250738585072014e-308, 123456789.125})
    EXPECT_EQ(std::stod(natives::format_float(x)), x);
}

TEST(NativesPrinting, Renderings) {
  VM vm(natives::standard_native_table());
  auto kw = [&](const char* t) { return VMValue::keyword(vm.intern(t)); };
  VMValue s = vm.alloc_string("a");
  VMValue vec = vm.make_vector(PersistentVector{VMValue::integer(1), s, kw("k")});
  VMValue nested = vm.make_list(std::vector<VMValue>{vec, vm.make_list(std::vector<VMValue>{}), VMValue::nil()});
  VMValue one_entry = vm.intern_map(PersistentMap().insert(kw("a"), VMValue::ratio(1, 2)));
  VMValue one_member = vm.intern_set(PersistentSet().insert(VMValue::from_float(1.0)));
  VMValue quoted = vm.alloc_string("say \"hi\"\\\n");
  VMValue atom = VMValue::heap_ref(vm.make<AtomCell>(AtomCell{vec}));
  VMValue box = VMValue::heap_ref(vm.make<KeyBox>(KeyBox{s}));
  VariantDef reduced{vm.intern("Reduced"), {vm.intern("value")}, {}, {}};
  VariantDef empty{vm.intern("Empty"), {}, {}, {}};
  TypeId t = vm.type_registry.register_type(vm.intern("ReduceSignal"), {reduced, empty}).value();
  VMValue var = VMValue::heap_ref(vm.make<VariantInstance>(VariantInstance::make(t, 0, {s})));
  VMValue bare = VMValue::heap_ref(vm.make<VariantInstance>(VariantInstance::make(t, 1, {})));
  VMValue unknown = VMValue::heap_ref(vm.make<VariantInstance>(VariantInstance::make(99, 0, {s})));
  HeapKey k = s.heap_key();
  VMValue stale = VMValue::heap_ref(HeapKey{k.slot, k.version + 1});

  struct Row {
    VMValue v;
    const char* display;
    const char* readable;
  };
  const Row rows[] = {
      {VMValue::nil(), "", "nil"},
      {VMValue::boolean(true), "true", "true"},
      {VMValue::integer(-42), "-42", "-42"},
      {VMValue::from_float(1.0), "1", "1"},
      {VMValue::ratio(-1, 2), "-1/2", "-1/2"},
      {VMValue::symbol(vm.intern("ns/sym")), "ns/sym", "ns/sym"},
      {kw("ns/k"), ":ns/k", ":ns/k"},
      {VMValue::native_fn(3), "<native-fn>", "<native-fn>"},
      {s, "a", "\"a\""},
      {quoted, "say \"hi\"\\\n", "\"say \\\"hi\\\"\\\\\n\""},
      {vec, "<seq>", "[1 \"a\" :k]"},
      {nested, "<seq>", "([1 \"a\" :k] () nil)"},
      {vm.make_vector(PersistentVector{}), "<seq>", "[]"},
      {one_entry, "<map>", "{:a 1/2}"},
      {vm.intern_map(PersistentMap()), "<map>", "{}"},
      {one_member, "<set>", "#{1}"},
      {vm.intern_set(PersistentSet()), "<set>", "#{}"},
      {atom, "<atom>", "<atom>"},
      {box, "<keybox>", "\"a\""},
      {VMValue::heap_ref(vm.optic_deep), "<optic>", "<optic>"},
      {*vm.get_global("exn"), "<effect #4294901761>", "<effect #4294901761>"},
      {var, "#ReduceSignal/Reduced{value: a}", "#ReduceSignal/Reduced{value: \"a\"}"},
      {bare, "#ReduceSignal/Empty", "#ReduceSignal/Empty"},
      {unknown, "<unknown-variant>", "<unknown-variant>"},
      {stale, "<invalid>", "<invalid>"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(natives::value_to_string(vm, r.v), r.display);
    EXPECT_EQ(natives::value_to_pr_string(vm, r.v), r.readable);
  }
}

TEST(NativesPrinting, MapEntriesAndSetMembersInAnyOrder) {
  VM vm(natives::standard_native_table());
  VMValue a = VMValue::keyword(vm.intern("a")), b = VMValue::keyword(vm.intern("b"));
  VMValue m = vm.intern_map(PersistentMap().insert(a, VMValue::integer(1)).insert(b, VMValue::integer(2)));
  std::string text = natives::value_to_pr_string(vm, m);
  EXPECT_TRUE(text == "{:a 1 :b 2}" || text == "{:b 2 :a 1}") << text;
}

TEST(NativesPrinting, DeepNestingRendersWithoutRecursion) {
  VM vm(natives::standard_native_table());
  VMValue v = vm.make_vector(PersistentVector{});
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) v = vm.make_vector(PersistentVector{v});
  std::string text = natives::value_to_pr_string(vm, v);
  EXPECT_EQ(text.size(), 2u * (depth + 1));
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(NativesPrinting, StrPrStrFormat) {
  VM vm(natives::standard_native_table());
  run_cases(vm, {
      {"str", {}, "\"\""},
      {"str", {N(), N()}, "\"\""},
      {"str", {S("a"), I(1), N(), K("k"), F(2.0), R(1, 2)}, "\"a1:k21/2\""},
      {"str", {I(INT64_MIN), I(-7), I(0), S(""), S("é"), B(false), N(), B(true)}, "\"-9223372036854775808-70éfalsetrue\""},
      {"str", {F(-0.5), I(INT64_MAX), S("\"q\"")}, "\"-0.59223372036854775807\\\"q\\\"\""},
      {"pr-str", {S("a\"b")}, "\"\\\"a\\\\\\\"b\\\"\""},
      {"pr-str", {}, "Wrong number of arguments: expected 1, got 0"},
      {"pr-str", {I(1), I(2)}, "Wrong number of arguments: expected 1, got 2"},
      {"format", {S("50%%")}, "\"50%\""},
      {"format", {S("%d%%"), I(50)}, "\"50%\""},
      {"format", {S("%x"), I(1)}, "\"%x\""},
      {"format", {S("%s and %s"), S("a")}, "\"a and \""},
      {"format", {S("%f|%s|%d"), F(1.5), K("k"), N()}, "\"1.5|:k|\""},
      {"format", {S("100%")}, "\"100%\""},
      {"format", {S("é%sü"), S("ß")}, "\"éßü\""},
      {"format", {S("none"), I(1), I(2)}, "\"none\""},
      {"format", {}, "Wrong number of arguments: expected 1, got 0"},
      {"format", {I(1)}, "Type error: expected a string"},
  });
  // Each call gives a new, not interned string.
  VMValue a = call(vm, "str", {S("x")}).value(), b = call(vm, "str", {S("x")}).value();
  EXPECT_NE(a.heap_key(), b.heap_key());
  EXPECT_TRUE(vm.values_equal(a, b));
}

// `str` of strings, integers and nil measures each part before it writes them: every pair and
// triple of parts at the sizes that matter (digits at each power of ten, texts kept in the string
// or in a block, not ASCII, a first text long enough to be extended) gives the parts' texts one
// after another, with its length in characters and its pieces by character right.
TEST(NativesPrinting, StrOfStringsIntegersAndNilIsEachPartInTurn) {
  VM vm(natives::standard_native_table());
  vm.heap.inhibit_gc();  // the parts are held here only
  struct Part {
    VMValue value;
    std::string text;
  };
  std::vector<Part> parts{{VMValue::nil(), ""}};
  for (std::string t : {std::string(), std::string("a"), std::string("é"), std::string(15, 'b'), std::string(16, 'c'),
                        std::string(22, 'd') + "é", std::string(23, 'e'), std::string(24, 'f'), std::string(64, 'g'),
                        std::string(65, 'h'), std::string(70, 'i') + "ü"})
    parts.push_back({vm.alloc_string(t), t});
  for (int64_t power : {int64_t{1}, int64_t{1000000}, int64_t{1000000000000}, int64_t{100000000000000000},
                        int64_t{1000000000000000000}})
    for (int64_t n : {power - 1, power, -power}) parts.push_back({VMValue::integer(n), std::to_string(n)});
  parts.push_back({VMValue::integer(INT64_MIN), std::to_string(INT64_MIN)});
  parts.push_back({VMValue::integer(INT64_MAX), std::to_string(INT64_MAX)});
  auto scalars = [](std::string_view t) {
    size_t n = 0;
    for (char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  auto check = [&](const std::vector<const Part*>& of) {
    std::vector<VMValue> args;
    std::string want;
    for (const Part* p : of) {
      args.push_back(p->value);
      want += p->text;
    }
    auto text = [&](const Result<VMValue>& r) { return std::string(vm.string_of(r.value()).value_or("<none>")); };
    const VMValue made = call_values(vm, "str", args).value();
    ASSERT_EQ(text(made), want);
    const int64_t n = static_cast<int64_t>(scalars(want));
    EXPECT_EQ(call_values(vm, "string-length", {made}).value().int_val(), n) << want;
    if (want.empty()) return;
    // The last character alone (each text here ends in a character of one or two bytes), and all
    // but the first.
    const size_t last = want.size() - (want.back() & 0x80 ? 2 : 1), second = want[0] & 0x80 ? 2 : 1;
    EXPECT_EQ(text(call_values(vm, "subs", {made, VMValue::integer(n - 1)})), want.substr(last));
    EXPECT_EQ(text(call_values(vm, "subs", {made, VMValue::integer(1)})), want.substr(second));
  };
  for (const Part& a : parts)
    for (const Part& b : parts) {
      check({&a, &b});
      check({&b, &a, &b});
    }
  vm.heap.allow_gc();
}

// `str`, `format` and `join` build their text in a buffer the machine keeps between calls: each
// result is whole after a longer one, and a buffer taken while another is held is a new one.
TEST(NativesPrinting, TextBufferKeptBetweenCalls) {
  VM vm(natives::standard_native_table());
  const std::string long_text(5000, 'a');
  EXPECT_EQ(describe(vm, call(vm, "str", {S(long_text.c_str()), I(7)})), "\"" + long_text + "7\"");
  EXPECT_EQ(describe(vm, call(vm, "str", {S("b"), I(1)})), "\"b1\"");
  ScratchText held(vm);
  *held = "held";
  {
    ScratchText inner(vm);
    EXPECT_NE(&*inner, &*held);
    EXPECT_TRUE((*inner).empty());
  }
  EXPECT_EQ(describe(vm, call(vm, "format", {S("%s-%d"), S("c"), I(2)})), "\"c-2\"");
  EXPECT_EQ(describe(vm, call(vm, "str", {S("d"), I(3)})), "\"d3\"");
  EXPECT_EQ(*held, "held");
}

// The writer's buffer logic, with a sink that records each piece sent out.
struct Capture {
  std::vector<std::string> pieces;
  static void sink(std::string_view bytes, void* ctx) { static_cast<Capture*>(ctx)->pieces.emplace_back(bytes); }
};

TEST(NativesPrinting, WriterSendsUpToTheLastNewlineAtOnce) {
  Capture c;
  natives::LineBufferedWriter w(Capture::sink, &c);
  w.write("abc");
  EXPECT_TRUE(c.pieces.empty());
  w.write("d\nef\ngh");
  ASSERT_EQ(c.pieces.size(), 1u);
  EXPECT_EQ(c.pieces[0], "abcd\nef\n");
  EXPECT_EQ(w.buffered(), 2u);
  w.flush();
  EXPECT_EQ(c.pieces.back(), "gh");
  EXPECT_EQ(w.buffered(), 0u);
  // A full buffer goes out before text that would overflow it; text over the capacity goes straight out.
  c.pieces.clear();
  w.write(std::string(1000, 'x'));
  w.write(std::string(30, 'y'));
  ASSERT_EQ(c.pieces.size(), 1u);
  EXPECT_EQ(c.pieces[0], std::string(1000, 'x'));
  EXPECT_EQ(w.buffered(), 30u);
  w.write(std::string(2000, 'z'));
  ASSERT_EQ(c.pieces.size(), 3u);
  EXPECT_EQ(c.pieces[1], std::string(30, 'y'));
  EXPECT_EQ(c.pieces[2], std::string(2000, 'z'));
  // A long line with a newline leaves whole, after what was buffered.
  w.write("q");
  w.write(std::string(1500, 'l') + "\nrest");
  EXPECT_EQ(c.pieces[3], "q");
  EXPECT_EQ(c.pieces[4], std::string(1500, 'l') + "\n");
  EXPECT_EQ(w.buffered(), 4u);
}

// Runs `body` with standard output redirected into a pipe; returns what reached it (after a final
// flush of the shared writer when `flush` is set).
template <class F>
std::string capture_stdout(F body, bool flush = true) {
  natives::stdout_flush();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(1);
  dup2(fds[1], 1);
  body();
  if (flush) natives::stdout_flush();
  dup2(saved, 1);
  close(saved);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(NativesPrinting, PrintNativesWriteToStandardOutput) {
  VM vm(natives::standard_native_table());
  std::string before_flush;
  std::string out = capture_stdout([&] {
    EXPECT_EQ(describe(vm, call(vm, "print", {S("a"), S("b")})), "nil");
    EXPECT_EQ(describe(vm, call(vm, "print", {})), "nil");
    EXPECT_EQ(describe(vm, call(vm, "println", {})), "nil");
    EXPECT_EQ(describe(vm, call(vm, "println", {I(1), N(), K("k"), S("s")})), "nil");
    EXPECT_EQ(describe(vm, call(vm, "prn", {S("a"), I(2)})), "nil");
    EXPECT_EQ(describe(vm, call(vm, "print", {S("tail")})), "nil");
  });
  EXPECT_EQ(out, "a b\n1  :k s\n\"a\" 2\ntail");
}

// A host output takes each printing call's text in one piece, in place of standard output; its
// error ends the call with it.
TEST(NativesPrinting, PrintNativesWriteToTheHostOutput) {
  struct Collect final : HostOutput {
    std::vector<std::string> pieces;
    bool fail = false;
    Status write(NativeContext&, std::string_view text) override {
      if (fail) return VMError::value_error("sink closed");
      pieces.emplace_back(text);
      return {};
    }
  } sink;
  VM vm(natives::standard_native_table());
  vm.set_host_output(&sink);
  std::string out = capture_stdout([&] {
    EXPECT_EQ(describe(vm, call(vm, "print", {S("a"), S("b")})), "nil");
    EXPECT_EQ(describe(vm, call(vm, "println", {I(1), K("k")})), "nil");
    EXPECT_EQ(describe(vm, call(vm, "prn", {S("a")})), "nil");
    sink.fail = true;
    EXPECT_EQ(describe(vm, call(vm, "println", {S("lost")})), "Value error: sink closed");
    vm.set_host_output(nullptr);
    EXPECT_EQ(describe(vm, call(vm, "print", {S("back")})), "nil");
  });
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"a b", "1 :k\n", "\"a\"\n"}));
  EXPECT_EQ(out, "back");
}

TEST(NativesPrinting, DroppingAnEngineFlushesBufferedOutput) {
  std::string out = capture_stdout(
      [] {
        Runtime rt;
        natives::stdout_write("no newline yet");
      },
      /*flush=*/false);
  EXPECT_EQ(out, "no newline yet");
}

}  // namespace
}  // namespace varneth::vm::testing
