#!/usr/bin/env python3
"""Lists product functions longer than a limit (default 120 lines), longest first.

A crude scan: comments, strings and raw strings are blanked, then braces are
counted. A block is a function when the text before its `{` ends in `)` (maybe
followed by const, noexcept, override, a trailing return type or an
initializer list) and it opens directly inside a namespace, a class or the
file. Lambdas and blocks inside functions count as part of their function.

Usage: scripts/long_functions.py [--limit N] [--check] [--root DIR] [paths...]
(default: the product folders). With --check it fails on a product file over
--file-limit lines, or a function over the limit whose comment above it does
not begin its reason with "Long on purpose".
"""
import argparse
import os
import re
import sys

PRODUCT = ["base", "bridge", "desktop-core", "corvane_host", "link", "product", "platform", "runner", "updater"]
SKIP_DIRS = {"tests", "testing", "fuzz", "bench", "node_modules", "build"}
REASON = "Long on purpose"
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


def has_reason(path, start):
    """Whether the comment right above line `start` gives the reason."""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    i = start - 2
    while i >= 0 and lines[i].strip().startswith("//"):
        if REASON in lines[i]:
            return True
        i -= 1
    return False


def self_test():
    """The checks on a small tree made here: each fault is found, each reason heard."""
    import tempfile

    def function(name, lines, reason=False):
        head = "// Long on purpose: a table.\n" if reason else "// Short words.\n"
        body = "".join(f"  x += {i};\n" for i in range(lines - 2))
        return f"{head}int {name}(int x) {{\n{body}}}\n"

    cases = [
        # (file text, expected findings, what it proves)
        (function("long_one", 130), ["long_one"], "a long function is found"),
        (function("long_ok", 130, reason=True), [], "its reason lets it pass"),
        (function("short_one", 100), [], "a short function passes"),
        ('namespace a {\nnamespace {\nstruct S {\n' + function("member", 125) + '};\n}\n}\n', ["member"],
         "inside namespaces and classes"),
        ('int after_raw(int x) {\n  const char* k = R"js(x" } )js";\n' + "  x += 1;\n" * 125 + "}\n", ["after_raw"],
         "braces in raw strings do not count"),
        ("int f() {\n  auto l = [] {\n" + "  ;\n" * 130 + "  };\n  return 0;\n}\n", ["f"],
         "a lambda counts as its function's"),
        ("// x\n" * 1001, ["file"], "a long file is found"),
    ]
    failed = 0
    with tempfile.TemporaryDirectory() as root:
        for i, (text, want, what) in enumerate(cases):
            path = os.path.join(root, f"case{i}.cpp")
            with open(path, "w") as f:
                f.write(text)
            got = [name for _, _, start, name in scan(path, 120) if not has_reason(path, start)]
            if text.count("\n") > 1000:
                got.append("file")
            if got != want:
                failed += 1
                print(f"self-test: {what}: found {got}, wanted {want}", file=sys.stderr)
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    if "--self-test" in sys.argv[1:]:
        return self_test()
    ap = argparse.ArgumentParser()
    ap.add_argument("--limit", type=int, default=120)
    ap.add_argument("--file-limit", type=int, default=1000)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--root")
    ap.add_argument("paths", nargs="*")
    a = ap.parse_args()
    root = os.path.abspath(a.root) if a.root else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = a.paths or [os.path.join(root, p) for p in PRODUCT if os.path.isdir(os.path.join(root, p))]
    found = []
    long_files = []
    scanned = 0
    for p in paths:
        for dirpath, dirs, files in os.walk(p):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            for f in files:
                if f.endswith((".cpp", ".h", ".cc", ".hpp")) and not f.endswith("_test.cpp"):
                    path = os.path.join(dirpath, f)
                    scanned += 1
                    found += scan(path, a.limit)
                    with open(path, encoding="utf-8", errors="replace") as fh:
                        n = fh.read().count("\n")
                    if n > a.file_limit:
                        long_files.append((n, path))
    found.sort(reverse=True)
    bad = 0
    for n, path, start, name in found:
        ok = has_reason(path, start)
        bad += 0 if ok else 1
        print(f"{n:5d}  {os.path.relpath(path, root)}:{start}  {name}{'' if ok else '  (no reason given)'}")
    for n, path in sorted(long_files, reverse=True):
        print(f"{n:5d}  {os.path.relpath(path, root)}  (file over {a.file_limit} lines)")
    if not a.check:
        return 0
    if scanned == 0:
        print("long_functions: no product file found", file=sys.stderr)
        return 2
    bad += len(long_files)
    print(f"{scanned} files scanned, {bad} over the limits without a reason")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
