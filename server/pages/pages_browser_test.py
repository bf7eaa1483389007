#!/usr/bin/env python3
"""Checks the pages as a browser receives them.

Starts pages_preview (every page with sample data, the static route, two
fake service logout endpoints), reads each page through an HTML parser
and checks its texts, attributes and scripts, and that every integrity
attribute is the SHA-384 of the bytes the static route serves. Then opens
every page in headless Chromium, keeps a screenshot of each in --out, and
checks what the scripts did.
"""

import argparse
import base64
import hashlib
import html.parser
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
PREFIX = "/sso"
DEFAULT_CSP = "default-src 'none'; img-src 'self' data:; script-src 'self'; style-src 'self'; connect-src 'self';"
LOGOUT_CSP = "default-src 'none'; img-src * data:; script-src 'self'; style-src 'self'; connect-src *;"
CSRF = {"type": "hidden", "name": "csrf_token", "value": "sample-token"}
FRAME_SCRIPTS = ["/static/js/jquery-3.2.1.min.js", "/static/js/popper-1.11.0.min.js",
                 "/static/js/bootstrap-4.0.0-beta.min.js"]
U2F_SCRIPTS = ["/static/js/u2f-api.js", "/static/js/u2f.js"]
SIGN_REQUEST = {"appId": "https://login.example.com", "challenge": "c2FtcGxlLWNoYWxsZW5nZQ",
                "registeredKeys": [{"version": "U2F_V2", "keyHandle": "a2V5LWhhbmRsZQ",
                                    "appId": "https://login.example.com"}]}
SERVICE_NAMES = ["wiki.example.com/", "mail.example.com/inbox/"]
NOSCRIPT_TEXTS = [
    "It seems that Javascript is disabled.",
    "We can try to log you out using third-party cookies, but if you have a privacy extension that "
    "disables that, you will need to QUIT YOUR BROWSER COMPLETELY to sign yourself out of the current session!",
]

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


def equal(got, want, what):
    return check(got == want, "%s: got %r, want %r" % (what, got, want))


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def text(self):
        parts = [c if isinstance(c, str) else c.text() for c in self.children]
        return " ".join("".join(parts).split())

    def walk(self):
        for c in self.children:
            if isinstance(c, Node):
                yield c
                yield from c.walk()

    def find_all(self, tag=None, **attrs):
        return [n for n in self.walk() if (tag is None or n.tag == tag)
                and all(n.attrs.get(k.rstrip("_")) == v for k, v in attrs.items())]

    def find(self, tag=None, **attrs):
        found = self.find_all(tag, **attrs)
        check(len(found) == 1, "expected one <%s %s>, found %d" % (tag, attrs, len(found)))
        return found[0] if found else Node("missing", {}, None)

    def classes(self):
        return self.attrs.get("class", "").split()


class TreeBuilder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", {}, None)
        self.current = self.root
        self.doctype = None

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in VOID:
            self.current = node

    def handle_endtag(self, tag):
        node = self.current
        while node is not self.root and node.tag != tag:
            node = node.parent
        check(node is not self.root, "stray </%s>" % tag)
        if node is not self.root:
            self.current = node.parent

    def handle_data(self, data):
        self.current.children.append(data)


def fetch(base, path):
    try:
        with urllib.request.urlopen(base + path, timeout=30) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def integrity(data):
    return "sha384-" + base64.b64encode(hashlib.sha384(data).digest()).decode()


def parse(body):
    builder = TreeBuilder()
    builder.feed(body.decode("utf-8"))
    builder.close()
    check(builder.current is builder.root, "unclosed <%s>" % builder.current.tag)
    return builder


