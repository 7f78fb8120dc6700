#include "natives/stdout_writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace varneth::vm::natives {

void LineBufferedWriter::append(std::string_view text) {
  // Text without a line feed: keep it while it fits, else send the buffer and keep or send the text.
  if (len_ + text.size() > kCapacity) {
    flush();
    if (text.size() >= kCapacity) {
      emit(text);
      return;
    }
  }
  std::memcpy(buf_ + len_, text.data(), text.size());
  len_ += text.size();
}

void LineBufferedWriter::write(std::string_view text) {
  size_t last_nl = text.rfind('\n');
  if (last_nl == std::string_view::npos) {
    append(text);
    return;
  }
  // Everything up to the last line feed leaves now, in one piece with what was buffered when it fits.
  std::string_view head = text.substr(0, last_nl + 1);
  if (len_ + head.size() <= kCapacity) {
    std::memcpy(buf_ + len_, head.data(), head.size());
    len_ += head.size();
    flush();
  } else {
    flush();
    emit(head);
  }
  append(text.substr(last_nl + 1));
}

void LineBufferedWriter::flush() {
  size_t n = len_;
  len_ = 0;
  emit(std::string_view(buf_, n));
}

namespace {

void write_fd1(std::string_view bytes, void*) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(1, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A closed standard output swallows the text; any other failure ends the evaluation.
      if (errno != EBADF) throw StdoutFailure(std::string("failed printing to stdout: ") + std::strerror(errno));
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

// The writer and the lock that machines on several threads take to use it. Never destroyed: text
// may be written during exit.
struct Shared {
  std::mutex lock;
  LineBufferedWriter writer{write_fd1, nullptr};
};

Shared& shared() {
  static Shared* s = [] {
    auto* made = new Shared;
    std::atexit([] { stdout_flush(); });
    return made;
  }();
  return *s;
}

std::atomic<void (*)()> before_write{nullptr};

void run_before_write() {
  if (void (*hook)() = before_write.load(std::memory_order_relaxed)) hook();
}

}  // namespace

void set_before_stdout_write(void (*hook)()) { before_write.store(hook, std::memory_order_relaxed); }

void stdout_write(std::string_view text) {
  run_before_write();
  Shared& s = shared();
  std::lock_guard<std::mutex> g(s.lock);
  s.writer.write(text);
}

void stdout_flush() {
  run_before_write();
  Shared& s = shared();
  try {
    std::lock_guard<std::mutex> g(s.lock);
    s.writer.flush();
  } catch (const StdoutFailure& e) {
    std::fprintf(stderr, "varneth: %s\n", e.what());
  }
}

}  // namespace varneth::vm::natives
