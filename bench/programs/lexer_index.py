"""A lexer reading a string with non-ASCII words character by character, by index."""
WORDS = ["café", "naïve", "été", "über", "mañana", "x", "größe", "déjà", "vu", "añejo"]
TEXT = "".join(WORDS[(i * 7) % 10] + " " + str((i * 131) % 9973) + (" + " if i % 3 == 0 else " ; ")
               for i in range(4000))
DIGITS = set("0123456789")
LETTERS = set("abcdefghijklmnopqrstuvwxyzéïüñöàäß")


def lex(s):
    n = len(s)
    i = idents = ident_len = numbers = puncts = 0
    while i < n:
        c = s[i]
        if c == " ":
            i += 1
        elif c in DIGITS:
            j = i
            while j < n and s[j] in DIGITS:
                j += 1
            numbers += int(s[i:j])
            i = j
        elif c in LETTERS:
            j = i
            while j < n and s[j] in LETTERS:
                j += 1
            idents += 1
            ident_len += len(s[i:j])
            i = j
        else:
            puncts += 1
            i += 1
    return idents * 1000000000 + ident_len * 1000 + numbers + puncts


def bench():
    return lex(TEXT)