def check_frame(view, base, doc, headers, scripts, sign_request, csp, error=False):
    equal(doc.doctype, "DOCTYPE html", view + " doctype")
    equal(doc.root.find("html").attrs.get("lang"), "en", view + " language")
    head = doc.root.find("head")
    equal([m.attrs for m in head.find_all("meta") if "charset" in m.attrs], [{"charset": "utf-8"}], view + " charset")
    equal(head.find("meta", name="viewport").attrs.get("content"),
          "width=device-width, initial-scale=1, shrink-to-fit=no", view + " viewport")
    equal(head.find("title").text(), "Error: Sign In" if error else "Sign In", view + " title")
    u2f_meta = head.find_all("meta", name="u2f_request")
    if sign_request is None:
        equal(u2f_meta, [], view + " u2f_request meta")
    elif check(len(u2f_meta) == 1, view + ": no u2f_request meta"):
        equal(json.loads(u2f_meta[0].attrs["value"]), sign_request, view + " sign request")
    icons = [l for l in doc.root.find_all("link") if l.attrs.get("rel") == "icon"]
    # Inline, so that no first visit asks this server for /favicon.ico.
    check(len(icons) == 1 and icons[0].attrs.get("href", "").startswith("data:image/svg+xml,"), view + " icon")
    links = [l for l in doc.root.find_all("link") if l.attrs.get("rel") != "icon"]
    equal([(l.attrs.get("rel"), l.attrs.get("href")) for l in links],
          [("stylesheet", PREFIX + "/static/css/bootstrap.min.css"), ("stylesheet", PREFIX + "/static/css/signin.css")],
          view + " style sheets")
    script_nodes = doc.root.find_all("script")
    equal([s.attrs.get("src") for s in script_nodes], [PREFIX + s for s in scripts], view + " scripts")
    for node in links + script_nodes:
        url = node.attrs.get("href") or node.attrs.get("src")
        status, static_headers, data = fetch(base, url)
        equal(status, 200, url)
        equal(node.attrs.get("integrity"), integrity(data), view + " integrity of " + url)
        # Static files carry their own caching, none of the dynamic headers.
        library = not url.endswith(("/signin.css", "/u2f.js", "/logout.js"))
        equal(static_headers.get("Cache-Control"),
              "public, max-age=31536000, immutable" if library else "no-cache", url + " Cache-Control")
        check("Pragma" not in static_headers and "Content-Security-Policy" not in static_headers,
              url + " carries dynamic headers")
    main = doc.root.find("body").find("div", id="main")
    equal(main.classes(), ["container"], view + " main block")
    equal(main.parent.tag, "body", view + " main block parent")
    equal(headers.get("Cache-Control"), "no-store", view + " Cache-Control")
    equal(headers.get("X-Frame-Options"), "DENY", view + " X-Frame-Options")
    equal(headers.get("Content-Security-Policy"), csp, view + " policy")
    return main


def signature(node):
    """Element, its identifying attributes and its own text, for order checks."""
    keep = {k: v for k, v in node.attrs.items() if k not in ("integrity",)}
    return (node.tag, keep, node.text())


ERROR_NOTICE = ("p", {"class": "error", "id": "loginError", "role": "alert"}, "Authentication failed.")
EXPIRED_NOTICE = ("p", {"class": "error", "id": "loginError", "role": "alert"},
                  "Your sign-in took too long; please start again.")
TARGET = "/sso/?s=wiki.example.com%2F&d=https%3A%2F%2Fwiki.example.com%2F&n=N"
TARGET_FIELD = ("input", {"type": "hidden", "name": "r", "value": TARGET}, "")


def check_login_form(view, main, heading, error, fields, form_attrs, target=False, after_heading=()):
    form = main.find_all("form")[0]
    equal(form.parent, main, view + " form placement")
    equal({k: form.attrs.get(k) for k in form_attrs}, form_attrs, view + " form")
    want = [("input", CSRF, "")] + ([TARGET_FIELD] if target else [])
    want += [("h1", {"class": "form-signin-heading"}, heading)] + list(after_heading)
    if error:
        want.append(ERROR_NOTICE)
    want += fields
    got = [signature(n) for n in form.walk() if n.tag not in ("small",)]
    equal(got, want, view + " form content")


