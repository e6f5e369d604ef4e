"""The environment variables the shipped product reads, found in its sources.

Every call of an environment reader (getenv, GetEnvironmentVariable and the
functions and macros that pass their own argument on to one) is found; the
names are the literals such a call is given, or the literals of the table it
indexes. A read whose name is neither (built from pieces at run time) must be
listed in COMPOSED below with the names it can build, so a new way of reading
the environment cannot slip past unseen. The failure-injection switches are
read from their one list (U_TEST_SWITCHES)."""

import bisect
import os
import re

# Folders holding shipped code; tests, benchmarks and stand-ins are skipped.
PRODUCT_DIRS = ["src", "layers", "weaver_vulkan", "glimvex", "modules"]
SKIPPED_PARTS = {"tests", "bench"}
SOURCE_EXTS = (".c", ".cc", ".cpp", ".h", ".hpp")
BASE_READERS = {"getenv", "_wgetenv", "_dupenv_s", "_wdupenv_s", "GetEnvironmentVariableA",
                "GetEnvironmentVariableW", "GetEnvironmentVariable", "GetEnvironmentStringsW",
                "GetEnvironmentStringsA", "ExpandEnvironmentStringsW", "ExpandEnvironmentStringsA"}
SWITCH_LIST = "src/kvb/auxiliary/util/u_test_switches.h"

# Readers whose name argument reaches the environment converted (to UTF-16),
# so that it is not seen passed on: (file, function).
PASSED_ON = {
    ("src/kvb/state_trackers/oxr/oxr_camera_profile.c", "legacy_camera_profile_getenv"),
    ("src/drv_kelvra/kelvra_os.c", "kelvra_getenv_w"),
}

# Reads whose names come from a table of literals: (file, function) -> table.
# The whole environment copied for a started service keeps only the names of
# its allow-list; the tool's `perf set` looks up one of the settings keys.
TABLE_READS = {
    ("src/kvb/ipc/client/ipc_client_connection.c", "ipc_client_launch_environment"): "launch_env_allowed",
    ("src/kvb/targets/cli/cli_levers.c", "perf_set"): "u_settings_keys",
}

# Functions that are handed a reader as a callback and read names through it:
# (file, function). Every name-like literal in their body is read.
CALLBACKS = {
    ("src/kvb/drivers/sim_display/sim_display.c", "sim_display_settings_parse"),
    ("src/kvb/auxiliary/util/u_rear_budget.c", "u_rear_budget_tuning_from_lookup"),
}

# Reads that build their name at run time: (file, enclosing function) -> names.
COMPOSED = {
    ("src/drv_kelvra/kelvra_pq_policy.c", "env_of"): [
        "KELVRA_%s_%s" % (api, what)
        for api in ("D3D11", "D3D12", "VK")
        for what in ("ADAPTIVE_LATENCY", "LATENCY_FRAMES", "LATENCY_MIN_US", "LATENCY_MAX_US", "LATENCY_FIXED_US",
                     "LATENCY_EMA_ALPHA", "PANEL_HZ", "LATENCY_DISPLAY_US")],
}

ENV_NAME = re.compile(r"^(?=[^a-z]*[A-Z]|[A-Z])[A-Za-z_][A-Za-z0-9_]*$")
LITERAL = re.compile(r'L?"((?:[^"\\\n]|\\.)*)"')
IDENT = re.compile(r"[A-Za-z_]\w*")
DEFINER = re.compile(r"^(?:#\s*define\s+([A-Za-z_]\w*)\(|(?:[A-Za-z_][\w\s\*&:<>,]*?[\s\*&])?([A-Za-z_][\w:]*)\s*\()")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "return", "sizeof", "case", "do", "else"}


COMMENT_OR_STRING = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def strip_comments(text):
    """The text with comments blanked (line ends kept), strings untouched."""
    def blank(m):
        t = m.group(0)
        return t if t[0] in "\"'" else "\n" * t.count("\n")
    return COMMENT_OR_STRING.sub(blank, text)


def product_sources(root):
    for top in PRODUCT_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_PARTS and "standin" not in d)
            for f in sorted(files):
                if f.endswith(SOURCE_EXTS):
                    path = os.path.join(folder, f)
                    with open(path, encoding="utf-8", errors="replace") as fh:
                        yield os.path.relpath(path, root), strip_comments(fh.read())


