"""Templates: NAME.in files whose @FIELD@ marks are replaced with values.

A line that holds nothing but @FIELD@ (blanks around it allowed) is replaced by the lines
of a block; any other @FIELD@ by its text. A mark without a value is an error, so a
template and its profile cannot drift apart unnoticed."""

import os
import re

from .errors import Failed

_MARK = re.compile(r"@([A-Z][A-Z0-9_]*)@")


def render_text(text, fields, name="template"):
    out = []
    for line in text.split("\n"):
        whole = _MARK.fullmatch(line.strip())
        if whole and whole.group(1) in fields:
            value = fields[whole.group(1)]
            if isinstance(value, (list, tuple)):
                value = "\n".join(value)
            if value != "":
                out.append(value)
            continue

        def replace(match):
            key = match.group(1)
            if key not in fields:
                raise Failed(f"{name}: no value for @{key}@")
            value = fields[key]
            if isinstance(value, (list, tuple)):
                value = "\n".join(value)
            return str(value)

        out.append(_MARK.sub(replace, line))
    return "\n".join(out)


def render_template(template, fields):
    """The text of the file TEMPLATE rendered with FIELDS."""
    with open(template) as f:
        return render_text(f.read(), fields, os.path.basename(template))


def render_file(template, target, fields, mode=0o644, uid=None, gid=None):
    """Renders the file TEMPLATE into TARGET (written whole, then renamed into place)."""
    write_file(target, render_template(template, fields), mode, uid, gid)
    return target


def write_file(target, text, mode=0o644, uid=None, gid=None):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    temporary = target + ".new"
    with open(temporary, "w") as f:
        f.write(text if text.endswith("\n") else text + "\n")
    os.chmod(temporary, mode)
    if uid is not None or gid is not None:
        os.chown(temporary, -1 if uid is None else uid, -1 if gid is None else gid)
    os.replace(temporary, target)
    return target
