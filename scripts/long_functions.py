#!/usr/bin/env python3
"""Lists product functions longer than a limit (default 120 lines), longest first.

A crude scan: comments, strings and raw strings are blanked, then braces are
counted. A block is a function when the text before its `{` ends in `)` (maybe
followed by const, noexcept, override, a trailing return type or an
initializer list) and it opens directly inside a namespace, a class or the
file. Lambdas and blocks inside functions count as part of their function.

Usage: scripts/long_functions.py [--limit N] [paths...]   (default: the product folders)
"""
import argparse
import os
import re
import sys

PRODUCT = ["base", "bridge", "desktop-core", "host", "link", "corvane_link", "platform", "tavik", "updater"]
SKIP_DIRS = {"tests", "testing", "fuzz", "bench", "node_modules", "build"}
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept"}


def blank(text):
    """Comments and literals become spaces; newlines stay, so line numbers hold."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_function_head(head):
    head = head.strip()
    if not head or head.startswith("#"):
        return False
    # Strip a trailing initializer list: `) : a_(x), b_(y)`.
    head = re.sub(r"\)\s*:\s*[\w:<>,\s\(\)\{\}\[\].*&+-]*$", ")", head)
    head = re.sub(r"(\s*(const|noexcept|override|final|mutable|&|&&|->\s*[\w:<>,\s\*&]+))*\s*$", "", head)
    if not head.endswith(")"):
        return False
    first = re.match(r"\s*(\w+)", head)
    word = re.search(r"(\w+)\s*\($", head[: head.find("(") + 1]) if "(" in head else None
    if word and word.group(1) in KEYWORDS:
        return False
    if first and first.group(1) in KEYWORDS:
        return False
    if "=" in head.split("(")[0] and "operator" not in head:
        return False
    return True


def scan(path, limit):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank(f.read())
    found = []
    stack = []  # ("scope" | "function" | "block", start line, name)
    head_start = 0
    line = 1
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
        elif c == "{":
            head = text[head_start:i]
            in_function = any(k == "function" for k, _, _ in stack)
            if in_function:
                stack.append(("block", line, ""))
            elif re.search(r"\b(namespace|class|struct|union|enum)\b[^()]*$", head) or head.strip().endswith("extern \"\""):
                stack.append(("scope", line, ""))
            elif is_function_head(head):
                name = re.search(r"([~\w:]+|operator[^(]*)\s*\(", head)
                first_line = line - head.rstrip().count("\n") + head[: len(head) - len(head.lstrip())].count("\n")
                stack.append(("function", first_line, name.group(1) if name else "?"))
            else:
                stack.append(("block", line, ""))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, start, name = stack.pop()
                if kind == "function" and line - start + 1 > limit:
                    found.append((line - start + 1, path, start, name))
            head_start = i + 1
        elif c == ";":
            head_start = i + 1
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=120)
    ap.add_argument("paths", nargs="*")
    a = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = a.paths or [os.path.join(root, p) for p in PRODUCT if os.path.isdir(os.path.join(root, p))]
    found = []
    for p in paths:
        for dirpath, dirs, files in os.walk(p):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            for f in files:
                if f.endswith((".cpp", ".h", ".cc", ".hpp")) and not f.endswith("_test.cpp"):
                    found += scan(os.path.join(dirpath, f), a.limit)
    found.sort(reverse=True)
    for n, path, start, name in found:
        print(f"{n:5d}  {os.path.relpath(path, root)}:{start}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
