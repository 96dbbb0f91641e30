#!/usr/bin/env python3
"""Generates the kNotPrint table of src/base/quote.cpp from the Unicode 14.0.0
character database.

A rune is printable unless its general category is Cc, Cf, Cs, Co or Cn
(controls, format characters, surrogates, private use, unassigned), or it is a
separator (Zs, Zl, Zp) other than U+0020. The table lists the runes that are
not printable as inclusive ranges.

The data comes from Python's own unicodedata module when it is Unicode
14.0.0 (CPython 3.11 is), otherwise from a UnicodeData.txt of Unicode 14.0.0
given with --ucd (or found at /usr/share/unicode/UnicodeData.txt, Debian's and
Ubuntu's package unicode-data; Ubuntu 22.04 ships 14.0.0).

  gen_unicode_tables.py            print the table's C++ text
  gen_unicode_tables.py --write    replace the table between its markers in quote.cpp
  gen_unicode_tables.py --check    exit 1 (with a diff) if quote.cpp differs

Exit status: 0 done, 1 quote.cpp differs (--check), 2 usage or input error,
77 no Unicode 14.0.0 data available (the CTest skip code).
"""

import argparse
import difflib
import os
import sys
import unicodedata

UNICODE_VERSION = "14.0.0"
DEFAULT_UCD = "/usr/share/unicode/UnicodeData.txt"
EXIT_DIFFERS = 1
EXIT_ERROR = 2
EXIT_NO_DATA = 77

MAX_RUNE = 0x10FFFF
NOT_PRINT_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zs", "Zl", "Zp"}
PRINTABLE_EXCEPTIONS = {0x20}

BEGIN_MARKER = "// BEGIN GENERATED kNotPrint (scripts/gen_unicode_tables.py --write)"
END_MARKER = "// END GENERATED kNotPrint"
DECLARATION = "constexpr std::pair<char32_t, char32_t> kNotPrint[] = {"
# The width the table was laid out in; every limit from 93 to 98 packs it the same.
COLUMN_LIMIT = 96
INDENT = "    "

# A UnicodeData.txt says nothing of its version, so it is told by what it
# assigns: a letter new in 14.0.0 must be there, letters new in 15.0.0 must not.
NEW_IN_14 = [0x0870, 0x1E290]  # ARABIC LETTER ALEF WITH ATTACHED FATHA, TOTO LETTER PA
NEW_IN_15 = [0x11F00, 0x1E4D0, 0x31350]  # KAWI SIGN CANDRABINDU, NAG MUNDARI LETTER O, CJK EXT H


class NoData(Exception):
    pass


def categories_from_python():
    return lambda r: unicodedata.category(chr(r))


def categories_from_ucd(path):
    """General categories read from UnicodeData.txt; unlisted runes are Cn."""
    cats = {}
    first = None
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            fields = line.split(";")
            if len(fields) < 3:
                raise ValueError(f"{path}:{lineno}: not a UnicodeData.txt line")
            code, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = code
                continue
            if name.endswith(", Last>"):
                if first is None:
                    raise ValueError(f"{path}:{lineno}: range end without start")
                for r in range(first, code + 1):
                    cats[r] = cat
                first = None
                continue
            cats[code] = cat
    if not cats:
        raise ValueError(f"{path}: no code points")
    missing_14 = [r for r in NEW_IN_14 if r not in cats]
    present_15 = [r for r in NEW_IN_15 if r in cats]
    if missing_14 or present_15:
        why = (f"it lacks U+{missing_14[0]:04X}, new in 14.0.0" if missing_14 else
               f"it assigns U+{present_15[0]:04X}, new in 15.0.0")
        raise NoData(f"{path} is not Unicode {UNICODE_VERSION}: {why}")
    return lambda r: cats.get(r, "Cn")