def call_args(text, open_paren):
    """The text between a call's parentheses."""
    depth, i = 0, open_paren
    while i < len(text):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[open_paren + 1:i]
        elif text[i] == '"':
            m = LITERAL.match(text, i)
            if m:
                i = m.end() - 1
        i += 1
    return text[open_paren + 1:]


def definitions(text):
    """(offset, name, parameter names) of every function or macro defined at
    column 0, in order."""
    found = []
    for m in re.finditer(r"^[^ \t{}\n][^\n]*", text, re.M):
        d = DEFINER.match(m.group(0))
        if not d:
            continue
        name = (d.group(1) or d.group(2)).split("::")[-1]
        if name in NOT_FUNCTIONS:
            continue
        params = call_args(text, m.start() + d.end() - 1)
        if LITERAL.search(params):
            continue  # a macro used at file level, not a definition
        found.append((m.start(), name, set(IDENT.findall(params))))
    return found


def enclosing(defs, pos):
    """(name, parameter names) of the last definition before pos."""
    k = bisect.bisect_right([d[0] for d in defs], pos) - 1
    return (defs[k][1], defs[k][2]) if k >= 0 else (None, set())


def tables(sources):
    """name -> the literals of an array initialiser `name[...] = { ... }`."""
    found = {}
    for _, text, _ in sources:
        for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\[[^\]]*\]\s*=\s*\{([^}]*)\}", text):
            found.setdefault(m.group(1), []).extend(LITERAL.findall(m.group(2)))
    return found


def scan(root):
    """(names -> set of files reading them, unexplained reads as text)."""
    sources = [(path, text, definitions(text)) for path, text in product_sources(root)]
    arrays = tables(sources)
    switches = dict(switch_list(root))
    declared = set()  # functions a header declares: callable from anywhere
    for path, text, _ in sources:
        if path.endswith((".h", ".hpp")):
            declared.update(re.findall(r"\b([A-Za-z_]\w*)\s*\(", text))
    # reader name -> None (everywhere) or the files it is local to
    readers = {r: None for r in BASE_READERS}
    for path, func in PASSED_ON:
        readers[func] = None if func in declared else {path}
    while True:
        names, unexplained, found = {}, [], {}

        def add(name, path):
            names.setdefault(name, set()).add(path)

        pattern = re.compile(r"\b(%s)\s*\(" % "|".join(sorted(map(re.escape, readers))))
        for path, text, defs in sources:
            for m in pattern.finditer(text):
                scope = readers[m.group(1)]
                if scope is not None and path not in scope:
                    continue
                func, params = enclosing(defs, m.start())
                if func == m.group(1) or (path, func) in PASSED_ON:
                    continue  # the reader's own definition or declaration
                args = call_args(text, m.end() - 1)
                literals = [s for s in LITERAL.findall(args) if ENV_NAME.match(s)]
                idents = set(IDENT.findall(LITERAL.sub("", args)))
                indexed = [a for a in re.findall(r"\b([A-Za-z_]\w*)\s*\[", args) if a in arrays]
                if literals:
                    for s in literals:
                        add(s, path)
                elif idents & switches.keys():
                    for i in idents & switches.keys():
                        add(switches[i], path)
                elif indexed:
                    for a in indexed:
                        for s in arrays[a]:
                            add(s, path)
                elif (path, func) in TABLE_READS:
                    for s in arrays.get(TABLE_READS[(path, func)], []):
                        add(s, path)
                elif (path, func) in COMPOSED:
                    for s in COMPOSED[(path, func)]:
                        add(s, path)
                elif func and idents & params:
                    scope = None if func in declared else {path}
                    if func in found and found[func] is not None and scope is not None:
                        scope = found[func] | scope
                    found[func] = scope
                else:
                    line = text.count("\n", 0, m.start()) + 1
                    unexplained.append("%s:%d: %s(%s)" % (path, line, m.group(1), " ".join(args.split())))
        # A reader named without a call is handed on as a pointer.
        bare = re.compile(r"\b(%s)\b(?!\s*\()" % "|".join(sorted(map(re.escape, readers))))
        for path, text, defs in sources:
            # Literals blanked in place, so offsets stay those of text.
            plain = LITERAL.sub(lambda lit: '"' + " " * (len(lit.group(0)) - 2) + '"', text)
            for m in bare.finditer(plain):
                scope = readers[m.group(1)]
                if scope is not None and path not in scope:
                    continue
                func, _ = enclosing(defs, m.start())
                call = re.search(r"([A-Za-z_]\w*)\s*\([^;()]*$", plain[:m.start()])
                if call and any(f == call.group(1) for (_, f) in CALLBACKS):
                    continue
                line = text.count("\n", 0, m.start()) + 1
                unexplained.append("%s:%d: %s handed on uncalled" % (path, line, m.group(1)))
        for path, text, defs in sources:
            for k, (start, name, _) in enumerate(defs):
                if (path, name) in CALLBACKS:
                    end = defs[k + 1][0] if k + 1 < len(defs) else len(text)
                    for lit in LITERAL.findall(text[start:end]):
                        if ENV_NAME.match(lit):
                            add(lit, path)
        grown = False
        for func, scope in found.items():
            if func not in readers:
                readers[func], grown = scope, True
            elif readers[func] is not None and (scope is None or not scope <= readers[func]):
                readers[func], grown = (None if scope is None else readers[func] | scope), True
        if not grown:
            return names, unexplained, readers


