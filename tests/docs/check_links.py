#!/usr/bin/env python3
"""Checks the links of the API reference as installed.

Installs the build into a temporary prefix (cmake --install), then reads
every page of the book there (share/gtk-doc/html/larkspin) and checks each
link and image:

- a relative link must lead to a file under the prefix (the book's own
  pages, images and style sheet, or a book installed beside it);
- an absolute path must lead to an existing file (GLib's installed
  reference, outside the prefix);
- an http(s) link is taken as it stands (there is no network to try it);
- a #fragment must name an id (or an <a name>) of the page it leads to.

Any other scheme fails. With --glib-html DIR (GLib's installed reference),
at least one link must lead into it, so that a book whose links to GLib
were all lost does not pass.

Usage: check_links.py CMAKE BUILD_DIR [--glib-html DIR]
"""
import argparse
import html.parser
import os
import subprocess
import sys
import tempfile
import urllib.parse


class Page(html.parser.HTMLParser):
    """The links and anchors of one HTML page."""

    def __init__(self, path):
        super().__init__()
        self.links, self.anchors = [], set()
        with open(path, encoding="utf-8") as f:
            self.feed(f.read())

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.anchors.add(attrs["id"])
        if tag == "a" and "name" in attrs:
            self.anchors.add(attrs["name"])
        for name in ("href", "src"):
            if attrs.get(name):
                self.links.append(attrs[name])


def check_book(book, prefix, glib_html):
    pages, problems, into_glib, checked = {}, [], 0, 0

    def anchors_of(path):
        if path not in pages:
            pages[path] = Page(path).anchors
        return pages[path]

    root = os.path.realpath(prefix)
    for name in sorted(os.listdir(book)):
        if not name.endswith(".html"):
            continue
        page = os.path.join(book, name)
        for link in Page(page).links:
            checked += 1
            url = urllib.parse.urlsplit(link)
            if url.scheme in ("http", "https"):
                continue
            if url.scheme or url.netloc:
                problems.append(f"{name}: {link}: not a file or web link")
                continue
            path = urllib.parse.unquote(url.path)
            if not path:
                target = page
            elif os.path.isabs(path):
                target = path
            else:
                target = os.path.normpath(os.path.join(book, path))
                if os.path.commonpath([root, os.path.realpath(target)]) != root:
                    problems.append(f"{name}: {link}: leaves the prefix")
                    continue
            if not os.path.isfile(target):
                problems.append(f"{name}: {link}: no such file")
                continue
            if glib_html and os.path.commonpath([glib_html, target]) == glib_html:
                into_glib += 1
            if url.fragment and target.endswith(".html"):
                if urllib.parse.unquote(url.fragment) not in anchors_of(target):
                    problems.append(f"{name}: {link}: no such anchor")
    if glib_html and into_glib == 0:
        problems.append(f"no link leads into GLib's reference in {glib_html}")
    return checked, into_glib, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cmake")
    parser.add_argument("build")
    parser.add_argument("--glib-html")
    args = parser.parse_args()
    glib_html = os.path.realpath(args.glib_html) if args.glib_html else None
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        book = os.path.join(prefix, "share", "gtk-doc", "html", "larkspin")
        if not os.path.isfile(os.path.join(book, "index.html")):
            print(f"FAILED: no book installed in {book}")
            return 1
        checked, into_glib, problems = check_book(book, prefix, glib_html)
    for problem in problems:
        print(f"FAILED: {problem}")
    print(f"{checked} links checked ({into_glib} into GLib's reference), "
          f"{len(problems)} broken")
    if checked == 0:
        print("FAILED: the book has no links to check")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
