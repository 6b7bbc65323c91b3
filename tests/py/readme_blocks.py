"""The code blocks of a Markdown file, and the Python ones run as written.

Blocks are fenced with a language (```python, ```sh). Each Python block is a
program of its own: it runs in a fresh interpreter, in a folder of its own, and
passes when it exits with status 0. A block that reads as Python but is not
marked as such is reported too, so that no example escapes being run. A block
that needs modules only some interpreters have names them after the language
(```python needs=gi,cairo): it runs under an interpreter that imports them
all and is skipped, with the reason, under the others."""
import ast
import os
import re
import subprocess
import sys
import textwrap
import threading

FENCE = re.compile(r'^```\s*([\w+-]*)\s*(?:needs=([\w.,]+))?\s*$')
LIST_ITEM = re.compile(r'^\s*([-*+]|\d+\.)\s')
BLOCK_SECONDS = 120


class Block(object):

    def __init__(self, line, language, text, needs=()):
        self.line = line          # of the block's first line of code, from 1
        self.language = language  # '' for a fence without one, None for indented code
        self.text = text
        self.needs = list(needs)  # modules the block imports that not every interpreter has

    def __repr__(self):
        return 'Block(line %d, %r)' % (self.line, self.language)


def blocks(markdown):
    """Every code block, fenced or indented, in order."""
    lines = markdown.splitlines()
    found = []
    i = 0
    paragraph_is_list = False
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        if fence:
            end = i + 1
            while end < len(lines) and not lines[end].startswith('```'):
                end += 1
            needs = fence.group(2).split(',') if fence.group(2) else ()
            found.append(Block(i + 2, fence.group(1), '\n'.join(lines[i + 1:end]) + '\n',
                               needs))
            i = end + 1
            continue
        previous_blank = i == 0 or not lines[i - 1].strip()
        # Indented lines after a blank line are code, unless they continue a list item.
        if line.startswith('    ') and previous_blank and not paragraph_is_list:
            end = i
            while end < len(lines) and (lines[end].startswith('    ') or not lines[end].strip()):
                end += 1
            text = '\n'.join(l[4:] for l in lines[i:end]).rstrip('\n') + '\n'
            found.append(Block(i + 1, None, text))
            i = end
            continue
        if line.strip() and not line.startswith(' '):
            paragraph_is_list = bool(LIST_ITEM.match(line))
        i += 1
    return found


def looks_like_python(text):
    """Whether an unmarked block would be Python: it parses, and is more than
    a word or two that happen to parse (a bare name, such as `make`)."""
    try:
        tree = ast.parse(textwrap.dedent(text))
    except SyntaxError:
        return False
    return any(not (isinstance(statement, ast.Expr) and
                    isinstance(statement.value, (ast.Name, ast.Attribute)))
               for statement in tree.body)


def unmarked_python(markdown):
    return [block for block in blocks(markdown)
            if block.language in (None, '') and looks_like_python(block.text)]


def python_blocks(markdown):
    return [block for block in blocks(markdown) if block.language == 'python']


def run_block(block, env, folder, python=sys.executable):
    """Runs one block as a program in `folder`; returns (status, output)."""
    path = os.path.join(folder, 'block-at-line-%d.py' % block.line)
    with open(path, 'w') as f:
        f.write(block.text)
    child = subprocess.Popen([python, path], cwd=folder, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    watchdog = threading.Timer(BLOCK_SECONDS, child.kill)
    watchdog.start()
    try:
        output = child.communicate()[0]
    finally:
        watchdog.cancel()
    if not isinstance(output, str):
        output = output.decode('utf-8', 'replace')
    return child.returncode, output


def missing_needs(block, env, python=sys.executable):
    """The modules of the block's needs that `python` cannot import."""
    missing = []
    with open(os.devnull, 'w') as devnull:
        for name in block.needs:
            if subprocess.call([python, '-c', 'import ' + name], env=env,
                               stdout=devnull, stderr=devnull) != 0:
                missing.append(name)
    return missing


def failures(markdown, env, folder, python=sys.executable, skipped=None):
    """The Python blocks that do not run as written, each as a message naming
    its line and what it printed; unmarked Python counts as a failure too.
    Blocks whose needs `python` lacks are not run; each is added to
    `skipped`, when given, as a message naming its line and what is missing."""
    found = []
    for block in unmarked_python(markdown):
        found.append('line %d: a block of Python not marked ```python, so never run:\n%s'
                     % (block.line, block.text))
    for block in python_blocks(markdown):
        missing = missing_needs(block, env, python)
        if missing:
            if skipped is not None:
                skipped.append('line %d: needs %s, which %s cannot import'
                               % (block.line, ', '.join(missing), python))
            continue
        block_folder = os.path.join(folder, 'line-%d' % block.line)
        os.mkdir(block_folder)
        status, output = run_block(block, env, block_folder, python)
        if status != 0:
            found.append('line %d: exit status %d:\n%s' % (block.line, status, output))
    return found


STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'standin')


def pil_paths(python=sys.executable):
    """[] where the interpreter has PIL, else the stand-in's folder, so that
    the hand-over example runs either way."""
    with open(os.devnull, 'w') as devnull:
        has_pil = subprocess.call([python, '-c', 'import PIL.Image'],
                                  stdout=devnull, stderr=devnull) == 0
    return [] if has_pil else [STANDIN]
