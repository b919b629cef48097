#!/usr/bin/env python3
"""Keeps the language bindings in step with include/quorl/quorl.h.

Reads the exports (name, result, argument types in order) and the version
from the header, and each binding's declarations from its source, and fails
naming every difference: an export missing or extra, a result or argument
type that differs, a calling convention other than cdecl, a bool result not
read as one byte (C#), the dynamic Pascal loader not asking for an export,
a version other than the header's.

    bindings/check-drift.py               check the checkout's bindings
    bindings/check-drift.py --header H --bindings DIR
                                          another copy (an unpacked archive's)
    bindings/check-drift.py --self-test   show that the check catches
                                          changed headers and bindings

Types are compared in one vocabulary: bool (one byte), uint, int, float,
uchar, void, uint* (an output), ptr (the pixel pointer)."""

import argparse
import ast
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = os.path.join(ROOT, "include", "quorl", "quorl.h")
BINDINGS = {
    "python": os.path.join(ROOT, "bindings", "python", "quorl", "__init__.py"),
    "csharp": os.path.join(ROOT, "bindings", "csharp", "Quorl.cs"),
    "pascal": os.path.join(ROOT, "bindings", "pascal", "Quorl.pas"),
}


def strip_c_comments(text):
    return re.sub(r"/\*.*?\*/|//[^\n]*", " ", text, flags=re.S)


C_TYPES = {
    "bool": "bool",
    "unsigned int": "uint",
    "int": "int",
    "float": "float",
    "unsigned char": "uchar",
    "void": "void",
    "unsigned int*": "uint*",
    "const unsigned char*": "ptr",
}


def c_type(decl, with_name):
    decl = re.sub(r"\s*\*\s*", "* ", decl.strip()).strip()
    words = decl.split()
    if with_name:
        words = words[:-1]
    t = " ".join(words).replace(" *", "*")
    if t not in C_TYPES:
        raise ValueError("header: unknown C type %r in %r" % (t, decl))
    return C_TYPES[t]


def parse_header(text):
    """{name: (result, [args])}, version, and the convention errors."""
    body = strip_c_comments(text)
    exports, errors = {}, []
    for m in re.finditer(r"QUORL_API\s+([^;{}()]*?)\s*\b(\w+)\s*\(([^)]*)\)\s*;", body):
        before, name, params = m.group(1), m.group(2), m.group(3)
        if "QUORL_CALL" not in before.split():
            errors.append("header: %s is not declared QUORL_CALL" % name)
        result = c_type(before.replace("QUORL_CALL", ""), with_name=False)
        args = [] if params.strip() in ("", "void") else [c_type(p, True) for p in params.split(",")]
        exports[name] = (result, args)
    if not re.search(r"#define\s+QUORL_CALL\s+__cdecl\b", body):
        errors.append("header: QUORL_CALL is not __cdecl on Windows")
    version = tuple(
        int(re.search(r"#define\s+QUORL_VERSION_%s\s+(\d+)" % part, body).group(1))
        for part in ("MAJOR", "MINOR", "PATCH")
    )
    return exports, version, errors


# ---- Python -------------------------------------------------------------

PY_TYPES = {
    "c_bool": "bool",
    "c_uint": "uint",
    "c_int": "int",
    "c_float": "float",
    "c_ubyte": "uchar",
    "None": "void",
    "_uint_p": "uint*",
    "c_void_p": "ptr",
}


def parse_python(text):
    tree = ast.parse(text)
    exports, version, errors = {}, None, []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Assign) or len(node.targets) != 1:
            continue
        target = getattr(node.targets[0], "id", None)
        if target == "VERSION":
            version = tuple(ast.literal_eval(node.value))
        elif target == "PROTOTYPES":
            for key, value in zip(node.value.keys, node.value.values):
                name = ast.literal_eval(key)
                restype, argtypes = value.elts

                def py(n):
                    t = ast.unparse(n).replace("ctypes.", "")
                    if t not in PY_TYPES:
                        errors.append("python: %s: unknown ctypes type %s" % (name, t))
                    return PY_TYPES.get(t, t)

                exports[name] = (py(restype), [py(a) for a in argtypes.elts])
    # What the code names, not what its text or comments say.
    names, assigned = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            names.add(node.id)
        elif isinstance(node, ast.Attribute):
            names.add(node.attr)
            if isinstance(node.ctx, ast.Store):
                assigned.add(node.attr)
    stdcall = names & {"WinDLL", "windll", "OleDLL", "oledll", "WINFUNCTYPE"}
    if stdcall:
        errors.append("python: stdcall loader (%s) used; every export is cdecl" % ", ".join(sorted(stdcall)))
    if "CDLL" not in names:
        errors.append("python: the library is not loaded with ctypes.CDLL")
    if not {"restype", "argtypes"} <= assigned:
        errors.append("python: PROTOTYPES are not applied as restype and argtypes")
    return exports, version, errors


