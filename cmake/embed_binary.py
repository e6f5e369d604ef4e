#!/usr/bin/env python3
"""Writes a file's bytes as a C array: embed_binary.py <input> <symbol> <output.c>.

The output defines `const unsigned char <symbol>[]` and
`const size_t <symbol>_size`.
"""
import sys


def main():
    src, symbol, out = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(src, "rb") as f:
        data = f.read()
    lines = []
    for i in range(0, len(data), 16):
        lines.append("  " + ",".join(str(b) for b in data[i:i + 16]) + ",")
    text = (
        "// Generated at build time by cmake/embed_binary.py; do not edit.\n"
        "#include <stddef.h>\n\n"
        f"extern const unsigned char {symbol}[];\n"
        f"extern const size_t {symbol}_size;\n\n"
        f"const unsigned char {symbol}[] = {{\n" + "\n".join(lines) + "\n};\n"
        f"const size_t {symbol}_size = {len(data)};\n"
    )
    with open(out + ".tmp", "w") as f:
        f.write(text)
    import os
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
