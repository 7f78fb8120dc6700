// The two renderings of runtime values and the natives that expose them.
#include "natives/printing.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "natives/families.h"
#include "natives/numtext.h"

namespace varneth::vm::natives {

namespace {

void append_integer(std::string& out, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// The display rendering of the values most texts are made of, appended without a renderer: an
// integer, a string, nil (nothing). False, nothing appended, for any other value.
bool append_plain(std::string& out, const NativeContext& vm, VMValue v) {
  if (v.is_int()) {
    append_integer(out, v.int_val());
    return true;
  }
  if (v.is_nil()) return true;
  const platform::SharedString* s = v.is_heap_ref() ? heap_arg<platform::SharedString>(vm, v) : nullptr;
  if (!s) return false;
  out += s->view();
  return true;
}

// Pending work of a rendering: a value to render, or a fixed piece of text to append.
struct Work {
  VMValue value;
  std::string_view text;
  bool is_text;
  bool readable;
};

// With `poll`, each piece of work is a step of the host's poll: a value whose structure is shared
// many times over (a vector holding one vector twice, nested sixty deep) has far more pieces than
// the heap has objects, and its rendering ends with the poll's error (or memory exhausted).
class Renderer {
 public:
  Renderer(std::string& out, const NativeContext& vm, NativeContext* poll) : out_(out), vm_(vm), poll_(poll) {}

  // A scalar or a string is appended straight away: only collections and variants schedule work.
  // (A native rendering many values one by one takes a step of the poll for each itself.)
  Status run(VMValue v, bool readable) {
    render(v, readable);
    return drain();
  }
  Status run_variant(const VariantInstance& inst, bool readable) {
    variant(inst, readable);
    return drain();
  }

 private:
  Status step() { return poll_ ? poll_->poll_host_step() : Status{}; }

  Status drain() {
    while (!work_.empty()) {
      VM_CHECK(scheduled_);
      Work w = work_.back();
      work_.pop_back();
      if (w.is_text) out_ += w.text;
      else render(w.value, w.readable);
      VM_CHECK(step());
    }
    return scheduled_;
  }

  void text(std::string_view t) { work_.push_back(Work{VMValue(), t, true, false}); }
  void value(VMValue v, bool readable) { work_.push_back(Work{v, {}, false, readable}); }

  // The items of a list, vector or set, or the keys and values of a map's entries in turn. Each
  // item is a step of the poll; its error ends the rendering (scheduled_).
  template <class Coll>
  std::vector<VMValue> gather(const Coll& coll) {
    constexpr bool entries = std::is_same_v<Coll, PersistentMap>;
    std::vector<VMValue> items;
    items.reserve(entries ? 2 * coll.size() : coll.size());
    for (const auto& item : coll) {
      if (!scheduled_.ok()) break;
      if constexpr (entries) {
        items.push_back(item.first);
        items.push_back(item.second);
      } else {
        items.push_back(item);
      }
      scheduled_ = step();
    }
    return items;
  }

  // Appends `open` and schedules the items (readably, one space apart) and then `close`. Each item
  // scheduled is a step of the poll; its error ends the rendering (scheduled_).
  void sequence(std::string_view open, std::string_view close, const std::vector<VMValue>& items) {
    out_ += open;
    text(close);
    for (size_t i = items.size(); i-- > 0 && scheduled_.ok();) {
      value(items[i], true);
      if (i > 0) text(" ");
      scheduled_ = step();
    }
  }

  void render(VMValue v, bool readable) {
    switch (v.kind()) {
      case ValueKind::Nil:
        if (readable) out_ += "nil";
        return;
      case ValueKind::Bool: out_ += v.bool_val() ? "true" : "false"; return;
      case ValueKind::Int: integer(v.int_val()); return;
      case ValueKind::Float: append_float(out_, v.float_val()); return;
      case ValueKind::Ratio:
        integer(v.ratio_numer());
        out_ += '/';
        integer(v.ratio_denom());
        return;
      case ValueKind::Symbol: out_ += vm_.resolve(v.intern_id()); return;
      case ValueKind::Keyword:
        out_ += ':';
        out_ += vm_.resolve(v.intern_id());
        return;
      case ValueKind::NativeFn: out_ += "<native-fn>"; return;
      case ValueKind::HeapRef: break;
    }
    const HeapObject* obj = vm_.object_of(v.heap_key());
    if (!obj) {
      out_ += "<invalid>";
      return;
    }
    switch (obj->kind()) {
      case HeapKind::String:
        if (readable) {
          out_ += '"';
          out_ += escape_string(obj->as_string()->view());
          out_ += '"';
        } else {
          out_ += obj->as_string()->view();
        }
        return;
      case HeapKind::Seq: {
        if (!readable) {
          out_ += "<seq>";
          return;
        }
        const SeqData* seq = obj->as_seq();
        bool list = seq->kind == SeqKind::List;
        sequence(list ? "(" : "[", list ? ")" : "]", gather(seq->data));
        return;
      }
      case HeapKind::Set: {
        if (!readable) {
          out_ += "<set>";
          return;
        }
        const PersistentSet* set = obj->as_set();
        sequence("#{", "}", gather(*set));
        return;
      }
      case HeapKind::Map: {
        if (!readable) {
          out_ += "<map>";
          return;
        }
        const PersistentMap* map = obj->as_map();
        // Each entry gives two items, key then value, of the one space-separated run.
        sequence("{", "}", gather(*map));
        return;
      }
      case HeapKind::Closure: out_ += "<fn>"; return;
      case HeapKind::ClosureTemplate: out_ += "<closure-template>"; return;
      case HeapKind::Continuation: out_ += "<continuation>"; return;
      case HeapKind::Atom: out_ += "<atom>"; return;
      case HeapKind::Optic: out_ += "<optic>"; return;
      case HeapKind::KeyBox:
        if (readable) value(obj->as<KeyBox>()->value, true);
        else out_ += "<keybox>";
        return;
      case HeapKind::Regex: out_ += "<regex>"; return;
      case HeapKind::Effect:
        out_ += "<effect #";
        out_ += std::to_string(obj->as<Effect>()->id);
        out_ += '>';
        return;
      case HeapKind::Variant: variant(*obj->as_variant(), readable); return;
    }
  }

  void variant(const VariantInstance& inst, bool readable) {
    const TypeDef* type = vm_.types().get(inst.type_id());
    if (!type || inst.variant_index() >= type->variants.size()) {
      out_ += "<unknown-variant>";
      return;
    }
    const VariantDef& var = type->variants[inst.variant_index()];
    out_ += '#';
    out_ += vm_.resolve(type->name);
    out_ += '/';
    out_ += vm_.resolve(var.name);
    if (inst.fields.empty()) return;
    out_ += '{';
    text("}");
    size_t n = std::min(var.field_names.size(), inst.fields.size());
    for (size_t i = n; i-- > 0;) {
      value(inst.fields[i], readable);
      text(": ");
      text(vm_.resolve(var.field_names[i]));
      if (i > 0) text(", ");
    }
  }

  void integer(int64_t n) { append_integer(out_, n); }

  std::string& out_;
  const NativeContext& vm_;
  NativeContext* poll_;
  std::vector<Work> work_;
  Status scheduled_;
};

// Renders every argument and joins the texts with one space.
Result<std::string> join_rendered(NativeContext& vm, Args args, bool readable) {
  std::string out;
  PollBatch poll(vm);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const size_t before = out.size();
    VM_CHECK(append_value(out, vm, args[i], readable));
    VM_CHECK(poll.step_text(out.size() - before));
  }
  return out;
}

// The rendered arguments as one line of printed text.
Result<VMValue> write_line(NativeContext& vm, Args args, bool readable) {
  VM_TRY(text, join_rendered(vm, args, readable));
  text += '\n';
  VM_CHECK(vm.write_output(text));
  return VMValue::nil();
}

}  // namespace

Status append_value(std::string& out, NativeContext& vm, VMValue v, bool readable) {
  return Renderer(out, vm, &vm).run(v, readable);
}

Result<std::string> render_value(NativeContext& vm, VMValue v, bool readable) {
  std::string out;
  VM_CHECK(append_value(out, vm, v, readable));
  return out;
}

std::string value_to_string(const NativeContext& vm, VMValue v) {
  std::string out;
  (void)Renderer(out, vm, nullptr).run(v, false);
  return out;
}

std::string value_to_pr_string(const NativeContext& vm, VMValue v) {
  std::string out;
  (void)Renderer(out, vm, nullptr).run(v, true);
  return out;
}

std::string escape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string variant_to_string(const NativeContext& vm, const VariantInstance& inst, bool readable) {
  std::string out;
  (void)Renderer(out, vm, nullptr).run_variant(inst, readable);
  return out;
}

Result<std::string> get_string(const NativeContext& vm, VMValue v) {
  VM_TRY(text, string_arg(vm, v));
  return std::string(text);
}

namespace {

// Characters of n's decimal form, its sign included.
size_t integer_width(int64_t n) {
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  size_t width = n < 0 ? 2 : 1;
  for (uint64_t p = 10; u >= p && width < 20; p *= 10) ++width;  // at most 19 digits: p stays below 2^64
  return width;
}

// The size of the display rendering of parts that are all strings, integers and nil, and whether
// it is known to be all ASCII; nothing when some part is another value.
struct PlainSize {
  size_t bytes = 0;
  bool ascii = true;
};
std::optional<PlainSize> plain_size(const NativeContext& vm, std::span<const VMValue> parts) {
  PlainSize size;
  for (const VMValue& v : parts) {
    if (v.is_int()) {
      size.bytes += integer_width(v.int_val());
    } else if (const auto* s = v.is_heap_ref() ? heap_arg<platform::SharedString>(vm, v) : nullptr) {
      size.bytes += s->size();
      size.ascii = size.ascii && s->known_ascii();
    } else if (!v.is_nil()) {
      return std::nullopt;
    }
  }
  return size;
}

// Writes the rendering plain_size measured at `out`.
void write_plain(const NativeContext& vm, std::span<const VMValue> parts, char* out) {
  for (const VMValue& v : parts) {
    if (v.is_int()) {
      const int64_t n = v.int_val();
      out = std::to_chars(out, out + integer_width(n), n).ptr;
    } else if (v.is_heap_ref()) {
      const std::string_view text = heap_arg<platform::SharedString>(vm, v)->view();
      platform::copy_short(out, text.data(), text.size());
      out += text.size();
    }
  }
}

}  // namespace

// A first text longer than this is extended, not copied.
constexpr size_t kExtendedBytes = 64;

VARNETH_NATIVE(native_str) {
  // A long text first is extended, not copied: a text grown by appends in a loop costs what was
  // appended (SharedString::appended_by).
  const auto* head = args.empty() ? nullptr : heap_arg<platform::SharedString>(vm, args[0]);
  const bool extend = head && head->size() > kExtendedBytes;
  const std::span<const VMValue> parts = args.subspan(extend ? 1 : 0);
  // Strings, integers and nil are measured, then written once in the new string's own place, when
  // that is too little work to come to a poll of the host (a step for each part and for each
  // WalkPoll::kBytesPerStep bytes, as rendering them one by one takes); more is rendered part by
  // part below, polling as it goes.
  const std::optional<PlainSize> size = plain_size(vm, parts);
  if (size && parts.size() + size->bytes / WalkPoll::kBytesPerStep < static_cast<size_t>(PollBatch::kSteps)) {
    auto write = [&](char* out) { write_plain(vm, parts, out); };
    if (extend) return vm.alloc_string(head->appended_by(size->bytes, size->ascii, write));
    return vm.alloc_string_written(size->bytes, size->ascii, write);
  }
  PollBatch poll(vm);
  ScratchText scratch(vm);
  std::string& out = *scratch;
  // Room for the strings at once: a long text is not copied again and again as it grows.
  size_t bytes = 0;
  for (const VMValue& v : parts)
    if (const auto* s = v.is_heap_ref() ? heap_arg<platform::SharedString>(vm, v) : nullptr) bytes += s->size();
  out.reserve(bytes);
  for (const VMValue& v : parts) {
    const size_t before = out.size();
    if (!append_plain(out, vm, v)) VM_CHECK(append_value(out, vm, v, false));
    VM_CHECK(poll.step_text(out.size() - before));
  }
  if (extend) return vm.alloc_string(head->appended(out));
  return vm.alloc_string(out);
}

VARNETH_NATIVE(native_pr_str) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(text, render_value(vm, args[0], true));
  return string_result(vm, text);
}

