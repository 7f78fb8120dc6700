// The process's standard output, shared by the printing natives and the default console handler.
// Up to 1,024 bytes are buffered; each write sends everything up to its last line feed at once.
// Writes from several threads take turns, each written whole.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace varneth::vm::natives {

// A write to standard output that failed for another reason than a closed descriptor: "failed
// printing to stdout: " and the system's text. It ends the evaluation as an internal failure.
struct StdoutFailure : std::runtime_error {
  explicit StdoutFailure(const std::string& text) : std::runtime_error(text) {}
};

// Writes `text` through the shared buffer; throws StdoutFailure when the text cannot be written (a
// closed standard output swallows it).
void stdout_write(std::string_view text);
// Writes out whatever is buffered (called when an engine is dropped; also registered at exit). A
// failure here has no evaluation to end: it is reported on standard error.
void stdout_flush();
// Sets the function run before each write and flush, which may block (a full pipe): the host lets
// go there of what a thread that drains standard output may wait for. None by default.
void set_before_stdout_write(void (*hook)());

// The buffer logic, separate from the file descriptor so that it can be tested.
class LineBufferedWriter {
 public:
  static constexpr size_t kCapacity = 1024;
  // `sink` receives the bytes that leave the buffer.
  using Sink = void (*)(std::string_view bytes, void* ctx);
  LineBufferedWriter(Sink sink, void* ctx) : sink_(sink), ctx_(ctx) {}
  void write(std::string_view text);
  void flush();
  size_t buffered() const { return len_; }

 private:
  void emit(std::string_view bytes) {
    if (!bytes.empty()) sink_(bytes, ctx_);
  }
  void append(std::string_view text);
  Sink sink_;
  void* ctx_;
  char buf_[kCapacity];
  size_t len_ = 0;
};

}  // namespace varneth::vm::natives
