"""Typed use of the module, checked by mypy against the installed stubs."""
from __future__ import annotations

from fractions import Fraction
from typing import Any, Optional

import varneth


def handler(op: str, args: list[Any]) -> varneth.HandlerReply:
    return ("resume", f"{op}: {len(args)}")


engine: varneth.Engine = varneth.Engine()
bare: varneth.Engine = varneth.Engine.bare()
defaults: varneth.Engine = varneth.Engine.with_defaults()
total: int = engine.eval("(+ 1 2)")
named = engine.eval_with_source(src="(/ 1 3)", source_name="<usage>")
engine.define("point", {"x": 1, "ratio": Fraction(1, 2), "tags": frozenset({varneth.Keyword("a")})})
engine.define_fn("greet", lambda name: f"hello, {name}")
bare.register_handler("console", handler)
bare.register_handler("random", lambda op, args: ("resume", 4))
ident: Optional[int] = engine.effect_id("console")

journal = varneth.AgentJournal()
for result in engine.eval_agent("(def x 1)", journal):
    message: Optional[str] = result["lineage_message"]
    value = result["value"]
text: str = engine.eval_text("(def x 2)", journal)

pieces: list[str] = []
engine.set_output(pieces.append)
engine.set_input(lambda: None)
engine.set_time_limit(0.5)
engine.set_keyword_keys(True)
engine.eval('(println "x")')
engine.set_output(None)
engine.set_input(None)
engine.set_time_limit(None)
version: str = varneth.__version__
engine.set_memory_limit(200_000_000)
held: int = engine.memory_used()
try:
    engine.eval("(count (range 10))")
except varneth.MemoryLimitExceeded:
    pass
engine.set_memory_limit(None)

key = varneth.Keyword(name="k")
key_name: str = key.name
table = {key: 1}
edn = varneth.parse_edn("{:a [1 2]}")

try:
    engine.eval("(/ 1 0)")
except varneth.EvalError as err:
    print(err)
    where: tuple[Optional[str], Optional[int], Optional[int]] = (err.source, err.line, err.column)
    for function, source, line, column in err.trace:
        print(function or "<top level>", source, line, column)
except (varneth.CompileError, varneth.HandlerError, varneth.EffectNotFoundError, varneth.TimeLimitExceeded):
    pass
except varneth.VarnethError:
    pass
print(varneth.__all__)