# ---- C# -----------------------------------------------------------------

CS_TYPES = {
    "bool": "bool",
    "uint": "uint",
    "int": "int",
    "float": "float",
    "byte": "uchar",
    "void": "void",
    "out uint": "uint*",
    "IntPtr": "ptr",
}


def parse_csharp(text):
    code = re.sub(r"/\*.*?\*/|//[^\n]*", " ", text, flags=re.S)
    exports, errors = {}, []
    # Each import: its attributes, then the extern declaration.
    pattern = re.compile(
        r"((?:\[[^\]]*\]\s*)+)(?:public|internal|private)\s+static\s+extern\s+(\w+)\s+(\w+)\s*\(([^)]*)\)\s*;"
    )
    for m in pattern.finditer(code):
        attrs, result, name, params = m.groups()
        dll = re.search(r"DllImport\s*\((.*?)\)\s*\]", attrs, re.S)
        if not dll:
            errors.append("csharp: %s has no DllImport" % name)
            continue
        opts = dll.group(1)
        if not re.search(r"CallingConvention\s*=\s*CallingConvention\.Cdecl\b", opts):
            errors.append("csharp: %s is not CallingConvention.Cdecl" % name)
        if not re.search(r"ExactSpelling\s*=\s*true\b", opts):
            errors.append("csharp: %s lacks ExactSpelling = true" % name)
        entry = re.search(r"EntryPoint\s*=\s*\"(\w+)\"", opts)
        if entry and entry.group(1) != name:
            errors.append("csharp: %s imports entry point %s" % (name, entry.group(1)))
        one_byte = re.search(r"\[\s*return\s*:\s*MarshalAs\s*\(\s*UnmanagedType\.I1\s*\)\s*\]", attrs)
        if result == "bool" and not one_byte:
            errors.append("csharp: %s returns bool without [return: MarshalAs(UnmanagedType.I1)]" % name)
        if name in exports:
            errors.append("csharp: %s imported twice" % name)
        args = []
        for p in filter(None, (p.strip() for p in params.split(","))):
            p = re.sub(r"\[[^\]]*\]\s*", "", p)
            t = " ".join(p.split()[:-1])
            if t not in CS_TYPES:
                errors.append("csharp: %s: unknown parameter type %s" % (name, t))
            args.append(CS_TYPES.get(t, t))
        if result not in CS_TYPES:
            errors.append("csharp: %s: unknown result type %s" % (name, result))
        exports[name] = (CS_TYPES.get(result, result), args)
    version = []
    for part in ("Major", "Minor", "Patch"):
        m = re.search(r"const\s+int\s+Version%s\s*=\s*(\d+)\s*;" % part, code)
        version.append(int(m.group(1)) if m else None)
    return exports, tuple(version), errors


# ---- Pascal ---------------------------------------------------------------

PAS_TYPES = {
    "boolean": "bool",
    "cardinal": "uint",
    "integer": "int",
    "single": "float",
    "byte": "uchar",
    "pointer": "ptr",
    "var cardinal": "uint*",
    "out cardinal": "uint*",
}


def pascal_params(name, params, errors, form):
    args = []
    for group in filter(None, (g.strip() for g in (params or "").split(";"))):
        names, _, t = group.rpartition(":")
        mode = ""
        first = names.split()
        if first and first[0].lower() in ("var", "out", "const"):
            mode = first[0].lower() + " "
            names = names.strip()[len(first[0]):]
        key = (mode if mode != "const " else "") + t.strip().lower()
        if key not in PAS_TYPES:
            errors.append("pascal (%s): %s: parameter type %s%s is not one of the header's"
                          % (form, name, mode, t.strip()))
        for _ in names.split(","):
            args.append(PAS_TYPES.get(key, key))
    return args