def load_categories(ucd):
    """The category function and a description of where it came from."""
    if ucd:
        return categories_from_ucd(ucd), f"{ucd} (Unicode {UNICODE_VERSION})"
    if unicodedata.unidata_version == UNICODE_VERSION:
        return categories_from_python(), f"Python unicodedata {unicodedata.unidata_version}"
    reasons = [f"{sys.executable} has unicodedata {unicodedata.unidata_version}"]
    if os.path.exists(DEFAULT_UCD):
        try:
            return categories_from_ucd(DEFAULT_UCD), f"{DEFAULT_UCD} (Unicode {UNICODE_VERSION})"
        except NoData as e:
            reasons.append(str(e))
    else:
        reasons.append(f"{DEFAULT_UCD} does not exist")
    raise NoData("; ".join(reasons))


def not_print_ranges(category):
    ranges = []
    start = None
    for r in range(MAX_RUNE + 2):
        excluded = (r <= MAX_RUNE and r not in PRINTABLE_EXCEPTIONS and
                    category(r) in NOT_PRINT_CATEGORIES)
        if excluded and start is None:
            start = r
        elif not excluded and start is not None:
            ranges.append((start, r - 1))
            start = None
    return ranges


def render(ranges):
    """The table's C++ text: entries packed greedily into COLUMN_LIMIT columns."""
    lines = [DECLARATION]
    line = ""
    for lo, hi in ranges:
        item = f"{{0x{lo:X}, 0x{hi:X}}},"
        if line and len(line) + 1 + len(item) <= COLUMN_LIMIT:
            line += " " + item
        else:
            if line:
                lines.append(line)
            line = INDENT + item
    if line:
        lines.append(line)
    lines.append("};")
    return "\n".join(lines) + "\n"


def split_source(text, path):
    """(before, table, after) around the generated block of quote.cpp."""
    begin = text.find(BEGIN_MARKER + "\n")
    end = text.find(END_MARKER + "\n")
    if begin < 0 or end < begin:
        raise ValueError(f"{path}: markers '{BEGIN_MARKER}' and '{END_MARKER}' not found")
    body_start = begin + len(BEGIN_MARKER) + 1
    return text[:body_start], text[body_start:end], text[end:]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="compare with quote.cpp")
    mode.add_argument("--write", action="store_true", help="rewrite the table in quote.cpp")
    parser.add_argument("--ucd", metavar="UnicodeData.txt",
                        help=f"UnicodeData.txt of Unicode {UNICODE_VERSION}")
    parser.add_argument("--source", default=os.path.join(root, "src", "base", "quote.cpp"),
                        help="the file holding the table (default: %(default)s)")
    args = parser.parse_args()

    try:
        category, origin = load_categories(args.ucd)
    except NoData as e:
        print(f"gen_unicode_tables: SKIPPED: no Unicode {UNICODE_VERSION} data: {e}.\n"
              f"gen_unicode_tables: use a python3 whose unicodedata.unidata_version is "
              f"{UNICODE_VERSION} (CPython 3.11, Debian 12's python3) or pass --ucd with the "
              f"UnicodeData.txt of Unicode {UNICODE_VERSION} "
              f"(https://www.unicode.org/Public/{UNICODE_VERSION}/ucd/UnicodeData.txt)",
              file=sys.stderr)
        return EXIT_NO_DATA
    except (OSError, ValueError) as e:
        print(f"gen_unicode_tables: {e}", file=sys.stderr)
        return EXIT_ERROR

    table = render(not_print_ranges(category))
    if not (args.check or args.write):
        sys.stdout.write(table)
        return 0

    try:
        with open(args.source, encoding="utf-8") as f:
            text = f.read()
        before, current, after = split_source(text, args.source)
    except (OSError, ValueError) as e:
        print(f"gen_unicode_tables: {e}", file=sys.stderr)
        return EXIT_ERROR

    if args.check:
        if current == table:
            print(f"gen_unicode_tables: {args.source} matches {origin}")
            return 0
        sys.stdout.writelines(difflib.unified_diff(
            current.splitlines(keepends=True), table.splitlines(keepends=True),
            fromfile=args.source, tofile=f"generated from {origin}"))
        print(f"gen_unicode_tables: {args.source} differs from the table generated from {origin}",
              file=sys.stderr)
        return EXIT_DIFFERS

    if current != table:
        with open(args.source, "w", encoding="utf-8") as f:
            f.write(before + table + after)
    print(f"gen_unicode_tables: wrote {args.source} from {origin}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
