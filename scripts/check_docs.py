#!/usr/bin/env python3
"""Checks that the documentation says what the code does, where a program
can tell:

- every setting the service reads has a row in README's settings table, a
  section in docs/reference/settings.md and a line in the package's settings
  file, with one default in all three (the unit test
  LoadSettingsTest.TheSettingsFileGivesEachSettingTheDefaultTheCodeHas holds
  the settings file against the code);
- every route of the route table is in README's routes table, with the
  methods the route serves;
- every metric the service registers is in docs/reference/metrics.md;
- every log line the service writes is in docs/reference/log.md;
- every relative link in README.md and docs/ points at a file that exists,
  and at a heading of it where it names one;
- README and every page of docs/ stay within 300 lines, a page read at
  one sitting.

  python3 scripts/check_docs.py                  # the whole check, from the tree
  python3 scripts/check_docs.py --links-only DIR # links only, in an installed tree

Exits 1 with one line per finding.
"""

import argparse
import os
import re
import sys
import unicodedata

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def read(*parts, root=ROOT):
    with open(os.path.join(root, *parts), encoding="utf-8") as f:
        return f.read()


def slug(heading):
    """GitHub's anchor of a heading: lower case, punctuation but hyphens and
    underscores dropped, spaces as hyphens."""
    text = heading.strip().lower()
    text = "".join(c for c in text if c in " -_" or unicodedata.category(c)[0] in "LN")
    return text.replace(" ", "-")


