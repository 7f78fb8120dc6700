// The agent journal: the numbered revisions of every name that an agent evaluation defines or
// updates, the classification of top-level forms that decides what is recorded, and agent
// evaluation itself on a Runtime.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reader/form.h"
#include "runtime/runtime.h"
#include "vm/value.h"

namespace varneth::vm {

struct Revision {
  uint32_t index = 0;
  VMValue value;
  std::optional<uint32_t> parent;
};

struct SymbolJournal {
  std::string root;
  uint32_t next_index = 1;
  std::vector<Revision> revisions;  // never empty once created
};

class AgentJournal {
 public:
  // Records a new revision of `name`; none when the name is not journaled (it contains "@").
  // The parent is `parent` when given, else the name's latest revision, if any.
  std::optional<std::pair<uint32_t, std::optional<uint32_t>>> record(std::string_view name, VMValue value,
                                                                       std::optional<uint32_t> parent);
  // The name's revisions in recording order, or null when it has none.
  const std::vector<Revision>* revisions(std::string_view name) const;
  std::optional<uint32_t> latest_index(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, SymbolJournal, Hash, std::equal_to<>> journals_;
};

// The class of one top-level form, decided on the form as read (before macro expansion).
struct FormKind {
  enum class Tag : uint8_t { Def, Updater, ThreadedUpdater, RevisionsQuery, Other };
  Tag tag = Tag::Other;
  std::string name;  // Def: the name; (Threaded)Updater: the root; RevisionsQuery: the symbol
};

FormKind classify_form(const Value& form);
// The name of a symbol without namespace (after removing span wrappers), or none.
std::optional<std::string_view> symbol_name(const Value& form);
bool is_whitelisted_updater(std::string_view name);
bool is_data_last_updater(std::string_view name);
std::string lineage_message(std::string_view name, uint32_t index, std::optional<uint32_t> parent);

struct AgentEvalResult {
  VMValue value;
  std::optional<std::string> lineage_message;
};

// Agent evaluation of a text on a runtime: each form classified, evaluated (a revisions query is
// answered from the journal instead), and definitions and updates recorded as revisions bound to
// the globals "{name}@{index}". The first failing form ends the call with its error; what earlier
// forms did stays.
EvalResult<std::vector<AgentEvalResult>> eval_str_agent(Runtime& rt, std::string_view text, InternId source,
                                                        AgentJournal& journal);
// Records `value` as a revision of `name` unless it equals the latest one; the lineage message.
std::optional<std::string> maybe_record_revision(Runtime& rt, AgentJournal& journal, std::string_view name,
                                                 VMValue value, std::optional<uint32_t> parent);
// The answer of (revisions 'symbol): nil, or a vector of {:index :name :value} maps.
VMValue build_revisions_result(Runtime& rt, const AgentJournal& journal, std::string_view symbol);

}  // namespace varneth::vm