def switch_list(root):
    """(id, environment name) of each failure-injection switch, in order."""
    with open(os.path.join(root, SWITCH_LIST), encoding="utf-8") as fh:
        text = strip_comments(fh.read())
    m = re.search(r"#define\s+U_TEST_SWITCHES\(X\)(.*?)\n\s*\n", text, re.S)
    return re.findall(r'X\(\s*(\w+)\s*,\s*"([^"]+)"\s*\)', m.group(1)) if m else []


KINDS = {"BOOL_OPTION": "on/off", "NUM_OPTION": "number", "FLOAT_OPTION": "number", "LOG_OPTION": "log level",
         "OPTION": "text", "TRISTATE_OPTION": "on/off/auto", "SWITCH": "switch"}
SWITCH_RULES = {"U_SWITCH_OFF_IF_0": "off if it begins with 0", "U_SWITCH_ON_IF_1": "on if it begins with 1",
                "U_SWITCH_OFF_IF_EMPTY_OR_0": "off if empty or 0", "U_SWITCH_ON_IF_EXACTLY_1": "on only if exactly 1"}


def defaults(root):
    """name -> 'kind, default' for the names read once through the options
    macros, where the code states it."""
    found = {}
    macro = re.compile(r'DEBUG_GET_ONCE_(\w+)\(\s*\w+\s*,\s*"([^"]+)"\s*(?:,\s*([^()]*(?:\([^()]*\))?[^()]*))?\)')
    for _, text in product_sources(root):
        for kind, name, rest in macro.findall(text):
            parts = [p.strip() for p in (rest or "").split(",") if p.strip()]
            label = KINDS.get(kind, kind.lower())
            if kind == "SWITCH" and len(parts) == 2:
                label = "switch (%s), unset: %s" % (SWITCH_RULES.get(parts[0], parts[0]),
                                                     "on" if parts[1] == "true" else "off")
            elif parts:
                value = parts[0].replace("U_LOGGING_", "").lower() if kind == "LOG_OPTION" else parts[0]
                label += ", default %s" % value
            found.setdefault(name, set()).add(label)
    for _, text in product_sources(root):
        for reader, (pattern, label) in CALL_KINDS.items():
            for m in re.finditer(pattern, text):
                found.setdefault(m.group("name"), set()).add(label(m))
    for _, name in switch_list(root):
        found.setdefault(name, set()).add("test switch: set, it injects its failure")
    for name, label in STATED.items():
        found.setdefault(name, set()).add(label)
    return {k: "; ".join(sorted(v)) for k, v in found.items()}


def _switch_label(m):
    unset = m.group("unset")
    return "switch (%s), unset: %s" % (SWITCH_RULES.get(m.group("rule"), m.group("rule")),
                                       {"true": "on", "false": "off"}.get(unset, "the caller's default"))


