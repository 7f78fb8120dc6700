"""Random well-typed programs whose answers a Python model computes.

Each program comes from one of the kinds in KINDS and is rendered more than once from the same
random choices: as written (so that the compiler fuses what it can: compare-and-jump words,
AddK/SubK, keyword and map words, clause choice of `match`), and with its constants passed
through `identity` and its calls made through `apply` (so that the plain calls run instead).
`match` programs also run as a function of several clauses with the same patterns. Every
rendering must give the model's answer, or the model's error text.

Kinds: `match` and clause choice (data values, vectors, lists and strings of each length, nested
and map patterns, guards, failing clauses before later ones, many clauses, matches in loops with
captured locals, subjects and guards that perform effects) and recursive evaluators of data
values; `and`/`or` as tests of if/when/when-not/if-not/cond and as values, with side effects
logged in order, comparisons of locals with constants, with locals and off the stack, in loops
counting up and down; the map words (assoc of 1-9 pairs on maps of 0-40 entries, held alone or
also kept, get and keyword calls with defaults on maps, nil, vectors, sets, data values and other
values, map calls, contains?, dissoc, counts kept by a fold, the words on what they refuse);
effect handlers whose clauses call k once (in and out of tail position, under another name,
through a closure), abort, nest, fail, resume twice, or call an earlier k, with performs in
loops, in called functions and in callbacks of natives; globals redefined between calls from the
same call sites; arithmetic on integers near the 64-bit edge, ratios, floats and mixed operands.
Errors a handler of `exn` resumes give the resumed value in place of the failing word's.

Run this file as a script for a longer search: `python tests/test_random_programs.py N [seed]`.
"""
import math
import random
import sys
from fractions import Fraction

import pytest

import varneth

I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1


class VErr(Exception):
    """A language error the model predicts, with its text."""


class Unordered(Exception):
    """An answer that depends on an order the language leaves open."""


class Var:
    """A data value of the model: its type index, variant index and fields."""

    def __init__(self, tag, fields):
        self.tag, self.fields = tag, list(fields)


