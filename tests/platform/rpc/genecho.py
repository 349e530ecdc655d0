#!/usr/bin/env python3
"""Writes, from the marshalled interfaces' descriptions, an echo object per interface and a caller
per method: the echo notes what each call brought and answers with values made from it; the
caller makes distinctive arguments, calls, and notes what came back. Called once on an echo in
this process and once on an echo in another, a method must leave the same transcript.

Usage: genecho.py <genmarshal.py's directory> <interfaces.def> <out.h>
"""
import sys

sys.path.insert(0, sys.argv[1])
import genmarshal as g  # noqa: E402


def note(t, expr, out="t"):
    if t.kind == "struct":
        return "Note_%s(%s, %s);" % (t.cpp, out, expr)
    if t.kind == "iface":
        return "NoteObject(%s, %s);" % (out, expr)
    if t.kind == "bstr":
        return "NoteBstr(%s, %s);" % (out, expr)
    return "Note(%s, %s);" % (out, expr)


def make(t, target):
    if t.kind == "struct":
        return "Make_%s(m, %s);" % (t.cpp, target)
    if t.kind == "iface":
        return "%s = MakeEcho<%s>(m);" % (target, t.cpp)
    if t.kind == "bstr":
        return "MakeBstr(m, %s);" % target
    return "Make(m, %s);" % target


def free(t, target):
    if t.kind == "struct":
        return "Free_%s(%s);" % (t.cpp, target)
    if t.kind == "bstr":
        return "FreeBstr(%s);" % target
    return "Free(%s);" % target


def elem_cpp(t):
    return t.cpp + "*" if t.kind == "iface" else t.cpp


def struct_code(s):
    n = ["inline void Note_%s(Transcript& t, const %s& v)" % (s.cpp, s.cpp), "{"]
    mk = ["inline void Make_%s(Maker& m, %s& v)" % (s.cpp, s.cpp), "{", "    v = %s{};" % s.cpp]
    fr = ["inline void Free_%s(%s& v)" % (s.cpp, s.cpp), "{"]
    made_counts = set()
    for name, spec in s.fields:
        n.append('    t.Label("%s");' % name)
        if spec.startswith("blob:"):
            count = spec[5:]
            n.append("    NoteBytes(t, v.%s, v.%s == nullptr ? 0 : v.%s);" % (name, name, count))
            mk.append("    MakeBlob(m, v.%s, v.%s);" % (name, count))
            fr.append("    CoTaskMemFree(v.%s);" % name)
            continue
        if spec.startswith("list:"):
            t = g.Type(":".join(spec.split(":")[1:-1]))
            count = spec.split(":")[-1]
            n.append("    Note(t, v.%s);" % count)
            n.append("    for (DWORD i = 0; v.%s != nullptr && i < v.%s; ++i)" % (name, count))
            n.append("        " + note(t, "v.%s[i]" % name))
            if count not in made_counts:
                made_counts.add(count)
                mk.append("    v.%s = m.Below(4);" % count)
            mk.append("    if (v.%s > 0) {" % count)
            mk.append("        v.%s = static_cast<%s*>(CoTaskMemAlloc(sizeof(%s) * v.%s));" % (name, t.cpp, t.cpp, count))
            mk.append("        std::memset(static_cast<void*>(v.%s), 0, sizeof(%s) * v.%s);" % (name, t.cpp, count))
            mk.append("        for (DWORD i = 0; i < v.%s; ++i)" % count)
            mk.append("            " + make(t, "v.%s[i]" % name))
            mk.append("    }")
            fr.append("    for (DWORD i = 0; v.%s != nullptr && i < v.%s; ++i)" % (name, count))
            fr.append("        " + free(t, "v.%s[i]" % name))
            fr.append("    CoTaskMemFree(v.%s);" % name)
            continue
        t = g.Type(spec)
        n.append("    " + note(t, "v." + name))
        mk.append("    " + make(t, "v." + name))
        fr.append("    " + free(t, "v." + name))
    return n + ["}", ""] + mk + ["}", ""] + fr + ["}", ""]


def fetched_names(method):
    return {p.fetched for p in method.params if p.kind == "fill" and p.fetched}


def count_value(method, p, deref):
    """The element count of an array parameter, as an expression."""
    c = method.by_name[p.count]
    return ("*%s" % c.name if deref else c.name) if c.dir == "out" else c.name


