"""Every environment variable the shipped product reads is named in
docs/configuration.md. The names are found in the product's sources at test
time (tests/docs/product_env.py), so a variable added anywhere fails this
test until it is documented; a read the scanner cannot explain fails it too."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import product_env  # noqa: E402


def main(root):
    names, unexplained, _ = product_env.scan(root)
    with open(os.path.join(root, "docs", "configuration.md"), encoding="utf-8") as fh:
        doc = fh.read()
    documented = set(re.findall(r"`([^`\s]+)`", doc))
    failed = 0
    if len(names) < 50:
        print("FAIL: only %d variables found; the scanner no longer sees the product's reads" % len(names))
        failed += 1
    for name in sorted(names):
        if name not in documented:
            print("FAIL: %s (read in %s) is not in docs/configuration.md" % (name, ", ".join(sorted(names[name]))))
            failed += 1
    for site in unexplained:
        print("FAIL: an environment read whose name the scanner cannot tell: %s" % site)
        print("      (give it a literal name, or teach tests/docs/product_env.py its names)")
        failed += 1
    for _, name in product_env.switch_list(root):
        if name not in names:
            print("FAIL: the switch %s is not seen read" % name)
            failed += 1
    print("%d variables checked, %d failure(s)" % (len(names), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")))
