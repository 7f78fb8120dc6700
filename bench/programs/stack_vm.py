"""A bytecode interpreter whose operand stack is a list (append, pop)."""
N_ITER = 150000
PROG = [("push", 0), ("store", 0), ("push", 0), ("store", 1),
        ("load", 1), ("push", N_ITER), ("lt",), ("jz", 21),
        ("load", 0), ("load", 1), ("load", 1), ("mul",), ("push", 7), ("mod",), ("add",), ("store", 0),
        ("load", 1), ("push", 1), ("add",), ("store", 1),
        ("jmp", 4), ("halt",)]


def run(prog):
    pc = 0
    stack = []
    local = [0, 0]
    while True:
        ins = prog[pc]
        op = ins[0]
        if op == "push":
            stack.append(ins[1]); pc += 1
        elif op == "load":
            stack.append(local[ins[1]]); pc += 1
        elif op == "store":
            local[ins[1]] = stack.pop(); pc += 1
        elif op == "add":
            b = stack.pop(); stack.append(stack.pop() + b); pc += 1
        elif op == "mul":
            b = stack.pop(); stack.append(stack.pop() * b); pc += 1
        elif op == "mod":
            b = stack.pop(); stack.append(stack.pop() % b); pc += 1
        elif op == "lt":
            b = stack.pop(); stack.append(1 if stack.pop() < b else 0); pc += 1
        elif op == "jz":
            pc = ins[1] if stack.pop() == 0 else pc + 1
        elif op == "jmp":
            pc = ins[1]
        else:
            return local[0] + len(stack)


def bench():
    return run(PROG)
