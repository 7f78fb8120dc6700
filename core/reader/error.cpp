/*
 * Renders Error values as text. message() returns the text of the three kinds that carry one.
 * to_string() handles every ErrorKind alternative through std::visit over an overload set, and
 * adds a prefix only for Reader, Arity, Type and IndexOutOfBounds.
 */
#include "reader/error.h"

namespace varneth {

namespace {
// Merges several lambdas into one callable, so std::visit picks the handler by alternative type;
// the deduction guide lets Overload{...} be written without template arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string_view Error::message() const {
  if (auto* r = std::get_if<error_kind::Reader>(&kind)) return r->message;
  if (auto* e = std::get_if<error_kind::Eval>(&kind)) return e->message;
  if (auto* x = std::get_if<error_kind::Exception>(&kind)) return x->message;
  return {};
}

std::string Error::to_string() const {
  // std::visit does not compile unless every alternative has a handler, so a kind added to
  // ErrorKind needs a case here.
  return std::visit(
      Overload{
          [](const error_kind::Reader& k) { return "Reader error: " + k.message; },
          [](const error_kind::Eval& k) { return k.message; },
          [](const error_kind::Exception& k) { return k.message; },
          [](const error_kind::Arity& k) {
            // expected is free text; e.g. expected "2" and got 3 give "Arity error: expected 2,
            // got 3".
            return "Arity error: expected " + k.expected + ", got " + std::to_string(k.got);
          },
          [](const error_kind::Type& k) { return "Type error: expected " + k.expected + ", got " + k.got; },
          [](const error_kind::IndexOutOfBounds& k) {
            return "Index " + std::to_string(k.index) + " out of bounds for length " + std::to_string(k.len);
          },
          [](const error_kind::Recur&) { return std::string("Internal recur signal"); },
          [](const error_kind::ContinuationUsedTwice&) {
            return std::string("Continuation resumed more than once (one-shot violation)");
          },
      },
      kind);
}

}  // namespace varneth
