// The embedding engine: owns a Runtime, installs the default console and random handlers, registers
// host functions and host effect handlers, and runs agent evaluation.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "embed/error.h"
#include "runtime/agent.h"
#include "runtime/runtime.h"
#include "embed/value.h"

namespace varneth::embed::engine {

class Engine {
 public:
  // With the stdlib, no host handlers.
  static error::Result<Engine> create();
  // Neither stdlib nor host handlers.
  static Engine bare();
  // With the stdlib and the default console and random handlers.
  static error::Result<Engine> with_default_handlers();

  error::Status install_default_handlers();

  error::Result<vm::VMValue> eval(std::string_view src);
  error::Result<vm::VMValue> eval_with_source(std::string_view src, std::string_view source_name);
  void define(std::string_view name, vm::VMValue v) { runtime_.define(name, v); }
  // Registers a host function under the name (a name registered again refers to the newest).
  error::Status define_fn(std::string_view name, vm::DynamicNativeFunc fn);
  // Installs the host handler of the effect bound to the global `effect`, replacing any earlier
  // one; EffectNotFound when there is no such effect.
  error::Status register_handler(std::string_view effect, vm::NativeHandler handler);
  std::optional<uint64_t> effect_id(std::string_view name) const;

  // Agent evaluation under the source name "<agent>": one result per form, values still runtime
  // values of this engine's machine. The journal's values are kept alive in this machine.
  error::Result<std::vector<vm::AgentEvalResult>> eval_agent(std::string_view src, vm::AgentJournal& journal);

  vm::Runtime& runtime() { return runtime_; }
  vm::VM& machine() { return runtime_.vm(); }
  // After an evaluation abandoned by exhausted memory: the machine as between evaluations.
  void reset_after_abandoned_run();

 private:
  explicit Engine(vm::Runtime rt) : runtime_(std::move(rt)) {}
  vm::Runtime runtime_;
};

// One result of an agent evaluation as exchange values.
struct AgentResult {
  value::Value value;
  std::optional<std::string> lineage_message;
};
// The text of agent results: each value's display and its lineage message, one per line, without
// a final newline.
std::string agent_text(const std::vector<AgentResult>& results);

// The machine error for a failure of a host callable: a Handler error becomes the value error
// "handler error: {}"; an interrupting one ends the evaluation out of the language's reach.
vm::VMError host_error(const error::Error& err);
// An evaluation error of the runtime as an error of this layer.
error::Error from_eval_error(const vm::EvalError& err);
// The same, located: where in the text `src`, read under the source `source`, it failed.
error::Error from_eval_error(const vm::EvalError& err, const vm::VM& m, std::string_view src, InternId source);

// The default handlers (stateless).
vm::NativeHandler default_console_handler();
vm::NativeHandler default_random_handler();

}  // namespace varneth::embed::engine
