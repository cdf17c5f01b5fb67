#!/usr/bin/python3
# Sorts the uploads of a directory with one call of dizscan --json: each
# archive is tested whole, its description kept as DIZ/NAME.diz, the banners
# of DMS archives stripped, and damaged, untestable or failed uploads moved
# to QUARANTINE (on the file system of UPLOAD); unreadable and locked ones
# are reported and left where they are. Any name is safe (one starting with
# "-" too), and so are several nodes running it at once on one directory:
# every file is written under a name of its own and then renamed into place,
# and a file is moved only when it is still the one that was judged.
#
#   sort-uploads.py [UPLOAD DIZ QUARANTINE]
import base64
import json
import os
import subprocess
import sys

upload, diz, quarantine = (os.fsencode(d) for d in (sys.argv[1:4] or ["/srv/upload", "/srv/diz", "/srv/quarantine"]))
names = [os.path.join(upload, n) for n in sorted(os.listdir(upload))]
names = [n for n in names if os.path.isfile(n) and not os.path.islink(n)]
if not names:
    sys.exit(0)


def report(*args):
    """dizscan's objects, one per name; its messages stay on standard error."""
    done = subprocess.run(["dizscan", "--json", *args, "--", *names], stdout=subprocess.PIPE)
    return [json.loads(line) for line in done.stdout.splitlines()]


def path_of(obj):
    return base64.b64decode(obj["file_base64"]) if "file_base64" in obj else os.fsencode(obj["file"])


def still_judged(obj):
    """True when the name still leads to the file that dizscan judged."""
    try:
        st = os.stat(path_of(obj), follow_symlinks=False)
    except FileNotFoundError:
        return False
    return "stat" in obj and (st.st_dev, st.st_ino) == (obj["stat"]["dev"], obj["stat"]["ino"])


def put(path, data):
    """Writes data at path whole, or not at all."""
    part = b"%s.%d.part" % (path, os.getpid())
    with open(part, "wb") as f:
        f.write(data)
    os.replace(part, path)


for obj in report("-t"):
    path, result = path_of(obj), obj["result"]
    name = os.path.basename(path)
    if result in ("ok", "no-description"):
        desc = obj.get("description", {})
        if "base64" in desc:
            put(os.path.join(diz, name + b".diz"), base64.b64decode(desc["base64"]))
        print("%s: %s" % (obj["file"], "described" if "base64" in desc else result))
    elif result == "unsupported":
        print("%s: not an archive dizscan reads" % obj["file"])
    else:
        # damaged, untestable, unreadable, locked (another process held its
        # lock past the wait: the next run tries it again) or failed: the
        # reasons are in obj["messages"].
        print("%s: %s: %s" % (obj["file"], result, " / ".join(obj["messages"])))
        if result not in ("unreadable", "locked") and still_judged(obj):
            # A link and an unlink, not a rename: an upload of the same name
            # quarantined before is never replaced; this one then stays.
            try:
                os.link(path, os.path.join(quarantine, name), follow_symlinks=False)
                os.unlink(path)
            except FileNotFoundError:
                pass  # another node moved it first
            except FileExistsError:
                print("%s: left in place: quarantine holds one of that name" % obj["file"])
names = [n for n in names if os.path.exists(n) and n.lower().endswith(b".dms")]
if names:
    for obj in report("-r"):
        if any(obj.get("stripped", {}).values()):
            print("%s: banners stripped" % obj["file"])
