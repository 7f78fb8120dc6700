// A host's own place for one machine's printed text and input lines, in place of the process's
// standard output and standard input (NativeContext::set_host_io).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "vm/error.h"

namespace varneth::vm {

class NativeContext;

class HostOutput {
 public:
  // Takes one piece of printed text (all that one printing call writes); an error ends that call
  // with it.
  virtual Status write(NativeContext& m, std::string_view text) = 0;

 protected:
  ~HostOutput() = default;
};

class HostInput {
 public:
  // One line without its terminator, or nullopt at the end of input.
  virtual Result<std::optional<std::string>> read_line(NativeContext& m) = 0;

 protected:
  ~HostInput() = default;
};

}  // namespace varneth::vm
