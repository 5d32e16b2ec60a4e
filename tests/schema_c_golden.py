#!/usr/bin/env python3
"""The C that `quor schema c` generates, against the golden cases.

Writes, for one case file, the generated code and a driver of this script's own:
the driver fills each struct from the case's JSON by the naming rules of
quor-schema(5), checks that it encodes to exactly the golden bytes, decodes the
golden bytes back field by field, and decodes every truncation and an
oversize copy (each in a heap block of its exact size, so that a sanitizer sees
any read past the end).

  schema_c_golden.py generate CASES OUTDIR TOOL...   (TOOL may start with an emulator)
  schema_c_golden.py tool TOOL                        (refusals and --check, run here)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Station's variable fields have no max: a copy with one for each is generated.
MAXIMA = {"label": 16, "tail": 16, "nodes": 8}

# Errors only a C host value can make: a length over its max, a count over
# its max, a buffer too small, an optional field left out before a given one.
C_ERRORS = {
    "wifi": """
static void c_errors(void)
{
    struct wifi_gen_join_request j;
    struct wifi_gen_scan_reply r;
    uint8_t big[WIFI_GEN_SCAN_REPLY_MAX_SIZE], small[3];
    memset(&j, 0, sizeof j);
    j.ssid_len = 33;
    expect_error("ssid over its max", wifi_gen_join_request_encode(&j, big, sizeof big),
                 "wifi.join request: ssid", WIFI_GEN_ERR_RANGE);
    memset(&r, 0, sizeof r);
    r.count = 65;
    expect_error("count over its max", wifi_gen_scan_reply_encode(&r, big, sizeof big),
                 "wifi.scan reply: bss", WIFI_GEN_ERR_RANGE);
    r.count = 1;
    expect_error("buffer too small", wifi_gen_scan_reply_encode(&r, small, sizeof small),
                 "wifi.scan reply: bss[].bssid", WIFI_GEN_ERR_SPACE);
}
""",
    "station": """
