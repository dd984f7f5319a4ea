#!/usr/bin/env python3
"""Lists the functions longer than a limit (default 80 lines) in the given
folders (default: every product folder), longest first, as
"length  file:line  first line".

  scripts/function-lengths.py [--limit N] [--root DIR] [folder...]

A function is a top-level brace block whose head (the text since the last
';', '{' or '}', from its last line that begins a namespace, type or linkage
block of its own, or after its last preprocessor line) holds a parameter
list and is not a namespace, class, struct, enum, union, linkage block or
initialiser; its length counts from the first line of its head that names
something called (the function's name) to its closing brace. Comments and
string literals are skipped. Exits 1 when any function is over the limit;
the CTest test house_function_lengths (label unit) runs it."""
import argparse
import pathlib
import re
import sys

# A block that is not a function: a namespace, a type, a linkage block (the
# string literal is blanked by strip()), or an initialiser.
SKIP_HEAD = re.compile(r'^\s*((namespace|class|struct|enum|union)\b|extern\s+"C?")|=\s*$|=\s*\{?$')
# A line that begins a declaration of its own whatever came before it (a
# macro call such as Q_DECLARE_METATYPE(X) has no semicolon to end it).
OWN_HEAD = re.compile(r'^\s*((namespace|class|struct|enum|union)\b|extern\s+"C?")')
NAME = re.compile(r'\w+\s*\(')
PRODUCT_FOLDERS = ('foundation', 'data', 'comms', 'notify', 'server', 'web', 'dbgui', 'controller', 'programs',
                   'platform')


def strip(text, keep_literals=False):
    """The text with comments and the insides of literals blanked, lines kept;
    with keep_literals, string and character literals are kept whole."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * text.count('\n', i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            k = text.find('(', i)
            delim = ')' + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(text[i:j] if keep_literals else '""' + '\n' * text.count('\n', i, j))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(text[i:j + 1] if keep_literals else c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def block_head(head):
    """The head of a block from the (line number, text) pieces since the last
    ';', '{' or '}': from its last line that begins a declaration of its own,
    or after its last preprocessor line."""
    start = 0
    for i, (_, text) in enumerate(head):
        if OWN_HEAD.match(text):
            start = i
        elif text.lstrip().startswith('#'):
            start = i + 1
    return head[start:]


def functions(path):
    """(length, first line, that line's text) of each top-level function."""
    lines = strip(path.read_text(errors='replace')).split('\n')
    stack = []  # (start line, is function, name line)
    head = []  # (line number, text) since the last ';', '{' or '}'
    for number, line in enumerate(lines, 1):
        piece = ''
        for c in line:
            if c == '{':
                own = block_head(head + [(number, piece)])
                before = ' '.join(text for _, text in own).strip()
                is_function = (')' in before and not SKIP_HEAD.search(before)
                               and not any(f[1] for f in stack))
                start = next((n for n, text in own if NAME.search(text)), number)
                stack.append((start, is_function, lines[start - 1].strip()))
            elif c == '}':
                if stack:
                    start, is_function, name_line = stack.pop()
                    if is_function:
                        yield number - start + 1, start, name_line
            elif c != ';':
                piece += c
                continue
            head, piece = [], ''
        head.append((number, piece))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--limit', type=int, default=80)
    parser.add_argument('--root', type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent,
                        help='the source tree (default: this checkout)')
    parser.add_argument('folders', nargs='*', default=list(PRODUCT_FOLDERS))
    args = parser.parse_args()
    root = args.root
    found = []
    for folder in args.folders:
        for path in sorted((root / folder).rglob('*')):
            if path.suffix in ('.c', '.cpp', '.h') and path.is_file():
                for length, line, name in functions(path):
                    if length > args.limit:
                        found.append((length, f'{path.relative_to(root)}:{line}', name))
    if found:
        print(f'Functions over {args.limit} lines (split each into steps of its own):')
    for length, where, name in sorted(found, reverse=True):
        print(f'{length:5d}  {where}  {name}')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