def echo_method(iface, method):
    lines = ["    " + method.signature(), "    {"]
    if method.name == "GetClassID" and iface_is_persist(iface):
        return lines + ["        return Probe(%s);" % method.params[0].name, "    }", ""]
    b = []
    # A caller may leave any output null, or give no array with a count: the echo refuses, as a
    # server object must, rather than write through null or allocate for elements never sent.
    refuse = "return;" if method.returns == "void" else "return E_POINTER;"
    for p in method.params:
        if p.dir == "in" and p.kind == "array":
            b.append("if (%s == nullptr && %s > 0) %s" % (p.name, p.count, "return;" if method.returns == "void"
                                                             else "return E_INVALIDARG;"))
        if p.unwired or p.kind in ("unique", "optional") or p.dir == "in":
            continue
        if p.dir == "inout" and p.type.kind != "wstr":
            continue
        if p.kind == "fill":
            b.append("if (%s == nullptr && %s > 0) %s" % (p.name, p.count, refuse))
        else:
            b.append("if (%s == nullptr) %s" % (p.name, refuse))
    b += ["Transcript in;", 'in.Word("%s.%s");' % (iface.cpp, method.name)]
    for p in method.params:
        if p.unwired and p.dir == "out":
            b.append("if (%s != nullptr) *%s = nullptr; // never sent" % (p.name, p.name))
        elif p.unwired:
            b.append("(void)%s; // never sent" % p.name)
        if p.dir == "out" and p.kind == "optional":
            b.append('in.Label("%s");' % p.name)
            b.append('in.Word(%s == nullptr ? "absent" : "asked");' % p.name)
        if p.unwired or p.dir == "out":
            continue
        t = p.type
        b.append('in.Label("%s");' % p.name)
        if p.dir == "inout":
            b.append("if (%s == nullptr) in.Word(\"absent\"); else %s" % (p.name, note(t, "*" + p.name, "in")))
        elif p.kind == "value":
            b.append(note(t, ("*" + p.name) if t.kind == "variant" else p.name, "in"))
        elif p.kind == "unique":
            b.append("if (%s == nullptr) in.Word(\"absent\"); else %s" % (p.name, note(t, "*" + p.name, "in")))
        elif p.kind == "iface":
            b.append(note(t, p.name, "in"))
        elif p.kind == "array":
            b.append("for (DWORD i = 0; %s != nullptr && i < %s; ++i)" % (p.name, p.count))
            b.append("    " + note(t, "%s[i]" % p.name, "in"))
    b.append("Maker m(Record(in));")
    b.append("HRESULT result = m.Result();")
    ret = "return;" if method.returns == "void" else "return result;"
    if not method.keep:  # a method that keeps its outputs makes them with a failure too
        b.append("if (FAILED(result))")
        b.append("    " + ret)
    for p in method.params:
        if p.kind == "ifaceiid":
            b.append("if (HRESULT made = CreateEcho(%s, m.Next(), reinterpret_cast<void**>(%s)); FAILED(made))"
                     % (p.iid, p.name))
            b.append("    " + ("return;" if method.returns == "void" else "return made;"))
    counts = {p.count for p in method.params if p.kind == "array" and p.dir == "out"}
    for p in method.params:
        if p.name in counts and p.dir == "out":
            b.append("*%s = m.Below(4);" % p.name)
    skip = fetched_names(method) | {c for c in counts}
    for p in method.params:
        if p.unwired or p.dir == "in" or p.name in skip or p.kind == "ifaceiid":
            continue
        t = p.type
        if p.dir == "inout":
            if t.kind == "wstr":
                b.append("CoTaskMemFree(*%s);" % p.name)
                b.append("Make(m, *%s);" % p.name)
            else:
                b.append("if (%s != nullptr) Overwrite(m, *%s);" % (p.name, p.name))
        elif p.kind == "value":
            b.append(make(t, "*" + p.name))
        elif p.kind in ("unique", "optional"):
            b.append("if (%s != nullptr) %s" % (p.name, make(t, "*" + p.name)))
        elif p.kind == "iface":
            b.append(make(t, "*" + p.name))
        elif p.kind in ("array", "struct"):
            n = "1" if p.kind == "struct" else count_value(method, p, True)
            e = elem_cpp(t)
            b.append("{")
            b.append("    const DWORD n = %s;" % n)
            b.append("    *%s = nullptr;" % p.name)
            b.append("    if (n > 0) {")
            b.append("        *%s = static_cast<%s*>(CoTaskMemAlloc(sizeof(%s) * n));" % (p.name, e, e))
            b.append("        std::memset(static_cast<void*>(*%s), 0, sizeof(%s) * n);" % (p.name, e))
            b.append("        for (DWORD i = 0; i < n; ++i)")
            b.append("            " + make(t, "(*%s)[i]" % p.name))
            b.append("    }")
            b.append("}")
        elif p.kind == "fill" and not p.fetched:
            b.append("for (ULONG i = 0; i < %s; ++i)" % p.count)
            b.append("    " + make(t, "%s[i]" % p.name))
        elif p.kind == "fill":
            b.append("{")
            b.append("    const ULONG n = m.Below(%s + 1);" % p.count)
            b.append("    for (ULONG i = 0; i < n; ++i)")
            b.append("        " + make(t, "%s[i]" % p.name))
            b.append("    if (%s != nullptr) *%s = n;" % (p.fetched, p.fetched))
            b.append("    if (n < %s && result == S_OK) result = S_FALSE;" % p.count)
            b.append("}")
    for p in method.params:
        if p.release:
            b.append("if (%s && %s != nullptr) ReleaseStgMedium(%s); // taken over" % (p.release, p.name, p.name))
    b.append(ret if method.returns == "void" else "return result;")
    return lines + ["        " + s for s in b] + ["    }", ""]


