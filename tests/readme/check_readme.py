#!/usr/bin/env python3
"""Compiles every C snippet of the README, and the signatures of its
function table, against the library's headers.

Snippets: every fenced block marked ```c is one translation unit, compiled
after prelude.h (the helpers the examples call, declared; nothing of the
library: a snippet includes the headers it uses, as a reader copies it).

- A snippet with a main() is compiled as it stands.
- Any other snippet is a fragment, split into items: an item starts at a
  line in column 0 and takes the indented lines after it (and a closing
  "}" in column 0). Items that start with "#", typedef, enum, struct, union,
  static or extern, and function definitions (a first line that names a
  function, ends in ")" or "{", and has no "=" or ";"), stay at file scope.
  All other items (statements, declarations with initialisers, comments)
  become, in order, the body of `int readme_snippet(void)`, which ends in
  `return 0;` so that a fragment may `return FALSE;`.
- A line holding only "..." stands for left-out code and becomes a comment.

Warnings are errors, except unused variables, functions and parameters: a
fragment shows a use, not a whole program. #line directives make the
compiler's messages point at README.md.

Function table: every table row whose first cell is a backticked C function
declaration is compiled as a redeclaration after <larkspin/larkspin.h>, so a
wrong type fails, and the names in the table must be the exported functions
(tests/exported_symbols.txt), each once.

Usage: check_readme.py README PRELUDE EXPORTS CC [COMPILER FLAGS...]
"""
import os
import re
import subprocess
import sys
import tempfile

FILE_SCOPE = re.compile(r"^(#|(typedef|enum|struct|union|static|extern)\b)")
STATEMENT_KEYWORD = re.compile(r"^(if|else|for|while|do|switch|return|goto|case|default)\b")
FUNCTION_HEAD = re.compile(r"^[A-Za-z_][\w \t*]*?\b[A-Za-z_]\w*\s*\(.*[){]\s*$")
WARNINGS = ["-Wall", "-Wextra", "-Werror", "-Wno-unused-variable", "-Wno-unused-function",
            "-Wno-unused-parameter", "-Wno-unused-but-set-variable"]


def c_blocks(lines):
    """Yields (first line number, lines) of every ```c block."""
    block, start = None, 0
    for number, line in enumerate(lines, 1):
        if block is None and line.strip() == "```c":
            block, start = [], number + 1
        elif block is not None and line.strip() == "```":
            yield start, block
            block = None
        elif block is not None:
            block.append(line)


def items(start, block):
    """Splits a block into (first line number, lines) items."""
    current = None
    for number, line in enumerate(block, start):
        if line.strip() == "...":
            line = "/* ... */"
        opens_item = line[:1] not in ("", " ", "\t", "}")
        if opens_item or current is None:
            if current:
                yield current
            current = (number, [])
        current[1].append(line)
    if current:
        yield current


def stays_at_file_scope(first):
    if FILE_SCOPE.match(first):
        return True
    return (not STATEMENT_KEYWORD.match(first) and "=" not in first and ";" not in first
            and FUNCTION_HEAD.match(first) is not None)


def translation_unit(readme, start, block):
    def located(number, lines):
        return f'#line {number} "{readme}"\n' + "\n".join(lines) + "\n"

    if any(re.match(r"^int\s+main\s*\(", line) for line in block):
        return located(start, block)
    file_scope, body = [], []
    for number, lines in items(start, block):
        if not "".join(lines).strip():
            continue
        (file_scope if stays_at_file_scope(lines[0]) else body).append(located(number, lines))
    return "".join(file_scope) + "int readme_snippet(void) {\n" + "".join(body) + "return 0;\n}\n"


def table_declarations(lines):
    """Yields (line number, declaration, function name) of the table rows."""
    for number, line in enumerate(lines, 1):
        match = re.match(r"^\|\s*`([^`]*\w\s*\([^`]*\))`\s*\|", line)
        if match:
            declaration = match.group(1)
            name = re.search(r"(\w+)\s*\(", declaration).group(1)
            yield number, declaration, name


def compile_unit(cc, flags, prelude, source, directory, label):
    path = os.path.join(directory, "unit.c")
    with open(path, "w", encoding="utf-8") as out:
        out.write(f'#include "{prelude}"\n' if prelude else "")
        out.write(source)
    result = subprocess.run([cc, "-std=gnu11", "-fsyntax-only", *WARNINGS, *flags, path],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        print(f"FAILED: {label}\n{result.stdout}{result.stderr}")
        return False
    return True


def main():
    readme, prelude, exports, cc, *flags = sys.argv[1:]
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    with open(exports, encoding="utf-8") as f:
        exported = set(f.read().split())
    readme_name = os.path.basename(readme)
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        snippets = list(c_blocks(lines))
        for start, block in snippets:
            source = translation_unit(readme_name, start, block)
            if not compile_unit(cc, flags, os.path.abspath(prelude), source, directory,
                                f"snippet at {readme_name}:{start}"):
                failures += 1

        rows = list(table_declarations(lines))
        source = "#include <larkspin/larkspin.h>\n" + "".join(
            f'#line {number} "{readme_name}"\n{declaration};\n'
            for number, declaration, _ in rows)
        if not compile_unit(cc, flags, None, source, directory, "function table"):
            failures += 1

    names = [name for _, _, name in rows]
    for name in sorted(exported - set(names)):
        print(f"FAILED: the function table lacks {name}")
        failures += 1
    for name in sorted(set(names) - exported):
        print(f"FAILED: the function table lists {name}, which is not exported")
        failures += 1
    for name in sorted({name for name in names if names.count(name) > 1}):
        print(f"FAILED: the function table lists {name} more than once")
        failures += 1
    if not snippets:
        print("FAILED: no ```c snippet found")
        failures += 1

    print(f"{len(snippets)} snippets and {len(rows)} table signatures checked, "
          f"{failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