# Readers whose call states the kind and the default: reader -> (pattern with
# the groups the label uses, label).
CALL_KINDS = {
    "u_switch_get": (r'\bu_switch_get\(\s*"(?P<name>[^"]+)"\s*,\s*(?P<rule>\w+)\s*,\s*(?P<unset>\w+)\s*\)',
                     _switch_label),
    "debug_get_bool_option": (r'\bdebug_get_bool_option\(\s*"(?P<name>[^"]+)"\s*,\s*(?P<d>\w+)\s*\)',
                              lambda m: "on/off, default %s" % m.group("d")),
    "debug_get_num_option": (r'\bdebug_get_num_option\(\s*"(?P<name>[^"]+)"\s*,\s*(?P<d>-?\w+)\s*\)',
                             lambda m: "number, default %s" % m.group("d")),
    "debug_get_log_option": (r'\bdebug_get_log_option\(\s*"(?P<name>[^"]+)"\s*,\s*U_LOGGING_(?P<d>\w+)\s*\)',
                             lambda m: "log level, default %s" % m.group("d").lower()),
    # The service compositor's millisecond settings (svc_rule_option_ms).
    "option_ms": (r'\boption_ms\(\s*&\w+\s*,\s*"(?P<name>[^"]+)"\s*,\s*(?P<d>\d+)\s*\)',
                  lambda m: "milliseconds, default %s" % m.group("d")),
    # The simulated display's settings (sim_display_settings_parse).
    "sim_display_parse_float": (
        r'\bsim_display_parse_float\(\s*lookup\(\s*ctx\s*,\s*"(?P<name>[^"]+)"\s*\)\s*,\s*(?P<d>[0-9.]+)f?\s*\)',
        lambda m: "number (metres), default %s" % m.group("d")),
    "sim_display_parse_num": (
        r'\bsim_display_parse_num\(\s*lookup\(\s*ctx\s*,\s*"(?P<name>[^"]+)"\s*\)\s*,\s*(?P<d>-?\d+)\s*\)',
        lambda m: "number, default %s" % m.group("d")),
}

# Windows' and the loaders' own variables: read, never defined by us.
FOREIGN = {
    "APPDATA", "LOCALAPPDATA", "ProgramData", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "TEMP", "TMP",
    "USERPROFILE",
}