def iface_is_persist(iface):
    while iface is not None:
        if iface.cpp == "IPersist":
            return True
        iface = iface.base
    return False


def echo_class(iface):
    name = "Echo" + iface.wire
    persist = iface_is_persist(iface)
    bases = "public EchoCore, public %s%s" % (iface.cpp, "" if persist else ", public IPersist")
    lines = ["class %s : %s" % (name, bases), "{", "public:",
             "    explicit %s(uint64_t seed) : EchoCore(seed) {}" % name, "",
             "    ZRL_BEGIN_INTERFACE_MAP(%s)" % name,
             "        ZRL_INTERFACE_ENTRY(%s)" % iface.cpp]
    base = iface.base
    while base is not None:
        lines.append("        ZRL_INTERFACE_ENTRY2(%s, %s)" % (base.cpp, iface.cpp))
        base = base.base
    if not persist:
        lines.append("        ZRL_INTERFACE_ENTRY(IPersist)")
    lines += ["    ZRL_END_INTERFACE_MAP()", ""]
    if not persist:
        lines += ["    HRESULT GetClassID(CLSID* pClassID) noexcept override { return Probe(pClassID); }", ""]
    for m in iface.methods:
        lines += echo_method(iface, m)
    lines += ["};", ""]
    return lines


def caller(iface, method):
    fn = "Call%s_%s" % (iface.wire, method.name)
    lines = ["inline std::string %s(%s* target, uint64_t seed)" % (fn, iface.cpp), "{",
             "    Maker m(seed);", "    Transcript t;"]
    b = []
    sized = set()
    for p in method.params:
        if p.kind in ("array", "fill") and method.by_name[p.count].dir == "in":
            sized.add(p.count)
    args, notes, frees = [], [], []
    declared = set()
    for p in method.params:
        t = p.type
        if p.unwired and p.dir == "out":
            b.append("%s %s = nullptr;" % (p.ctype[:-1], p.name))
            args.append("&" + p.name)
            notes.append('t.Label("%s");' % p.name)
            notes.append('t.Word(%s == nullptr ? "null" : "object");' % p.name)
            continue
        if p.unwired:
            args.append("nullptr")
            continue
        if p.kind in ("array", "fill") and p.count in sized and p.count not in declared:
            # a count that comes after its array (IDispatch::GetIDsOfNames) is made first
            declared.add(p.count)
            b.append("%s %s = m.Below(4);" % (method.by_name[p.count].type.cpp, p.count))
        if p.dir == "in":
            if p.name in sized:
                if p.name not in declared:
                    declared.add(p.name)
                    b.append("%s %s = m.Below(4);" % (t.cpp, p.name))
                args.append(p.name)
            elif p.kind == "value":
                if t.kind == "guid":
                    b.append("const IID %s = PickIid(m);" % p.name)
                    args.append(p.name)
                elif t.kind == "variant":
                    b.append("VARIANT %s;" % p.name)
                    b.append(make(t, p.name))
                    args.append("&" + p.name)
                    frees.append(free(t, p.name))
                else:
                    b.append("%s %s{};" % (t.cpp, p.name))
                    b.append(make(t, p.name))
                    args.append(p.name)
                    frees.append(free(t, p.name))
            elif p.kind == "unique":
                b.append("%s %s_value{};" % (t.cpp, p.name))
                b.append("%s* %s = nullptr;" % (t.cpp, p.name))
                b.append("if (!m.OneIn(3)) {")
                b.append("    " + make(t, p.name + "_value"))
                b.append("    %s = &%s_value;" % (p.name, p.name))
                b.append("}")
                args.append(p.name)
                if p.release:
                    frees.append("if (!(%s && SUCCEEDED(hr) && %s != nullptr)) %s" % (p.release, p.name, free(t, p.name + "_value")))
                else:
                    frees.append(free(t, p.name + "_value"))
            elif p.kind == "iface":
                b.append("%s* %s = MakeEcho<%s>(m);" % (t.cpp, p.name, t.cpp))
                args.append(p.name)
                frees.append(free(t, p.name))
            elif p.kind == "array":
                e = elem_cpp(t)
                b.append("std::vector<%s> %s(%s);" % (e, p.name, p.count))
                b.append("for (auto& element : %s)" % p.name)
                b.append("    " + make(t, "element"))
                args.append("%s.data()" % p.name)
                frees.append("for (auto& element : %s)" % p.name)
                frees.append("    " + free(t, "element"))
            continue
        if p.dir == "inout":
            if t.kind == "wstr":
                b.append("LPWSTR %s = nullptr;" % p.name)
                b.append(make(t, p.name))
                args.append("&" + p.name)
                notes.append(note(t, p.name))
                frees.append(free(t, p.name))
            else:
                b.append("%s %s_value{};" % (t.cpp, p.name))
                b.append("%s* %s = nullptr;" % (t.cpp, p.name))
                b.append("if (!m.OneIn(4)) {")
                b.append("    " + make(t, p.name + "_value"))
                b.append("    %s = &%s_value;" % (p.name, p.name))
                b.append("}")
                args.append(p.name)
                notes.append("if (%s == nullptr) t.Word(\"absent\"); else %s" % (p.name, note(t, "*" + p.name)))
                frees.append(free(t, p.name + "_value"))
            continue
        # out
        notes.append('t.Label("%s");' % p.name)
        if p.kind in ("value", "unique", "optional"):
            cpp = "IID" if t.kind == "guid" else t.cpp
            b.append("%s %s{};" % (cpp, p.name))
            if p.kind in ("unique", "optional"):
                b.append("const bool %s_asked = !m.OneIn(4);" % p.name)
                args.append("%s_asked ? &%s : nullptr" % (p.name, p.name))
            else:
                args.append("&" + p.name)
            notes.append(note(t, p.name))
            frees.append(free(t, p.name))
        elif p.kind in ("iface", "ifaceiid"):
            cpp = "IUnknown" if p.kind == "ifaceiid" else t.cpp
            b.append("%s* %s = nullptr;" % (cpp, p.name))
            cast = "void**" if p.kind == "ifaceiid" and p.void else (cpp + "**")
            args.append("reinterpret_cast<%s>(&%s)" % (cast, p.name) if p.kind == "ifaceiid" else "&" + p.name)
            notes.append("NoteObject(t, %s);" % p.name)
            frees.append("Free(%s);" % p.name)
        elif p.kind in ("array", "struct"):
            e = elem_cpp(t)
            b.append("%s* %s = nullptr;" % (e, p.name))
            args.append("&" + p.name)
            n = "1" if p.kind == "struct" else p.count
            notes.append("for (DWORD i = 0; %s != nullptr && i < static_cast<DWORD>(%s); ++i)" % (p.name, n))
            notes.append("    " + note(t, "%s[i]" % p.name))
            notes.append("if (%s == nullptr) t.Word(\"null\");" % p.name)
            frees.append("for (DWORD i = 0; %s != nullptr && i < static_cast<DWORD>(%s); ++i)" % (p.name, n))
            frees.append("    " + free(t, "%s[i]" % p.name))
            frees.append("CoTaskMemFree(%s);" % p.name)
        elif p.kind == "fill":
            e = elem_cpp(t)
            b.append("std::vector<%s> %s(%s + 1);" % (e, p.name, p.count))
            args.append("%s.data()" % p.name)
            notes.append("for (auto& element : %s)" % p.name)
            notes.append("    " + note(t, "element"))
            frees.append("for (auto& element : %s)" % p.name)
            frees.append("    " + free(t, "element"))
    call = "target->%s(%s)" % (method.name, ", ".join(args))
    if method.returns == "void":
        b.append(call + ";")
        b.append("const HRESULT hr = S_OK;")
    else:
        b.append("const HRESULT hr = " + call + ";")
    b.append('t.Label("hr");')
    b.append("Note(t, hr);")
    b += notes
    b.append('t.Label("probe");')
    b.append("NoteObject(t, target);")
    b += frees
    b.append("return t.Text();")
    return lines + ["    " + s for s in b] + ["}", ""]


