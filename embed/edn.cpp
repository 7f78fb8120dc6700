// EDN text read into exchange values with the language's reader.
#include "embed/edn.h"

#include "reader/reader.h"

namespace varneth::embed::edn {

error::Result<value::Value> parse(std::string_view text) {
  auto forms = reader::read_str(text);
  if (!forms) return error::Error::edn(forms.error().to_string());
  if (forms->empty()) return value::Value();
  auto v = value::from_ast(forms->back());
  if (!v) return error::Error::edn("Reader error: Nesting too deep");
  return std::move(*v);
}

}  // namespace varneth::embed::edn
