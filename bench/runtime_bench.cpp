// Compile time per KB of source and run time of a few programs, through the Runtime.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader/reader.h"
#include "compiler/compiler.h"
#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

using namespace varneth;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A source text of many small definitions of the usual shapes.
std::string sample_source(int copies) {
  std::string src;
  for (int i = 0; i < copies; ++i) {
    std::string n = std::to_string(i);
    src += "(defn f" + n + " [x y] (if (< x y) (+ x (* y 2)) (let [z (- x y)] [z {:k z :n " + n + "}])))\n";
    src += "(def v" + n + " (loop [i 0 acc []] (if (< i 3) (recur (+ i 1) (conj acc i)) acc)))\n";
    src += "(defn g" + n + " [{:keys [a b] :or {a 1}} & more] (match more [] (+ a b) [m] (* m a) _ :many))\n";
    src += "(def h" + n + " (fn [s] (fn [t] (and (= s t) (or (> s 0) \"neg\")))))\n";
  }
  return src;
}

void bench_compile() {
  std::string src = sample_source(250);
  // The text is read once, before the timing, so the rounds measure compiling only.
  auto forms = reader::read_str(src);
  if (!forms.ok()) {
    std::printf("compile: reading failed: %s\n", forms.error().to_string().c_str());
    return;
  }
  vm::Runtime rt;
  const int rounds = 20;
  auto t0 = Clock::now();
  size_t words = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const Value& form : forms.value()) {
      // A fresh compiler per form, each tied to the same runtime's VM.
      vm::Compiler c = vm::Compiler::with_vm(rt.vm());
      auto entry = c.compile(form);
      if (!entry.ok()) {
        std::printf("compile: %s\n", entry.error().to_string().c_str());
        return;
      }
      // finish consumes the compiler and yields its unit; summing every prototype's code size
      // counts the instruction words for the ns per instruction figure.
      vm::CompilationUnit unit = std::move(c).finish();
      for (const auto& p : unit.prototypes) words += p.code.size();
    }
  }
  double s = seconds_since(t0);
  // Total source compiled across all rounds, in KB of 1024 bytes.
  double kb = static_cast<double>(src.size()) * rounds / 1024.0;
  std::printf("compile: %.1f KB of source, %zu forms, %.3f s: %.1f us/KB (%.0f KB/s), %.1f ns/instruction\n", kb,
              forms.value().size() * rounds, s, s * 1e6 / kb, kb / s, s * 1e9 / static_cast<double>(words));
}

// Seconds that Lua 5.4 takes for fib(n), or a negative number when lua5.4 is not installed.
double lua_fib_seconds(int n) {
  std::string cmd = "lua5.4 -e 'local function fib(n) if n < 2 then return n end return fib(n-1) + fib(n-2) end "
                    "local t = os.clock() fib(" + std::to_string(n) + ") io.write(os.clock() - t)' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  // Zero fill plus reading at most 63 bytes leaves the buffer terminated for atof.
  char buf[64] = {0};
  size_t got = fread(buf, 1, sizeof buf - 1, p);
  int rc = pclose(p);
  // A non-zero exit, as when lua5.4 cannot be run, or empty output gives -1.
  if (rc != 0 || got == 0) return -1;
  return std::atof(buf);
}

double run_program(const char* name, const char* setup, const char* body) {
  vm::Runtime rt;
  auto st = rt.eval_str(setup);
  if (!st.ok()) {
    std::printf("%-12s setup failed: %s\n", name, st.error().to_string().c_str());
    return -1;
  }
  // Only body is timed; setup runs before, in the same runtime.
  auto t0 = Clock::now();
  auto r = rt.eval_str(body);
  double s = seconds_since(t0);
  if (!r.ok()) {
    std::printf("%-12s failed: %s\n", name, r.error().to_string().c_str());
    return -1;
  }
  std::printf("%-12s %8.3f s   => %s\n", name, s, vm::natives::value_to_pr_string(rt.vm(), r.value()).c_str());
  return s;
}

}  // namespace

int main() {
  bench_compile();
  double fib = run_program("fib 30", "(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))", "(fib 30)");
  double lua = lua_fib_seconds(30);
  // The comparison is printed only when both timings succeeded.
  if (fib > 0 && lua > 0)
    std::printf("%-12s %8.3f s   (varneth/lua = %.2f; %.1f M calls/s)\n", "lua fib 30", lua, fib / lua,
                2692537 / fib / 1e6);
  run_program("loop 10M", "", "(loop [i 0 acc 0] (if (< i 10000000) (recur (+ i 1) (+ acc i)) acc))");
  run_program("closures 1M", "(defn compose [f g] (fn [x] (f (g x))))",
              "(loop [i 0 acc 0] (if (< i 1000000) (recur (+ i 1) (+ acc ((compose (fn [x] (+ x 1)) (fn [x] (- x 1))) i))) acc))");
  run_program("match 1M", "(defn step [v] (match v [a b] (+ a b) [a] a _ 0))",
              "(loop [i 0 acc 0] (if (< i 1000000) (recur (+ i 1) (+ acc (step [i 1]))) acc))");
  return 0;
}
