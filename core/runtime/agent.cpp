// The agent journal, form classification and agent evaluation.
#include "runtime/agent.h"

#include "reader/reader.h"
#include "vm/vm.h"

namespace varneth::vm {

// ---- journal ----------------------------------------------------------------------------------

std::optional<std::pair<uint32_t, std::optional<uint32_t>>> AgentJournal::record(std::string_view name, VMValue value,
                                                                                 std::optional<uint32_t> parent) {
  // Revision globals are named name@index, so refusing any name with "@" keeps them, and names
  // like them, out of the journal.
  if (name.find('@') != std::string_view::npos) return std::nullopt;
  auto it = journals_.find(name);
  // A name's first record creates its journal with next_index 1, so its revisions are numbered 1,
  // 2, 3 and so on, never reused.
  if (it == journals_.end()) it = journals_.emplace(std::string(name), SymbolJournal{std::string(name), 1, {}}).first;
  SymbolJournal& j = it->second;
  const uint32_t index = j.next_index++;
  // Without a given parent the new revision descends from the latest: three plain records of x
  // give 1, 2 and 3 with parents none, 1 and 2.
  if (!parent && !j.revisions.empty()) parent = j.revisions.back().index;
  j.revisions.push_back(Revision{index, value, parent});
  return std::pair{index, parent};
}

const std::vector<Revision>* AgentJournal::revisions(std::string_view name) const {
  auto it = journals_.find(name);
  return it == journals_.end() ? nullptr : &it->second.revisions;
}

std::optional<uint32_t> AgentJournal::latest_index(std::string_view name) const {
  const auto* revs = revisions(name);
  if (!revs || revs->empty()) return std::nullopt;
  return revs->back().index;
}

// ---- classification ---------------------------------------------------------------------------

namespace {

// Searched linearly by is_whitelisted_updater; over and sett also appear in is_data_last_updater,
// which takes their data from the last item.
constexpr std::string_view kUpdaters[] = {"pop",    "conj",   "disj",     "into",      "over",
                                          "sett",   "assoc",  "merge",    "update",    "dissoc",
                                          "assoc-in", "update-in", "merge-with"};

// The stripped list items of a form, or null when it is no list.
const List* list_of(const Value& form) {
  const Value& f = form.strip_meta();
  return f.is(varneth::ValueKind::List) ? &f.as_list() : nullptr;
}

// A plain symbol naming a journaled updater, or a list headed by one.
bool names_updater(const Value& form) {
  // A bare symbol counts, so (-> m pop) and (-> m (assoc :a 1)) both end in an updater.
  if (auto n = symbol_name(form)) return is_whitelisted_updater(*n);
  const List* l = list_of(form);
  if (!l || l->is_empty()) return false;
  auto head = symbol_name((*l)[0]);
  return head && is_whitelisted_updater(*head);
}

FormKind make(FormKind::Tag tag, std::string_view name) { return FormKind{tag, std::string(name)}; }

}  // namespace

std::optional<std::string_view> symbol_name(const Value& form) {
  const Value& f = form.strip_meta();
  if (!f.is(varneth::ValueKind::Symbol) || f.as_symbol().has_ns()) return std::nullopt;
  return f.as_symbol().name();
}

bool is_whitelisted_updater(std::string_view name) {
  for (std::string_view u : kUpdaters)
    if (u == name) return true;
  return false;
}

bool is_data_last_updater(std::string_view name) { return name == "over" || name == "sett"; }

FormKind classify_form(const Value& form) {
  const List* l = list_of(form);
  if (!l || l->is_empty()) return {};
  auto head = symbol_name((*l)[0]);
  if (!head) return {};
  const size_t n = l->len();
  if (*head == "def" || *head == "defn") {
    // (def x 1) and (defn f [] 1) give Def with the name; a def whose second item is not a plain
    // symbol gives Other.
    if (n >= 2)
      if (auto name = symbol_name((*l)[1])) return make(FormKind::Tag::Def, *name);
    return {};
  }
  if (*head == "revisions") {
    // Only (revisions (quote x)) matches: exactly one argument, a two-item list of the symbol
    // quote and a plain symbol.
    if (n != 2) return {};
    const List* q = list_of((*l)[1]);
    if (!q || q->len() != 2) return {};
    auto quote = symbol_name((*q)[0]);
    auto sym = symbol_name((*q)[1]);
    if (quote && *quote == "quote" && sym) return make(FormKind::Tag::RevisionsQuery, *sym);
    return {};
  }
  if (*head == "->" || *head == "->>") {
    // (-> m (assoc :a 1)) gives root m; only the last step decides, so an updater in a middle step
    // records nothing.
    if (n < 3) return {};
    auto root = symbol_name((*l)[1]);
    if (root && names_updater((*l)[n - 1])) return make(FormKind::Tag::ThreadedUpdater, *root);
    return {};
  }
  if (*head == "+>>") {
    if (n < 3) return {};
    // +>> takes its root from the last item instead and needs no updater step: (+>> f g m) gives
    // root m.
    if (auto root = symbol_name((*l)[n - 1])) return make(FormKind::Tag::ThreadedUpdater, *root);
    return {};
  }
  if (is_whitelisted_updater(*head)) {
    if (n < 2) return {};
    // (assoc m :a 1) gives root m from the first argument; over and sett take the data last, so
    // (over f m) also gives m.
    const Value& data = is_data_last_updater(*head) ? (*l)[n - 1] : (*l)[1];
    if (auto root = symbol_name(data)) return make(FormKind::Tag::Updater, *root);
    return {};
  }
  return {};
}

std::string lineage_message(std::string_view name, uint32_t index, std::optional<uint32_t> parent) {
  std::string msg = "Recorded as ";
  msg += name;
  // For x, 3 and parent 2 the message is "Recorded as x@3 (from x@2)."; without a parent the part
  // in parentheses is dropped.
  msg += "@" + std::to_string(index);
  if (parent) {
    msg += " (from ";
    msg += name;
    msg += "@" + std::to_string(*parent) + ")";
  }
  msg += ".";
  return msg;
}

// ---- evaluation -------------------------------------------------------------------------------

namespace {

// Recorded values stay alive in the machine even after their revision globals are rebound: every
// one is also kept in a hidden global vector.
void keep_alive(Runtime& rt, VMValue value) {
  if (!value.is_heap_ref()) return;
  VM& vm = rt.vm();
  const InternId name = vm.intern("__agent_revisions__");
  PersistentVector kept;
  if (auto current = vm.get_global(name))
    if (const SeqData* seq = vm.heap_as<SeqData>(*current)) kept = seq->data;
  kept = kept.push_back(value);
  // The value's key goes to maybe_collect, since the rebuilt vector holding it is not yet bound;
  // the new vector is then placed with emplace_no_gc.
  vm.maybe_collect({value.heap_key()});
  HeapKey key = vm.heap.emplace_no_gc<SeqData>(std::move(kept), SeqKind::Vector);
  vm.set_global(name, VMValue::heap_ref(key));
}

}  // namespace

std::optional<std::string> maybe_record_revision(Runtime& rt, AgentJournal& journal, std::string_view name,
                                                 VMValue value, std::optional<uint32_t> parent) {
  if (const auto* revs = journal.revisions(name); revs && !revs->empty())
    if (rt.vm().values_equal(revs->back().value, value)) return std::nullopt;
  auto recorded = journal.record(name, value, parent);
  if (!recorded) return std::nullopt;
  const auto [index, stored_parent] = *recorded;
  // For name x and index 3 the revision is bound as the global "x@3".
  rt.define(std::string(name) + "@" + std::to_string(index), value);
  keep_alive(rt, value);
  return lineage_message(name, index, stored_parent);
}

VMValue build_revisions_result(Runtime& rt, const AgentJournal& journal, std::string_view symbol) {
  const auto* revs = journal.revisions(symbol);
  if (!revs) return VMValue::nil();
  VM& vm = rt.vm();
  const VMValue k_index = VMValue::keyword(vm.intern("index"));
  const VMValue k_name = VMValue::keyword(vm.intern("name"));
  const VMValue k_value = VMValue::keyword(vm.intern("value"));
  // The objects of one answer are reachable only from the answer being built: no collection
  // until it is complete.
  vm.heap.inhibit_gc();
  PersistentVector::Builder items;
  for (const Revision& r : *revs) {
    PersistentMap map;
    // Keyword keys: no key to make canonical.
    map = map.insert(k_index, VMValue::integer(r.index));
    map = map.insert(k_name, vm.alloc_string(std::string(symbol) + "@" + std::to_string(r.index)));
    map = map.insert(k_value, r.value);
    items.push_back(vm.intern_map(std::move(map)));
  }
  VMValue answer = vm.intern_seq(SeqKind::Vector, items.finish());
  vm.heap.allow_gc();
  return answer;
}

EvalResult<std::vector<AgentEvalResult>> eval_str_agent(Runtime& rt, std::string_view text, InternId source,
                                                        AgentJournal& journal) {
  // Every form is read before any runs, so a reading error leaves the runtime and journal
  // untouched.
  auto forms = reader::read_str_with_source(text, source);
  if (!forms.ok()) return fail(EvalError::parse(std::move(forms).error()));
  std::vector<AgentEvalResult> results;
  // The values of the forms evaluated so far are rooted while the later ones run.
  std::vector<VMValue>& roots = rt.vm().native_roots;
  struct Unroot {
    std::vector<VMValue>& roots;
    size_t base;
    ~Unroot() { roots.resize(base); }
  } unroot{roots, roots.size()};
  if (forms->empty()) {
    // Empty text, or text of only comments, answers one nil result with no message.
    results.push_back(AgentEvalResult{VMValue::nil(), std::nullopt});
    return results;
  }
  for (const Value& form : *forms) {
    FormKind kind = classify_form(form);
    if (kind.tag == FormKind::Tag::RevisionsQuery) {
      // A revisions query is answered from the journal without being compiled or run.
      results.push_back(AgentEvalResult{build_revisions_result(rt, journal, kind.name), std::nullopt});
      // Each result is rooted so that collections triggered by later forms cannot free values
      // already answered.
      roots.push_back(results.back().value);
      continue;
    }
    auto value = rt.eval_expr(form);
    if (!value.ok()) return fail(std::move(value).error());
    std::optional<std::string> message;
    switch (kind.tag) {
      // A Def passes no parent, so record makes it descend from the name's latest revision, if
      // any; updaters pass that latest index explicitly.
      case FormKind::Tag::Def: message = maybe_record_revision(rt, journal, kind.name, *value, std::nullopt); break;
      case FormKind::Tag::Updater:
      case FormKind::Tag::ThreadedUpdater:
        message = maybe_record_revision(rt, journal, kind.name, *value, journal.latest_index(kind.name));
        break;
      case FormKind::Tag::RevisionsQuery:
      case FormKind::Tag::Other: break;
    }
    results.push_back(AgentEvalResult{*value, std::move(message)});
    roots.push_back(*value);
  }
  return results;
}

}  // namespace varneth::vm