def parse_pascal(text):
    code = re.sub(r"\{[^$][^}]*\}|\(\*.*?\*\)|//[^\n]*", " ", text, flags=re.S)
    forms = {"static": {}, "dynamic": {}}
    errors = []
    head = r"(?:\(([^)]*)\))?\s*(?::\s*(\w+))?\s*;\s*(\w+)\s*;"
    for form, pattern in (
        ("static", r"\b(function|procedure)\s+(Quorl\w+)\s*" + head + r"\s*external\b"),
        ("dynamic", r"\b(Quorl\w+)\s*:\s*(function|procedure)\s*" + head),
    ):
        for m in re.finditer(pattern, code, re.I):
            if form == "static":
                kind, name, params, result, conv = m.groups()
            else:
                name, kind, params, result, conv = m.groups()
            if conv.lower() != "cdecl":
                errors.append("pascal (%s): %s is %s, not cdecl" % (form, name, conv))
            if (kind.lower() == "function") != (result is not None):
                errors.append("pascal (%s): %s: %s with%s result" % (form, name, kind, "out" if result is None else ""))
            r = "void"
            if result is not None:
                r = PAS_TYPES.get(result.lower())
                if r is None:
                    errors.append("pascal (%s): %s: result type %s is not one of the header's" % (form, name, result))
                    r = result
            forms[form][name] = (r, pascal_params(name, params, errors, form))
    # What the dynamic form looks up by name.
    asked = set(re.findall(r"'(Quorl\w+)'", code))
    for name in forms["dynamic"]:
        if name not in asked:
            errors.append("pascal (dynamic): %s is never looked up by name" % name)
    version = []
    for part in ("Major", "Minor", "Patch"):
        m = re.search(r"QuorlVersion%s\s*=\s*(\d+)\s*;" % part, code, re.I)
        version.append(int(m.group(1)) if m else None)
    return forms, tuple(version), errors


# ---- Comparison -----------------------------------------------------------

def compare(label, want, got, errors):
    for name in want:
        if name not in got:
            errors.append("%s: %s is missing" % (label, name))
        elif got[name] != want[name]:
            (wr, wa), (gr, ga) = want[name], got[name]
            if wr != gr:
                errors.append("%s: %s returns %s, the header %s" % (label, name, gr, wr))
            if wa != ga:
                errors.append("%s: %s takes (%s), the header (%s)" % (label, name, ", ".join(ga), ", ".join(wa)))
    for name in got:
        if name not in want:
            errors.append("%s: %s is not in the header" % (label, name))


