"""An interpreter of a small imperative language: statements and expressions as tuples with a tag
first, the variables in one environment dict that statements update. The program sums the Collatz
steps of 1..limit."""
PROGRAM = (
    ("set", "total", ("lit", 0)),
    ("set", "n", ("lit", 1)),
    ("while", ("lt", ("var", "n"), ("var", "limit")), (
        ("set", "x", ("var", "n")),
        ("set", "steps", ("lit", 0)),
        ("while", ("lt", ("lit", 1), ("var", "x")), (
            ("if", ("eq", ("mod", ("var", "x"), ("lit", 2)), ("lit", 0)),
             (("set", "x", ("div", ("var", "x"), ("lit", 2))),),
             (("set", "x", ("add", ("mul", ("lit", 3), ("var", "x")), ("lit", 1))),)),
            ("set", "steps", ("add", ("var", "steps"), ("lit", 1))))),
        ("set", "total", ("add", ("var", "total"), ("var", "steps"))),
        ("set", "n", ("add", ("var", "n"), ("lit", 1))))),
)


def ev(e, env):
    tag = e[0]
    if tag == "lit":
        return e[1]
    if tag == "var":
        return env[e[1]]
    if tag == "add":
        return ev(e[1], env) + ev(e[2], env)
    if tag == "mul":
        return ev(e[1], env) * ev(e[2], env)
    if tag == "div":
        return ev(e[1], env) // ev(e[2], env)
    if tag == "mod":
        return ev(e[1], env) % ev(e[2], env)
    if tag == "lt":
        return ev(e[1], env) < ev(e[2], env)
    if tag == "eq":
        return ev(e[1], env) == ev(e[2], env)
    raise ValueError("bad expression %r" % (tag,))


def exec_stmt(s, env):
    tag = s[0]
    if tag == "set":
        env[s[1]] = ev(s[2], env)
    elif tag == "if":
        exec_block(s[2] if ev(s[1], env) else s[3], env)
    elif tag == "while":
        while ev(s[1], env):
            exec_block(s[2], env)
    else:
        raise ValueError("bad statement %r" % (tag,))


def exec_block(stmts, env):
    for s in stmts:
        exec_stmt(s, env)


def bench():
    env = {"limit": 3000}
    exec_block(PROGRAM, env)
    return env["total"]
