// EDN text read into exchange values with the language's reader.
#pragma once
#include <string_view>

#include "embed/error.h"
#include "embed/value.h"

namespace varneth::embed::edn {

// The last form of the text as an exchange value, Nil for a text without forms, or an Edn error
// carrying the reading error's text. The whole text is read before anything is converted.
error::Result<value::Value> parse(std::string_view text);

}  // namespace varneth::embed::edn