def main():
    source, out = sys.argv[2:4]
    env = {"struct": g.struct, "interface": g.interface, "family": g.family}
    with open(source) as f:
        exec(compile(f.read(), source, "exec"), env)
    code = ["// Generated by genecho.py from interfaces.def: do not edit.", "#pragma once", "",
            '#include "tests/platform/rpc/echo_support.h"', "",
            "#include <string>", "#include <utility>", "#include <vector>", "",
            "namespace zrl::test::echo {", "",
            "HRESULT CreateEcho(REFIID iid, uint64_t seed, void** out);", "",
            "template <class I>", "I* MakeEcho(Maker& m)", "{", "    if (m.OneIn(4))", "        return nullptr;",
            "    I* out = nullptr;", "    (void)CreateEcho(I::kIID, m.Next(), reinterpret_cast<void**>(&out));",
            "    return out;", "}", "",
            "inline const IID kEchoIids[] = {"]
    code += ["    %s::kIID," % i.cpp for i in g.INTERFACES]
    code += ["};", "",
             "inline IID PickIid(Maker& m)", "{",
             "    if (m.OneIn(8))",
             "        return IID{0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}; // no echo has it",
             "    return kEchoIids[m.Below(sizeof kEchoIids / sizeof kEchoIids[0])];", "}", ""]
    for s in g.STRUCTS.values():
        code += struct_code(s)
    for iface in g.INTERFACES:
        code += echo_class(iface)
    code += ["inline HRESULT CreateEcho(REFIID iid, uint64_t seed, void** out)", "{",
             "    if (out == nullptr)", "        return E_POINTER;", "    *out = nullptr;"]
    code += ["    if (iid == IUnknown::kIID)", "        return CreateEchoOf<EchoPersist>(seed, iid, out);"]
    for iface in g.INTERFACES:
        code += ["    if (iid == %s::kIID)" % iface.cpp,
                 "        return CreateEchoOf<Echo%s>(seed, iid, out);" % iface.wire]
    code += ["    return E_NOINTERFACE;", "}", ""]
    for iface in g.INTERFACES:
        for m in iface.methods:
            code += caller(iface, m)
    code += ["using Transcripts = std::vector<std::pair<std::string, std::string>>;", ""]
    for iface in g.INTERFACES:
        code += ["inline void CallEvery%s(IUnknown* object, int round, Transcripts& out)" % iface.wire, "{",
                 "    zrl::ComPtr<%s> target;" % iface.cpp,
                 "    if (FAILED(object->QueryInterface(%s::kIID, target.ReleaseAndGetVoidAddress()))) {" % iface.cpp,
                 '        out.emplace_back("%s", "no such interface");' % iface.cpp,
                 "        return;", "    }"]
        for m in iface.methods:
            label = "%s.%s" % (iface.cpp, m.name)
            code.append('    out.emplace_back("%s#" + std::to_string(round), Call%s_%s(target.Get(), Hash("%s") + round));'
                        % (label, iface.wire, m.name, label))
        code += ["}", ""]
    code += ["struct EchoInterface", "{", "    IID iid;", "    const char* name;",
             "    void (*callEvery)(IUnknown* object, int round, Transcripts& out);", "};", "",
             "inline const EchoInterface kEchoInterfaces[] = {"]
    code += ['    {%s::kIID, "%s", &CallEvery%s},' % (i.cpp, i.cpp, i.wire) for i in g.INTERFACES]
    code += ["};", "", "} // namespace zrl::test::echo", ""]
    with open(out, "w") as f:
        f.write("\n".join(code))


if __name__ == "__main__":
    main()
