"""The password file: only entries that the chosen server really verifies.

A server that does not understand an entry's hash does not always say so: one that falls
back to comparing the text as it stands lets the stored hash in as the password, and the
real password fails. So the file is read at start, every entry's format is named, and an
entry the profile's server cannot verify is refused with its line. An entry that keeps
the password in the clear is refused everywhere.

The formats, by their prefix:
  $2a$ $2b$ $2y$  bcrypt (htpasswd -B)         $apr1$  Apache's MD5 (htpasswd -m)
  $1$ MD5-crypt   $5$ SHA-256-crypt   $6$ SHA-512-crypt   $y$ yescrypt   $gy$ $7$
  {SHA}  unsalted SHA-1 (htpasswd -s)   {SSHA}  salted SHA-1
  13 characters of [./0-9A-Za-z]: traditional DES crypt (htpasswd -d)
  anything else: the password in the clear, never taken."""

import ctypes
import ctypes.util
import re

from .errors import Refused

# format name -> (pattern of the whole hash field, crypt(3) method or None)
FORMATS = {
    "bcrypt": (re.compile(r"^\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53}$"), "$2b$"),
    "apr1": (re.compile(r"^\$apr1\$[^$:]{1,8}\$[./0-9A-Za-z]{22}$"), None),
    "md5-crypt": (re.compile(r"^\$1\$[^$:]{0,8}\$[./0-9A-Za-z]{22}$"), "$1$"),
    "sha256-crypt": (re.compile(r"^\$5\$(rounds=[0-9]+\$)?[^$:]{0,16}\$[./0-9A-Za-z]{43}$"),
                     "$5$"),
    "sha512-crypt": (re.compile(r"^\$6\$(rounds=[0-9]+\$)?[^$:]{0,16}\$[./0-9A-Za-z]{86}$"),
                     "$6$"),
    "yescrypt": (re.compile(r"^\$y\$[./0-9A-Za-z]+\$[./0-9A-Za-z]*\$[./0-9A-Za-z]{43}$"),
                 "$y$"),
    "gost-yescrypt": (re.compile(r"^\$gy\$[./0-9A-Za-z]+\$[./0-9A-Za-z]*\$[./0-9A-Za-z]{43}$"),
                      "$gy$"),
    # $7$, then N, r and p (11 characters) and the salt, $, the hash
    "scrypt": (re.compile(r"^\$7\$[./0-9A-Za-z]{11,}\$[./0-9A-Za-z]{43}$"), "$7$"),
    "sha1-crypt": (re.compile(r"^\$sha1\$[0-9]+\$[./0-9A-Za-z]{1,64}\$[./0-9A-Za-z]{28}$"),
                   "$sha1$"),
    "sun-md5": (re.compile(r"^\$md5(,rounds=[0-9]+)?\$[./0-9A-Za-z]{1,8}\$\$?[./0-9A-Za-z]{22}$"),
                "$md5"),
    "bsdi-des": (re.compile(r"^_[./0-9A-Za-z]{19}$"), "_"),
    "sha1": (re.compile(r"^\{SHA\}[A-Za-z0-9+/]{27}=$"), None),
    "ssha": (re.compile(r"^\{SSHA\}[A-Za-z0-9+/]{28,}=*$"), None),
    "des": (re.compile(r"^[./0-9A-Za-z]{13}$"), ""),
}

# How to make an entry a server takes, for the messages: bcrypt where it is verified,
# else SHA-512-crypt.
HOW = "htpasswd -B FILE NAME (bcrypt; -c to create the file)"
HOW_SHA512 = "openssl passwd -6 (SHA-512-crypt; the line is NAME:HASH)"


def how(verified):
    return HOW if {"crypt", "bcrypt"} & set(verified) else HOW_SHA512


def classify(field):
    """The format name of the hash FIELD, or "clear" when it is no known hash."""
    for name, (pattern, _) in FORMATS.items():
        if pattern.match(field):
            return name
    return "clear"


def crypt_verifies(field):
    """True when this machine's crypt(3) (libcrypt, which nginx, lighttpd and PAM use)
    can verify FIELD: crypt() with the entry as its setting gives a hash of the same
    method, not a failure token."""
    name = ctypes.util.find_library("crypt") or "libcrypt.so.1"
    try:
        libcrypt = ctypes.CDLL(name)
    except OSError:
        return False
    libcrypt.crypt.restype = ctypes.c_char_p
    libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    result = libcrypt.crypt(b"probe", field.encode())
    if result is None or result.startswith(b"*"):
        return False
    # The same setting (method, cost, salt) comes back in front of the hash.
    keep = field.rfind("$") + 1 if field.startswith("$") else 2
    return result[:keep] == field.encode()[:keep]


def read_entries(path):
    """[(line number, name, hash field)] of the htpasswd file at PATH; blank lines and
    lines that begin with # are skipped."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise Refused(f"cannot read the password file {path}: {error.strerror}")
    entries = []
    for number, raw in enumerate(data.split(b"\n"), 1):
        line = raw.rstrip(b"\r")
        if not line or line.startswith(b"#"):
            continue
        text = line.decode("utf-8", errors="replace")
        name, sep, rest = text.partition(":")
        if not sep:
            raise Refused(f"{path} line {number}: not NAME:HASH")
        entries.append((number, name, rest.split(":", 1)[0]))
    return entries


def check_password_file(path, verified, server, accounts):
    """Refuses the password file at PATH when an entry's format is not one of VERIFIED
    (format names; "crypt" stands for every method this machine's crypt(3) verifies) for
    SERVER, or a name has two entries. Returns the names of ACCOUNTS without an entry
    (they cannot log in)."""
    seen = {}
    for number, name, field in read_entries(path):
        if name in seen:
            raise Refused(f"{path} line {number}: a second entry for {name!r} (line "
                          f"{seen[name]}); which one {server} takes is its own choice")
        seen[name] = number
        kind = classify(field)
        if kind == "clear":
            raise Refused(f"{path} line {number} ({name}): not a password hash; a password "
                          f"is never stored in the clear. Make the entry with {how(verified)}")
        ok = kind in verified or ("crypt" in verified and FORMATS[kind][1] is not None
                                  and crypt_verifies(field))
        if not ok:
            raise Refused(f"{path} line {number} ({name}): {kind} entries are not verified "
                          f"by {server}; it takes {describe(verified)}. Make the entry "
                          f"with {how(verified)}")
    return [a.name for a in accounts if a.name not in seen]


def describe(verified):
    names = sorted(v for v in verified if v != "crypt")
    if "crypt" in verified:
        names.append("every crypt(3) method of this machine (bcrypt, SHA-512, yescrypt...)")
    return ", ".join(names)
