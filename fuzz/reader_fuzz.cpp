// The reader over arbitrary text: every form read (and printed), or the first error with its text.
// The same text is also read one form at a time, as far as it goes.
#include <cstdint>
#include <string>
#include <string_view>

#include "reader/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto all = varneth::reader::read_str(text);
  if (all.ok()) {
    for (const varneth::Value& form : all.value()) (void)form.debug_string();
  } else {
    (void)all.error().to_string();
  }
  varneth::Reader one(text);
  for (int i = 0; i < 64; ++i) {
    auto form = one.read_form();
    if (!form.ok()) {
      (void)form.error().to_string();
      break;
    }
    (void)form.value().debug_string();
  }
  return 0;
}
