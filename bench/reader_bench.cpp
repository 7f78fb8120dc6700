// Reads a generated program of about 10 MB and prints the reader's throughput in MB/s.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "reader/reader.h"

namespace {

// A program shaped like ordinary source: definitions, calls, literals of every kind, comments.
std::string generate(size_t target_bytes) {
  std::string out;
  // The loop ends after the first block that brings the text to target_bytes, so it overshoots by
  // under one block, which the extra 4096 bytes covers.
  out.reserve(target_bytes + 4096);
  for (size_t i = 0; out.size() < target_bytes; ++i) {
    std::string n = std::to_string(i);
    out += ";; helper number " + n + "\n";
    out += "(defn helper-" + n + " [x {:keys [a b] :as opts}]\n";
    out += "  \"Adds things up, item " + n + ".\"\n";
    // Appending ".5" to the number makes a float literal, e.g. 3.5 for block 3.
    out += "  (let [y (* x " + n + ".5)\n";
    out += "        z (str \"item-\" x \"\\n\" :tag/" + n + ")\n";
    out += "        v [1 2 3 -42 0x1F 2r1010 3/4 1e-3 nil true false]\n";
    out += "        s #{:a :b :c}]\n";
    out += "    (if (> y 100)\n";
    out += "      (map #(+ % y) (filter even? v))\n";
    // Exercises syntax-quote, unquote-splicing, unquote, deref and quote in one form.
    out += "      `(do ~@(reverse v) ~z @state 'quoted))))\n\n";
  }
  return out;
}

double cpu_seconds() {
  timespec ts;
  // Process CPU time counts all threads of the process, not only this one.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  const std::string program = generate(10 * 1000 * 1000);
  const double mb = static_cast<double>(program.size()) / 1e6;
  // The throughputs keep the largest value, so they start at 0.
  double best = 0, first = 0, best_cpu = 0;
  size_t forms = 0;
  for (int round = 0; round < 5; ++round) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto result = varneth::reader::read_str(program);
    auto t1 = std::chrono::steady_clock::now();
    double cpu = cpu_seconds() - c0;
    if (!result) {
      std::printf("reading failed: %s\n", result.error().to_string().c_str());
      return 1;
    }
    forms = result->size();
    double secs = std::chrono::duration<double>(t1 - t0).count();
    // The first round is kept apart, since later rounds run over a program already read once.
    if (round == 0) first = mb / secs;
    if (mb / secs > best) best = mb / secs;
    // Throughput against CPU time leaves out time the process spent waiting.
    if (mb / cpu > best_cpu) best_cpu = mb / cpu;
  }
  std::printf("reader: %.1f MB, %zu top-level forms: first read %.1f MB/s, best of 5: %.1f MB/s"
              " (%.1f MB/s of process CPU time)\n",
              mb, forms, first, best, best_cpu);
  return 0;
}