static void c_errors(void)
{
    struct station_gen_wifi_info_reply v;
    struct station_gen_wifi_join_request j;
    uint8_t buf[STATION_GEN_WIFI_JOIN_REQUEST_MAX_SIZE];
    memset(&v, 0, sizeof v);
    v.has_b = true;
    expect_error("a gap before b", station_gen_wifi_info_reply_encode(&v, buf, sizeof buf),
                 "wifi.info reply: a", STATION_GEN_ERR_GAP);
    memset(&j, 0, sizeof j);
    memcpy(j.ssid, "ninechars", 9);
    expect_error("a fixed string too long", station_gen_wifi_join_request_encode(&j, buf, sizeof buf),
                 "wifi.join request: ssid", STATION_GEN_ERR_RANGE);
}
""",
}

SCALAR = re.compile(r"^([ui])(8|16|32|64)(be|le)?$|^f(32|64)(be|le)?$")


def resolve(entry, types):
    """A field or type with its named type folded in."""
    if isinstance(entry, str):
        entry = {"type": entry}
    t = entry["type"]
    if isinstance(t, dict):
        return {**resolve(t, types), **{k: v for k, v in entry.items() if k != "type"}}
    if t in types:
        inner = resolve(types[t], types)
        return {**inner, **{k: v for k, v in entry.items() if k != "type"}, "named": t}
    return entry


def word(s):
    return re.sub(r"[^A-Za-z0-9_]", "_", s)


def unescape(text):
    out, i = bytearray(), 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1] == "\\":
            out.append(0x5C)
            i += 2
        elif text[i] == "\\" and text[i + 1] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


def c_bytes(b):
    return "(const uint8_t[]){" + (", ".join(str(x) for x in b) or "0") + "}"


class Driver:
    def __init__(self, prefix, types):
        self.prefix, self.types, self.lines = prefix, types, []

    def int_lit(self, t, value):
        v = int(value)
        m = SCALAR.match(t if isinstance(t, str) else "")
        if v == -(2**63):
            return "(-INT64_C(9223372036854775807) - 1)"
        if m and m.group(2) == "64":
            return ("INT64_C(%d)" if m.group(1) == "i" else "UINT64_C(%d)") % v
        return "%d" % v if v < 2**31 else "%du" % v

    def scalar_name(self, t):
        return t["base"] if t["type"] in ("enum", "flags") else t["type"]

    def number(self, t, value):
        if t["type"] == "enum" and isinstance(value, str):
            return str(t["values"][value])
        if t["type"] == "flags":
            items = value if isinstance(value, list) else [value]
            bits = 0
            for x in items:
                bits |= (1 << t["bits"][x]) if isinstance(x, str) else int(x)
            return self.int_lit(t["base"], bits)
        return self.int_lit(self.scalar_name(t), value)

    def fields(self, entries, value, own, fill):
        """Assignments (fill) or checks of the fields of one struct."""
        for entry in entries:
            t = resolve(entry, self.types)
            if t["type"] == "pad":
                continue
            name = entry["name"]
            if name not in value:
                if entry.get("optional") and fill:
                    continue
                if entry.get("optional"):
                    self.lines.append("CHECK(!%shas_%s);" % (own, name))
                    self.lines += self.absent(t, own + name)
                    continue
                if "default" in entry:
                    value = {**value, name: entry["default"]}
                else:  # a length left out: the length of what it counts
                    target = next(s for s in entries if resolve(s, self.types).get(
                        "count", resolve(s, self.types).get("size")) == name)
                    v = value[target["name"]]
                    tt = resolve(target, self.types)
                    n = len(v) if tt["type"] == "array" else len(unescape(v) if tt["type"] != "bytes"
                                                                else bytes.fromhex(v))
                    value = {**value, name: n}
            self.value(t, value[name], own + name, own, name, fill)
            if entry.get("optional"):
                self.lines.append(("%shas_%s = true;" if fill else "CHECK(%shas_%s);") % (own, name))

    def absent(self, t, lv):
        """Checks that an absent optional field reads as empty: no bytes, no
        items, or zero."""
        kind = t["type"]
        if kind in ("bytes", "string") and ("length" in t or t.get("rest")):
            return ["CHECK(%s_len == 0);" % lv] + (["CHECK(%s[0] == 0);" % lv] if kind == "string" else [])
        if kind == "cstring":
            return ["CHECK(%s[0] == 0);" % lv]
        if kind == "array" and t.get("rest"):
            return ["CHECK(%s_count == 0);" % lv]
        if kind in ("bytes", "string", "array") and isinstance(t.get("size", t.get("count")), str):
            return []  # its length is another field's
        return ["CHECK(zeroed(&%s, sizeof %s));" % (lv, lv)]

    def put(self, lv, expr, fill):
        self.lines.append("%s = %s;" % (lv, expr) if fill else "CHECK(%s == %s);" % (lv, expr))

    def value(self, t, v, lv, own, name, fill):
        kind = t["type"]
        if kind == "bool":
            self.put(lv, "true" if v else "false", fill)
        elif re.match(r"^f(32|64)(be|le)?$", kind):
            if v == "NaN":
                self.lines.append(("%s = nan_%s();" % (lv, kind[:3])) if fill else "CHECK(isnan(%s));" % lv)
            else:
                lit = {"Infinity": "INFINITY", "-Infinity": "-INFINITY"}.get(v, repr(float(v)))
                self.put(lv, "(%s)%s" % ("float" if kind.startswith("f32") else "double", lit), fill)
        elif SCALAR.match(kind) or kind in ("enum", "flags"):
            self.put(lv, self.number(t, v), fill)
        elif kind in ("bytes", "string", "cstring"):
            b = bytes.fromhex(v) if kind == "bytes" else unescape(v)
            if fill:
                self.lines.append("memcpy(%s, %s, %d);" % (lv, c_bytes(b), len(b)))
            else:
                self.lines.append("CHECK(memcmp(%s, %s, %d) == 0);" % (lv, c_bytes(b), len(b)))
                if kind != "bytes":
                    self.lines.append("CHECK(%s[%d] == 0);" % (lv, len(b)))
            if "length" in t or t.get("rest"):
                self.put(own + name + "_len", str(len(b)), fill)
        elif kind == "array":
            items = resolve(t["items"], self.types)
            if t.get("rest"):
                self.put(own + name + "_count", str(len(v)), fill)
            for i, item in enumerate(v):
                self.value(items, item, "%s[%d]" % (lv, i), "", "", fill)
        elif kind == "struct":
            self.fields(t["fields"], v, lv + ".", fill)
        else:
            raise SystemExit("no rule for type %s" % kind)


def layout(desc, command, direction):
    for cmd in desc["commands"].values():
        if cmd["name"] == command:
            return cmd, cmd.get(direction, [])
    raise SystemExit("no command " + command)


def generate(cases_path, outdir, tool):
    cases = json.load(open(cases_path))
    desc_path = os.path.join(ROOT, cases["description"])
    desc = json.load(open(desc_path))
    prefix = desc["service"] + "_gen"
    os.makedirs(outdir, exist_ok=True)
    if desc["service"] == "station":
        for cmd in desc["commands"].values():
            for f in cmd.get("reply", []) if isinstance(cmd.get("reply"), list) else []:
                if f["name"] in MAXIMA:
                    f["max"] = MAXIMA[f["name"]]
        desc_path = os.path.join(outdir, "station_with_maxima.json")
        json.dump(desc, open(desc_path, "w"))
    subprocess.run(tool + ["schema", "c", desc_path, "-o", os.path.join(outdir, prefix)], check=True)
    d = Driver(prefix, desc.get("types", {}))
    body, n = [], 0
    for group in ("round_trip", "encode", "decode"):
        for case in cases.get(group, []):
            cmd, fields = layout(desc, case["command"], case["direction"])
            if not isinstance(fields, list) or not fields:
                continue
            verb = cmd["name"].split(".", 1)[1] if cmd["name"].startswith(desc["service"] + ".") else cmd["name"]
            st = "%s_%s_%s" % (prefix, word(verb), case["direction"])
            golden = bytes.fromhex(case["hex"])
            n += 1
            body.append("static void case_%d(void)\n{\n    struct %s v, d;\n    uint8_t buf[%s_MAX_SIZE + 1];" %
                        (n, st, st.upper()))
            body.append('    const char *what = "%s %s %s %s";' % (group, case["command"], case["direction"],
                                                                  case["hex"][:40]))
            body.append("    const uint8_t golden[] = {%s};" % (", ".join(str(x) for x in golden) or "0"))
            body.append("    (void)buf; (void)v; (void)d;")
            if group == "decode":
                m = re.match(r"at \d+: (?:(.*?): )?(.*)$", case["problems"][0])
                path, reason = m.group(1), m.group(2)
                kind = ("EXTRA" if "past the end of the fields" in reason else
                        "RANGE" if ("neither" in reason or "over" in reason or "more than" in reason) else
                        "SHORT")
                label = "%s %s" % (case["command"], case["direction"])
                label += ": " + re.sub(r"\[\d+\]", "[]", path) if path else ""
                body.append("    expect_error(what, decode_copy(golden, %d, %s_decode, &d), \"%s\", %s_ERR_%s);" %
                            (len(golden), st, label, prefix.upper(), kind))
                body.append("    CHECK(zeroed(&d, sizeof d));")
                body.append("}\n")
                continue
            d.lines = []
            body.append("    memset(&v, 0, sizeof v);")
            d.fields(fields, case["json"], "v.", True)
            body += ["    " + x for x in d.lines]
            body.append("    expect_bytes(what, %s_encode(&v, buf, sizeof buf), buf, golden, %d);" % (st, len(golden)))
            body.append("    WHAT = what;")
            if group == "round_trip":
                body.append("    CHECK(decode_copy(golden, %d, %s_decode, &d) == 0);" % (len(golden), st))
                d.lines = []
                d.fields(fields, case["json"], "d.", False)
                body += ["    " + x for x in d.lines]
                body.append("    cut_and_pad(what, golden, %d, %s_MIN_SIZE, %s_decode, &d, %s_ERROR_KIND);" %
                            (len(golden), st.upper(), st, prefix.upper()))
            body.append("}\n")
    src = open(os.path.join(ROOT, "tests", "schema_c_driver.h")).read()
    with open(os.path.join(outdir, prefix + "_driver.c"), "w") as out:
        out.write('#include "%s.h"\n' % prefix)
        for name in ("ERROR_FIELD", "ERROR_REASON"):
            out.write("#define PREFIX_%s %s_%s\n" % (name, prefix, name.lower()))
        out.write("#define PREFIX_ERROR_KIND %s_ERROR_KIND\n%s\n" % (prefix.upper(), src))
        out.write("\n".join(body))
        extra = C_ERRORS.get(desc["service"], "")
        out.write(extra)
        out.write("\nint main(void)\n{\n%s%s    return report();\n}\n" %
                  ("".join("    case_%d();\n" % i for i in range(1, n + 1)), "    c_errors();\n" if extra else ""))


def tool_checks(tool):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        station = os.path.join(ROOT, "tests/vectors/schema/descriptions/station.json")
        r = subprocess.run([tool, "schema", "c", station, "-o", tmp + "/s"], capture_output=True, text=True)
        if r.returncode != 2 or "wifi.stats reply: label: a variable length needs a \"max\"" not in r.stderr:
            failures.append("station.json not refused by its field: %d %s" % (r.returncode, r.stderr))
        wifi = os.path.join(tmp, "wifi.json")
        shutil.copy(os.path.join(ROOT, "examples/wifi.json"), wifi)
        out = tmp + "/gen/wifi"
        r = subprocess.run([tool, "schema", "c", wifi, "-o", out, "--check"], capture_output=True, text=True)
        if r.returncode != 1 or "missing" not in r.stderr:
            failures.append("--check with no files: %d %s" % (r.returncode, r.stderr))
        os.makedirs(tmp + "/gen")
        subprocess.run([tool, "schema", "c", wifi, "-o", out], check=True)
        r = subprocess.run([tool, "schema", "c", wifi, "-o", out, "--check"], capture_output=True, text=True)
        if r.returncode != 0 or r.stderr:
            failures.append("--check right after writing: %d %s" % (r.returncode, r.stderr))
        text = open(wifi).read().replace('"max": 64', '"max": 63')
        open(wifi, "w").write(text)
        r = subprocess.run([tool, "schema", "c", wifi, "-o", out, "--check"], capture_output=True, text=True)
        if r.returncode != 1 or "wifi.h differs" not in r.stderr or "wifi.c differs" not in r.stderr:
            failures.append("--check after a change of max: %d %s" % (r.returncode, r.stderr))
        lua = tmp + "/gen/wifid.lua"
        subprocess.run([tool, "schema", "wireshark", wifi, "-o", lua], check=True)
        r = subprocess.run([tool, "schema", "wireshark", wifi, "-o", lua, "--check"], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append("wireshark --check right after writing: %d %s" % (r.returncode, r.stderr))
        with open(lua, "a") as f:
            f.write("-- edited by hand\n")
        r = subprocess.run([tool, "schema", "wireshark", wifi, "-o", lua, "--check"], capture_output=True, text=True)
        if r.returncode != 1 or "wifid.lua differs" not in r.stderr:
            failures.append("wireshark --check after an edit: %d %s" % (r.returncode, r.stderr))
        py = tmp + "/gen/wifi_gen.py"
        subprocess.run([tool, "schema", "python", wifi, "-o", py], check=True)
        r = subprocess.run([tool, "schema", "python", wifi, "-o", py, "--check"], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append("python --check right after writing: %d %s" % (r.returncode, r.stderr))
        r = subprocess.run([tool, "schema", "c", wifi, "-o", tmp + "/no/such/dir/x"], capture_output=True, text=True)
        if r.returncode != 8:
            failures.append("unwritable output: %d %s" % (r.returncode, r.stderr))
    for f in failures:
        print("FAIL:", f)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(tool_checks(sys.argv[2]))
