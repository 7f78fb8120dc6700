"""Unicode text through the module: case mapping and the letter and digit properties of path names
come from ICU's tables, regular-expression classes from RE2's own. All of them hold in the binary
wheel, which carries ICU without its data library."""
import pytest

from varneth import Engine


@pytest.mark.parametrize("src, want", [
    ('(upper-case "straße")', "STRASSE"),
    ('(string-length (upper-case "ß"))', 2),
    ('(upper-case "ﬃ ǆ ǅ")', "FFI Ǆ Ǆ"),
    ('(lower-case "ǅ ÀÉÎ")', "ǆ àéî"),
    # Final sigma: lower-case looks at the letters around a capital sigma.
    ('(lower-case "ΌΣΟΣ ΣΑΣ")', "όσος σας"),
    # The root locale: no Turkish or Lithuanian rules.
    ('(upper-case "i ı")', "I I"),
    ('(lower-case "İ")', "i\u0307"),
])
def test_case_mapping_covers_unicode(src, want):
    assert Engine().eval(src) == want


def test_regex_classes_and_case_folding_cover_unicode():
    e = Engine()
    assert e.eval(r'[(upper-case "straße") (re-find #"b+" "abbbc")]') == ["STRASSE", "bbb"]
    assert e.eval(r'(re-find #"\p{L}+" "12Äpfel3")') == "Äpfel"
    assert e.eval(r'(re-seq #"\p{Greek}+" "abc αβγ δ")') == ["αβγ", "δ"]
    assert e.eval(r'(re-find #"(?i)straße" "STRAßE")') == "STRAßE"


def test_path_names_take_letters_and_digits_of_any_script():
    e = Engine()
    assert e.eval('(view #x"/größe" {:größe 3})') == 3
    assert e.eval('(view #x"/日本" {:日本 1})') == 1
    assert e.eval('(view #x"/x٣Ⅻ" {:x٣Ⅻ 7})') == 7
    assert e.eval('(view-all #x"/*[.name = zoë]/id" [{:id 1 :name "zoë"} {:id 2 :name "zoe"}])') == [1]


# Reading a text by character (nth, subs, cons onto it) gives each character as a string equal to
# the one written out, of one, two, three or four bytes, found in sets and maps by it.
TEXT = "aé€😀b ñß\u07ff\u0800"
CHARS = ["a", "é", "€", "😀", "b", " ", "ñ", "ß", "\u07ff", "\u0800"]
CHARS_VN = "[" + " ".join(f'"{c}"' for c in CHARS) + "]"


@pytest.mark.parametrize("src, want", [
    (f'(let [s "{TEXT}"] (mapv (fn [i] (nth s i)) (range (count s))))', CHARS),
    (f'(let [s "{TEXT}"] (mapv (fn [i] (subs s i (+ i 1))) (range (count s))))', CHARS),
    (f'(rest (cons 0 "{TEXT}"))', CHARS),
    (f'(let [s "{TEXT}"] (mapv (fn [i] (= (nth s i) (subs s i (+ i 1)))) (range (count s))))', [True] * 10),
    (f'(let [s "{TEXT}" m (zipmap {CHARS_VN} (range 10))] (mapv (fn [i] (get m (nth s i))) (range (count s))))',
     list(range(10))),
    (f'(let [s "{TEXT}" m (set {CHARS_VN})] (mapv (fn [i] (contains? m (nth s i))) (range (count s))))', [True] * 10),
    (f'(let [s "{TEXT}"] [(contains? #{{"e" "n"}} (nth s 1)) (contains? {{"a" 1}} (nth s 1)) (nth s 10) (nth s 10 0)])',
     [False, False, None, 0]),
    ('(let [s "éé" a (nth s 0) b (nth s 1)] [(= a b) (count (conj #{a} b)) (str a b) (subs s 0 2) (subs s 1)])',
     [True, 1, "éé", "éé", "é"]),
])
def test_characters_read_by_index(src, want):
    assert Engine().eval(src) == want
