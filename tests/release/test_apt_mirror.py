"""Which Debian archive the roots are made from: the first entry among the machine's
apt sources, in either format, whatever release the machine runs, that Debian's
archive key signs; never a vendor's repository, whatever its suite is called, nor the
security archive."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import debian_root  # noqa: E402

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
VENDOR_LIST = "deb [arch=amd64 signed-by=/k.gpg] https://packages.cloud.google.com/apt cloud-sdk-bookworm main\n"
VENDOR_822 = "Types: deb\nURIs: https://deb.nodesource.com/node_20.x\nSuites: nodistro\nComponents: main\n"
SECURITY_822 = ("Types: deb\nURIs: http://deb.debian.org/debian-security\nSuites: trixie-security\n"
                "Components: main\nSigned-By: %s\n" % KEYRING)
DEBIAN_822 = ("Types: deb\n# a comment between the fields\nURIs: http://deb.debian.org/debian\n"
              "Suites: bookworm bookworm-updates\nComponents: main\nSigned-By: %s\n" % KEYRING)
# A vendor's repository whose suite is one of Debian's aliases, in a file that sorts
# before debian.sources: signed by its own key, or by none but with its own component.
VENDOR_STABLE = ("deb [signed-by=/etc/apt/keyrings/vendor.gpg] https://apt.vendor.example/debian stable main\n"
                 "deb https://download.vendor.example/linux/debian bookworm stable\n")
# The same vendor naming a key file called as Debian's, outside the keyring's folder.
VENDOR_KEY_NAME = "deb [signed-by=/etc/apt/keyrings/debian-archive-keyring.gpg] https://apt.vendor.example stable main\n"

# (what, sources.list, {file in sources.list.d: text}, expected mirror)
CASES = [
    ("a Debian 12 host, deb822", "",
     {"debian.sources": DEBIAN_822 + "\n" + SECURITY_822.replace("trixie", "bookworm")},
     "http://deb.debian.org/debian"),
    ("a Debian 13 host, one-line, security first", "deb http://deb.debian.org/debian-security trixie-security main\n"
     "deb http://ftp.de.debian.org/debian/ trixie main\n", {}, "http://ftp.de.debian.org/debian/"),
    ("a Debian 13 host, deb822 with one release's key in .pgp", "",
     {"debian.sources": DEBIAN_822.replace("bookworm", "trixie").replace(
         KEYRING, "/usr/share/keyrings/debian-archive-trixie-stable.pgp")}, "http://deb.debian.org/debian"),
    ("a vendor suite that ends in a codename is no mirror", VENDOR_LIST,
     {"nodesource.sources": VENDOR_822, "z.sources": "Types: deb-src deb\nURIs: http://m/debian\nSuites: sid\n"
      "Components: main contrib\n"}, "http://m/debian"),
    ("a vendor's stable, signed by its key or with its own component, sorting first", "",
     {"apt-vendor.list": VENDOR_STABLE, "debian.sources": DEBIAN_822}, "http://deb.debian.org/debian"),
    ("a vendor's key named as Debian's outside the keyring's folder", VENDOR_KEY_NAME, {}, None),
    ("a deb822 vendor entry with an inline key", "",
     {"a.sources": "Types: deb\nURIs: https://v.example/apt\nSuites: stable\nComponents: main\n"
      "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBF\n"}, None),
    ("source packages only", "deb-src http://m/debian trixie main\n",
     {"d.sources": "Types: deb-src\nURIs: http://n/debian\nSuites: trixie\nComponents: main\n"}, None),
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