def anchors(markdown):
    found, seen = set(), {}
    in_code = False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if in_code:
            continue
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            base = slug(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
    return found


def markdown_files(root):
    files = [os.path.join(root, "README.md")] if os.path.exists(os.path.join(root, "README.md")) else []
    for folder, _, names in os.walk(os.path.join(root, "docs")):
        files += [os.path.join(folder, n) for n in sorted(names) if n.endswith(".md")]
    return files


def check_links(root):
    findings = []
    for path in markdown_files(root):
        text = read(path)
        text = re.sub(r"```.*?```", "", text, flags=re.S)
        text = re.sub(r"`[^`\n]*`", lambda m: "" if "](" not in m.group(0) else m.group(0), text)
        for target in re.findall(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a URL
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            where = os.path.relpath(path, root)
            if not os.path.exists(dest):
                findings.append(f"{where}: link to a missing file: {target}")
                continue
            if anchor and dest.endswith(".md") and anchor not in anchors(read(dest)):
                findings.append(f"{where}: link to a missing heading: {target}")
    return findings


LONGEST_PAGE = 300


def check_lengths(root):
    findings = []
    for path in markdown_files(root):
        lines = read(path).count("\n")
        if lines > LONGEST_PAGE:
            findings.append(f"{os.path.relpath(path, root)}: {lines} lines, more than {LONGEST_PAGE}")
    return findings


def settings_file():
    """The package's settings file: every setting with its default."""
    return dict(re.findall(r"^#([A-Z][A-Z0-9_]*)=(.*)$", read("packaging", "stream-recorder.env"), re.M))


def settings_read():
    """The names the service reads from its environment."""
    names = set(re.findall(r'getEnv(?:Int)?\("([A-Z][A-Z0-9_]*)"', read("src", "app", "settings.cpp")))
    return names | set(re.findall(r'firstSet\("([A-Z][A-Z0-9_]*)"', read("src", "clients", "proxy.cpp")))


def documented_default(cell):
    """A default as a table cell or a reference line gives it: the value in
    backticks, "" for empty, None for prose (a default worked out at start)."""
    cell = cell.strip().rstrip(".")
    m = re.fullmatch(r"`([^`]*)`", cell)
    if m:
        return m.group(1)
    return "" if cell == "empty" else None


def check_settings():
    findings = []
    code = settings_read()
    env = settings_file()

    readme = {}
    for names, default in re.findall(r"^\| \[((?:`[A-Z][A-Z0-9_]*`(?:, )?)+)\]\([^)]*\) \| ([^|]*) \|",
                                     read("README.md"), re.M):
        for name in re.findall(r"`([A-Z][A-Z0-9_]*)`", names):
            readme[name] = documented_default(default)

    reference = {}
    text = read("docs", "reference", "settings.md")
    for heading, body in re.findall(r"^### (.*)\n+((?:(?!^#).*\n?)*)", text, re.M):
        default = re.search(r"^Default: (.*?)\.?$", body, re.M)
        for name in re.findall(r"`([A-Z][A-Z0-9_]*)`", heading):
            reference[name] = documented_default(default.group(1)) if default else "missing"

    for where, names in (("README's settings table", readme), ("docs/reference/settings.md", reference),
                         ("packaging/stream-recorder.env", env)):
        for name in sorted(code - set(names)):
            findings.append(f"{where}: no {name}")
        for name in sorted(set(names) - code):
            findings.append(f"{where}: {name} is no setting the service reads")
    for name in sorted(code & set(env)):
        if reference.get(name) == "missing":
            findings.append(f"docs/reference/settings.md: {name} has no 'Default:' line")
            continue
        for where, value in (("README", readme.get(name)), ("docs/reference/settings.md", reference.get(name))):
            # Prose stands only where the settings file leaves the default
            # to the start (an empty value there).
            if value is None and env[name] == "":
                continue
            if value != env[name]:
                findings.append(f"{where}: {name}'s default {value!r} is not the settings file's {env[name]!r}")
    return findings


def routes_served():
    """(path, methods or None) of each route of the table; None: the route
    judges the method itself."""
    service = read("src", "app", "service.cpp")
    constants = dict(re.findall(r'static constexpr const char\* (k\w+Path) = "([^"]+)"',
                                read("src", "api", "hls_routes.h")))
    kinds = dict(re.findall(r'constexpr const char\* (k\w+) = "([A-Z, ]+)"', service))
    table = service[service.index("std::vector<Route> makeRouteTable("):]
    table = table[:table.index("\n}\n")]
    routes = []
    for entry in re.split(r"\n      \{\.path = ", table)[1:]:
        m = re.match(r'(?:"([^"]+)"|HlsRoutes::(k\w+Path))', entry)
        path = m.group(1) or constants[m.group(2)]
        methods = re.search(r"\.methods = (k\w+|\"[^\"]+\")", entry)
        if methods:
            value = methods.group(1)
            methods = value.strip('"') if value.startswith('"') else kinds[value]
        routes.append((path, methods))
    return routes


# The routes that judge the method themselves, and what README says they take.
OWN_METHODS = {"/health": "any", "/record/start": "POST", "/record/stop": "POST", "/record/status": "any"}


def check_routes():
    findings = []
    readme = {}
    for methods, path in re.findall(r"^\| ((?:`[A-Z]+`|any)(?:, (?:`[A-Z]+`|any))*) \| `([^`?]+)[^`]*` \|",
                                    read("README.md"), re.M):
        readme[path] = ", ".join(m.strip("`") for m in methods.split(", "))
    served = routes_served()
    if not served:
        return ["src/app/service.cpp: no route table found"]
    for path, methods in served:
        want = methods if methods else OWN_METHODS.get(path)
        if path not in readme:
            findings.append(f"README's routes table: no {path}")
        elif want and readme[path] != want:
            findings.append(f"README's routes table: {path} says {readme[path]!r}, it serves {want!r}")
    for path in sorted(set(readme) - {p for p, _ in served}):
        findings.append(f"README's routes table: {path} is no route")
    return findings


def check_metrics():
    findings = []
    names = set()
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in files:
            if name.endswith((".cpp", ".h")):
                names |= set(re.findall(r'"(recorder_[a-z0-9_]+)"', read(os.path.join(folder, name))))
    reference = read("docs", "reference", "metrics.md")
    for name in sorted(names):
        if f"`{name}`" not in reference and f"`{name}{{" not in reference:
            findings.append(f"docs/reference/metrics.md: no `{name}`")
    return findings


def check_log():
    """Each log line's text before its first placeholder (after a leading
    stream name in brackets) must be in the log reference."""
    findings = []
    reference = read("docs", "reference", "log.md")
    for folder, _, files in os.walk(os.path.join(ROOT, "src")):
        for name in sorted(files):
            if not name.endswith(".cpp"):
                continue
            text = read(os.path.join(folder, name))
            for fmt in re.findall(r'\blog(?:f|Line)\(\s*"((?:[^"\\]|\\.)*)"', text):
                literal = re.sub(r"^\[\{\}\] ", "", fmt).split("{")[0].strip()
                if len(literal) >= 2 and literal not in reference:
                    where = os.path.relpath(os.path.join(folder, name), ROOT)
                    findings.append(f"docs/reference/log.md: no line for {where}: \"{fmt}\"")
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--links-only", metavar="DIR", help="check only the links of the tree at DIR")
    args = parser.parse_args()
    if args.links_only:
        findings = check_links(os.path.abspath(args.links_only))
    else:
        findings = (check_links(ROOT) + check_lengths(ROOT) + check_settings() + check_routes() +
                    check_metrics() + check_log())
    for finding in findings:
        print(finding)
    if findings:
        print(f"check_docs: {len(findings)} findings", file=sys.stderr)
        return 1
    print("check_docs: the documentation agrees with the code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