def check(header_text, sources):
    """Every difference as one line; sources maps a binding to its text
    (None: the file is missing)."""
    try:
        exports, version, errors = parse_header(header_text)
    except (ValueError, AttributeError) as e:
        # A type the bindings' vocabulary lacks, or a version line gone.
        return {}, [str(e) if isinstance(e, ValueError) else "header: no QUORL_VERSION_* lines"]
    if len(exports) == 0:
        errors.append("header: no exports found")
    parsers = {"python": parse_python, "csharp": parse_csharp, "pascal": parse_pascal}
    for lang, text in sources.items():
        if text is None:
            errors.append("%s: binding file missing" % lang)
            continue
        got, got_version, errs = parsers[lang](text)
        errors += errs
        if lang == "pascal":
            for form, decls in got.items():
                compare("pascal (%s)" % form, exports, decls, errors)
        else:
            compare(lang, exports, got, errors)
        if got_version != version:
            errors.append("%s: version %s, the header %s" % (lang, got_version, version))
    return exports, errors


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def self_test():
    """Each change below, made to a copy of the header or of one binding,
    must be caught; the unchanged files must pass."""
    header = read(HEADER)
    sources = {lang: read(p) for lang, p in BINDINGS.items()}

    def sub(text, old, new):
        if old not in text:
            raise AssertionError("self-test: %r is not in the text it changes" % old)
        return text.replace(old, new, 1)

    header_cases = [
        ("an argument's type", "QuorlAlpha(unsigned int handle, unsigned char alpha)",
         "QuorlAlpha(unsigned int handle, unsigned int alpha)"),
        ("an argument more", "QuorlDraw(unsigned int handle)", "QuorlDraw(unsigned int handle, float depth)"),
        ("a result", "QUORL_API bool QUORL_CALL QuorlInit(void)", "QUORL_API int QUORL_CALL QuorlInit(void)"),
        ("an export renamed", "QuorlZeroHandle(void)", "QuorlNoHandle(void)"),
        ("an export added", "#ifdef __cplusplus\n}",
         "QUORL_API unsigned int QUORL_CALL QuorlGetWidth(unsigned int handle);\n#ifdef __cplusplus\n}"),
        ("the version", "#define QUORL_VERSION_MINOR 0", "#define QUORL_VERSION_MINOR 1"),
        ("the convention", "#define QUORL_CALL __cdecl", "#define QUORL_CALL __stdcall"),
        ("a type no binding knows", "QuorlDraw(unsigned int handle)", "QuorlDraw(size_t handle)"),
    ]
    binding_cases = [
        ("python", "stdcall loader", "ctypes.CDLL(path)", "ctypes.WinDLL(path)"),
        ("python", "a pointer as int", '"QuorlSetBlockPtr": (c_bool, (c_uint, c_uint, c_uint, c_void_p, c_int))',
         '"QuorlSetBlockPtr": (c_bool, (c_uint, c_uint, c_uint, c_int, c_int))'),
        ("python", "restype left unset", "fn.restype = restype", "fn.res_type = restype"),
        ("csharp", "bool result as BOOL", "[return: MarshalAs(UnmanagedType.I1)]\n        public static extern bool QuorlInit",
         "public static extern bool QuorlInit"),
        ("csharp", "StdCall", "CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]\n        public static extern void QuorlDraw",
         "CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]\n        public static extern void QuorlDraw"),
        ("csharp", "an int handle", "QuorlDestroy(uint handle)", "QuorlDestroy(int handle)"),
        ("pascal", "static stdcall", "procedure QuorlDraw(handle: Cardinal); cdecl; external",
         "procedure QuorlDraw(handle: Cardinal); stdcall; external"),
        ("pascal", "dynamic, register", "QuorlDraw: procedure(handle: Cardinal); cdecl;",
         "QuorlDraw: procedure(handle: Cardinal); register;"),
        ("pascal", "dynamic without a directive", "QuorlDraw: procedure(handle: Cardinal); cdecl;",
         "QuorlDraw: procedure(handle: Cardinal);"),
        ("pascal", "LongWord", "function QuorlGetHBlocks(handle: Cardinal): Cardinal; cdecl; external",
         "function QuorlGetHBlocks(handle: LongWord): Cardinal; cdecl; external"),
        ("pascal", "an export not looked up", "'QuorlAlpha'", "'QuorlAlphaX'"),
    ]
    _, errors = check(header, sources)
    failures = []
    if errors:
        failures.append("the unchanged files fail:\n    " + "\n    ".join(errors))
    for name, old, new in header_cases:
        _, errs = check(sub(header, old, new), sources)
        # A change of the header's own convention is the header's error;
        # any other change must show in every binding.
        who = ["header"] if name in ("the convention", "a type no binding knows") else list(sources)
        missed = [w for w in who if not any(e.startswith(w) for e in errs)]
        print("header, %s: %s" % (name, "; ".join(e for e in errs if e.startswith(tuple(who)))[:200] or "NOT CAUGHT"))
        if missed:
            failures.append("header change not caught by %s: %s" % (", ".join(missed), name))
    for lang, name, old, new in binding_cases:
        if sources[lang] is None:
            failures.append("%s: binding file missing" % lang)
            continue
        changed = dict(sources, **{lang: sub(sources[lang], old, new)})
        _, errs = check(header, changed)
        print("%s, %s: %s" % (lang, name, errs[0] if errs else "NOT CAUGHT"))
        if not errs:
            failures.append("%s change not caught: %s" % (lang, name))
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--header", default=HEADER, help="the header to follow (default: the checkout's)")
    ap.add_argument("--bindings", help="a folder holding python/, csharp/ and pascal/ as bindings/ does "
                    "(an unpacked archive's, say)")
    opts = ap.parse_args()
    bindings = dict(BINDINGS)
    if opts.bindings:
        here = os.path.join(ROOT, "bindings")
        bindings = {lang: os.path.join(opts.bindings, os.path.relpath(p, here)) for lang, p in BINDINGS.items()}
    if opts.self_test:
        failures = self_test()
        for f in failures:
            print("FAILED: " + f)
        print("self-test: %s" % ("FAILED" if failures else "every change caught"))
        return 1 if failures else 0
    header = read(opts.header)
    if header is None:
        print("drift check: no header %s" % opts.header)
        return 1
    exports, errors = check(header, {lang: read(p) for lang, p in bindings.items()})
    for e in errors:
        print("DRIFT: " + e)
    if errors:
        print("drift check: %d difference(s) from %s" % (len(errors), opts.header))
        return 1
    print("drift check: %d exports, %s in step with %s" % (len(exports), ", ".join(bindings), opts.header))
    return 0


if __name__ == "__main__":
    sys.exit(main())
