#!/usr/bin/python3
"""Makes a program's bash completion from its own --help, so the two never disagree: its
options, and for an option's value what its placeholder names (files, folders,
prninstall's model names from its --list, a few fixed choices).

make_completion.py PROGRAM_FILE NAME OUTPUT
"""
import os
import re
import subprocess
import sys

# An option line of a help text: "  -e, --exec LINE    text", "    --port PORT  text".
OPTION = re.compile(r"^ {2,6}(-[\w-]+)(?:, (--[\w-]+))?(?:[ =]([^ ,]+))?(?:  |$)")

FILES = {"FILE", "PATH", "SCRIPT"}
FOLDERS = {"FOLDER", "DIR"}
# Values that are a fixed list, by option.
CHOICES = {
    "--page": "install manual firmware",
    "--interface": "usb lpt com",
}
# Programs whose other words are files (korprn's script).
POSITIONAL_FILES = {"korprn": "kps"}


def options(help_text):
    """(names, placeholder) of every option the help lists."""
    out = []
    for line in help_text.splitlines():
        m = OPTION.match(line)
        if not m:
            continue
        names = [n for n in (m.group(1), m.group(2)) if n]
        value = m.group(3)
        # A placeholder is upper case ("MODEL", "HOST[:PORT]"); a lower-case word after
        # the option is a fixed value ("--lang en").
        if value and not re.match(r"^[A-Z]", value):
            out.append((names, "=" + value))
        else:
            out.append((names, value))
    return out


def value_case(name, opts):
    lines = []
    groups = {}
    for names, value in opts:
        if not value:
            continue
        placeholder = re.sub(r"[^A-Z].*$", "", value) if not value.startswith("=") else value
        if any(n in CHOICES for n in names):
            action = "COMPREPLY=($(compgen -W '%s' -- \"$cur\"))" % CHOICES[[n for n in names if n in CHOICES][0]]
        elif value.startswith("="):
            action = "COMPREPLY=($(compgen -W '%s' -- \"$cur\"))" % value[1:]
        elif placeholder == "MODEL" and name == "prninstall":
            action = "_norvik_prninstall_models \"$1\""
        elif placeholder in FILES:
            action = "_filedir"
        elif placeholder in FOLDERS:
            action = "_filedir -d"
        else:
            action = ":"  # a free value: nothing to offer
        groups.setdefault(action, []).extend(names)
    for action, names in groups.items():
        lines.append("        %s)\n            %s\n            return ;;" % ("|".join(names), action))
    return "\n".join(lines)


def main():
    program, name, output = sys.argv[1:4]
    env = dict(os.environ, LC_ALL="C.UTF-8", QT_QPA_PLATFORM="offscreen")
    help_text = subprocess.run([program, "--help"], env=env, capture_output=True, check=True,
                               text=True, encoding="utf-8").stdout
    opts = options(help_text)
    words = " ".join(n for names, _ in opts for n in names if n.startswith("--") or len(n) == 2)
    func = "_norvik_" + name.replace("-", "_")
    helpers = ""
    if name == "prninstall":
        helpers = r"""# The catalogue's models, as the program itself lists them.
_norvik_prninstall_models()
{
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$("$1" --list 2>/dev/null | sed -n 's/^  \([^\t]*\)\t.*/\1/p')" -- "$cur"))
}

"""
    offer = "COMPREPLY=($(compgen -W '%s' -- \"$cur\"))" % words
    if name in POSITIONAL_FILES:
        # Options after a dash, the program's files otherwise.
        rest = "    if [[ $cur == -* ]]; then\n        %s\n    else\n        _filedir '%s'\n    fi" % (
            offer, POSITIONAL_FILES[name])
    else:
        rest = "    " + offer
    text = """# bash completion for %(name)s (made from its --help by cmake/make_completion.py)
%(helpers)s%(func)s()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
%(cases)s
    esac
    $split && return

%(rest)s
} &&
    complete -F %(func)s %(name)s
""" % dict(name=name, helpers=helpers, func=func, cases=value_case(name, opts), rest=rest)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
