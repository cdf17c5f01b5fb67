#!/usr/bin/python3
"""Reads dizscan's --json report on standard input and checks every line
strictly: the bytes must be UTF-8, the line one JSON object (no NaN, no
duplicate keys), and every string in it must encode back to UTF-8 (which
rejects lone surrogates that the parser lets through). Each object's stat is
checked against the file it names (its inode alone for an archive
stripped since), its description's base64 and text against
each other; then the object is printed once more, keys sorted, ASCII only,
with "stat" shown as true and the description's base64 left out, so a test
can compare it whole. Exits with 1, saying why, at the first bad line."""
import base64
import json
import os
import sys


def fail(why):
    print("bad report: " + why, file=sys.stderr)
    sys.exit(1)


def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        fail("duplicate key in %r" % keys)
    return dict(pairs)


def constant(name):
    fail("not JSON: " + name)


CHARSETS = {"ISO-8859-1": "latin-1", "CP437": "cp437"}

for raw in sys.stdin.buffer:
    if not raw.endswith(b"\n"):
        fail("a line without its newline")
    try:
        line = raw[:-1].decode("utf-8", "strict")
    except UnicodeDecodeError as e:
        fail("not UTF-8: %s" % e)
    obj = json.loads(line, object_pairs_hook=no_duplicates, parse_constant=constant)
    if not isinstance(obj, dict):
        fail("not an object")
    for s in strings(obj):
        try:
            s.encode("utf-8", "strict")
        except UnicodeEncodeError as e:
            fail("a string that is no UTF-8: %s" % e)
    name = os.fsencode(obj["file"])
    if "file_base64" in obj:
        name = base64.b64decode(obj["file_base64"], validate=True)
        if name.decode("utf-8", "replace") != obj["file"]:
            fail("file and file_base64 differ")
    if "stat" in obj:
        st = os.stat(name)
        want = {"dev": st.st_dev, "ino": st.st_ino, "size": st.st_size, "mtime": int(st.st_mtime)}
        if any(obj.get("stripped", {}).values()):
            # Rewritten in place since it was judged: the same file still.
            want["size"], want["mtime"] = obj["stat"]["size"], obj["stat"]["mtime"]
        if obj["stat"] != want:
            fail("stat %r is not the file's %r" % (obj["stat"], want))
        obj["stat"] = True
    desc = obj.get("description")
    if desc is not None and "base64" in desc:
        data = base64.b64decode(desc.pop("base64"), validate=True)
        if len(data) != desc["bytes"]:
            fail("description bytes %d, base64 holds %d" % (desc["bytes"], len(data)))
        codec = CHARSETS.get(desc["charset"])
        if codec is not None and data.decode(codec, "replace") != desc["text"]:
            fail("description text is not its bytes in " + desc["charset"])
    print(json.dumps(obj, sort_keys=True, ensure_ascii=True))