def check_pages(base):
    post = {"action": PREFIX + "/login", "method": "POST"}
    user_attrs = {"type": "text", "name": "username", "id": "inputUsername", "class": "form-control",
                  "autocomplete": "username", "autocapitalize": "none", "spellcheck": "false"}
    password_attrs = {"type": "password", "name": "password", "id": "inputPassword", "class": "form-control",
                      "placeholder": "Password", "autocomplete": "current-password"}
    invalid = {"aria-invalid": "true", "aria-describedby": "loginError"}
    password_fields = [
        ("label", {"for": "inputUsername", "class": "sr-only"}, "Username"),
        ("input", user_attrs | {"placeholder": "Username", "required": None, "autofocus": None}, ""),
        ("label", {"for": "inputPassword", "class": "sr-only"}, "Password"),
        ("input", password_attrs | {"required": None}, ""),
        ("p", {}, "Forgot your password?"),
        ("a", {"href": "/recovery"}, "Forgot your password?"),
        ("button", {"class": "btn btn-lg btn-primary btn-block", "type": "submit"}, "Login"),
    ]
    def otp_fields(error):
        attrs = {"type": "text", "name": "otp", "id": "inputOTP", "size": "6", "class": "form-control",
                 "inputmode": "numeric", "autocomplete": "one-time-code",
                 "aria-describedby": "otpHint loginError" if error else "otpHint"}
        if error:
            attrs["aria-invalid"] = "true"
        return [("label", {"for": "inputOTP", "class": "sr-only"}, "OTP"),
                ("input", attrs | {"required": None, "autofocus": None}, ""),
                ("p", {"id": "otpHint", "class": "form-signin-hint"},
                 "Enter the 6-digit code from your authenticator app."),
                ("button", {"class": "btn btn-primary", "type": "submit"}, "Login")]
    u2f_fields = [("p", {}, "Touch the security key."),
                  ("p", {"id": "u2fMsg", "class": "hidden", "role": "status"}, "")]
    service = ("p", {"class": "form-signin-service"}, "to continue to wiki.example.com/")

    def login(view, heading, fields, error, form_attrs=post, target=False, after_heading=()):
        status, headers, body = fetch(base, PREFIX + "/page/" + view)
        equal(status, 200, view + " status")
        doc = parse(body)
        main = check_frame(view, base, doc, headers, FRAME_SCRIPTS, None, DEFAULT_CSP,
                           error=error or EXPIRED_NOTICE in after_heading)
        check_login_form(view, main, heading, error, fields, form_attrs, target, after_heading)
        return main

    login("password", "Sign In", password_fields, False, target=True,
          after_heading=[service, ("strong", {}, "wiki.example.com/")])
    login("password_expired", "Sign In", password_fields, False, target=True,
          after_heading=[service, ("strong", {}, "wiki.example.com/"), EXPIRED_NOTICE])
    # After a failure the user name comes back as the value, in place of the placeholder.
    failed_fields = [("label", {"for": "inputUsername", "class": "sr-only"}, "Username"),
                     ("input", user_attrs | {"value": "alice"} | invalid | {"required": None, "autofocus": None}, ""),
                     ("label", {"for": "inputPassword", "class": "sr-only"}, "Password"),
                     ("input", password_attrs | invalid | {"required": None}, "")] + password_fields[4:]
    login("password_error", "Sign In", failed_fields, True)

    # The second steps' way out: a form of its own after the step's form.
    for view, error, target in (("otp", False, True), ("otp_error", True, False)):
        main = login(view, "Sign In / OTP", otp_fields(error), error, target=target)
        forms = main.find_all("form")
        equal(len(forms), 2, view + " forms")
        equal([signature(n) for n in forms[-1].walk()],
              [("input", CSRF, "")] + ([TARGET_FIELD] if target else []) +
              [("button", {"class": "btn btn-link", "type": "submit", "name": "restart", "value": "1"},
                "Sign in as someone else")], view + " way out")

    u2f_form = {"id": "u2fForm", "class": "form-signin"} | post
    for view, error in (("u2f", False), ("u2f_error", True)):
        status, headers, body = fetch(base, PREFIX + "/page/" + view)
        doc = parse(body)
        main = check_frame(view, base, doc, headers, FRAME_SCRIPTS + U2F_SCRIPTS, SIGN_REQUEST, DEFAULT_CSP, error)
        form = main.find_all("form")[0]
        equal({k: form.attrs.get(k) for k in u2f_form}, u2f_form, view + " form")
        want = [("input", CSRF, ""),
                ("input", {"type": "hidden", "id": "u2fResponseField", "name": "u2f_response", "value": ""}, ""),
                ("h1", {"class": "form-signin-heading"}, "Sign In / U2F")]
        if error:
            want.append(ERROR_NOTICE)
        want += u2f_fields
        equal([signature(n) for n in form.walk()], want, view + " form content")
    # Without a sign request the page can only wait: no meta element, no U2F scripts.
    status, headers, body = fetch(base, PREFIX + "/page/u2f_no_request")
    check_frame("u2f_no_request", base, parse(body), headers, FRAME_SCRIPTS, None, DEFAULT_CSP)

    status, headers, body = fetch(base, PREFIX + "/page/logout_confirm")
    doc = parse(body)
    main = check_frame("logout_confirm", base, doc, headers, FRAME_SCRIPTS, None, DEFAULT_CSP)
    form = main.find("form")
    equal({k: form.attrs.get(k) for k in ("class", "action", "method")},
          {"class": "form-signin", "action": PREFIX + "/logout", "method": "POST"}, "logout form")
    equal([signature(n) for n in form.walk()],
          [("input", CSRF, ""), ("h1", {"class": "form-signin-heading"}, "Sign Out"),
           ("p", {}, "You are about to sign out from the following services:"),
           ("ul", {}, " ".join(SERVICE_NAMES))] + [("li", {}, n) for n in SERVICE_NAMES] +
          [("button", {"class": "btn btn-lg btn-primary btn-block", "type": "submit"}, "Logout")],
          "logout confirmation")

    for view, names in (("logout_progress", SERVICE_NAMES), ("logout_progress_empty", [])):
        status, headers, body = fetch(base, PREFIX + "/page/" + view)
        doc = parse(body)
        main = check_frame(view, base, doc, headers, FRAME_SCRIPTS + ["/static/js/logout.js"], None, LOGOUT_CSP)
        equal(main.find_all("form"), [], view + " has a form")
        block = main.find("div", class_="form-signin")
        equal(block.find("h1").text(), "Sign Out", view + " heading")
        noscript = [n for n in block.find_all("noscript") if n.parent is block]
        if check(len(noscript) == 1, view + ": no notice for scripting off"):
            equal([p.text() for p in noscript[0].find_all("p")], NOSCRIPT_TEXTS, view + " notice")
            equal(noscript[0].find("b").text(), "QUIT YOUR BROWSER COMPLETELY", view + " bold words")
        check(any(p.text() == "Signing you out from all services..." for p in block.find_all("p")),
              view + ": no progress sentence")
        table = block.find("table")
        equal([th.text() for th in table.find("thead").find_all("th")], ["Status", "Service"], view + " header")
        rows = table.find("tbody").find_all("tr")
        equal(len(rows), len(names), view + " rows")
        origin = base
        urls = [origin + "/svc/ok/sso_logout", origin + "/svc/fail/sso_logout"][:len(names)]
        for i, row in enumerate(rows):
            cells = row.find_all("td")
            equal(len(cells), 2, view + " cells")
            equal([img.attrs.get("src") for img in cells[0].find_all("img")], [urls[i]], view + " image")
            equal(cells[0].find("img").parent.tag, "noscript", view + " image shown without scripts only")
            span = cells[0].find("span")
            equal((span.attrs.get("class"), span.attrs.get("id"), span.text()), ("logout-status", "status_%d" % i, "..."),
                  view + " status")
            equal(cells[1].text(), names[i], view + " name")
        services = block.find("div", id="services")
        equal(services.children, [], view + " services element")
        raw = services.attrs.get("data-services")
        if names:
            equal(json.loads(raw, object_pairs_hook=list),
                  [[("url", u), ("name", n)] for u, n in zip(urls, names)], view + " services JSON")
        else:
            equal(raw, "null", view + " services JSON")


