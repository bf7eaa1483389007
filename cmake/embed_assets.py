#!/usr/bin/env python3
"""Builds the embedded web file set.

Copies the web library files out of node_modules, derives u2f-api.js from
the u2f-api-polyfill package, fills the integrity values of the own files
into the page frame, checks every library file against its pinned
integrity value, and writes both the file tree (for browser tests) and a
C++ source holding every file's bytes, size, modification time and
integrity value. Any mismatch fails the build: a browser would refuse a
file whose integrity value is stale.
"""

import argparse
import base64
import gzip
import hashlib
import os
import re
import sys

# Embedded name -> (file under node_modules, pinned integrity). u2f-api.js
# has no file of its own there and is derived (see derive_u2f_api).
LIBRARIES = {
    "static/css/bootstrap.min.css": (
        "bootstrap/dist/css/bootstrap.min.css",
        "sha384-/Y6pD6FV/Vv2HJnA6t+vslU6fwYXjCFtcEpHbNJ0lyAFsXTsjBbfaDjzALeQsN6M"),
    "static/js/bootstrap-4.0.0-beta.min.js": (
        "bootstrap/dist/js/bootstrap.min.js",
        "sha384-h0AbiXch4ZDo7tp9hKZ4TsHbi047NrKGLO3SEJAg45jXxnGIfYzk4Si90RDIqNm1"),
    "static/js/jquery-3.2.1.min.js": (
        "jquery/dist/jquery.min.js",
        "sha384-xBuQ/xzmlsLoJpyjoggmTEz8OWUFM0/RC5BsqQBDX2v5cMvDHcMakNTNrHIW2I5f"),
    "static/js/popper-1.11.0.min.js": (
        "popper.js/dist/umd/popper.min.js",
        "sha384-b/U6ypiBEHpOf/4+1nzFpr53nxSS+GLCkfwBdFNTxtclqqenISfwAzpKaMNFNmj4"),
    "static/js/u2f-api.js": (
        "u2f-api-polyfill/u2f-api-polyfill.js",
        "sha384-9ChevE6pp8ArGK03HgolnFjZbF3webZQtYkwcabzbcI28Lx1/2x2j2fbaAWD4cgR"),
}

OWN_STATIC = ["static/css/signin.css", "static/js/logout.js", "static/js/u2f.js"]
TEMPLATES = ["templates/error.html", "templates/login_otp.html", "templates/login_password.html",
             "templates/login_u2f.html", "templates/logout.html", "templates/page.html"]

# In a template, %%INTEGRITY static/...%% becomes that file's integrity value.
INTEGRITY_MARK = re.compile(r"%%INTEGRITY ([^%\s]+)%%")


def fail(message):
    print("embed_assets: " + message, file=sys.stderr)
    sys.exit(1)


def integrity(data):
    return "sha384-" + base64.b64encode(hashlib.sha384(data).digest()).decode()


def replace_once(lines, old, new):
    hits = [i for i, line in enumerate(lines) if line == old]
    if len(hits) != 1:
        fail("u2f-api-polyfill: expected one line %r, found %d" % (old, len(hits)))
    lines[hits[0]:hits[0] + 1] = new


def derive_u2f_api(polyfill):
    """Undoes the package's changes to the upstream release file: the extra
    first line, the (function (){ ... })(); wrapper with its browser check
    and indentation, the one-line namespace comment and the window.u2f
    assignment."""
    lines = polyfill.decode("utf-8").split("\n")
    if not lines or lines[0] != "":
        fail("u2f-api-polyfill: no empty first line")
    lines = lines[1:]
    try:
        begin = lines.index("(function (){")
        end = len(lines) - 1 - lines[::-1].index("})();")
    except ValueError:
        fail("u2f-api-polyfill: wrapper not found")
    check = lines[begin + 1:begin + 5]
    if not (check[0].startswith("  var isChrome = ") and check[1].startswith("  if (")
            and check[2] == "    return;" and check[3] == "  }"):
        fail("u2f-api-polyfill: browser check not found")
    body = []
    for line in lines[begin + 5:end]:
        if line and not line.startswith("  "):
            fail("u2f-api-polyfill: unindented line in the wrapper: %r" % line)
        body.append(line[2:])
    replace_once(body, "/** Namespace for the U2F api.", ["/**", " * Namespace for the U2F api."])
    replace_once(body, "var u2f = window.u2f = {};", ["var u2f = u2f || {};"])
    return "\n".join(lines[:begin] + body + lines[end + 1:]).encode("utf-8")