VARNETH_NATIVE(native_print) {
  VM_TRY(text, join_rendered(vm, args, false));
  VM_CHECK(vm.write_output(text));
  return VMValue::nil();
}

VARNETH_NATIVE(native_println) { return write_line(vm, args, false); }

VARNETH_NATIVE(native_prn) { return write_line(vm, args, true); }

// %d, %f and %s insert the next argument's display rendering (no conversion); %% is one %; any
// other % is kept as it is. Directives and % are ASCII, so a byte scan sees the same characters
// as a scan by scalar value.
VARNETH_NATIVE(native_format) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(tmpl, string_arg(vm, args[0]));
  ScratchText scratch(vm);
  std::string& out = *scratch;
  size_t next = 1;
  PollBatch poll(vm);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '%' || i + 1 == tmpl.size()) {
      out += c;
      continue;
    }
    char d = tmpl[i + 1];
    if (d == 'd' || d == 'f' || d == 's') {
      const size_t before = out.size();
      if (next < args.size()) VM_CHECK(append_value(out, vm, args[next++], false));
      VM_CHECK(poll.step_text(out.size() - before));
      ++i;
    } else if (d == '%') {
      out += '%';
      ++i;
    } else {
      out += '%';
    }
  }
  return string_result(vm, out);
}

}  // namespace varneth::vm::natives
