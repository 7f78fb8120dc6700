"""Type stubs of the extension module varneth: the Varneth language embedded in Python.

Values cross between Python and the language as copies. Going in, any object is accepted:
None, bool, int (64 bits), float, str, Keyword, list and tuple (as vectors), dict (as a map),
set and frozenset (as sets), fractions.Fraction (as a ratio); anything else becomes the string
str(obj). Coming out, a value is one of: None, bool, int, float, str (strings and symbols),
Keyword, list (lists and vectors), dict, frozenset, fractions.Fraction, re.Pattern, or a str
label such as "closure" for a runtime object that has no Python form.
"""

from typing import Any, Callable, Literal, Optional, TypedDict, final

__all__ = [
    "Engine",
    "Keyword",
    "AgentJournal",
    "parse_edn",
    "VarnethError",
    "EvalError",
    "CompileError",
    "HandlerError",
    "EffectNotFoundError",
    "TimeLimitExceeded",
    "MemoryLimitExceeded",
]

__version__: str

# What an evaluation gives back; see the module docstring for the possible types.
_Value = Any

# A handler's answer: ("resume", value) continues the program with value as the operation's result;
# ("abort", value) is treated the same way. A name for type checkers only, not an attribute of the
# module at run time: annotate with it in quotes or under `from __future__ import annotations`.
HandlerReply = tuple[Literal["resume", "abort"], object]

# A Python effect handler: called with the operation's name and its arguments.
_Handler = Callable[[str, list[Any]], HandlerReply]

@final
class Engine:
    """An interpreter with its own globals, macros, types and effect handlers.

    Engine() loads the stdlib and installs the default console and random handlers. An engine
    may be used only on the thread that created it.
    """

    def __new__(cls) -> Engine: ...
    @staticmethod
    def bare() -> Engine:
        """An engine with the native functions only: no stdlib and no effect handlers."""
    @staticmethod
    def with_defaults() -> Engine:
        """The same as Engine(): the stdlib and the default console and random handlers."""
    def eval(self, src: str) -> _Value:
        """Evaluates every form of src and returns the value of the last one (None for none)."""
    def eval_with_source(self, src: str, source_name: str) -> _Value:
        """Like eval, with the source named source_name."""
    def define(self, name: str, val: object) -> None:
        """Binds the global name to a copy of val.

        Raises ValueError for a name calls would not reach: a special form's or a macro's, an
        operator or a built-in native function.
        """
    def define_fn(self, name: str, func: Callable[..., object]) -> None:
        """Binds the global name to a function that calls func with the converted arguments."""
    def register_handler(self, effect: str, handler: _Handler) -> None:
        """Serves the named effect from Python when no handler in the language takes an operation.

        Raises EffectNotFoundError when the engine has no effect of that name.
        """
    def effect_id(self, name: str) -> Optional[int]:
        """The numeric identity of the effect bound to name, or None."""
    def set_memory_limit(self, limit: Optional[int]) -> None:
        """Limits the bytes the engine holds (a positive int), or lifts the limit (None). An
        evaluation that would pass it raises MemoryLimitExceeded."""
    def memory_used(self) -> int:
        """The bytes the engine holds by its own count: objects, strings, collections, closures,
        continuations and its stacks."""
    def eval_agent(self, src: str, journal: AgentJournal) -> list[_AgentResult]:
        """Evaluates src in agent mode: one result per top-level form; its lineage_message is a
        str when the form recorded a revision, else None."""
    def eval_text(self, src: str, journal: AgentJournal) -> str:
        """Agent evaluation with text out: each form's value, then its lineage message, one a line."""
    def set_time_limit(self, seconds: Optional[float]) -> None:
        """Limits each later evaluation call to seconds of wall-clock time; None for no limit.

        A call past its limit raises TimeLimitExceeded, which the program cannot catch.
        """
    def set_output(self, output: Optional[Callable[[str], object]]) -> None:
        """Sends printed text (print, println, prn, the default console handler) to output, one
        piece a call; None for the process's standard output."""
    def set_input(self, input: Optional[Callable[[], Optional[str]]]) -> None:
        """Takes the default console handler's read-line from input(): a line without its end, or
        None at the end of input; None for the process's standard input."""
    def set_keyword_keys(self, enabled: bool) -> None:
        """With True, str keys of dicts crossing in become keywords and keyword keys cross out as str."""

class _AgentResult(TypedDict):
    """One result of Engine.eval_agent."""

    value: _Value
    lineage_message: Optional[str]

@final
class Keyword:
    """A keyword of the language (:name), as it crosses to and from Python."""

    def __new__(cls, name: str) -> Keyword: ...
    @property
    def name(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class AgentJournal:
    """The revisions that agent-mode evaluation records, one numbered sequence per name.

    A journal belongs to the first engine that uses it and to the thread that created it.
    """

    def __new__(cls) -> AgentJournal: ...

def parse_edn(src: str) -> _Value:
    """Reads EDN text into Python values (the last form; None for none).

    Raises CompileError with "invalid EDN: ..." when the text cannot be read.
    """

# One frame of a language stack trace: (function name, source name, line, column); the name is
# None for a top-level form or an anonymous function, the place None where the frame has no span.
_TraceFrame = tuple[Optional[str], Optional[str], Optional[int], Optional[int]]

class VarnethError(Exception):
    """Base class of every error the module raises for the language.

    An exception raised for a failed evaluation says where: `source` (the source name: "<eval>",
    the name given to eval_with_source, "<agent>", or the source of the function that failed, such
    as "<stdlib>"), `line` and `column` (1-based; None when the failure holds no span) and `trace`,
    the language's stack trace, outermost call first and the failing function last (at most 64
    frames: the outermost and innermost 32 of a deeper stack). Otherwise they are None and empty.
    """

    source: Optional[str]
    line: Optional[int]
    column: Optional[int]
    trace: list[_TraceFrame]

class EvalError(VarnethError):
    """A failure while running: the message is the runtime error's text."""

class CompileError(VarnethError):
    """A failure while reading or compiling, and invalid EDN text."""

class HandlerError(VarnethError):
    """Reserved: a failing callback becomes a language error ("handler error: ...") instead."""

class EffectNotFoundError(VarnethError):
    """register_handler was given the name of an effect the engine does not know."""

class TimeLimitExceeded(VarnethError):
    """An evaluation ran past its engine's time limit (Engine.set_time_limit)."""

class MemoryLimitExceeded(MemoryError):
    """An evaluation would have taken its engine past the limit set by set_memory_limit; what it
    made is freed and the engine stays usable."""