def cxx_literal(data):
    """The bytes as a C++ string literal body, printable ASCII kept."""
    out = []
    for b in data:
        c = chr(b)
        if c == "\\" or c == '"':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n\"\n\"")
        elif c == "?":
            out.append("\\077")
        elif 0x20 <= b < 0x7f:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return "".join(out)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="repository root")
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--tree", required=True, help="directory for the file tree")
    parser.add_argument("--cxx", required=True, help="C++ source to write")
    args = parser.parse_args()

    files = {}  # name -> (bytes, mtime)

    for name, (package_file, pinned) in LIBRARIES.items():
        path = os.path.join(args.node_modules, package_file)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            fail("%s: %s (run scripts/bootstrap)" % (path, e.strerror))
        if name == "static/js/u2f-api.js":
            data = derive_u2f_api(data)
        got = integrity(data)
        if got != pinned:
            fail("%s: integrity %s, expected %s" % (name, got, pinned))
        files[name] = (data, int(os.stat(path).st_mtime))

    for name in OWN_STATIC:
        path = os.path.join(args.source, name)
        with open(path, "rb") as f:
            files[name] = (f.read(), int(os.stat(path).st_mtime))

    def fill_integrity(match):
        target = match.group(1)
        if target not in files:
            fail("unknown file in %s" % match.group(0))
        return integrity(files[target][0])

    for name in TEMPLATES:
        path = os.path.join(args.source, name)
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        files[name] = (INTEGRITY_MARK.sub(fill_integrity, text).encode("utf-8"),
                       int(os.stat(path).st_mtime))

    for name, (data, mtime) in files.items():
        path = os.path.join(args.tree, name)
        write_if_changed(path, data)
        os.utime(path, (mtime, mtime))

    out = ["// Generated by cmake/embed_assets.py; do not edit.",
           '#include "server/pages/assets_internal.h"', "",
           "namespace sso::server::pages::internal {", "namespace {"]
    # Static files also in gzip form, for clients that accept it, when that
    # is smaller; mtime 0 keeps the output the same from build to build.
    gzipped = {}
    for name, (data, _) in files.items():
        if name.startswith("static/"):
            packed = gzip.compress(data, compresslevel=9, mtime=0)
            if len(packed) < len(data):
                gzipped[name] = packed
    for i, name in enumerate(sorted(files)):
        out.append("// %s" % name)
        out.append('constexpr char kData%d[] = "%s";' % (i, cxx_literal(files[name][0])))
        if name in gzipped:
            out.append('constexpr char kGzip%d[] = "%s";' % (i, cxx_literal(gzipped[name])))
    out += ["}  // namespace", "", "const EmbeddedFile kEmbeddedFiles[] = {"]
    for i, name in enumerate(sorted(files)):
        data, mtime = files[name]
        gz = "{kGzip%d, %d}" % (i, len(gzipped[name])) if name in gzipped else "{}"
        library = "true" if name in LIBRARIES else "false"
        out.append('    {"%s", {kData%d, %d}, %d, "%s", %s, %s},' % (name, i, len(data), mtime, integrity(data),
                                                                  gz, library))
    out += ["};", "const size_t kEmbeddedFileCount = %d;" % len(files), "",
            "}  // namespace sso::server::pages::internal", ""]
    with open(args.cxx, "wb") as f:
        f.write("\n".join(out).encode("utf-8"))


if __name__ == "__main__":
    main()
