/*
 * Gives each opcode byte its name; the names array follows the opcode table's listed order,
 * indexed by byte.
 */
#include "vm/opcode.h"

namespace varneth::vm {

const char* opcode_name(uint8_t byte) {
  static const char* const names[kOpCodeCount] = {
#define VARNETH_OPCODE_NAME(name, value, ...) #name,
      VARNETH_OPCODES(VARNETH_OPCODE_NAME)
#undef VARNETH_OPCODE_NAME
  };
  // Any byte past the last opcode, such as 46, gives "?" rather than reading past the array.
  return byte <= kMaxOpCode ? names[byte] : "?";
}

}  // namespace varneth::vm
