// Collections, the quoting prefixes and the forms introduced by "#".
#include <string>

#include "src/reader.h"

namespace varneth {

namespace {

// Keeps the reader's nesting depth for the extent of one rule.
class Level {
 public:
  // The destructor takes n back off the referenced depth on every exit from the rule, error
  // returns included; the guard never raises the depth itself.
  Level(size_t& depth, size_t n) : depth_(depth), n_(n) {}
  ~Level() { depth_ -= n_; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

 private:
  size_t& depth_;
  size_t n_;
};

Value head(const char* name) { return Value::symbol(name); }

// Inserts replacing an equal earlier member, so the later one (and its span) wins.
void insert_replacing(PersistentMap::Builder& b, Value key, Value value) {
  // Removing first is what lets the later duplicate win: {:a 1 :a 2} reads as {:a 2}, with the
  // second :a's span.
  if (b.find(key)) b.remove(key);
  b.insert(std::move(key), std::move(value));
}
void insert_replacing(PersistentSet::Builder& b, Value member) {
  if (b.contains(member)) b.remove(member);
  b.insert(std::move(member));
}

}  // namespace

// The rule returns enter's error at once; the guard exists only once enter has succeeded, and it
// undoes the same number of levels when the rule's scope ends.
#define VARNETH_ENTER(levels)                        \
  if (auto st = enter(levels); !st) return st.error(); \
  Level level_guard_(depth_, levels)

// Consumes the opening bracket, then reads forms up to the close byte. It stacks them on the
// shared scratch_ above the mark, so a nested collection read meanwhile uses the space above and
// truncates back to its own mark. The items are finally moved into a vector.
ReadResult<PersistentVector> Reader::read_items(char close, size_t open_at, const char* unclosed) {
  expect_char(src_[pos_]);  // the opening bracket
  const size_t mark = scratch_.size();
  for (;;) {
    skip_whitespace_and_comments();
    // Running out of text reports the span from the opening bracket (open_at) to the end of the
    // source, with the caller's message.
    if (at_end()) return error_between(open_at, src_.size(), unclosed);
    if (peek_byte() == static_cast<unsigned char>(close)) {
      advance();
      break;
    }
    ReadResult<Value> r = read_form();
    if (!r) return std::move(r).error();
    scratch_.push_back(std::move(r).value());
  }
  PersistentVector::Builder b;
  b.reserve(scratch_.size() - mark);
  for (size_t i = mark; i < scratch_.size(); ++i) b.push_back(std::move(scratch_[i]));
  // Truncating back to the mark leaves the enclosing collection's pending items exactly as they
  // were.
  scratch_.resize(mark);
  return b.finish();
}

ReadResult<Value> Reader::read_list() {
  VARNETH_ENTER(1);
  // pos_ still points at the bracket here, so an unclosed error starts at it.
  auto items = read_items(')', pos_, "Unclosed list");
  if (!items) return std::move(items).error();
  return Value::list_from_iter(std::move(items).value());
}

ReadResult<Value> Reader::read_vector() {
  VARNETH_ENTER(1);
  auto items = read_items(']', pos_, "Unclosed vector");
  if (!items) return std::move(items).error();
  return Value::vector(std::move(items).value());
}

ReadResult<Value> Reader::read_map() {
  VARNETH_ENTER(1);
  size_t start = pos_;
  auto items = read_items('}', start, "Unclosed map");
  if (!items) return std::move(items).error();
  // Checked before any pair is built: {:a 1 :b} has three forms and fails, anchored at the opening
  // brace.
  if (items->size() % 2 != 0) return error_span(start, "Map literal requires even number of forms");
  PersistentMap::Builder b;
  // Items pair up by position, (0,1), (2,3) and so on, in source order, so a repeated key keeps
  // its last value.
  for (size_t i = 0; i < items->size(); i += 2) insert_replacing(b, (*items)[i], (*items)[i + 1]);
  return Value::map(b.finish());
}

// Skips the prefix characters and wraps the next form in a two-item list, so 'x reads as (quote
// x). An error in the form is passed on unchanged, and the wrapper counts as one level of nesting.
ReadResult<Value> Reader::read_prefixed(size_t prefix_len, const char* head_name) {
  VARNETH_ENTER(1);
  for (size_t i = 0; i < prefix_len; ++i) advance();
  ReadResult<Value> form = read_form();
  if (!form) return form;
  return Value::list_from_iter({head(head_name), std::move(form).value()});
}

ReadResult<Value> Reader::read_quote() { return read_prefixed(1, "quote"); }
ReadResult<Value> Reader::read_syntax_quote() { return read_prefixed(1, "syntax-quote"); }
ReadResult<Value> Reader::read_deref() { return read_prefixed(1, "deref"); }
ReadResult<Value> Reader::read_unquote() {
  // The bounds check makes a ~ at the very end read as plain unquote; ~@xs gives (unquote-splicing
  // xs).
  bool splicing = pos_ + 1 < src_.size() && src_[pos_ + 1] == '@';
  return splicing ? read_prefixed(2, "unquote-splicing") : read_prefixed(1, "unquote");
}

// start stays on the '#'. The next byte is only peeked, so each sub-reader consumes its own
// opening character. A '#' at the end of the text, or followed by anything unlisted, fails with a
// span covering just the '#'.
ReadResult<Value> Reader::read_dispatch() {
  size_t start = pos_;
  expect_char('#');
  if (!at_end()) {
    switch (peek_byte()) {
      case '_': return read_discard();
      case 'x': return read_xpath();
      case '{': return read_set(start);
      case '"': return read_regex(start);
      case '(': return read_anon_fn(start);
      default: break;
    }
  }
  return error_between(start, start + 1, "Unsupported reader macro");
}

// Reads one form and drops it, then returns the form after it, so "#_ 1 2" reads as 2. Both reads
// happen one level deeper.
ReadResult<Value> Reader::read_discard() {
  VARNETH_ENTER(1);
  expect_char('_');
  if (ReadResult<Value> dropped = read_form(); !dropped) return dropped;
  return read_form();
}

// #x"p" reads as (xpath "p"); the string is read by the ordinary string rule, and no nesting level
// is entered.
ReadResult<Value> Reader::read_xpath() {
  expect_char('x');
  if (at_end() || peek_byte() != '"') return error_here("Expected string after #x");
  ReadResult<Value> path = read_string();
  if (!path) return path;
  return Value::list_from_iter({head("xpath"), std::move(path).value()});
}

// start is the '#', so an unclosed set's error span includes it. Equal members collapse, with the
// later one kept.
ReadResult<Value> Reader::read_set(size_t start) {
  VARNETH_ENTER(1);
  auto items = read_items('}', start, "Unclosed set");
  if (!items) return std::move(items).error();
  PersistentSet::Builder b;
  for (const auto& item : *items) insert_replacing(b, item);
  return Value::set(b.finish());
}

// The text is taken raw: only \" becomes a bare quote, and every other backslash stays for the
// engine. #"a\d\"" gives the pattern a\d". An unclosed regex spans from the '#' to the end.
ReadResult<Value> Reader::read_regex(size_t start) {
  expect_char('"');
  std::string pattern;
  for (;;) {
    if (at_end()) return error_between(start, src_.size(), "Unclosed regex");
    unsigned char b = peek_byte();
    if (b == '"') {
      advance();
      break;
    }
    if (b == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '"') {
      advance();
      advance();
      pattern.push_back('"');
      continue;
    }
    size_t from = pos_;
    advance();  // a backslash alone, or any other character
    pattern.append(src_.substr(from, pos_ - from));
  }
  auto re = Regex::compile(pattern);
  // The engine's error text follows the "Invalid regex: " prefix.
  if (!re) return error_span(start, "Invalid regex: " + re.error());
  return Value::regex(std::move(re).value());
}

ReadResult<Value> Reader::read_anon_fn(size_t start) {
  // The items read become the single body form: #(+ % 1) becomes (fn [%1] (+ %1 1)).
  VARNETH_ENTER(2);  // (fn [params] (body)) nests the body one level deeper than written
  auto items = read_items(')', start, "Unclosed anonymous fn");
  if (!items) return std::move(items).error();
  auto body = Value::list_from_iter(std::move(items).value());
  return reader::desugar_anon_fn(body.as_list());
}

#undef VARNETH_ENTER

// ---- Anonymous functions ----

namespace reader {

// Parses "%" followed only by digits, so "%", "%&" and "%a" give nothing, and "%12" gives 12.
std::optional<size_t> parse_percent_index(std::string_view name) {
  if (name.size() < 2 || name[0] != '%') return std::nullopt;
  size_t n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t d = static_cast<size_t>(c - '0');
    // The test is true exactly when n*10+d would pass SIZE_MAX. The value then sticks at SIZE_MAX
    // instead of wrapping, so a huge index still lands above the limit.
    n = n > (SIZE_MAX - d) / 10 ? SIZE_MAX : n * 10 + d;
  }
  return n;
}

namespace {

// Applies each to the items in order and stops at the first failure, returning it.
template <class Seq, class Each>
Status<Error> rewrite_each(const Seq& seq, Each each) {
  for (const auto& item : seq)
    if (auto st = each(item); !st) return st;
  return {};
}

}  // namespace

// Rebuilds the form bottom-up: % becomes %1, %& is noted in state, and the highest %n is recorded.
// at is the span of the nearest enclosing Meta wrapper and is used only for the index error.
ReadResult<Value> rewrite_anon_args(const Value& form, AnonFnState& state, std::optional<Span> at) {
  auto rewrite = [&](const Value& v) { return rewrite_anon_args(v, state, at); };
  switch (form.kind()) {
    case ValueKind::Meta: {
      Span span = *form.meta_span();
      auto inner = rewrite_anon_args(form.meta_inner(), state, span);
      if (!inner) return inner;
      return Value::meta(std::move(inner).value(), span);
    }
    case ValueKind::List:
    case ValueKind::Vector: {
      const PersistentVector& items = form.is(ValueKind::List) ? form.as_list().items() : form.as_vector();
      PersistentVector::Builder b;
      b.reserve(items.size());
      auto st = rewrite_each(items, [&](const Value& item) -> Status<Error> {
        auto r = rewrite(item);
        if (!r) return std::move(r).error();
        b.push_back(std::move(r).value());
        return {};
      });
      if (!st) return std::move(st).error();
      return form.is(ValueKind::List) ? Value::list_from_iter(b.finish()) : Value::vector(b.finish());
    }
    case ValueKind::Map: {
      PersistentMap::Builder b;
      auto st = rewrite_each(form.as_map(), [&](const auto& entry) -> Status<Error> {
        auto k = rewrite(entry.first);
        if (!k) return std::move(k).error();
        auto v = rewrite(entry.second);
        if (!v) return std::move(v).error();
        // Keys can become equal after rewriting: {% 1 %1 2} ends with the single key %1 and value
        // 2.
        insert_replacing(b, std::move(k).value(), std::move(v).value());
        return {};
      });
      if (!st) return std::move(st).error();
      return Value::map(b.finish());
    }
    case ValueKind::Set: {
      PersistentSet::Builder b;
      auto st = rewrite_each(form.as_set(), [&](const Value& m) -> Status<Error> {
        auto r = rewrite(m);
        if (!r) return std::move(r).error();
        insert_replacing(b, std::move(r).value());
        return {};
      });
      if (!st) return std::move(st).error();
      return Value::set(b.finish());
    }
    case ValueKind::Symbol: {
      std::string_view name = form.as_symbol().name();
      if (name == "%") {
        state.used_percent = true;
        return Value::symbol("%1");
      }
      if (name == "%&") {
        state.used_rest = true;
        return form;
      }
      if (auto index = parse_percent_index(name)) {
        // Only start, end and source_id are kept from the nearest span (an empty Span when there
        // is none); the other two fields are zeroed.
        if (*index > kMaxAnonArg) {
          Span s = at.value_or(Span{});
          return Error::reader("Anonymous fn argument index above 255")
              .with_span(Span{s.start, s.end, 0, 0, s.source_id});
        }
        if (*index > state.max_index) state.max_index = *index;
      }
      return form;
    }
    default: return form;
  }
}

ReadResult<Value> desugar_anon_fn(List body) {
  AnonFnState state;
  auto rewritten = rewrite_anon_args(Value::list(std::move(body)), state);
  if (!rewritten) return rewritten;
  // A bare % counts as index 1 only when no explicit index appeared. #(list % %3 %&) has max_index
  // 3, so it becomes (fn [%1 %2 %3 & %&] (list %1 %3 %&)).
  size_t n = state.max_index == 0 && state.used_percent ? 1 : state.max_index;
  PersistentVector::Builder params;
  for (size_t i = 1; i <= n; ++i) params.push_back(Value::symbol("%" + std::to_string(i)));
  // The rest parameter follows the numbered ones, behind the & marker.
  if (state.used_rest) {
    params.push_back(Value::symbol("&"));
    params.push_back(Value::symbol("%&"));
  }
  return Value::list_from_iter({Value::symbol("fn"), Value::vector(params.finish()), std::move(rewritten).value()});
}

}  // namespace reader

}  // namespace varneth
