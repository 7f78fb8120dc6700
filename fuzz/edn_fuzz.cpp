// The module's EDN path over arbitrary text: the whole text read, the last form converted into an
// exchange value, which is then printed, hashed and compared, as the module does with it.
#include <cstdint>
#include <string>
#include <string_view>

#include "embed/value.h"
#include "reader/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto forms = varneth::reader::read_str(text);
  if (!forms.ok()) {
    (void)forms.error().to_string();
    return 0;
  }
  if (forms.value().empty()) return 0;
  auto v = varneth::embed::value::from_ast(forms.value().back());
  if (!v) return 0;
  std::string shown = v->display();
  (void)v->hash();
  varneth::embed::value::Value copy = *v;
  (void)(copy == *v);
  return 0;
}
