"""The environment scanner (product_env.py) on a small product of its own:
each way the real sources read a variable, and the ways that must not count
or must be reported."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import product_env  # noqa: E402

FILES = {
    "src/util/switches.h": """
#define U_TEST_SWITCHES(X) \\
	X(U_TEST_SWITCH_BREAK, "FX_TEST_BREAK")

const char *switch_text(enum u_test_switch which, char *buf, size_t size);
""",
    "src/util/switches.c": """
const char *
switch_text(enum u_test_switch which, char *buf, size_t size)
{
	return getenv(switch_name(which));
}
""",
    "src/util/options.h": """
#define ONCE_BOOL(suffix, name, def) static bool get_##suffix(void) { return option_bool((name), (def)); }
bool option_bool(const char *name, bool def);
""",
    "src/util/options.c": """
bool
option_bool(const char *name, bool def)
{
	char buf[8];
	DWORD n = GetEnvironmentVariableA(name, buf, sizeof(buf));
	return n == 0 ? def : buf[0] != '0';
}
""",
    "src/comp/a.c": """
// getenv("FX_IN_A_COMMENT") is not a read.
ONCE_BOOL(fast, "FX_ONCE_MACRO", false)

static const char *
read_env(const char *name)
{
	return getenv(name);
}

static const wchar_t *const roots[] = {L"FX_TABLE_ONE", L"FxTableTwo"};

void
direct(void)
{
	const char *a = getenv("FX_DIRECT");
	const char *b = read_env("FX_THROUGH_WRAPPER");
	bool c = option_bool("FX_THROUGH_HEADER", true);
	for (int i = 0; i < 2; i++) {
		GetEnvironmentVariableW(roots[i], out, 64);
	}
	const char *d = switch_text(U_TEST_SWITCH_BREAK, buf, sizeof(buf));
	log("FX_NOT_READ is only text");
}

void
unexplained(void)
{
	char name[32];
	snprintf(name, sizeof(name), "%s_X", prefix);
	const char *v = getenv(name);
}

void
hand_on(void)
{
	settings_parse(read_env, NULL);
}
""",
    # A helper of the same name in another file, static there, reads nothing.
    "src/comp/b.c": """
static const char *
read_env(const char *name)
{
	return name;
}

void
other(void)
{
	read_env("FX_OTHER_FILES_HELPER");
}
""",
    "src/comp/tests/a_test.c": """
void t(void) { getenv("FX_ONLY_IN_A_TEST"); }
""",
}

# (label, name, found?)
NAME_CASES = [
    ("a literal given to getenv", "FX_DIRECT", True),
    ("through a file's own wrapper", "FX_THROUGH_WRAPPER", True),
    ("through a wrapper a header declares", "FX_THROUGH_HEADER", True),
    ("through a macro that passes its argument on", "FX_ONCE_MACRO", True),
    ("a table indexed by the read", "FX_TABLE_ONE", True),
    ("a mixed-case table entry", "FxTableTwo", True),
    ("a switch of the one list, read by its id", "FX_TEST_BREAK", True),
    ("a read inside a comment", "FX_IN_A_COMMENT", False),
    ("a literal no reader is given", "FX_NOT_READ", False),
    ("a same-named static helper of another file", "FX_OTHER_FILES_HELPER", False),
    ("a read in a test folder", "FX_ONLY_IN_A_TEST", False),
]

# (label, text the unexplained report must hold)
UNEXPLAINED_CASES = [
    ("a name built at run time", "src/comp/a.c:30: getenv(name)"),
    ("a reader handed on uncalled", "src/comp/a.c:36: read_env handed on uncalled"),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as root:
        for path, text in FILES.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as fh:
                fh.write(text.lstrip("\n"))
        saved = product_env.SWITCH_LIST
        product_env.SWITCH_LIST = "src/util/switches.h"
        try:
            names, unexplained, _ = product_env.scan(root)
        finally:
            product_env.SWITCH_LIST = saved
    for label, name, expected in NAME_CASES:
        if (name in names) != expected:
            print("FAIL: %s: %s %s" % (label, name, "not found" if expected else "found"))
            failed += 1
    for label, text in UNEXPLAINED_CASES:
        if not any(text in u for u in unexplained):
            print("FAIL: %s: no report '%s' among %r" % (label, text, unexplained))
            failed += 1
    if len(unexplained) != len(UNEXPLAINED_CASES):
        print("FAIL: unexpected reports: %r" % unexplained)
        failed += 1
    print("%d failure(s)" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
