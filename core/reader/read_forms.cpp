// Collections, the quoting prefixes and the forms introduced by "#".
#include <string>

#include "reader/reader.h"

namespace varneth {

namespace {

// Keeps the reader's nesting depth for the extent of one rule.
class Level {
 public:
  // The destructor takes the n levels back off depth_ on every exit path, including early error
  // returns from the rule.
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
  if (b.find(key)) b.remove(key);
  b.insert(std::move(key), std::move(value));
}
void insert_replacing(PersistentSet::Builder& b, Value member) {
  if (b.contains(member)) b.remove(member);
  b.insert(std::move(member));
}

}  // namespace

// Returns no value when enter refuses the extra levels. Otherwise it installs a Level so the
// levels are released when the rule returns.
#define VARNETH_ENTER(levels)        \
  if (!enter(levels)) return std::nullopt; \
  Level level_guard_(depth_, levels)

std::optional<PersistentVector> Reader::read_items(char close, size_t open_at, const char* unclosed) {
  // Consumes whatever bracket sits at pos_, so callers must leave pos_ on the opening character.
  // For sets and anonymous functions, that is the character after "#".
  expect_char(src_[pos_]);  // the opening bracket
  // scratch_ is shared by all nesting levels. This call owns only the items past mark, and nested
  // calls push and trim above it, so one buffer serves the whole read.
  const size_t mark = scratch_.size();
  for (;;) {
    skip_whitespace_and_comments();
    // An unclosed collection is reported from its opening character to the end of input.
    if (at_end()) return fail_between(open_at, src_.size(), unclosed);
    if (peek_byte() == static_cast<unsigned char>(close)) {
      advance();
      break;
    }
    Read r = form();
    if (!r) return std::nullopt;
    scratch_.push_back(std::move(*r));
  }
  PersistentVector::Builder b;
  for (size_t i = mark; i < scratch_.size(); ++i) b.push_back(std::move(scratch_[i]));
  // Trims back to mark, so the enclosing collection again finds its own items at the top.
  scratch_.resize(mark);
  return b.finish();
}

Reader::Read Reader::read_list() {
  VARNETH_ENTER(1);
  auto items = read_items(')', pos_, "Unclosed list");
  if (!items) return std::nullopt;
  return Value::list_from_iter(std::move(*items));
}

Reader::Read Reader::read_vector() {
  VARNETH_ENTER(1);
  auto items = read_items(']', pos_, "Unclosed vector");
  if (!items) return std::nullopt;
  return Value::vector(std::move(*items));
}

Reader::Read Reader::read_map() {
  VARNETH_ENTER(1);
  size_t start = pos_;
  auto items = read_items('}', start, "Unclosed map");
  if (!items) return std::nullopt;
  // The even-count check runs only after every form has been read, and it is reported at the
  // opening brace.
  if (items->size() % 2 != 0) return fail_span(start, "Map literal requires even number of forms");
  PersistentMap::Builder b;
  // Pairs forms in order and replaces a repeated key, so {:a 1 :a 2} reads as {:a 2}.
  for (size_t i = 0; i < items->size(); i += 2) insert_replacing(b, (*items)[i], (*items)[i + 1]);
  return Value::map(b.finish());
}

Reader::Read Reader::read_prefixed(size_t prefix_len, const char* head_name) {
  VARNETH_ENTER(1);
  // Skips the prefix characters, then wraps the next form: 'x becomes (quote x) and ~@x becomes
  // (unquote-splicing x).
  for (size_t i = 0; i < prefix_len; ++i) advance();
  Read inner = form();
  if (!inner) return inner;
  return Value::list_from_iter({head(head_name), std::move(*inner)});
}

Reader::Read Reader::read_quote() { return read_prefixed(1, "quote"); }
Reader::Read Reader::read_syntax_quote() { return read_prefixed(1, "syntax-quote"); }
Reader::Read Reader::read_deref() { return read_prefixed(1, "deref"); }
Reader::Read Reader::read_unquote() {
  // Looks one byte past "~" to choose between the one-character and two-character prefixes.
  bool splicing = pos_ + 1 < src_.size() && src_[pos_ + 1] == '@';
  return splicing ? read_prefixed(2, "unquote-splicing") : read_prefixed(1, "unquote");
}

Reader::Read Reader::read_dispatch() {
  // start stays on "#", so errors from sets, regexes and anonymous functions are reported from the
  // "#".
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
  // An unknown character after "#", or a "#" at the end of input, is reported on the "#" alone.
  return fail_between(start, start + 1, "Unsupported reader macro");
}

// "#_ a b" reads a, drops it, then returns b, so a discarded form still has to be well formed.
Reader::Read Reader::read_discard() {
  VARNETH_ENTER(1);
  expect_char('_');
  if (Read dropped = form(); !dropped) return dropped;
  return form();
}

Reader::Read Reader::read_xpath() {
  expect_char('x');
  if (at_end() || peek_byte() != '"') return fail_here("Expected string after #x");
  // The path is an ordinary string literal with its escapes processed: #x"a/b" gives (xpath
  // "a/b").
  Read path = read_string();
  if (!path) return path;
  return Value::list_from_iter({head("xpath"), std::move(*path)});
}

Reader::Read Reader::read_set(size_t start) {
  VARNETH_ENTER(1);
  auto items = read_items('}', start, "Unclosed set");
  if (!items) return std::nullopt;
  PersistentSet::Builder b;
  // Duplicates collapse to one member, and the later one is kept.
  for (const auto& item : *items) insert_replacing(b, item);
  return Value::set(b.finish());
}

Reader::Read Reader::read_regex(size_t start) {
  expect_char('"');
  std::string pattern;
  for (;;) {
    if (at_end()) return fail_between(start, src_.size(), "Unclosed regex");
    unsigned char b = peek_byte();
    if (b == '"') {
      advance();
      break;
    }
    // Only \" is unescaped. Every other backslash is kept along with the character after it, so
    // #"\d+" hands the pattern \d+ to Regex::compile.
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
  // The compiler's message is appended, and the span runs from "#" through the closing quote.
  if (!re) return fail_between(start, pos_, "Invalid regex: " + re.error());
  return Value::regex(std::move(re).value());
}

Reader::Read Reader::read_anon_fn(size_t start) {
  VARNETH_ENTER(2);  // (fn [params] (body)) nests the body one level deeper than written
  auto items = read_items(')', start, "Unclosed anonymous fn");
  if (!items) return std::nullopt;
  return finish_anon_fn(std::move(*items));
}

Reader::Read Reader::finish_anon_fn(PersistentVector body) {
  // A failure from the rewrite becomes this read's error.
  auto fn = reader::desugar_anon_fn(List(std::move(body)));
  if (!fn) return fail(std::move(fn).error());
  return std::move(fn).value();
}

#undef VARNETH_ENTER

// ---- Anonymous functions ----

namespace reader {

// Reads "%" followed by one or more decimal digits. "%" and "%&" give nullopt, and "%1" gives 1.
std::optional<size_t> parse_percent_index(std::string_view name) {
  if (name.size() < 2 || name[0] != '%') return std::nullopt;
  size_t n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t d = static_cast<size_t>(c - '0');
    // Saturates at SIZE_MAX instead of wrapping, so a very long index still compares above
    // kMaxAnonArg.
    n = n > (SIZE_MAX - d) / 10 ? SIZE_MAX : n * 10 + d;
  }
  return n;
}

namespace {

// The rewrite proper. Each call returns false after a failure (stored in `err`), and sets `out` only
// when the form changed, so unchanged subtrees (such as the bodies of inner anonymous functions,
// already rewritten) are shared rather than copied. Each kind of collection has its own helper so
// the recursive frames stay small.
[[gnu::noinline]] Value map_of(std::vector<std::pair<Value, Value>> entries) {
  PersistentMap::Builder b;
  for (auto& [k, v] : entries) insert_replacing(b, std::move(k), std::move(v));
  return Value::map(b.finish());
}

// Sets are rebuilt the same way: #{% %1} collapses to a single %1.
[[gnu::noinline]] Value set_of(std::vector<Value> members) {
  PersistentSet::Builder b;
  for (auto& m : members) insert_replacing(b, std::move(m));
  return Value::set(b.finish());
}

// state collects which argument symbols the body uses. err holds the first failure, after which
// every call unwinds by returning false.
struct Rewriter {
  AnonFnState& state;
  std::optional<Error> err;

  bool rewrite(const Value& form, const Span* at, std::optional<Value>& out);
  [[gnu::noinline]] bool rewrite_seq(const Value& form, const Span* at, std::optional<Value>& out);
  [[gnu::noinline]] bool rewrite_map(const Value& form, const Span* at, std::optional<Value>& out);
  [[gnu::noinline]] bool rewrite_set(const Value& form, const Span* at, std::optional<Value>& out);
  bool rewrite_symbol(const Value& form, const Span* at, std::optional<Value>& out);
  [[gnu::cold, gnu::noinline]] bool index_too_large(const Span* at);
  [[gnu::cold, gnu::noinline]] bool too_deep(const Span* at);
};

bool Rewriter::rewrite(const Value& form, const Span* at, std::optional<Value>& out) {
  // Stops with a reader error before recursion could exhaust the stack on deeply nested input.
  if (stack_nearly_exhausted()) return too_deep(at);
  switch (form.kind()) {
    case ValueKind::Meta: {
      // Errors inside the wrapped form are reported at the span of the nearest enclosing metadata
      // wrapper, which is passed down as at.
      const Span span = *form.meta_span();
      std::optional<Value> inner;
      if (!rewrite(form.meta_inner(), &span, inner)) return false;
      if (inner) out = Value::meta(std::move(*inner), span);
      return true;
    }
    case ValueKind::List:
    case ValueKind::Vector: return rewrite_seq(form, at, out);
    case ValueKind::Map: return rewrite_map(form, at, out);
    case ValueKind::Set: return rewrite_set(form, at, out);
    case ValueKind::Symbol: return rewrite_symbol(form, at, out);
    // Other kinds hold no argument symbols and are left unchanged.
    default: return true;
  }
}

bool Rewriter::rewrite_seq(const Value& form, const Span* at, std::optional<Value>& out) {
  const PersistentVector& items = form.is(ValueKind::List) ? form.as_list().items() : form.as_vector();
  std::optional<PersistentVector::Builder> b;  // started at the first changed item
  size_t i = 0;
  for (const Value& item : items) {
    std::optional<Value> r;
    if (!rewrite(item, at, r)) return false;
    if (r && !b) {
      b.emplace();
      // Copies the unchanged prefix once, at the first change. In (+ % 1) the builder starts at %,
      // copies +, then takes %1 and 1.
      for (size_t j = 0; j < i; ++j) b->push_back(items[j]);
    }
    if (b) b->push_back(r ? std::move(*r) : item);
    ++i;
  }
  if (b) out = form.is(ValueKind::List) ? Value::list_from_iter(b->finish()) : Value::vector(b->finish());
  return true;
}

bool Rewriter::rewrite_map(const Value& form, const Span* at, std::optional<Value>& out) {
  std::vector<std::pair<Value, Value>> entries;
  bool changed = false;
  for (const auto& [key, value] : form.as_map()) {
    std::optional<Value> k, v;
    if (!rewrite(key, at, k) || !rewrite(value, at, v)) return false;
    changed = changed || k || v;
    entries.emplace_back(k ? std::move(*k) : key, v ? std::move(*v) : value);
  }
  if (changed) out = map_of(std::move(entries));
  return true;
}

bool Rewriter::rewrite_set(const Value& form, const Span* at, std::optional<Value>& out) {
  std::vector<Value> members;
  bool changed = false;
  for (const Value& member : form.as_set()) {
    std::optional<Value> r;
    if (!rewrite(member, at, r)) return false;
    changed = changed || r;
    members.push_back(r ? std::move(*r) : member);
  }
  if (changed) out = set_of(std::move(members));
  return true;
}

bool Rewriter::index_too_large(const Span* at) {
  Span s = at ? *at : Span{};
  // Keeps only the start, end and source of the span and zeroes the other two fields.
  err.emplace(Error::reader("Anonymous fn argument index above 255").with_span(Span{s.start, s.end, 0, 0, s.source_id}));
  return false;
}

bool Rewriter::too_deep(const Span* at) {
  Span s = at ? *at : Span{};
  err.emplace(Error::reader("Nesting too deep").with_span(Span{s.start, s.end, 0, 0, s.source_id}));
  return false;
}

bool Rewriter::rewrite_symbol(const Value& form, const Span* at, std::optional<Value>& out) {
  std::string_view name = form.as_symbol().name();
  // A bare % becomes %1 but leaves max_index alone. %& is kept as written, and %N only raises
  // max_index.
  if (name == "%") {
    state.used_percent = true;
    out = Value::symbol("%1");
  } else if (name == "%&") {
    state.used_rest = true;
  } else if (auto index = parse_percent_index(name)) {
    if (*index > kMaxAnonArg) return index_too_large(at);
    if (*index > state.max_index) state.max_index = *index;
  }
  return true;
}

}  // namespace

ReadResult<Value> rewrite_anon_args(const Value& form, AnonFnState& state, std::optional<Span> at) {
  Rewriter rw{state, std::nullopt};
  std::optional<Value> out;
  if (!rw.rewrite(form, at ? &*at : nullptr, out)) return std::move(*rw.err);
  // Returns the input itself when nothing changed, so a body without argument symbols is not
  // copied.
  return out ? std::move(*out) : form;
}

ReadResult<Value> desugar_anon_fn(List body) {
  AnonFnState state;
  auto rewritten = rewrite_anon_args(Value::list(std::move(body)), state);
  if (!rewritten) return rewritten;
  // The parameters come from the highest index used: #(+ % %3) gives [%1 %2 %3]. A body with only
  // % gets [%1], since max_index stays 0.
  size_t n = state.max_index == 0 && state.used_percent ? 1 : state.max_index;
  PersistentVector::Builder params;
  for (size_t i = 1; i <= n; ++i) params.push_back(Value::symbol("%" + std::to_string(i)));
  // A rest argument adds & %&, so #(list %&) gives (fn [& %&] (list %&)).
  if (state.used_rest) {
    params.push_back(Value::symbol("&"));
    params.push_back(Value::symbol("%&"));
  }
  return Value::list_from_iter({Value::symbol("fn"), Value::vector(params.finish()), std::move(rewritten).value()});
}

}  // namespace reader

}  // namespace varneth