class Sym:
    """A symbol of the model (it comes back as its name)."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return isinstance(other, Sym) and other.name == self.name


class Lst(list):
    """A list of the model (a plain Python list stands for a vector); both come back as lists."""


def kw(name):
    return varneth.Keyword(name)


# ---------------------------------------------------------------------------------------------
# The model's values: int, float, None, bool, str, Keyword, list (a vector, or a list when it is
# a rest binding), dict, Var.

def is_num(v):
    return isinstance(v, (int, float, Fraction)) and not isinstance(v, bool)


def as_float(v):
    """A number as a double: a ratio is its numerator over its denominator, each a double first."""
    return float(v.numerator) / float(v.denominator) if isinstance(v, Fraction) else float(v)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def lang_eq(a, b):
    """The language's `=`."""
    if is_num(a) and is_num(b):
        return as_float(a) == as_float(b) if isinstance(a, float) or isinstance(b, float) else a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(lang_eq(x, y) for x, y in zip(a, b))
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(lang_eq(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(any(lang_eq(k, j) and lang_eq(v, w) for j, w in b.items())
                                        for k, v in a.items())
    if isinstance(a, Var):
        return a.tag == b.tag and len(a.fields) == len(b.fields) and all(map(lang_eq, a.fields, b.fields))
    return a == b


def truthy(v):
    return v is not None and v is not False


def fits(n):
    """An exact result in its normal form: an Int, or a Ratio of two 64-bit parts."""
    n = Fraction(n)
    if not (I64_MIN <= n.numerator <= I64_MAX and n.denominator <= I64_MAX):
        raise VErr("Type error: ratio overflow")
    return n.numerator if n.denominator == 1 else n


def num_op(op, a, b, native=False):
    """`op` on two numbers, by the loop's word or (`native`) by the native of that name."""
    if not (is_num(a) and is_num(b)):
        raise VErr(f"Type error: {op} requires numbers" if native else "Type error: expected numbers")
    if isinstance(a, float) or isinstance(b, float):
        a, b = as_float(a), as_float(b)
        return {"+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b}[op]()
    return fits({"+": a + b, "-": a - b, "*": a * b}[op])


def compare(op, a, b, native=False):
    """`op` on two values, by the loop's word or (`native`) by the native of that name."""
    if not (is_num(a) and is_num(b)):
        raise VErr("Type error: comparison requires numbers" if native else "Type error: expected numbers")
    nan = any(isinstance(v, float) and math.isnan(v) for v in (a, b))
    if nan and (native or isinstance(a, Fraction) or isinstance(b, Fraction)):
        raise VErr("Type error: invalid float")  # the loop's word: false, but against a ratio
    if isinstance(a, float) or isinstance(b, float):
        a, b = as_float(a), as_float(b)
    return {"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op]


def same(got, want):
    """Equal values of the same kinds (an Int never stands for a Float, nor a Bool for an Int)."""
    if isinstance(want, Var):
        return got == f"variant(tag={want.tag})"
    if isinstance(want, Sym):
        return got == want.name
    if isinstance(want, float):
        return isinstance(got, float) and (got == want or (math.isnan(got) and math.isnan(want)))
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(map(same, got, want))
    if type(got) is not type(want):
        return False
    if isinstance(want, list):
        return len(got) == len(want) and all(map(same, got, want))
    if isinstance(want, dict):
        return got.keys() == want.keys() and all(same(got[k], want[k]) for k in want)
    return got == want


def lit(v):
    """The program text of a model value."""
    if v is None:
        return "nil"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return {math.inf: "(Infinity)", -math.inf: "(-Infinity)"}.get(v, repr(v)) if not math.isnan(v) else "(NaN)"
    if isinstance(v, str):
        return f'"{v}"'
    if isinstance(v, Fraction):
        return f"{v.numerator}/{v.denominator}"
    if isinstance(v, Sym):
        return "'" + v.name
    if isinstance(v, varneth.Keyword):
        return ":" + v.name
    if isinstance(v, dict):
        return "{" + " ".join(f"{lit(k)} {lit(x)}" for k, x in v.items()) + "}"
    if isinstance(v, set):
        return "#{" + " ".join(lit(x) for x in v) + "}"
    if isinstance(v, Var):
        name = VARIANTS[v.tag & 0xFF][0]
        return f"({name}{''.join(' ' + lit(f) for f in v.fields)})"
    if isinstance(v, Lst):
        return "(list" + "".join(" " + lit(x) for x in v) + ")"
    return "[" + " ".join(lit(x) for x in v) + "]"


class Render:
    """How a program is written: as is, or with constants through `identity` and calls through `apply`."""

    def __init__(self, plain):
        self.plain = plain

    def k(self, text):
        return f"(identity {text})" if self.plain else text

    def call(self, op, *args):
        return f"(apply {op} [{' '.join(args)}])" if self.plain else f"({op} {' '.join(args)})"


# ---------------------------------------------------------------------------------------------
# match and clause choice

DATA = "(defdata Sh (Ci [r]) (Re [w h]) (Do []))"
VARIANTS = [("Ci", 1), ("Re", 2), ("Do", 0)]
SH_TYPE = None  # the type id of Sh in a fresh engine, read once


def sh_tag(i):
    return (SH_TYPE << 8) | i


def scalar(rng):
    return rng.choice([0, 1, 2, -3, 7, 1.0, 2.5, 0.0, 7.0, None, True, False, kw("a"), kw("b"), "s", "t", "ab",
                       Fraction(1, 2), Sym("sa"), Sym("sb")])


def literal_for(rng, v):
    """A literal `=` to `v`: now and then a number of another kind (1 for 1.0, 0.5 for 1/2)."""
    if is_num(v) and rng.random() < 0.4:
        if isinstance(v, float) and v.is_integer():
            return int(v)
        return float(v) if is_int(v) or isinstance(v, Fraction) else v
    return v


def pattern_lit(c):
    """A literal pattern: a symbol is written with a namespace (the pattern `q/sa` matches `sa`)."""
    return f"q/{c.name}" if isinstance(c, Sym) else lit(c)


def subject(rng, depth=0):
    r = rng.random()
    if depth > 2 or r < 0.35:
        return scalar(rng)
    if r < 0.6:
        items = [subject(rng, depth + 1) for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 4]))]
        return Lst(items) if rng.random() < 0.3 else items
    if r < 0.8:
        i = rng.randrange(3)
        return Var(sh_tag(i), [subject(rng, depth + 1) for _ in range(VARIANTS[i][1])])
    m = {k: subject(rng, depth + 1) for k in rng.sample([kw("a"), kw("b"), kw("c"), 1], rng.randint(0, 2))}
    if rng.random() < 0.15:  # a map past the small flat size
        m.update({100 + i: i for i in range(rng.randint(10, 30))})
    return m


class Names:
    def __init__(self):
        self.n = 0
        self.bound = []

    def fresh(self):
        self.n += 1
        name = f"x{self.n}"
        self.bound.append(name)
        return name


def pattern(rng, v, names, depth=0):
    """(text, model pattern), most often shaped after the value `v` so that it may match."""
    shaped = v is not None and rng.random() < 0.75
    if depth > 2 or rng.random() < 0.2:
        r = rng.random()
        if r < 0.4:
            name = names.fresh()
            return name, ("bind", name)
        if r < 0.6:
            return "_", ("wild",)
        c = literal_for(rng, v) if shaped and not isinstance(v, (list, dict, Var)) else scalar(rng)
        return pattern_lit(c), ("lit", c)
    if isinstance(v, (list, str)) and shaped:
        items = list(v) if isinstance(v, list) else list(v)
        if rng.random() < 0.2:  # another length
            items = items[:-1] if items and rng.random() < 0.5 else items + [scalar(rng)]
        split = len(items) if rng.random() < 0.6 else rng.randint(0, len(items))
        req = [pattern(rng, x, names, depth + 1) for x in items[:split]]
        texts, pats = [t for t, _ in req], [p for _, p in req]
        rest = None
        if split < len(items) or rng.random() < 0.2:
            rt, rest = pattern(rng, Lst(items[split:]), names, depth + 1) if rng.random() < 0.5 else \
                ((lambda n: (n, ("bind", n)))(names.fresh()))
            texts += ["&", rt]
        as_name = None
        if rng.random() < 0.15:
            as_name = names.fresh()
            texts += [":as", as_name]
        return "[" + " ".join(texts) + "]", ("seq", pats, rest, as_name)
    if isinstance(v, Var) and shaped or (not shaped and rng.random() < 0.3):
        i = v.tag & 0xFF if isinstance(v, Var) and rng.random() < 0.8 else rng.randrange(3)
        fields = v.fields if isinstance(v, Var) and (v.tag & 0xFF) == i else [scalar(rng) for _ in range(VARIANTS[i][1])]
        subs = [pattern(rng, f, names, depth + 1) for f in fields]
        text = f"({VARIANTS[i][0]}{''.join(' ' + t for t, _ in subs)})"
        return text, ("var", sh_tag(i), [p for _, p in subs])
    if isinstance(v, dict) and shaped or (not shaped and rng.random() < 0.3):
        keys = list(v) if isinstance(v, dict) else []
        keys = rng.sample(keys + [kw("c"), kw("d")], rng.randint(0, min(2, len(keys) + 1)))
        entries, texts, defaults = [], [], {}
        for key in keys:
            t, p = pattern(rng, v.get(key) if isinstance(v, dict) else None, names, depth + 1)
            if any(t == other.rsplit(" ", 1)[0] for other in texts):
                continue  # equal patterns are one key of the pattern's map
            entries.append((key, p))
            texts.append(f"{t} {lit(key)}")
            if rng.random() < 0.3:
                defaults[key] = scalar(rng)
        if defaults:
            # a default is a constant, not evaluated: a symbol is written bare
            texts.append(":or {" + " ".join(f"{lit(k)} {d.name if isinstance(d, Sym) else lit(d)}"
                                            for k, d in defaults.items()) + "}")
        as_name = None
        if rng.random() < 0.15:
            as_name = names.fresh()
            texts.append(f":as {as_name}")
        return "{" + " ".join(texts) + "}", ("map", entries, defaults, as_name)
    if rng.random() < 0.5:
        name = names.fresh()
        return name, ("bind", name)
    c = literal_for(rng, v) if shaped and not isinstance(v, (list, dict, Var)) else scalar(rng)
    return pattern_lit(c), ("lit", c)


def match_pat(p, v, env):
    """Whether the model pattern `p` matches `v`, binding names into `env`; raises the matcher's errors."""
    kind = p[0]
    if kind == "bind":
        env[p[1]] = v
        return True
    if kind == "wild":
        return True
    if kind == "lit":
        return lang_eq(p[1], v)
    if kind == "seq":
        _, req, rest, as_name = p
        if v is None:
            return False
        if not isinstance(v, (list, str)):
            raise VErr("Type error: expected sequential")
        items = list(v)
        if len(items) < len(req) or (rest is None and len(items) != len(req)):
            return False
        for sub, x in zip(req, items):
            if not match_pat(sub, x, env):
                return False
        if rest is not None and not match_pat(rest, Lst(items[len(req):]), env):
            return False
        if as_name:
            env[as_name] = v
        return True
    if kind == "map":
        _, entries, defaults, as_name = p
        if v is None:
            return False
        if not isinstance(v, dict):
            raise VErr("Type error: expected map")
        if as_name:
            env[as_name] = v
        # the entries are tried in the pattern map's own order, which differs between runs: an
        # answer that depends on it (one entry fails, another raises) is no answer of the model
        fails, errors = 0, set()
        for key, sub in entries:
            x = v.get(key)
            if x is None:
                x = defaults.get(key)
            try:
                fails += not match_pat(sub, x, env)
            except VErr as e:
                errors.add(str(e))
        if errors and (fails or len(errors) > 1):
            raise Unordered()
        if errors:
            raise VErr(errors.pop())
        return not fails
    _, tag, subs = p
    if not isinstance(v, Var) or v.tag != tag:
        return False
    return all(match_pat(sub, x, env) for sub, x in zip(subs, v.fields))


GUARDS = [  # (text over a name, model)
    ("(number? {x})", is_num),
    ("(nil? {x})", lambda x: x is None),
    ("(and (number? {x}) (> {x} 1))", lambda x: is_num(x) and x > 1),
    ("(or (keyword? {x}) (string? {x}))", lambda x: isinstance(x, (varneth.Keyword, str))),
    ("(not (= {x} 1))", lambda x: not lang_eq(x, 1)),
]


def clause_choice(rng, r, form):
    """A `match` over random subjects, as a match form or as a function of clauses ("clauses"), in a loop or not."""
    subjects = [subject(rng) for _ in range(rng.randint(1, 5))]
    guarded = rng.random() < 0.3  # then only as clauses: `match` has no guards
    clauses = []
    for c in range(rng.randint(1, 5) if rng.random() < 0.85 else rng.randint(8, 40)):  # many: a clause index
        names = Names()
        t, p = pattern(rng, rng.choice(subjects), names)
        guard = None
        if guarded and names.bound and rng.random() < 0.5:
            g = rng.choice(GUARDS)
            x = rng.choice(names.bound)
            guard = (g[0].format(x=x), g[1], x)
        clauses.append((t, p, list(names.bound), guard))
    if rng.random() < 0.6:
        clauses.append(("_", ("wild",), [], None))
    if form == "match" and any(g for *_, g in clauses):
        return None

    one = rng.random() < 0.5  # one subject, else a loop over them all
    tail = rng.random() < 0.5  # the one subject's match in tail position of a function
    captures = not one and rng.random() < 0.5  # the clauses read the loop's counter
    # under a handler, the subject, each guard's answer and each clause number go through an
    # effect whose clause resumes with the value, at once or waiting to add it to the end
    eff, waits = rng.random() < 0.3, rng.random() < 0.5
    performed = []
    # under a handler of errors that resumes: a call that fails (no clause, or a pattern that cannot
    # take its value apart) has the value `again`
    resuming, again = rng.random() < 0.25, rng.choice([kw("r"), None, 0])

    def perform(text):
        return f"(Ey/y {text})" if eff else text

    def answer(v, i):
        try:
            return chosen(v, i)
        except VErr:
            if resuming:
                return again
            raise

    def chosen(v, i):
        performed.append(v)
        for idx, (_, p, bound, guard) in enumerate(clauses):
            env = {}
            if match_pat(p, v, env) and (guard is None or performed.append(guard[1](env[guard[2]])) or performed[-1]):
                performed.append(idx)
                return [idx] + ([i] if captures else []) + [env[n] for n in bound]
        raise VErr("No matching clause")

    def body(idx, bound):
        bound = (["i"] if captures else []) + bound
        first = perform(r.k(str(idx)))
        return r.call("vector", first, *bound) if r.plain else f"[{first}{''.join(' ' + n for n in bound)}]"

    fn = ""
    if form == "clauses":
        fn = "(fn " + " ".join(
            f"([{t}{' :when ' + perform(g[0]) if g else ''}] {body(i, b)})" for i, (t, _, b, g) in enumerate(clauses)) + ")"
        if captures:  # a closure made in the loop
            head, fn = (lambda s, made=fn: f"({made} {s})"), ""
        else:
            head, fn = (lambda s: f"(mf {s})"), f"(def mf {fn})"
    else:
        head = lambda s: f"(match {s} " + " ".join(f"{t} {body(i, b)}" for i, (t, _, b, _) in enumerate(clauses)) + ")"
    read = "(do (swap! READS inc) " + perform("{}") + ")"
    try:
        if one:
            s = subjects[0]
            if tail:
                src = f"(defn run [s] {head('s')}) [(run {read.format(r.k(lit(s)))}) @READS]"
            else:
                src = f"[{head(read.format(r.k(lit(s))))} @READS]"
            want = [answer(s, 0), 1]
        else:  # the results gathered by recur
            src = (f"(def SUBJ {lit(subjects)}) [(loop [i 0 acc []] (if (< i (count SUBJ)) "
                   f"(recur (inc i) (conj acc {head(read.format('(nth SUBJ i)'))})) acc)) @READS]")
            want = [[answer(s, i) for i, s in enumerate(subjects)], len(subjects)]
    except VErr as e:
        want = e
    except Unordered:
        return None
    if resuming:
        src = f"(with-handler [exn] {src} :handle (raise [e k] (k {lit(again)})))"
    if eff:
        src = f"(with-handler [Ey] {src} :handle (y [x k] {'(let [r (k x)] (conj r x))' if waits else '(k x)'}))"
        if waits and not isinstance(want, VErr):
            want += performed[::-1]
    return f"{DATA} (def READS (atom 0)) (def Ey (effect (y [x]))) {fn} {src}", want


TREE_DATA = "(defdata Ex (Num [n]) (Add [a b]) (Mul [a b]) (Neg [a]) (Pair [p]))"


def tree(rng, depth=0):
    """(text, model value) of an expression tree of data values; Pair holds a vector [a b]."""
    r = rng.random()
    if depth > 4 or r < 0.3:
        n = rng.choice([0, 1, -2, 7, 1.5, Fraction(1, 3)] if rng.random() < 0.9 else [I64_MAX, I64_MIN, 3037000500])
        return f"(Num {lit(n)})", ("num", n)
    if r < 0.55:
        (ta, a), (tb, b) = tree(rng, depth + 1), tree(rng, depth + 1)
        return f"(Add {ta} {tb})", ("add", a, b)
    if r < 0.75:
        (ta, a), (tb, b) = tree(rng, depth + 1), tree(rng, depth + 1)
        return f"(Mul {ta} {tb})", ("mul", a, b)
    if r < 0.9:
        ta, a = tree(rng, depth + 1)
        return f"(Neg {ta})", ("neg", a)
    (ta, a), (tb, b) = tree(rng, depth + 1), tree(rng, depth + 1)
    return f"(Pair [{ta} {tb}])", ("pair", a, b)


def tree_value(t):
    kind = t[0]
    if kind == "num":
        return t[1]
    if kind == "neg":
        v = tree_value(t[1])
        return -v if isinstance(v, float) else fits(-v)
    if kind == "pair":  # the larger of the two
        a, b = tree_value(t[1]), tree_value(t[2])
        return b if compare(">", b, a) else a
    return num_op("+" if kind == "add" else "*", tree_value(t[1]), tree_value(t[2]))


def interp(rng, r, form):
    """A recursive evaluator of expression trees of data values, written as a `match` in tail
    position or as a function of clauses; a nested vector pattern takes Pair apart."""
    t, model = tree(rng)
    zero = r.k("0")
    bodies = [("(Num n)", "n"), ("(Add a b)", "(+ (ev a) (ev b))"), ("(Mul a b)", "(* (ev a) (ev b))"),
              ("(Neg a)", f"(- {zero} (ev a))" if rng.random() < 0.5 else "(- (ev a))"),
              ("(Pair [a b])", "(let [x (ev a) y (ev b)] (if (> y x) y x))")]
    rng.shuffle(bodies)  # the order of the clauses does not change the answer
    if form == "match":
        fn = "(defn ev [e] (match e " + " ".join(f"{p} {b}" for p, b in bodies) + "))"
    else:
        fn = "(defn ev " + " ".join(f"([{p}] {b})" for p, b in bodies) + ")"
    src = f"{TREE_DATA} {fn} (ev {t})"
    try:
        want = tree_value(model)
        if isinstance(want, Fraction) or is_int(want):
            want = fits(want)
    except VErr as e:
        want = e
    return src, want


# ---------------------------------------------------------------------------------------------
# and / or as tests and values

ANDOR_VALUES = [0, 1, 2, -1, 7, 1.5, -0.5, 2.0, None, False, True, kw("a"), 9007199254740993, 9007199254740992.0,
                Fraction(1, 2), Fraction(-7, 3), math.nan]


def andor(rng, r):
    """Nested and/or/not over comparisons of locals with constants and with locals, each leaf logged
    when it runs; the test of an if/when/when-not/if-not/cond or the value itself."""
    # under a handler of errors that resumes: a failing comparison's value is then `again`
    resuming, again = rng.random() < 0.3, rng.choice([True, False, None, 0])
    nums = [v for v in ANDOR_VALUES if is_num(v)]
    env = {n: rng.choice(nums if rng.random() < 0.75 else ANDOR_VALUES) for n in "abc"}
    counter = [0]

    def logged(text, value, log_it):
        counter[0] += 1
        n = counter[0]
        if log_it:
            return f"(do (swap! LOG conj {n}) {text})", n, value
        return text, None, value

    def leaf():
        x = rng.choice("abc")
        r0 = rng.random()
        if r0 < 0.25:
            return x, lambda e, log: e[x]
        if r0 < 0.65:
            op = rng.choice(["<", "<=", ">", ">=", "=", "not="])
            y = rng.choice("abc") if rng.random() < 0.4 else None
            c = rng.choice(ANDOR_VALUES) if y is None else None
            if op in ("<", "<=", ">", ">=") and rng.random() < 0.85:  # mostly compare numbers
                c = rng.choice([v for v in ANDOR_VALUES if is_num(v)]) if y is None else None
            rhs = y if y is not None else r.k(lit(c))
            lhs = x if rng.random() < 0.7 else f"(first [{x}])"  # a local, or a value on the stack
            swap = rng.random() < 0.2
            text = r.call(op, *((rhs, lhs) if swap else (lhs, rhs)))

            def ev(e, log, op=op, x=x, y=y, c=c, swap=swap):
                a, b = e[x], (e[y] if y is not None else c)
                if swap:
                    a, b = b, a
                if op == "=":
                    return lang_eq(a, b)
                if op == "not=":
                    return not lang_eq(a, b)
                try:
                    return compare(op, a, b, r.plain)
                except VErr:
                    if resuming:
                        return again
                    raise
            return text, ev
        c = rng.choice(ANDOR_VALUES)
        return r.k(lit(c)), lambda e, log: c

    def tree(depth):
        if depth > 2 or (depth > 0 and rng.random() < 0.35):
            text, ev = leaf()
            if rng.random() < 0.4:
                counter[0] += 1
                n = counter[0]
                return f"(do (swap! LOG conj {n}) {text})", (lambda e, log, ev=ev, n=n: (log.append(n), ev(e, log))[1])
            return text, ev
        op = rng.choice(["and", "or", "not", "and", "or"])
        if op == "not":
            t, ev = tree(depth + 1)
            return f"(not {t})", lambda e, log: not truthy(ev(e, log))
        kids = [tree(depth + 1) for _ in range(rng.choice([0, 1, 2, 2, 3]))]
        text = f"({op}{''.join(' ' + t for t, _ in kids)})"

        def ev(e, log, op=op, kids=kids):
            v = True if op == "and" else None
            for _, k in kids:
                v = k(e, log)
                if truthy(v) != (op == "and"):
                    return v
            return v
        return text, ev

    def handled(text):
        return f"(with-handler [exn] {text} :handle (raise [e k] (k {lit(again)})))" if resuming else text

    t, ev = tree(0)
    form = rng.choice(["value", "if", "when", "when-not", "if-not", "cond", "loop"])
    yes, no = r.k(":yes"), r.k(":no")
    if form == "value":
        text, f = t, lambda v: v
    elif form in ("if", "if-not"):
        text, f = f"({form} {t} {yes} {no})", lambda v: kw("yes") if truthy(v) == (form == "if") else kw("no")
    elif form in ("when", "when-not"):
        text, f = f"({form} {t} {yes})", lambda v: kw("yes") if truthy(v) == (form == "when") else None
    elif form == "cond":
        t2, ev2 = tree(1)
        text = f"(cond {t} {yes} {t2} {no} :else {r.k(':else')})"
        ev0 = ev

        def ev(e, log):
            if truthy(ev0(e, log)):
                return kw("yes")
            return kw("no") if truthy(ev2(e, log)) else kw("else")
        f = lambda v: v
    if form == "loop":  # the same test over each value of `a` in turn
        avals = [rng.choice(ANDOR_VALUES) for _ in range(rng.randint(1, 4))]
        src = (f"(def AV {lit(avals)}) (def LOG (atom [])) " + handled(f"(let [b {lit(env['b'])} c {lit(env['c'])}] "
               f"[(let [av AV] (loop [i 0 acc []] (if (< i (count av)) (let [a (nth av i)] (recur (inc i) (conj acc (if {t} {yes} {no})))) acc))) @LOG])"))
        log, out = [], []
        try:
            for a in avals:
                out.append(kw("yes") if truthy(ev(dict(env, a=a), log)) else kw("no"))
            return src, [out, log]
        except VErr as e:
            return src, e
    src = "(def LOG (atom [])) " + handled(f"(let [a {lit(env['a'])} b {lit(env['b'])} c {lit(env['c'])}] [{text} @LOG])")
    log = []
    try:
        return src, [f(ev(env, log)), log]
    except VErr as e:
        return src, e


# ---------------------------------------------------------------------------------------------
# map words

def map_key(rng):
    r = rng.random()
    if r < 0.5:
        return kw(f"k{rng.randrange(45)}")
    if r < 0.8:
        return rng.randrange(-3, 45)
    return f"s{rng.randrange(45)}"


def map_words(rng, r):
    """A map of 0-40 entries built by assoc, then assoc of 1-9 pairs (present and new keys), get with
    and without defaults, keyword calls with defaults, on maps, nil, vectors, data values and others."""
    n = rng.choice([0, 1, 7, 8, 15, 16, 17, 24, 40, rng.randrange(41)])
    start = {}
    while len(start) < n:
        start[map_key(rng)] = rng.randrange(100)
    pairs = []
    for _ in range(rng.randint(1, 9)):
        key = rng.choice(list(start)) if start and rng.random() < 0.5 else map_key(rng)
        pairs.append((key, rng.choice([rng.randrange(100), None, kw("v"), [1]])))
    built = "(loop [m {} i 0] (if (< i (count KS)) (recur (assoc m (nth KS i) (nth VS i)) (inc i)) m))"
    lines = [f"(def KS {lit(list(start))}) (def VS {lit(list(start.values()))}) (def M0 {built})"]
    want = []
    after = dict(start)
    for key, v in pairs:
        after[key] = v
    def key_text(k):  # a string key is now and then made at run time
        return f'(str "s" {k[1:]})' if isinstance(k, str) and rng.random() < 0.5 else lit(k)
    assoc = r.call("assoc", "M0", *[f"{r.k(key_text(k))} {r.k(lit(v))}" for k, v in pairs])
    lines.append(f"(def M1 {assoc})")
    checks = ["(count M1)", "(= M1 M1B)", "[(empty? M0) (empty? M1)]"]
    want += [len(after), True, [not start, not after]]
    # the same assoc on a map its let holds alone (updated in place), and on one also kept
    lines.append(f"(defn mk [] {built})")
    lines.append(f"(def M2 (let [m (mk)] {assoc.replace('M0', 'm', 1)}))")
    lines.append(f"(def M3 (let [m (mk) kept m] [{assoc.replace('M0', 'm', 1)} kept]))")
    checks += ["(= M2 M1)", "(= M3 [M1 M0])", "(count (second M3))"]
    want += [True, True, len(start)]
    lines.append(f"(def M1B (reduce (fn [m p] (assoc m (first p) (second p))) M0 {lit([[k, v] for k, v in pairs])}))")
    others = {"nil": None, "vec": [5, 6, 7], "data": Var(sh_tag(1), [3, 4]), "int": 5, "str": "abc",
              "float": 1.5, "kw": kw("z"), "set": {kw("w"), 2, 3.0}}
    for _ in range(rng.randint(2, 6)):
        target = rng.choice(["M0", "M1", "M1", "other"])
        key = rng.choice(list(after)) if after and rng.random() < 0.6 else map_key(rng)
        d = rng.choice([None, 0, kw("d")])
        if target == "other":
            name = rng.choice(list(others))
            obj, text = others[name], lit(others[name])
            key = rng.choice([key, 0, 2, 3, -1, kw("w"), kw("h")])
        else:
            obj, text = (start if target == "M0" else after), target
        word = rng.choice(["get", "get-d", "kw", "kw-d"]) if isinstance(key, varneth.Keyword) else rng.choice(["get", "get-d"])
        if isinstance(obj, dict):
            found, val = key in obj, obj.get(key)
        elif isinstance(obj, list):
            found = isinstance(key, int) and 0 <= key < len(obj) and word.startswith("get")
            val = obj[key] if found else None
        elif isinstance(obj, set):  # get answers the key for a member equal to it; a keyword call, the default
            found = word.startswith("get") and any(lang_eq(m, key) for m in obj)
            val = key if found else None
        elif isinstance(obj, Var):
            names = {kw("w"): 0, kw("h"): 1}
            found, val = key in names, obj.fields[names[key]] if key in names else None
        else:
            found, val = False, None
        key_text = lit(key)
        if isinstance(key, str) and rng.random() < 0.5:  # a key made at run time
            key_text = f'(str "s" {key[1:]})'
        if word == "get":
            look = r.call("get", "m", r.k(key_text))
        elif word == "get-d":
            look = r.call("get", "m", r.k(key_text), r.k(lit(d)))
        elif word == "kw":
            look = f"(apply {lit(key)} [m])" if r.plain else f"({lit(key)} m)"
        else:
            look = f"(apply {lit(key)} [m {lit(d)}])" if r.plain else f"({lit(key)} m {r.k(lit(d))})"
        where = rng.choice(["let", "fn", "loop"])  # the value read from a local, a parameter, a loop's local
        if where == "let":
            checks.append(f"(let [m {text}] {look})")
        elif where == "fn":
            lines.append(f"(defn q{len(checks)} [m] {look})")
            checks.append(f"(q{len(checks)} {text})")
        else:
            checks.append(f"(loop [i 0 m {text} out nil] (if (< i 2) (recur (inc i) m {look}) out))")
        want.append(val if found else (d if word.endswith("-d") else None))
    # a map called with a key and a default, contains? and dissoc
    for target, obj in (("M0", start), ("M1", after)):
        key = rng.choice(list(obj)) if obj and rng.random() < 0.6 else map_key(rng)
        if not isinstance(key, str):  # a map call does not make a string key canonical
            checks.append(f"({target} {r.k(lit(key))} :none)")  # apply takes no map
            want.append(obj.get(key, kw("none")) if key in obj else kw("none"))
        checks.append(r.call("contains?", target, r.k(lit(key))))
        want.append(key in obj)
    gone = rng.sample(list(after), min(len(after), rng.randint(0, 3))) + [map_key(rng)]
    every = list(after) + gone
    checks.append(f"(let [d {r.call('dissoc', 'M1', *[lit(k) for k in gone])}] "
                  f"[(count d) (= d M1) (count M1) (mapv (fn [k] (get d k :none)) {lit(every)}) (= d {lit({k: v for k, v in after.items() if k not in gone})})])")
    left = {k: v for k, v in after.items() if k not in gone}
    want.append([len(left), left == after, len(after), [left.get(k, kw("none")) if k in left else kw("none") for k in every], True])
    # counts kept in a map by a fold: the key read, then written
    counted = [map_key(rng) for _ in range(rng.choice([5, 20, 60]))]
    tally = {}
    for key in counted:
        tally[key] = tally.get(key, 0) + 1
    step = rng.choice(["(assoc m k (inc (get m k 0)))", "(update m k (fn [c] (inc (or c 0))))",
                       "(assoc m k (+ 1 (k2 m k)))",
                       # an update whose value goes on: into a store, into the next update, beside m
                       "(let [n (update m k (fn [c] (inc (or c 0))))] n)",
                       "(update (update m k (fn [c] (or c 0))) k (fn [c] (inc c)))",
                       "(first [(update m k (fn [c] (inc (or c 0)))) (count m)])",
                       "(let [v [(count m) (update m k (fn [c] (inc (or c 0))))]] (if (int? (first v)) (second v) v))"])
    lines.append(f"(defn k2 [m k] (get m k 0)) (def TALLY (reduce (fn [m k] {step}) {{}} {lit(counted)}))")
    checks.append("TALLY")
    want.append(tally)
    # the words on what they refuse (or, for assoc, take in part), maybe under a handler of errors
    # that resumes with a value
    refused = "Type error: assoc requires a map, vector, or variant"
    bad = rng.choice([
        ("assoc", ["5", ":w", "9"], refused), ("assoc", ['"s"', ":w", "9"], refused),
        ("assoc", ["#{1}", ":w", "9"], refused), ("assoc", ["(list 1 2)", "0", "9"], refused),
        ("assoc", ["[1 2]", "2", "9"], "Value error: vector index out of bounds"),
        ("assoc", ["[1 2]", "-1", "9"], "Value error: vector index out of bounds"),
        ("assoc", ["[1 2]", ":a", "9"], "Type error: vector index must be integer"),
        ("assoc", ["M1", ":w"], "Wrong number of arguments: expected 3, got 2"),
        ("contains?", ['"abc"', "1"], "Type error: contains? requires a map, set, or vector"),
        ("contains?", ["5", "1"], "Type error: contains? requires a map, set, or vector"),
        ("dissoc", ["[1]", "0"], "Type error: dissoc requires a map"),
        ("dissoc", ["nil", ":a"], "Type error: dissoc requires a map"),
        ("keys", ["[1]"], "Type error: keys requires a map"),
        ("get", ["M1"], "Wrong number of arguments: expected 2, got 1"),
        (":k1", ["M1", "1", "2"], "Wrong number of arguments: expected 1, got 3"),
        ("assoc", ["nil", ":w", "9"], {kw("w"): 9}), ("assoc", ["(Re 1 2)", ":w", "9"], Var(sh_tag(1), [9, 2])),
        ("assoc", ["(Re 1 2)", ":q", "9"], Var(sh_tag(1), [1, 2]))])
    resuming, again = rng.random() < 0.4, rng.choice([kw("r"), None, 7])
    if not isinstance(bad[2], str) or rng.random() < 0.3:
        name, args, answer = bad
        call = f"({name} {' '.join(args)})" if name.startswith(":") and not r.plain else r.call(name, *args)
        if isinstance(answer, Var):  # its fields read back
            call, answer = f"(let [v {call}] [(Re? v) (:w v) (:h v)])", [True] + answer.fields
        checks.append(call)
        if isinstance(answer, str):
            if not resuming:
                return f"{DATA} {' '.join(lines)} [{' '.join(checks)}]", VErr(answer)
            answer = again
        want.append(answer)
    return (f"{DATA} {' '.join(lines)} (with-handler [exn] [{' '.join(checks)}] "
            f":handle (raise [e k] (k {lit(again)})))", want)


# ---------------------------------------------------------------------------------------------
# texts made by str and subs

TEXT_PIECES = ["", "a", "é", "ab", "x€y", "0123456789", "abcdefghijklmnopqrstuvw", "ü" * 12, "k" * 40,
               "long " * 14, "ß" * 33]
TEXT_INTS = [0, 7, -7, 10, 99, -100, 123456789, 10 ** 18, I64_MAX, I64_MIN]


def texts(rng, r):
    """A text grown by str from strings (short and long, ASCII or not), integers, nil and earlier
    versions, in a chain of lets or in a loop that also keeps pieces of each version; pieces taken by
    subs, and lengths counted, of the versions old and new. Two versions grown from one (both may
    extend its text in place) each keep their own text."""
    def part(names, vals):
        c = rng.random()
        if c < 0.3 and names:
            i = rng.randrange(len(names))
            return names[i], vals[i]
        if c < 0.6:
            t = rng.choice(TEXT_PIECES)
            return r.k(lit(t)), t
        if c < 0.9:
            n = rng.choice(TEXT_INTS)
            return r.k(lit(n)), str(n)
        return "nil", ""

    def cut(v):
        n = len(v)
        a = rng.choice([0, 1, n // 2, max(n - 1, 0), n, n + 3])
        b = rng.choice([None, a, a + 1, a + 5, n, n + 2, max(a - 1, 0)])
        return a, b, (v[a:] if b is None else v[a:b])

    shape = rng.choice(["lets", "loop"])
    if shape == "lets":
        start = rng.choice(TEXT_PIECES + ["k" * 70])
        names, vals, binds = ["s0"], [start], [f"s0 {r.k(lit(start))}"]
        for i in range(1, rng.randint(2, 7)):
            prev = names[-1] if rng.random() < 0.7 else rng.choice(names)
            if rng.random() < 0.25:
                a, b, got = cut(vals[names.index(prev)])
                text = r.call("subs", prev, *([str(a)] if b is None else [str(a), str(b)]))
            else:
                parts = [part(names, vals) for _ in range(rng.randint(0, 3))]
                text = r.call("str", prev, *[p for p, _ in parts])
                got = vals[names.index(prev)] + "".join(v for _, v in parts)
            names.append(f"s{i}")
            vals.append(got)
            binds.append(f"s{i} {text}")
        checks, want = [], []
        for name, v in zip(names, vals):
            a, b, got = cut(v)
            checks.append(f"[{name} {r.call('string-length', name)} {r.call('subs', name, *([str(a)] if b is None else [str(a), str(b)]))}]")
            want.append([v, len(v), got])
        return f"(let [{' '.join(binds)}] [{' '.join(checks)}])", want
    start = rng.choice(["", "k" * 70, "ü" * 40])
    steps = rng.randint(1, 30)
    pieces = [part([], []) for _ in range(rng.randint(1, 2))]
    k = rng.randrange(4)
    src = (f"(loop [i 0 s {lit(start)} kept []] (if (< i {steps}) "
           f"(let [t {r.call('str', 's', *[p for p, _ in pieces], 'i')}] (recur (inc i) t (conj kept (subs t {k}) (str s \"!\"))))"
           f" [s (string-length s) kept]))")
    s_val, kept = start, []
    for i in range(steps):
        t = s_val + "".join(v for _, v in pieces) + str(i)
        kept += [t[k:], s_val + "!"]
        s_val = t
    return src, [s_val, len(s_val), kept]


# ---------------------------------------------------------------------------------------------
# effect handlers

class Resumed(Exception):
    pass


def handled(body, clauses):
    """A deep handler of the model: `body` is a generator yielding (op, arg) and taking the answer;
    each clause is a generator function of (arg, k) where k(v) resumes once. Operations this
    handler has no clause for go on to the enclosing one."""
    def resume(v):
        try:
            req = body.send(v)
        except StopIteration as s:
            return s.value
        while req[0] not in clauses:
            answer = yield req
            try:
                req = body.send(answer)
            except StopIteration as s:
                return s.value
        used = [False]

        def k(x):
            if used[0]:
                raise VErr("Invalid continuation")
            used[0] = True
            return (yield from resume(x))
        return (yield from clauses[req[0]](req[1], k))
    return resume(None)


def run_model(gen):
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))  # a frame or three per waiting clause
    try:
        next(gen)
    except StopIteration as s:
        return s.value
    raise VErr("unhandled")


def tail_k(x, k, c):
    return (yield from k(x + c))


def let_k(x, k, c):
    r = yield from k(x * c)
    return r


def plus_k(x, k, c):
    return fits(c + (yield from k(x)))


def twice_k(x, k, c):
    return fits(2 * (yield from k(x - c)))


def abort(x, k, c):
    return x + c + 1000
    yield


def resume_twice(x, k, c):
    yield from k(x)
    return (yield from k(c))


def fail(x, k, c):
    raise VErr("Division by zero")
    yield


def by_apply(x, k, c):
    raise VErr("Value is not callable")  # apply takes natives, keywords, sets and closures
    yield


def no_value(x, k, c):
    raise VErr("Wrong number of arguments: expected 1, got 0")
    yield


def performs_z(x, k, c):
    v = yield ("z", c)
    return (yield from k(x + v))


CLAUSE_SHAPES = [  # (the clause's body over x, c and k; its model)
    ("(k (+ x {c}))", tail_k),
    ("(let [r (k (* x {c}))] r)", let_k),
    ("(+ {c} (k x))", plus_k),
    ("(* 2 (k (- x {c})))", twice_k),
    ("(let [kk k] (kk (+ x {c})))", tail_k),
    ("(let [f (fn [v] (k v))] (f (+ x {c})))", tail_k),
    ("(+ x {c} 1000)", abort),
    ("(do (k x) (k {c}))", resume_twice),
    ("(/ x (- {c} {c}))", fail),
    ("(apply k [x])", by_apply),
    ("(k)", no_value),
    ("(let [old @KEPT] (reset! KEPT k) (if old (old x) (k x)))", "kept"),  # an earlier, resumed k called again
    ("(do (swap! LOG conj x) (k (+ x {c})))", None),  # logged
    ("(k (+ x (Ez/z {c})))", performs_z),  # under the handler of z only
]


def effects(rng, r):
    """A body of performs of two effects under one or two handlers, straight or in a loop (of up
    to a few hundred steps), performed in the body or in functions it calls; each clause calls its
    k in one of the shapes above (or aborts, fails, resumes twice); a log records the order of the
    clauses; the whole maybe repeated in a loop and maybe under a handler of errors."""
    nested = rng.random() < 0.5
    shape = rng.choice(["straight", "straight", "loop", "mapv", "reduce"])  # the last two call back from natives
    in_loop = shape != "straight"
    count = rng.choice([1, 2, 3, 5, 40, 200]) if in_loop else rng.randint(1, 5)
    steps = [(rng.choice("yz") if nested else "y", rng.randrange(-5, 6)) for _ in range(count)]
    shapes = {op: rng.randrange(len(CLAUSE_SHAPES) - (op == "z" or not nested)) if rng.random() < 0.8 else 0
              for op in "yz"}
    consts = {op: rng.randrange(1, 5) for op in "yz"}
    via = rng.random() < 0.4  # performed in functions the body calls: y gives one more, z one less
    caught = rng.random() < 0.3
    repeats = rng.choice([1, 1, 3])
    log, kept_k = [], []

    def clause_model(op):
        i, c = shapes[op], consts[op]
        if CLAUSE_SHAPES[i][1] is None:
            def logged(x, k):
                log.append(x)
                return (yield from k(x + c))
            return logged
        if CLAUSE_SHAPES[i][1] == "kept":
            def kept(x, k):
                if kept_k:
                    raise VErr("Invalid continuation")
                kept_k.append(k)
                return (yield from k(x))
            return kept
        return lambda x, k: CLAUSE_SHAPES[i][1](x, k, c)

    def clause_text(op):
        i = shapes[op]
        text = CLAUSE_SHAPES[i][0].format(c=r.k(str(consts[op])))
        return f"({op} [x k] {text})"

    def body():
        total = 0
        for n, (op, arg) in enumerate(steps):
            answer = yield (op, arg)
            if via:
                answer = fits(answer + (1 if op == "y" else -1))
            total = fits(total + fits((n + 1) * answer))
        return fits(total + 1100) if closed else total

    perform = {"y": "(py {})", "z": "(pz {})"} if via else {"y": "(Ey/y {})", "z": "(Ez/z {})"}
    pre = "(defn py [a] (+ 1 (Ey/y a))) (defn pz2 [a] (- (Ez/z a) 1)) (defn pz [a] (pz2 a)) "
    either = f"(if (= (nth p 2) 'y) {perform['y'].format('(second p)')} {perform['z'].format('(second p)')})"
    if shape == "mapv":
        body_text = f"(reduce + 0 (mapv (fn [p] (* (first p) {either})) TRIPLES))"
    elif shape == "reduce":
        body_text = f"(reduce (fn [acc p] (+ acc (* (first p) {either}))) 0 TRIPLES)"
    if shape in ("mapv", "reduce"):
        pre += f"(def TRIPLES [{' '.join(f'[{n + 1} {a} (quote {op})]' for n, (op, a) in enumerate(steps))}]) "
    elif in_loop:
        body_text = (f"(let [args ARGS] (loop [i 0 total 0] (if (< i {len(steps)}) (recur (inc i) (+ total (* (inc i) "
                     f"(let [a (nth args i)] (if (= (nth OPS i) 'y) {perform['y'].format('a')} {perform['z'].format('a')}))))) total)))")
        pre += f"(def ARGS {lit([s[1] for s in steps])}) (def OPS '[{' '.join(s[0] for s in steps)}]) "
    else:
        body_text = "(+ 0 " + " ".join(f"(* {n + 1} {perform[op].format(r.k(str(arg)))})"
                                       for n, (op, arg) in enumerate(steps)) + ")"
    closed = rng.random() < 0.3  # in a closure: its captured `a` and its parameter `b` read after the performs
    if closed:
        body_text = f"(+ {body_text} a b)"
    text = f"(with-handler [Ey] {body_text} :handle {clause_text('y')})"
    if nested:
        text = f"(with-handler [Ez] {text} :handle {clause_text('z')})"
    if closed:
        pre += f"(defn mk [a] (fn [b] {text})) "
        text = "((mk 100) 1000)"
    if repeats > 1:
        text = f"(loop [j 0 acc []] (if (< j {repeats}) (recur (inc j) (conj acc {text})) acc))"
    if caught:
        text = f"(with-handler [exn] {text} :handle (raise [e k] [:caught (:message e)]))"
    src = f"(def Ey (effect (y [x]))) (def Ez (effect (z [x]))) (def LOG (atom [])) (def KEPT (atom nil)) {pre}[{text} @LOG]"

    def once():
        model = handled(body(), {"y": clause_model("y")})
        if nested:
            model = handled(model, {"z": clause_model("z")})
        return run_model(model)
    try:
        out = [once() for _ in range(repeats)]
        return src, [out if repeats > 1 else out[0], log]
    except VErr as e:
        catchable = not str(e).startswith(("Invalid continuation", "Unhandled"))
        return src, [[kw("caught"), str(e)], log] if caught and catchable else e


# ---------------------------------------------------------------------------------------------
# arithmetic near the 64-bit edge

EDGE = [I64_MAX, I64_MAX - 1, I64_MIN, I64_MIN + 1, 1 << 62, -(1 << 62), 4611686018427387903, 3037000499,
        3037000500, 0, 1, -1, 2, 1.5, -2.25, 1e308, 9007199254740993, Fraction(I64_MAX, 2)]
SMALL = [0, 1, -1, 2, 3, 7, 127, 128, 255, -128, 32767, 1.0, 0.5, Fraction(1, 2)]


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def int_word(name, a, b, native):
    """quot, mod and rem (`native`: the native; else rem is the loop's word)."""
    if name == "rem" and not native:
        if not (is_num(a) and is_num(b)) or isinstance(a, Fraction) or isinstance(b, Fraction):
            raise VErr("Type error: expected numbers")
        if isinstance(a, float) or isinstance(b, float):
            return math.fmod(a, b) if b != 0 and not math.isinf(a) else math.nan
        if b == 0:
            raise VErr("Division by zero")
        return a - b * trunc_div(a, b)
    if not (is_int(a) and is_int(b)):
        raise VErr(f"Type error: {name} requires integers")
    if b == 0:
        raise VErr("Value error: division by zero")
    if name == "quot":
        return fits(trunc_div(a, b))
    return a % b if name == "mod" else a - b * trunc_div(a, b)


def arith(rng, r):
    """Steps of + - * on a local and a constant or two locals (the fused local-and-constant and
    local-and-local words), on a call's value and a constant, inc/dec, quot/mod/rem and even?/odd?,
    in a chain of lets, or in a loop that recurs with the step, or with a counter and the step;
    each step fits 64 bits, gives a float, or fails with the model's error."""
    x, y = rng.choice(EDGE), rng.choice(EDGE + SMALL + [None])
    ops = ["+", "-", "*", "inc", "dec", "+y", "-y", "y-", "+top", "-top", "quot", "mod", "rem", "even?", "odd?"]
    steps = [(rng.choice(ops), rng.choice(SMALL + [rng.choice(EDGE)] if rng.random() < 0.2 else SMALL))
             for _ in range(rng.randint(1, 4))]
    # under a handler of errors that resumes: a failing word's value is then `again`
    resuming, again = rng.random() < 0.3, rng.choice([0, 7, -1.5, None])

    def word(f, *args):
        try:
            return f(*args)
        except VErr:
            if resuming:
                return again
            raise

    def parity(op, v):
        if not is_int(v):
            raise VErr(f"Type error: {op} requires an integer")
        return (v % 2 == 0) == (op == "even?")

    def step(op, c, v):
        plain = r.plain
        if op in ("inc", "dec"):
            return word(num_op, "+" if op == "inc" else "-", v, 1)
        if op in ("+y", "-y"):
            return word(num_op, op[0], v, y, plain)
        if op == "y-":
            return word(num_op, "-", y, v, plain)
        if op in ("+top", "-top"):
            return word(num_op, op[0], word(num_op, "*", v, 1), c)
        if op in ("quot", "mod", "rem"):
            return word(int_word, op, v, c, plain)
        if op in ("even?", "odd?"):
            return word(parity, op, v)
        return word(num_op, op, v, c, plain)

    def handled_text(text):
        return f"(with-handler [exn] {text} :handle (raise [e k] (k {lit(again)})))" if resuming else text

    def text(op, c, v):
        if op in ("inc", "dec"):
            return r.call(op, v)
        if op in ("+y", "-y"):
            return r.call(op[0], v, "y")
        if op == "y-":
            return r.call("-", "y", v)
        if op in ("+top", "-top"):  # the sum of a value on top and a constant
            return f"({op[0]} (* {v} 1) {r.k(lit(c))})"
        if op in ("even?", "odd?"):
            return r.call(op, v)
        return r.call(op, v, r.k(lit(c)))

    def model(run):
        try:
            return run()
        except VErr as e:
            return e
    shape = rng.choice(["lets", "loop", "recur2"])
    if shape == "lets":
        body, prev = [], "x"
        for i, (op, c) in enumerate(steps):
            body.append(f"v{i} {text(op, c, prev)}")
            prev = f"v{i}"

        def run():
            v = x
            for op, c in steps:
                v = step(op, c, v)
            return v
        return handled_text(f"(let [x {lit(x)} y {lit(y)} {' '.join(body)}] {prev})"), model(run)
    op, c = steps[0]
    n = rng.randint(1, 4)
    if op in ("even?", "odd?"):
        op = "+"
    if shape == "loop":  # the step's values gathered
        src = (f"(defn f [x y] (loop [i 0 v x acc []] (if (< i {n}) (let [w {text(op, c, 'v')}] "
               f"(recur (inc i) w (conj acc w))) acc))) {handled_text(f'(f {lit(x)} {lit(y)})')}")

        def run():
            v, acc = x, []
            for _ in range(n):
                v = step(op, c, v)
                acc.append(v)
            return acc
        return src, model(run)
    # a recur of two: the counter, up or down, and the step, in either order; the loop's test on the
    # counter by each comparison, going on in the if's first branch or its second
    up = rng.random() < 0.5
    go, stop = rng.choice([(f"(< i {n})", f"(>= i {n})"), (f"(<= i {n - 1})", f"(> i {n - 1})"),
                           (f"(not= i {n})", f"(= i {n})")] if up else
                          [("(> i 0)", "(<= i 0)"), ("(>= i 1)", "(< i 1)"), ("(not= i 0)", "(= i 0)")])
    count = "(+ i 1)" if up else rng.choice(["(- i 1)", "(+ i -1)"])
    again = (f"(recur {count} {text(op, c, 'v')})" if rng.random() < 0.6 else f"(recur {text(op, c, 'v')} {count})")
    slots = "i {} v x".format(0 if up else n) if again.startswith(f"(recur {count}") else "v x i {}".format(0 if up else n)
    loop = f"(if {go} {again} v)" if rng.random() < 0.5 else f"(if {stop} v {again})"
    src = f"(defn f [x y] (loop [{slots}] {loop})) {handled_text(f'(f {lit(x)} {lit(y)})')}"

    def run():
        v = x
        for _ in range(n):
            v = step(op, c, v)
        return v
    return src, model(run)


# ---------------------------------------------------------------------------------------------
# a global redefined between calls from the same call sites

def no_clause():
    raise VErr("No matching clause")


def not_callable():
    raise VErr("Value is not callable")


G_DEFS = [  # (definition of g, model of (g x) for an integer x)
    ("(defn g [x] (+ x 1))", lambda x: x + 1),
    ("(defn g [x] (* x 10))", lambda x: x * 10),
    ("(defn g ([0] :zero) ([x] (- x)))", lambda x: kw("zero") if x == 0 else -x),
    ("(defn g [x & more] [x (count more)])", lambda x: [x, 0]),
    ("(defn g ([x] [:one x]) ([x y] [:two x y]))", lambda x: [kw("one"), x]),
    ("(defn g [x :when (> x 1)] :big)", lambda x: kw("big") if x > 1 else no_clause()),
    ("(def g :k)", lambda x: None),
    ("(def g {1 :one 2 :two})", lambda x: {1: kw("one"), 2: kw("two")}.get(x)),
    ("(def g #{0 2})", lambda x: x if x in (0, 2) else None),
    ("(def g [:a :b :c])", lambda x: [kw("a"), kw("b"), kw("c")][x] if 0 <= x < 3 else
     (_ for _ in ()).throw(VErr(f"Index {x} out of bounds for length 3"))),
    ("(def g 5)", lambda x: not_callable()),
    ("(def g (let [n 7] (fn [x] (+ x n))))", lambda x: x + 7),
]
CALLERS = [  # (definition of a caller h of g, model)
    ("(defn h [x] (g x))", lambda gx: gx),
    ("(defn h [x] [(g x)])", lambda gx: [gx]),
    ("(defn h [x] (let [v (g x)] v))", lambda gx: gx),
]


def redefined(rng, r):
    """Calls of a global g from the same call sites (in a function, a loop, at the top) while g is
    redefined as functions of other shapes, a keyword, a map, a set, a vector or a number."""
    caller, model_h = rng.choice(CALLERS)
    forms, want = [caller], []
    g = None
    try:
        for step in range(rng.randint(2, 8)):
            if g is None or rng.random() < 0.4:
                text, g = rng.choice(G_DEFS)
                forms.append(text)
                continue
            arg = rng.randrange(0, 4)
            site = rng.choice(["h", "loop", "top"])
            if site == "h":
                forms.append(f"(swap! OUT conj (h {r.k(str(arg))}))")
                want.append(model_h(g(arg)))
            elif site == "loop":
                forms.append(f"(swap! OUT conj (loop [i 0 acc []] (if (< i {arg}) (recur (inc i) (conj acc (h i))) acc)))")
                want.append([model_h(g(i)) for i in range(arg)])
            else:
                forms.append(f"(swap! OUT conj (g {r.k(str(arg))}))")
                want.append(g(arg))
        result = want
    except VErr as e:
        result = e
    return "(def OUT (atom [])) " + " ".join(forms) + " @OUT", result


# ---------------------------------------------------------------------------------------------

# Each kind with the forms it is written in; every form of one program gives the same answer.
KINDS = [(clause_choice, ("match", "clauses")), (interp, ("match", "clauses")), (andor, (None,)), (map_words, (None,)), (effects, (None,)),
         (arith, (None,)), (redefined, (None,)), (texts, (None,))]


def describe(v):
    return f"error {v}" if isinstance(v, VErr) else repr(v)


def check(src, want):
    try:
        got = varneth.Engine().eval(src)
    except varneth.VarnethError as e:
        if isinstance(want, VErr) and str(e) == str(want):
            return None
        return f"got error {e!r}, want {describe(want)}"
    if isinstance(want, VErr):
        return f"got {got!r}, want {describe(want)}"
    return None if same(got, want) else f"got {got!r}, want {want!r}"


def sh_type():
    global SH_TYPE
    if SH_TYPE is None:
        tag = varneth.Engine().eval(f"{DATA} (Ci 1)")
        SH_TYPE = int(tag.split("=")[1].rstrip(")")) >> 8
    return SH_TYPE


def programs(count, seed, kinds=KINDS):
    """Yields (kind name, form, plain, source, model answer) for `count` random programs, each in
    every form of its kind, as written and plain."""
    sh_type()
    rng = random.Random(seed)
    for _ in range(count):
        kind, forms = rng.choice(kinds)
        state = rng.getstate()
        for form in forms:
            for plain in (False, True):
                one = random.Random()
                one.setstate(state)
                made = kind(one, Render(plain), *([form] if form else []))
                if made:
                    yield kind.__name__, form, plain, made[0], made[1]
        rng.setstate(one.getstate())


def run(count, seed, kinds=KINDS, stop=True):
    faults = []
    for name, form, plain, src, want in programs(count, seed, kinds):
        err = check(src, want)
        if err:
            faults.append(f"[{name} {form or ''}{' plain' if plain else ''}] {err}\n  {src}")
            if stop:
                break
    return faults


def kinds(*fns):
    return [k for k in KINDS if k[0] in fns]


@pytest.mark.parametrize("kind, count, seed", [
    (clause_choice, 120, 1), (interp, 40, 6), (andor, 150, 2), (map_words, 60, 3), (effects, 100, 4),
    (redefined, 60, 8), (arith, 150, 5), (texts, 150, 9)], ids=lambda v: getattr(v, "__name__", None))
def test_random_programs_agree_with_the_model(kind, count, seed):
    assert run(count, seed, kinds(kind)) == []


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    found = run(count, seed, stop=False)
    for f in found:
        print(f)
    print("ok" if not found else f"{len(found)} faults")