def check_browser(base, node_modules, out, views):
    os.makedirs(out, exist_ok=True)
    run = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "pages_browser.js"), node_modules, base, out]
                         + views, capture_output=True, text=True, timeout=240)
    if not check(run.returncode == 0, "browser run failed: " + run.stderr):
        return
    results = {(r["view"], r["javaScriptEnabled"]): r for r in json.loads(run.stdout)}
    for view in views:
        r = results[(view, True)]
        check(os.path.getsize(os.path.join(out, view + ".png")) > 0, view + ": no screenshot")
        errors = [m["text"] for m in r["console"] if m["type"] in ("error", "pageerror")
                  and not m["text"].startswith("Failed to load resource")]
        if view.startswith("u2f"):
            # The U2F API script hides its extension frame with an inline
            # style that the policy refuses; the style sheet hides it instead.
            errors = [e for e in errors if not e.startswith("Applying inline style violates")]
        equal(errors, [], view + " console errors")
        equal(r["violations"], [], view + " WCAG A/AA violations")
        bad = [u for u in r["errorResponses"] if not u.endswith("/favicon.ico") and "/svc/fail/" not in u]
        equal(bad, [], view + " failed responses")
        g = r["globals"]
        # Each library defines its global only when its integrity matched.
        equal((g["jQuery"], g["Popper"], g["bootstrap"]), ("function",) * 3, view + " libraries")
        u2f_page = view in ("u2f", "u2f_error")
        equal((g["u2f"], g["ssoU2F"]), ("object",) * 2 if u2f_page else ("undefined",) * 2, view + " U2F scripts")
        equal(g["ssoLogout"], "object" if view.startswith("logout_progress") else "undefined", view + " logout script")
        logs = [m["text"] for m in r["console"] if m["type"] == "log"]
        if view == "u2f":
            check("Waiting for touch..." in logs, view + ": the U2F script did not start")
        if view == "u2f_error":
            # After a refused answer the key is asked again only on request.
            check("Waiting for touch..." not in logs, view + ": the U2F script asked the key again by itself")
            equal(r["retryShown"], True, view + " Try again button shown")
        if view == "logout_progress":
            equal([(s["id"], s["text"], s["className"], s["visible"]) for s in r["statuses"]],
                  [("status_0", "OK", "logout-status logout-status-ok", True),
                   ("status_1", "ERROR", "logout-status logout-status-error", True)], view + " statuses")
            for line in ("logging out of wiki.example.com/", "successful logout for wiki.example.com/",
                         "logging out of mail.example.com/inbox/", "error logging out of mail.example.com/inbox/"):
                check(line in logs, "%s: no console line %r" % (view, line))
            equal(r["logoutResult"], "You are signed out of 1 of 2 services. Signing out failed for: "
                  "mail.example.com/inbox/.", view + " final sentence")
        if view == "logout_progress_empty":
            equal(r["logoutResult"], "You are signed out.", view + " final sentence")
            equal([u for u in r["requests"] if "/svc/" in u], [], view + " service calls")
    # With scripting off the images still reach every logout endpoint.
    r = results[("logout_progress", False)]
    for path in ("/svc/ok/sso_logout", "/svc/fail/sso_logout"):
        check(base + path in r["requests"], "logout without scripts did not request " + path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--preview", required=True)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    preview = subprocess.Popen([args.preview], stdout=subprocess.PIPE, text=True)
    try:
        addr = preview.stdout.readline().strip()
        if not addr:
            print("pages_preview did not start", file=sys.stderr)
            return 1
        base = "http://" + addr
        check_pages(base)
        check_browser(base, args.node_modules, args.out,
                      ["password", "password_expired", "password_error", "otp", "otp_error", "u2f", "u2f_error", "u2f_no_request",
                       "logout_confirm", "logout_progress", "logout_progress_empty"])
    finally:
        preview.terminate()
        preview.wait(timeout=30)
    for f in failures:
        print("FAIL: " + f)
    print("screenshots in " + args.out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
