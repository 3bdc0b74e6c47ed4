#!/usr/bin/env python3
"""Checks the relative links of Markdown files: every link or image that points into the
repository must name a file or folder that exists, and a `#anchor` must name a heading of its
target (GitHub's slugs: lower case, punctuation dropped, blanks to hyphens, -1, -2 for repeats).
Links to other sites (http:, https:, mailto:) are not followed. Code blocks and code spans are
skipped.

Usage: scripts/check-links.py [FILE.md...]   (default: README.md and docs/*.md)
       scripts/check-links.py --self-test     (the checker against broken fixtures of its own)
Exit status: 0 when every link resolves, 1 when one does not (each is listed on stderr), 2 on
a usage error.
"""

import re
import sys
import tempfile
from pathlib import Path
from urllib.parse import unquote

ROOT = Path(__file__).resolve().parent.parent

FENCE = re.compile(r"^\s{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
# [text](target) and ![alt](target); the target may be wrapped in <> and followed by a title.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+\"[^\"]*\")?\s*\)")
# [label]: target
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
EXTERNAL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """Yields (line number, line) outside fenced code blocks."""
    in_fence = None
    for number, line in enumerate(text.splitlines(), start=1):
        match = FENCE.match(line)
        if match:
            if in_fence is None:
                in_fence = match.group(1)
            elif match.group(1) == in_fence:
                in_fence = None
            continue
        if in_fence is None:
            yield number, line


def slug(heading):
    """GitHub's anchor for a heading's text."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links and images: their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML tags
    text = text.replace("`", "").replace("*", "")
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            match = HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def links(text):
    """Yields (line number, target) for every link and image outside code."""
    for number, line in prose_lines(text):
        line = CODE_SPAN.sub("", line)
        for match in INLINE_LINK.finditer(line):
            yield number, match.group(1).strip("<>")
        match = REFERENCE.match(line)
        if match:
            yield number, match.group(1).strip("<>")


def check_file(path):
    """Returns a list of 'file:line: message' for every broken link of one file."""
    problems = []
    for number, target in links(path.read_text(encoding="utf-8")):
        if EXTERNAL.match(target) or target.startswith("//"):
            continue
        file_part, _, anchor = target.partition("#")
        file_part = unquote(file_part)
        if file_part.startswith("/"):
            destination = ROOT / file_part.lstrip("/")
        elif file_part:
            destination = path.parent / file_part
        else:
            destination = path
        where = f"{path}:{number}"
        if not destination.exists():
            problems.append(f"{where}: {target}: no such file or folder")
            continue
        if anchor and destination.is_file() and destination.suffix.lower() == ".md":
            if unquote(anchor).lower() not in anchors(destination.resolve()):
                problems.append(f"{where}: {target}: {destination.name} has no heading "
                                f"with the anchor #{anchor}")
    return problems


def check(paths):
    problems = []
    for path in paths:
        problems += check_file(path)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


def self_test():
    """Feeds the checker documents with one broken link each, and one without: each broken one
    must fail naming its link, the good one must pass."""
    target = "# Page\n\n## Café & `quill info`: what it does\n\n## Twice\n\n## Twice\n"
    good = ("[page](page.md) [section](page.md#café--quill-info-what-it-does) "
            "[second](page.md#twice-1) [here](#top) ![pic](pic.png) [web](https://example.org/x)\n"
            "[folder](sub/) [spaced](<page.md>) [titled](page.md \"title\")\n\n# Top\n\n"
            "`[not a link](missing.md)`\n\n```\n[not a link](missing.md)\n```\n"
            "[ref]: page.md#page\n")
    broken = {
        "missing-file.md": "see [gone](gone.md)\n",
        "missing-image.md": "![pic](nopic.png)\n",
        "missing-anchor.md": "[section](page.md#no-such-heading)\n",
        "missing-local-anchor.md": "# Here\n\n[there](#there)\n",
        "missing-repeat.md": "[third](page.md#twice-2)\n",
        "missing-reference.md": "[ref]: gone/page.md\n",
        "missing-in-folder.md": "[up](../nowhere.md)\n",
    }
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        base = Path(folder)
        (base / "sub").mkdir()
        (base / "page.md").write_text(target, encoding="utf-8")
        (base / "pic.png").write_bytes(b"")
        (base / "good.md").write_text(good, encoding="utf-8")
        problems = check_file(base / "good.md")
        if problems:
            failures.append(f"good.md reported broken links: {problems}")
        for name, text in broken.items():
            (base / name).write_text(text, encoding="utf-8")
            problems = check_file(base / name)
            if len(problems) != 1:
                failures.append(f"{name}: expected one broken link, got {problems}")
        # The exit status, through the same entry as a real run.
        if check([base / "good.md"]) != 0 or check([base / "missing-file.md"]) != 1:
            failures.append("exit status does not follow the findings")
    for failure in failures:
        print(f"self-test: {failure}", file=sys.stderr)
    print(f"self-test: {len(broken)} broken documents, {len(failures)} failures", file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    if any(arg.startswith("-") for arg in argv):
        print(__doc__, file=sys.stderr)
        return 2
    paths = [Path(arg) for arg in argv] or [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    missing = [str(path) for path in paths if not path.is_file()]
    if missing:
        print(f"check-links: no such file: {', '.join(missing)}", file=sys.stderr)
        return 2
    return check(paths)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
