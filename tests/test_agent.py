import sys
import threading

import pytest

import varneth
from varneth import AgentJournal, Engine, Keyword


def agent(src, e=None, j=None):
    e = e or Engine.bare()
    j = j or AgentJournal()
    return e.eval_agent(src, j)


def messages(results):
    return [r["lineage_message"] for r in results]


class TestRecording:
    def test_definitions_record_revisions(self):
        e, j = Engine.bare(), AgentJournal()
        res = e.eval_agent("(def x 1) (def x 1) (def x 2) (def x 1)", j)
        assert [r["value"] for r in res] == [1, 1, 2, 1]
        assert messages(res) == ["Recorded as x@1.", None, "Recorded as x@2 (from x@1).",
                                 "Recorded as x@3 (from x@2)."]
        assert e.eval("[x@1 x@2 x@3 x]") == [1, 2, 1, 1]

    def test_each_form_sees_the_earlier_ones(self):
        e, j = Engine.bare(), AgentJournal()
        res = e.eval_agent("(def x 1) (+ x@1 10) (revisions 'x)", j)
        assert res[1] == {"value": 11, "lineage_message": None}
        assert res[2]["value"] == [{Keyword("index"): 1, Keyword("name"): "x@1", Keyword("value"): 1}]
        assert list(res[0]) == ["value", "lineage_message"]

    def test_updaters_record_under_the_root(self):
        e, j = Engine.bare(), AgentJournal()
        e.eval("(def m {:k 0})")
        res = e.eval_agent("(assoc m :a 1) (assoc m :b 2) (assoc m :b 2)", j)
        assert messages(res) == ["Recorded as m@1.", "Recorded as m@2 (from m@1).", None]
        assert e.eval("m") == {Keyword("k"): 0}
        assert e.eval("m@2") == {Keyword("k"): 0, Keyword("b"): 2}

    def test_names_with_at_are_not_journaled(self):
        e, j = Engine.bare(), AgentJournal()
        res = e.eval_agent("(def x 1) (def x@1 5) (revisions 'x@1) (revisions 'nope)", j)
        assert messages(res) == ["Recorded as x@1.", None, None, None]
        assert res[2]["value"] is None and res[3]["value"] is None
        assert e.eval("x@1") == 5

    def test_revisions_query_is_not_evaluated(self):
        e, j = Engine.bare(), AgentJournal()
        e.define_fn("revisions", lambda *a: "called")
        res = e.eval_agent("(def x 1) (revisions 'x) (revisions x)", j)
        assert res[1]["value"][0][Keyword("value")] == 1
        assert res[2]["value"] == "called"

    def test_values_of_earlier_forms_survive_the_later_ones(self):
        e, j = Engine(), AgentJournal()
        res = e.eval_agent("(def x [[1] {:a 2}]) (revisions 'x) [[3]] (dotimes [i 200000] [[i]])", j)
        assert res[0]["value"] == [[1], {Keyword("a"): 2}]
        assert res[1]["value"][0][Keyword("value")] == [[1], {Keyword("a"): 2}]
        assert res[2]["value"] == [[3]]


