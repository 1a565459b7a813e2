#!/usr/bin/env python3
"""Checks the documentation against the tree it describes:
- every relative link of README.md and docs/*.md points at a file that exists and, with
  a #fragment, at a heading of that file (the anchor a Markdown renderer makes of it);
- the operating guide's Prometheus snippets paste into a prometheus.yml laid out as
  Debian's default one (rule_files and scrape_configs already there) and promtool accepts
  the result, with the package's alert rules.
Offline, in a second or two.
  tests/docs/check_docs.py [repository root]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg, file=sys.stderr)


def prose_lines(text):
    """The lines outside fenced code blocks."""
    fenced = False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield line


def slug(heading):
    """The anchor GitHub's renderer gives a heading: lower case, punctuation dropped,
    spaces to hyphens."""
    text = re.sub(r"`([^`]*)`", r"\1", heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    out = set()
    with open(path, encoding="utf-8") as f:
        for line in prose_lines(f.read()):
            m = re.match(r"^#{1,6} (.*)$", line)
            if not m:
                continue
            s = slug(m.group(1))
            n = seen.get(s, 0)
            out.add(s if n == 0 else "%s-%d" % (s, n))
            seen[s] = n + 1
    return out


docs = [os.path.join(root, "README.md")] + sorted(
    os.path.join(root, "docs", f) for f in os.listdir(os.path.join(root, "docs")) if f.endswith(".md"))
link = re.compile(r"\]\(([^)\s]+)\)")
checked = 0
for doc in docs:
    name = os.path.relpath(doc, root)
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    for line in prose_lines(text):
        for target in link.findall(re.sub(r"`[^`]*`", "", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # http:, https:, mailto: are not the tree's
            path, _, fragment = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
            checked += 1
            if not os.path.exists(dest):
                fail("%s: link %s: no such file %s" % (name, target, os.path.relpath(dest, root)))
                continue
            if fragment and (not dest.endswith(".md") or fragment not in anchors(dest)):
                fail("%s: link %s: no heading with the anchor #%s in %s" % (name, target, fragment,
                                                                               os.path.relpath(dest, root)))
if checked == 0:
    fail("no relative link found in README.md and docs/*.md")

# The Prometheus snippets: each a ```yaml block after its marker.
guide_path = os.path.join(root, "docs", "operating.md")
with open(guide_path, encoding="utf-8") as f:
    guide = f.read()


def block_after(marker):
    m = re.search(re.escape(marker) + r"\n```yaml\n(.*?)```", guide, re.S)
    if not m:
        fail("docs/operating.md: no ```yaml block after %s" % marker)
        return ""
    return m.group(1)


rule_files = block_after("<!-- prometheus.yml rule_files -->")
scrape = block_after("<!-- prometheus.yml scrape_configs -->")
promtool = shutil.which("promtool")
if not promtool:
    fail("promtool is not installed (scripts/install-deps.sh installs it)")
elif rule_files and scrape:
    with tempfile.TemporaryDirectory() as tmp:
        # The paths the guide names, in a folder of the test's own.
        shutil.copy(os.path.join(root, "packaging", "zivarar-alerts.yml"), os.path.join(tmp, "zivarar-alerts.yml"))
        with open(os.path.join(tmp, "zivarar-token"), "w") as t:
            t.write("0123abcd")
        def local(s):
            return s.replace("/etc/prometheus/", tmp + "/")
        # Debian's /etc/prometheus/prometheus.yml as its package installs it, in outline.
        config = ("global:\n  scrape_interval:     15s\n  evaluation_interval: 15s\n"
                  "  external_labels:\n      monitor: 'example'\n\n"
                  "alerting:\n  alertmanagers:\n  - static_configs:\n    - targets: ['localhost:9093']\n\n"
                  "# Load and evaluate rules in this file every 'evaluation_interval' seconds.\n"
                  "rule_files:\n  # - \"first.rules\"\n  # - \"second.rules\"\n\n"
                  "scrape_configs:\n  - job_name: 'prometheus'\n    scrape_interval: 5s\n    scrape_timeout: 5s\n"
                  "    static_configs:\n      - targets: ['localhost:9090']\n\n"
                  "  - job_name: node\n    static_configs:\n      - targets: ['localhost:9100']\n")
        # As the guide says: the line under rule_files:, the job at the end of the file.
        config = config.replace("rule_files:\n", "rule_files:\n" + local(rule_files), 1) + "\n" + local(scrape)
        path = os.path.join(tmp, "prometheus.yml")
        with open(path, "w") as f:
            f.write(config)
        r = subprocess.run([promtool, "check", "config", path], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            fail("promtool check config refuses the pasted snippets:\n" + r.stdout + r.stderr + "\n" + config)
        elif "SUCCESS: 1 rule files found" not in r.stdout:
            fail("promtool found no rule file in the pasted config:\n" + r.stdout)
        if "job_name: zivarar\n" not in scrape:
            fail("the scrape job must be named zivarar (the alert rules select job=\"zivarar\")")

if failures:
    print("docs check: %d failure(s)" % len(failures), file=sys.stderr)
    sys.exit(1)
print("docs check: ok (%d relative links)" % checked)