# The kind and default of the reads whose parser is a function of their own,
# as that parser (named) takes them.
STATED = {name: "Windows' own folder variable" for name in FOREIGN}
STATED.update({
    "HALVORN_MCP_ALLOW": "list (spaces or commas), only logged: access is the pipe's user check; unset: none",
    "HALVORN_WORKSPACE_SESSION": "on only if exactly 1, unset: off",
    "HVN_ALLOW_DEV_PLUGIN_PATHS": "on/off (unset or exactly 0: off), unset: off",
    "HVN_BG2D_SYNC": "number (0 off, any other on), unset: on",
    "HVN_CAPTURE_KEEP_ALPHA": "set (any value) or unset, unset: off",
    "HVN_COMPOSE_FROM_COPY": "switch (on if it begins with 1), unset: off",
    "HVN_INPUT_PROVIDERS": "off only if exactly 0, unset: on",
    "HVN_IPC_FD": "handle value of a connected pipe, set by the parent; unset: none",
    "HVN_IPC_HANDLE": "handle value of a connected pipe, set by the parent; unset: none",
    "HALVORN_WORKSPACE_FRAME_BUDGET": "off if it begins with of/OF (any case), unset: on",
    "HVN_APP_HWND_LATENCY": "number of frames 1 to 3, unset: 2",
    "HVN_CMD_QUEUE": "switch (off if it begins with 0), unset: on",
    "HVN_COMMIT_PACE": "off if it begins with 0 (frames through the service not paced to the display at xrWaitFrame), unset: paced",
    "HVN_DEVICE_REMOVED_EXIT_MS": "milliseconds (0 or negative: never), default 2000",
    "HVN_DP_GRAVEYARD_MS": "milliseconds, default 2000",
    "HVN_FENCE_WAIT_MS": "milliseconds 0 to 16, default 4",
    "HVN_LEGACY_STANDALONE": "on if it begins with 1, t, T, y or Y; unset: off",
    "HVN_REARM_2D_GRACE_MS": "milliseconds, default 750",
    "HVN_SPLIT_COVER_DIAG": "number, default 0",
    "HVN_SPLIT_COVER_DUMP": "on if set and not empty, unset: off",
    "HVN_KELVRA_ASYNC_WEAVER": "switch (off if it begins with 0), unset: on",
    "HVN_KELVRA_ASYNC_ZONE_PUBLISH": "switch (off if it begins with 0), unset: on",
    "HVN_KELVRA_LENS_2D_DWELL_MS": "milliseconds, default 75",
    "HVN_KELVRA_PQ_API": "auto, v1 or v2 (any case), unset: auto",
    "HVN_KELVRA_PQ_PREDICT_TRACE": "on for 1, true or on (any case), unset: off",
    "HVN_KELVRA_PQ_PREDICT_TRACE_DIR": "folder, unset: %LOCALAPPDATA% (else %TEMP%)",
    "HVN_KELVRA_PQ_READY_TIMEOUT_S": "seconds (not negative), default 20",
    "HVN_KELVRA_PQ_TARGET_HORIZON_OVERRIDE_US": "microseconds (0: none), unset: none",
    "HVN_KELVRA_PQ_TARGET_TIME": "on for 1, true or on (any case), unset: off",
    "KELVRA_DP_CAPTURE_MIN_INTERVAL_MS": "milliseconds 0 to 1000 (0: no cap), default 66",
    "KELVRA_DP_DISABLE_BG_CAPTURE": "on if it begins with 1, t or T (at most 7 characters), unset: off",
    "KELVRA_DP_DISABLE_BG_PREVIEW": "on if it begins with 1, t or T (at most 7 characters), unset: off",
    "KELVRA_VK_WEAVER_ABI": "legacy (any case) or anything else for the stamp interface, unset: stamp",
    "KELVRA_VK_WEAVER_DLL": "path of the Vulkan weaver library, unset: the maker's installed one",
    "PQ_RUNTIME_PATH": "path of the maker's runtime (its folder is searched first), unset: the registry's",
    "HVN_LATE_WEAVE_MAX_LATENCY": "frames 1 to 4, default 1",
    "HVN_LEGACY_CAMERA_RIG": "camera profile text, unset or empty: none",
    "HVN_PLUGIN_EXCLUSIVE": "a plug-in's id (only that one loads), unset: every plug-in",
    "HVN_REAR_BUDGET": "clip or open, unset: automatic",
    "HVN_REAR_BUDGET_CLOSE_MS": "milliseconds 1 to 60000, default 100",
    "HVN_REAR_BUDGET_DUMP": "on only if exactly 1, unset: off",
    "HVN_REAR_BUDGET_OPEN_CUE_MAX": "number above 0 up to 1, default 0.85",
    "HVN_REAR_BUDGET_OPEN_DWELL_MS": "milliseconds 1 to 60000, default 400",
    "HVN_REAR_BUDGET_RAMP_CLOSE_MS": "milliseconds 1 to 60000, default 150",
    "HVN_REAR_BUDGET_RAMP_OPEN_MS": "milliseconds 1 to 60000, default 300",
    "HVN_REAR_BUDGET_TRACE": "on only if exactly 1, unset: off",
    "HVN_RING_UPLOAD": "mapped or direct, unset: mapped",
    "HVN_ROAD_BARE_PRESENTS": "number 1 to 120 (anything else: 0), default 0",
    "HVN_SPLIT_D3D12_ROUTE": "own (exactly) or anything else, unset: the shared route",
    "HVN_SPLIT_INGRESS": "staged (exactly) or anything else for adaptive, unset: adaptive",
    "HVN_SPLIT_SAME_ADAPTER": "switch (off if it begins with 0), unset: on",
    "HVN_VK_ACQUIRE_TIMEOUT_MS": "milliseconds 1 to 10000, default 250",
    "HVN_VK_ATLAS_ENCODING": "0/off (not declared), linear (begins with l or L) or anything else for encoded; unset: the display processor's own",
    "HVN_VK_BRIDGE_PACING": "number 0 to 3 (0: no waitable), unset: automatic",
    "HVN_VK_QUEUE_MODE": "off or queue (exactly), unset: the runtime's queue lock",
    "HVN_VK_SWAPCHAIN_TRUE_FORMAT": "off if it begins with 0, f, F, n or N; unset: on",
    "HVN_WEAVE_DUMP": "on only if exactly 1, unset: off",
    "HVN_WEAVE_LATENCY_CSV": "file path, unset or empty: none",
    "HVN_WEAVE_POSTWAIT_QUEUE": "switch (off, draining the device, if it begins with 0), unset: on",
    "HVN_WEAVE_REPAINT_HASH": "switch (on if it begins with 1), unset: off",
    "HVN_WEAVE_SINGLE_THREAD": "switch (off if it begins with 0), unset: automatic",
    "KVB_FORCE_MODE": "native or ipc (exactly), unset: automatic",
    "SIM_DISPLAY_FAKE_TRACKING": "on if set, not empty and not beginning with 0; unset: off",
    "SIM_DISPLAY_FAKE_TRACKING_PERIOD_MS": "milliseconds (negative: 0), default 0",
    "SIM_DISPLAY_INTERLACE_PERIOD": "pixels, at least 1, default 1",
    "SIM_DISPLAY_OUTPUT": "anaglyph, sbs, squeezed, quad, blend, 2d or interlaced; unset or unknown: anaglyph",
    "SIM_DISPLAY_PIXEL_H": "pixels, default 1080",
    "SIM_DISPLAY_PIXEL_W": "pixels, default 1920",
    "SIM_DISPLAY_STRICT_PANEL": "on/off (off for 0, false, off, no, n or f in any case), unset: off",
    "SIM_DISPLAY_WEAVE_SCOPE": "canvas, region or scanout; unset or unknown: canvas",
    "SIM_DISPLAY_WISH_QUANTIZE": "off, band or cell; unset or unknown: off",
    "SIM_DISPLAY_ZONE_DUMP": "on if set, not empty and not beginning with 0; unset: off",
    "SIM_DISPLAY_ZONE_GRID": "WxH cells, default 1x1",
    "VK_LOADER_LAYERS_DISABLE": "the Vulkan loader's own; set to * around the null compositor's instance and restored",
    "XR_RUNTIME_JSON": "the OpenXR loader's own; only logged",
    "HVN_D3D11_THROTTLE": "0 or off: display time alone; presented: the frame before presented; unset or "
                          "anything else: the frame before taken",
    "HVN_D3D_FORCE_GPU": "scanout, igpu/integrated, dgpu/discrete or a device of the list; unset: automatic",
    "HVN_VK_FORCE_GPU": "scanout, igpu/integrated, dgpu/discrete or a device of the list; unset: automatic",
    "HVN_WEAVE_ON_SCANOUT": "off if it begins with 0, f, F, n or N, or is off, OFF or Off; unset: on",
    "HVN_FRAME_WITNESS": "seconds 1 to 60 a window (1 means 5), unset or anything else: off",
})
# The tracked display's latency settings, one set per API (kelvra_latency_init).
for _api in ("D3D11", "D3D12", "VK"):
    STATED.update({
        "KELVRA_%s_ADAPTIVE_LATENCY" % _api: "switch (off if it begins with 0), unset: on",
        "KELVRA_%s_LATENCY_FRAMES" % _api: "frames (a number), default 1",
        "KELVRA_%s_LATENCY_MIN_US" % _api: "microseconds, default 5000",
        "KELVRA_%s_LATENCY_MAX_US" % _api: "microseconds, default 60000",
        "KELVRA_%s_LATENCY_FIXED_US" % _api: "microseconds (0: adaptive or frames), default 0",
        "KELVRA_%s_LATENCY_EMA_ALPHA" % _api: "number 0.01 to 1, default 0.15",
        "KELVRA_%s_PANEL_HZ" % _api: "hertz (1 or less: 60), default 60",
        "KELVRA_%s_LATENCY_DISPLAY_US" % _api: "microseconds, default 16667 (from the panel's rate)",
    })