class TestFailures:
    def test_empty_text(self):
        assert agent("") == [{"value": None, "lineage_message": None}]
        assert agent("  ; nothing\n") == [{"value": None, "lineage_message": None}]

    def test_failing_form_keeps_earlier_work(self):
        e, j = Engine.bare(), AgentJournal()
        with pytest.raises(varneth.EvalError):
            e.eval_agent("(def a 1) (def b 2) (/ 1 0) (def c 3)", j)
        assert e.eval("[a a@1 b@1]") == [1, 1, 2]
        assert e.eval_agent("(revisions 'b)", j)[0]["value"][0][Keyword("name")] == "b@1"

    def test_reading_error_evaluates_nothing(self):
        e, j = Engine.bare(), AgentJournal()
        with pytest.raises(varneth.CompileError):
            e.eval_agent("(def a 1) (", j)
        with pytest.raises(varneth.EvalError):
            e.eval("a")

    def test_journal_argument(self):
        e = Engine.bare()
        with pytest.raises(TypeError, match="^argument 'journal': "):
            e.eval_agent("1", "not a journal")
        with pytest.raises(TypeError, match="^argument 'journal': "):
            e.eval_text(src="1", journal=None)
        assert e.eval_agent(src="1", journal=AgentJournal())[0]["value"] == 1

    def test_journal_is_bound_to_its_first_engine(self):
        j = AgentJournal()
        Engine.bare().eval_agent("(def x [1])", j)
        with pytest.raises(ValueError, match="another Engine"):
            Engine.bare().eval_agent("(revisions 'x)", j)

    def test_journal_refuses_other_threads(self):
        import gc

        gc.collect()  # no engine of an earlier test may be collected on the worker thread
        j = AgentJournal()
        e = Engine.bare()
        caught = []

        def use():
            mine = Engine.bare()
            try:
                mine.eval_agent("1", j)
            except BaseException as err:  # noqa: B902 - the refusal is not an Exception
                caught.append(str(err))
            finally:
                del mine

        t = threading.Thread(target=use)
        t.start()
        t.join()
        assert caught and "varneth_embed::python::PyAgentJournal is unsendable, but sent to another thread" in caught[0]
        assert e.eval_agent("1", j)[0]["value"] == 1

    def test_journal_held_during_a_callback(self):
        e, j = Engine.bare(), AgentJournal()
        other = Engine.bare()
        seen = []

        def reenter():
            try:
                other.eval_agent("1", j)
            except RuntimeError as err:
                seen.append(str(err))

        e.define_fn("reenter", reenter)
        e.eval_agent("(reenter)", j)
        assert seen == ["Already borrowed"]


class TestText:
    @pytest.mark.parametrize("src, text", [
        ("(+ 1 2)", "3"),
        ("", "nil"),
        ('"a \\"b\\""', '"a "b""'),
        ("(def x 1.0)", "1.0\nRecorded as x@1."),
        ("(def x [1 :k nil]) x", "[1 :k nil]\nRecorded as x@1.\n[1 :k nil]"),
        ("#{}", "#{}"),
        ("3.0 -0.0 0.5 100000000000000000000.0 (/ 0.0 0.0)", "3.0\n-0.0\n0.5\n100000000000000000000.0\nNaN"),
        ("3/4 :ns/k 'sym #\"a+\" +", "3/4\n:ns/k\nsym\n#\"a+\"\n#<native-fn>"),
        ("{}", "{}"),
    ])
    def test_rendering(self, src, text):
        assert Engine.bare().eval_text(src, AgentJournal()) == text

    @pytest.mark.skipif(sys.implementation.name == "pypy",
                        reason="PyPy does not derive signatures and docs from C method documentation")
    def test_docs(self):
        assert Engine.eval_text.__doc__ == ("Porcelain agent eval: text in, text out.\n"
                                            "Returns formatted output matching the CLI REPL experience.")
        assert Engine.eval_agent.__text_signature__ == "($self, src, journal)"


def test_long_session_keeps_every_revision_through_collections():
    e, j = Engine.bare(), AgentJournal()
    n = 2000
    for i in range(n):
        # Values made at run time (not constants of the code, which live as long as the code).
        e.define("src", [f"v{i}", {"i": i}])
        e.eval_agent(f'(def x src) (assoc x 0 "u{i}")', j)
    # Rebind every revision global and the sources, then allocate enough to force collections.
    e.eval(" ".join(f"(def x@{i} nil)" for i in range(1, 2 * n + 1)) + " (def x nil) (def src nil)")
    for _ in range(5):
        e.eval("(loop [i 0] (if (< i 5000) (do (fn [] i) (recur (+ i 1))) i))")
    revs = e.eval_agent("(revisions 'x)", j)[0]["value"]
    assert len(revs) == 2 * n
    assert revs[246][Keyword("value")] == ["v123", {"i": 123}]
    assert revs[247][Keyword("value")] == ["u123", {"i": 123}]
    assert revs[247][Keyword("name")] == "x@248"
