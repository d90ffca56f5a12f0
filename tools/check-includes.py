#!/usr/bin/env python3
"""Checks the library's include rule: each folder includes only the folders its layer may use
(the table below), and no files include each other, directly or round a loop (a header and its
source file count as one module). The README's architecture section shows the same table; the
check fails when the two differ.

  tools/check-includes.py [--graph]
  tools/check-includes.py --print-table

Exits 1 and names every offending include, every loop and a README table that is not the rule's;
--graph also prints the module graph; --print-table prints the rule as the README shows it.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Folder -> folders whose headers it may include (its own always). The top of backend/ (entry
# points, start-up) may use every backend folder.
LOWER = {
    'include': [],
    'support': ['include'],
    'transport': ['include', 'support', 'backend/core'],
    'backend/core': ['include', 'support'],
    'backend/pages': ['include', 'support', 'backend/core'],
    'backend/image': ['include', 'support', 'backend/core', 'backend/pages'],
    'backend/protocol': ['include', 'support', 'transport', 'backend/core'],
    'backend/devices': ['include', 'support', 'transport', 'backend/core'],
    'backend/data': ['include', 'support', 'transport', 'backend/core', 'backend/pages',
                     'backend/image', 'backend/protocol'],
    'backend/job': ['include', 'support', 'transport', 'backend/core', 'backend/pages',
                    'backend/image', 'backend/protocol', 'backend/data', 'backend/devices'],
    'backend': ['include', 'support', 'transport', 'backend/core', 'backend/pages',
                'backend/image', 'backend/protocol', 'backend/data', 'backend/devices',
                'backend/job'],
}

# The few calls that go up a layer, each a header of its own: the transports reach the read
# entry point (the TCP close's cancel path) and the end of a job before a connection goes.
UPWARD = {
    'transport': {
        'backend/core/api.h': "the TCP close's call of the read entry point",
        'backend/job/job_end.h': 'a close ends a running job first',
    },
}

README = os.path.join(ROOT, 'README.md')
TABLE_HEAD = ['| folder | may include |', '|---|---|']

SOURCES = ('support', 'transport', 'backend', 'include')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    parts = path.split('/')
    if parts[0] == 'backend' and len(parts) > 2:
        return 'backend/' + parts[1]
    return parts[0]


def resolve(name):
    """The project file an include names, or None for a system header."""
    for base in (ROOT, os.path.join(ROOT, 'include')):
        candidate = os.path.join(base, name)
        if os.path.isfile(candidate):
            return os.path.relpath(candidate, ROOT)
    return None


def module_of(path):
    return os.path.splitext(path)[0]


def table_rows():
    """The rule as the README's table shows it: a row per folder, the folders it may use highest
    first (backend folders by their short names in a backend row), then its upward headers."""
    rows = list(TABLE_HEAD)
    for folder, lower in LOWER.items():
        if folder == 'include':
            continue
        in_backend = folder.startswith('backend')
        label = 'backend/ (top)' if folder == 'backend' else folder + '/'
        names = []
        for used in reversed(lower):
            short = used[len('backend/'):] if in_backend and used.startswith('backend/') else used
            names.append(short + '/')
        text = ', '.join(names)
        upward = UPWARD.get(folder, {})
        if upward:
            headers = ['%s (%s)' % (h, why) for h, why in upward.items()]
            text += ', and the upward headers ' + ' and '.join(headers)
        rows.append('| %s | %s |' % (label, text))
    return rows


def readme_table():
    """The include table in the README (the lines from its head to the first non-table line), or
    None when it has none."""
    with open(README, encoding='utf-8') as f:
        lines = f.read().split('\n')
    if TABLE_HEAD[0] not in lines:
        return None
    start = lines.index(TABLE_HEAD[0])
    end = start
    while end < len(lines) and lines[end].startswith('|'):
        end += 1
    return lines[start:end]


def readme_problems():
    shown = readme_table()
    if shown is None:
        return ['README.md: no include table ("%s") in the architecture section' % TABLE_HEAD[0]]
    rule = table_rows()
    if shown == rule:
        return []
    lines = ['README.md: the include table differs from the rule; '
             '"tools/check-includes.py --print-table" prints the rule']
    for i in range(max(len(shown), len(rule))):
        have = shown[i] if i < len(shown) else '(no row)'
        want = rule[i] if i < len(rule) else '(no row)'
        if have != want:
            lines.append('  README has: %s\n  rule says:  %s' % (have, want))
    return ['\n'.join(lines)]


def main():
    if '--print-table' in sys.argv[1:]:
        print('\n'.join(table_rows()))
        return 0
    show_graph = '--graph' in sys.argv[1:]
    files = []
    for top in SOURCES:
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for n in names:
                if n.endswith(('.h', '.cpp')):
                    files.append(os.path.relpath(os.path.join(dirpath, n), ROOT))
    problems = []
    graph = {}
    for path in sorted(files):
        with open(os.path.join(ROOT, path), encoding='utf-8') as f:
            text = f.read()
        mine = folder_of(path)
        allowed = set(LOWER.get(mine, [])) | {mine}
        for name in INCLUDE.findall(text):
            target = resolve(name)
            if target is None:
                continue
            theirs = folder_of(target)
            if theirs not in allowed and target not in UPWARD.get(mine, {}):
                problems.append('%s includes %s: %s may not use %s' % (path, name, mine, theirs))
            a, b = module_of(path), module_of(target)
            if a != b:
                graph.setdefault(a, set()).add(b)
    # Loops: strongly connected groups of more than one module (Tarjan).
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    for group in groups:
        problems.append('modules include each other round a loop: ' + ', '.join(group))
    problems.extend(readme_problems())

    if show_graph:
        for v in sorted(graph):
            print('%s -> %s' % (v, ', '.join(sorted(graph[v]))))
    for p in problems:
        print(p)
    if problems:
        print('check-includes: %d problem(s)' % len(problems))
        return 1
    print('check-includes: %d files, no include breaks the rule, no loop, the README shows the rule'
          % len(files))
    return 0


if __name__ == '__main__':
    sys.exit(main())