def area(path):
    """The module folder a file belongs to, as the table shows it."""
    parts = path.split("/")
    if parts[0] == "src" and len(parts) > 3 and parts[1] == "kvb":
        return "/".join(parts[2:4])
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def passed_on_only(root, names):
    """The names read only to copy them into a started service's
    environment (its allow-list), not as settings."""
    sources = [(path, text, None) for path, text in product_sources(root)]
    allowed = set()
    for (path, _), table in TABLE_READS.items():
        if table == "launch_env_allowed":
            allowed |= set(tables(sources).get(table, []))
            launcher = path
    return {n for n in allowed if names.get(n) == {launcher}}


def markdown_table(root):
    """The generated part of docs/configuration.md: the settings table and
    the service's allow-list."""
    names, _, _ = scan(root)
    stated = defaults(root)
    launch = passed_on_only(root, names)
    rows = ["| Variable | Read in | Kind, default |", "|---|---|---|"]
    for name in sorted(set(names) - launch, key=lambda n: (n.upper(), n)):
        areas = sorted({area(p) for p in names[name]})
        rows.append("| `%s` | %s | %s |" % (name, ", ".join(areas), stated.get(name, "")))
    rows += ["", "Passed on unchanged to a service the runtime library starts, and nothing else:",
             ", ".join("`%s`" % n for n in sorted(launch, key=lambda n: (n.upper(), n))) + "."]
    return "\n".join(rows)


if __name__ == "__main__":
    import sys
    print(markdown_table(sys.argv[1] if len(sys.argv) > 1 else "."))
