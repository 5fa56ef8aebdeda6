#!/usr/bin/python3
"""Makes a program's man page from its own --help with help2man, in a UTF-8 locale (the
help has Chinese words), with the sections of data/man/<program>.h2m (SYNOPSIS, FILES,
ENVIRONMENT, SEE ALSO) and the help's examples kept line by line as written.

make_man_page.py HELP2MAN PROGRAM NAME VERSION H2M OUTPUT
"""
import os
import re
import subprocess
import sys
import tempfile


def roff_line(line):
    """One verbatim line in roff: escapes, and no line starting with a control character."""
    line = line.replace("\\", "\\e").replace("-", "\\-")
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def examples_block(help_text):
    """The help's "Examples:" and "Example ...:" blocks as no-fill roff, or ""."""
    out = []
    lines = help_text.splitlines()
    i = 0
    while i < len(lines):
        m = re.match(r"^(Examples?\b.*):\s*$", lines[i])
        if not m:
            i += 1
            continue
        title = m.group(1)
        i += 1
        block = []
        # The block runs to the next unindented line that is not a continuation.
        while i < len(lines) and (lines[i].startswith(" ") or not lines[i].strip()):
            block.append(lines[i])
            i += 1
        while block and not block[-1].strip():
            block.pop()
        if title != "Examples":
            out.append('.SS "%s"' % title.replace('"', ""))
        out.append(".PP")
        out.append(".nf")
        out.append(".RS 4")
        indent = min((len(l) - len(l.lstrip()) for l in block if l.strip()), default=0)
        out.extend(roff_line(l[indent:]) if l.strip() else "" for l in block)
        out.append(".RE")
        out.append(".fi")
    return "\n".join(out)


def main():
    help2man, program, name, version, h2m, output = sys.argv[1:7]
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8", QT_QPA_PLATFORM="offscreen")
    env.pop("LANGUAGE", None)
    help_text = subprocess.run([program, "--help"], env=env, capture_output=True, check=True,
                               text=True, encoding="utf-8").stdout
    include = open(h2m, encoding="utf-8").read() if os.path.exists(h2m) else ""
    examples = examples_block(help_text)
    if examples:
        include += "\n[=EXAMPLES]\n" + examples + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".h2m", encoding="utf-8", delete=False) as f:
        f.write(include)
        include_path = f.name
    try:
        subprocess.run([help2man, "--locale=C.UTF-8", "--no-info", "--no-discard-stderr", "--section=1", "--name=" + name,
                        "--version-string=" + version, "--include=" + include_path, "--output=" + output,
                        program], env=env, check=True)
    finally:
        os.unlink(include_path)
    page = open(output, encoding="utf-8").read()
    # help2man turns the help's example paragraphs into EXAMPLES already; the verbatim
    # block above replaces them, and nothing of the help may be lost as "?".
    if "??" in page and "??" not in help_text:
        sys.exit("make_man_page.py: %s: characters lost in the man page" % output)


if __name__ == "__main__":
    main()
