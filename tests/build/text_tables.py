#!/usr/bin/env python3
"""Fails when a row of a user-text table lacks its Simplified or Traditional Chinese text.

Every text table in the source tree is found by its form, so a table added later is walked too:
a service table made with makeTextTable<Id>({...}), and a screen table, an array of a row struct
whose cells are `en`, `hans` and `hant`; and the screens' catalogue classes, whose Traditional
class must override every text of the Simplified one. Tests are left out: their sample tables
lack cells on purpose. A file that uses a table form but yields no rows fails too, so a change of
form cannot silence the check."""
import os
import re
import sys

root = sys.argv[1]
skip_dirs = {"build", "tests", ".git", "node_modules", "bench"}
token = re.compile(
    r'(?P<str>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")|(?P<id>[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)'
    r'|(?P<sym>[{}(),;\[\]=<>])|(?P<other>\S)')
comment = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)
row_struct = re.compile(
    r'struct\s+(\w+)\s*\{[^{}]*const\s+char\s*\*\s*en\s*;[^{}]*const\s+char\s*\*\s*hans\s*;'
    r'[^{}]*const\s+char\s*\*\s*hant\s*;[^{}]*\}', re.S)


def strip_comments(text):
    # Keeps string literals whole: a "//" inside a text is not a comment.
    out, i = [], 0
    literal = re.compile(r'"(?:[^"\\\n]|\\.)*"')
    while i < len(text):
        m_str, m_com = literal.search(text, i), comment.search(text, i)
        if m_com and (not m_str or m_com.start() < m_str.start()):
            out.append(text[i:m_com.start()])
            out.append(" ")
            i = m_com.end()
        elif m_str:
            out.append(text[i:m_str.end()])
            i = m_str.end()
        else:
            out.append(text[i:])
            break
    return "".join(out)


def tokens(text):
    for m in token.finditer(text):
        kind = m.lastgroup
        yield kind, m.group(kind)


def literal_value(lit):
    body = lit[lit.index('"') + 1:-1]
    return bytes(body, "utf-8").decode("unicode_escape", errors="replace") if "\\" in body else body


def rows_of(toks, start):
    """Rows of the braced list that opens at toks[start]; returns (rows, end index)."""
    rows, depth, i, current = [], 0, start, None
    while i < len(toks):
        kind, value = toks[i]
        if value == "{":
            depth += 1
            if depth == 2:
                current = []
        elif value == "}":
            if depth == 2 and current is not None:
                rows.append(current)
                current = None
            depth -= 1
            if depth == 0:
                return rows, i
        elif depth == 2 and current is not None:
            current.append((kind, value))
        i += 1
    return rows, i


def cells(row):
    """(id, [cell texts]) of a row: adjacent literals join; nullptr is an empty cell. A row is
    keyed by an enumerator or, in a table looked up by name, by a leading literal."""
    if not row:
        return None
    if row[0][0] == "str" and len(row) > 1 and row[1][1] == ",":
        ident = literal_value(row[0][1])
    elif row[0][0] == "id" and "::" in row[0][1]:
        ident = row[0][1]
    else:
        return None
    out, cell = [], None
    for kind, value in row[1:]:
        if value == ",":
            if cell is not None:
                out.append(cell)
            cell = None
        elif kind == "str":
            cell = (cell or "") + literal_value(value)
        elif value == "nullptr":
            cell = ""
        else:
            return None
    if cell is not None:
        out.append(cell)
    return ident, out


failures, tables = [], 0
for dirpath, dirnames, files in os.walk(root):
    rel_dir = os.path.relpath(dirpath, root)
    dirnames[:] = [d for d in dirnames
                   if not (rel_dir == "." and d in skip_dirs) and not d.startswith(".")]
    for name in sorted(files):
        if not name.endswith(".cpp") or name.endswith("_test.cpp"):
            continue
        path = os.path.relpath(os.path.join(dirpath, name), root)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = strip_comments(f.read())
        row_types = set(row_struct.findall(text))
        uses_form = "makeTextTable<" in text or bool(row_types)
        if not uses_form:
            continue
        toks = list(tokens(text))
        found = 0
        i = 0
        while i < len(toks):
            kind, value = toks[i]
            opens = None
            if value == "makeTextTable" and i + 1 < len(toks) and toks[i + 1][1] == "<":
                j = i + 1
                while j < len(toks) and toks[j][1] != "{":
                    j += 1
                opens = j
            elif kind == "id" and value in row_types and i + 4 < len(toks) \
                    and toks[i + 1][0] == "id" and toks[i + 2][1] == "[":
                j = i + 2
                while j < len(toks) and toks[j][1] not in ("{", ";"):
                    j += 1
                opens = j if j < len(toks) and toks[j][1] == "{" else None
            if opens is None:
                i += 1
                continue
            rows, end = rows_of(toks, opens)
            tables += 1
            for row in rows:
                parsed = cells(row)
                if parsed is None:
                    failures.append(f"{path}: a row this check cannot read: {row[:3]}")
                    continue
                ident, texts = parsed
                found += 1
                if len(texts) != 3:
                    failures.append(f"{path}: {ident} has {len(texts)} of 3 languages "
                                    f"({texts[0] if texts else ''!r})")
                elif texts[0]:
                    # An empty Chinese cell shows the English text; an empty English cell is an
                    # affix that English does without.
                    missing = [lang for lang, t in zip(("zh-Hans", "zh-Hant"), texts[1:]) if not t]
                    if missing:
                        failures.append(
                            f"{path}: {ident} lacks {', '.join(missing)} ({texts[0]!r})")
            i = end + 1
        if found == 0:
            failures.append(f"{path}: uses a text table form but no row was read")

# The screens' catalogue is classes: the Traditional class derives from the Simplified one, so a
# text it does not override would show in Simplified script.
catalogue = os.path.join(root, "l10n", "app_localizations_zh.h")
if os.path.exists(catalogue):
    with open(catalogue, encoding="utf-8") as f:
        text = strip_comments(f.read())
    method = re.compile(r"QString\s+(\w+)\s*\([^)]*\)\s*const\s+override")
    hant_at = text.find("class AppLocalizationsZhHant")
    hans_at = text.find("class AppLocalizationsZhHans")
    simplified = set(method.findall(text[:hans_at if hans_at >= 0 else hant_at]))
    traditional = set(method.findall(text[hant_at:])) if hant_at >= 0 else set()
    tables += 1
    for name in sorted(simplified - traditional - {"localeName"}):
        failures.append(f"l10n/app_localizations_zh.h: AppLocalizationsZhHant lacks {name}")

for line in failures:
    print(line, flush=True)
print(f"{tables} tables walked, {len(failures)} faults")
sys.exit(1 if failures or tables == 0 else 0)
