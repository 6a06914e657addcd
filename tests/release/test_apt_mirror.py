"""Which Debian archive the roots are made from: the first Debian suite among the
machine's apt sources, in either format, whatever release the machine runs, never a
vendor's repository or the security archive."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import debian_root  # noqa: E402

VENDOR_LIST = "deb [arch=amd64 signed-by=/k.gpg] https://packages.cloud.google.com/apt cloud-sdk-bookworm main\n"
VENDOR_822 = "Types: deb\nURIs: https://deb.nodesource.com/node_20.x\nSuites: nodistro\nComponents: main\n"
SECURITY_822 = "Types: deb\nURIs: http://deb.debian.org/debian-security\nSuites: trixie-security\n"

# (what, sources.list, {file in sources.list.d: text}, expected mirror)
CASES = [
    ("a Debian 12 host, deb822", "",
     {"debian.sources": "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\n\n"
      + SECURITY_822.replace("trixie", "bookworm")}, "http://deb.debian.org/debian"),
    ("a Debian 13 host, one-line, security first", "deb http://deb.debian.org/debian-security trixie-security main\n"
     "deb http://ftp.de.debian.org/debian/ trixie main\n", {}, "http://ftp.de.debian.org/debian/"),
    ("a vendor suite that ends in a codename is no mirror", VENDOR_LIST,
     {"nodesource.sources": VENDOR_822, "z.sources": "Types: deb-src deb\nURIs: http://m/debian\nSuites: sid\n"},
     "http://m/debian"),
    ("source packages only", "deb-src http://m/debian trixie main\n",
     {"d.sources": "Types: deb-src\nURIs: http://n/debian\nSuites: trixie\n"}, None),
    ("no Debian archive at all", VENDOR_LIST, {"nodesource.sources": VENDOR_822, "s.sources": SECURITY_822}, None),
]


def main():
    failed = 0
    for what, one_line, parts, expected in CASES:
        with tempfile.TemporaryDirectory() as etc:
            os.makedirs(os.path.join(etc, "sources.list.d"))
            with open(os.path.join(etc, "sources.list"), "w") as f:
                f.write(one_line)
            for name, text in parts.items():
                with open(os.path.join(etc, "sources.list.d", name), "w") as f:
                    f.write(text)
            got = debian_root.apt_mirror(etc)
        if got != expected:
            print("FAIL %s: %r, expected %r" % (what, got, expected))
            failed += 1
    if failed:
        sys.exit(1)
    print("PASS apt_mirror (%d cases)" % len(CASES))


if __name__ == "__main__":
    main()
