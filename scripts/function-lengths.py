#!/usr/bin/env python3
"""Lists the functions longer than a limit (default 80 lines) in the given
folders (default web, server, data), longest first.

  scripts/function-lengths.py [--limit N] [folder...]

A function is a top-level brace block whose opening line is a definition
(name and parameter list) rather than a namespace, class, struct, enum or
initialiser; its length counts from the line of its name to its closing
brace. Comments and string literals are skipped when counting braces.
Exits 1 when any function is over the limit."""
import argparse
import pathlib
import re
import sys

SKIP_HEAD = re.compile(r'^\s*(namespace|class|struct|enum|union|extern\s+"C")\b|=\s*$|=\s*\{?$')


def strip(text):
    """The text with comments and the insides of literals blanked, lines kept."""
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
            out.append('""' + '\n' * text.count('\n', i, j))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def functions(path):
    text = strip(path.read_text(errors='replace'))
    lines = text.split('\n')
    depth = 0
    stack = []  # (depth, start line, is function)
    head = []
    for number, line in enumerate(lines, 1):
        for c in line:
            if c == '{':
                before = ' '.join(head[-6:])
                is_function = ')' in before and not SKIP_HEAD.search(before.strip()) and not any(
                    f[2] for f in stack)
                start = number
                for back in range(number, max(0, number - 6), -1):
                    if re.search(r'\w+\s*\(', lines[back - 1]):
                        start = back
                        break
                name_line = lines[start - 1].strip()
                stack.append((depth, start, is_function, name_line))
                depth += 1
                head = []
            elif c == '}':
                depth -= 1
                if stack:
                    _, start, is_function, name_line = stack.pop()
                    if is_function:
                        yield number - start + 1, start, name_line
                head = []
            elif c == ';':
                head = []
        head.append(line.split('{')[-1].split('}')[-1].split(';')[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--limit', type=int, default=80)
    parser.add_argument('folders', nargs='*', default=['web', 'server', 'data'])
    args = parser.parse_args()
    root = pathlib.Path(__file__).resolve().parent.parent
    found = []
    for folder in args.folders:
        for path in sorted((root / folder).rglob('*')):
            if path.suffix in ('.c', '.cpp', '.h') and path.is_file():
                for length, line, name in functions(path):
                    if length > args.limit:
                        found.append((length, f'{path.relative_to(root)}:{line}', name))
    for length, where, name in sorted(found, reverse=True):
        print(f'{length:5d}  {where}  {name}')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
