"""A first look at varneth: evaluate text, exchange values, call Python from the language,
serve an effect from Python, and keep an agent journal."""
import varneth

engine = varneth.Engine()
print(engine.eval("(+ 1 2)"))  # 3

# Values cross both ways as copies.
engine.define("point", {"x": 1, "y": 2})
print(engine.eval('(get point "y")'))  # 2

# Python functions serve as host functions.
engine.define_fn("greet", lambda name: f"hello, {name}")
print(engine.eval('(greet "world")'))  # hello, world

# Language functions and keywords.
print(engine.eval("(defn sq [x] (* x x)) (map sq [1 2 3])"))  # [1, 4, 9]
print(engine.eval("{:lang :varneth}"))  # {Keyword("lang"): Keyword("varneth")}

# The console effect prints through the default handler.
engine.eval('(console/println "printed by the console effect")')

# A Python callable can handle an effect instead.
bare = varneth.Engine.bare()
bare.register_handler("console", lambda op, args: ("resume", f"{op} handled in Python"))
print(bare.eval('(console/print "ignored")'))  # print handled in Python

# Agent mode records every new value of a name as a numbered revision.
journal = varneth.AgentJournal()
print(engine.eval_text("(def x 1) (def x 2) (revisions 'x)", journal))

try:
    engine.eval("(/ 1 0)")
except varneth.EvalError as err:
    print("error:", err)  # error: Division by zero
