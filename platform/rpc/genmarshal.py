#!/usr/bin/env python3
"""Writes the wire schema and the proxies and stubs of the marshalled interfaces from their
descriptions in interfaces.def, so that each method is described once and both of its halves
follow from that.

Usage: genmarshal.py <interfaces.def> <out.capnp> <out dir> <family>...

A description is Python: struct(...), family(...) and interface(...) calls; see interfaces.def.
The code goes into one file per interface family (generated_<family>.cpp, so that they compile in
parallel and each in less memory), the records' code and the marshaller table into
generated_records.cpp, and what they share into generated_records.h. The families named on the
command line (the build's list of files) must be those the description uses.
"""
import re
import sys

SCHEMA_ID = "@0x80bf6eea9342dfca"

# C++ scalar type -> (wire type, wire C++ type)
SCALARS = {
    "DWORD": "UInt32", "ULONG": "UInt32", "OPCHANDLE": "UInt32", "LCID": "UInt32", "UINT": "UInt32",
    "LONG": "Int32", "HRESULT": "Int32", "BOOL": "Int32",
    "FLOAT": "Float32", "DOUBLE": "Float64",
    "WORD": "UInt16", "VARTYPE": "UInt16",
    "DISPID": "Int32", "SCODE": "Int32", "DATE": "Float64",
}

STRUCTS = {}
INTERFACES = []
FAMILY = ["core"]


def cap(name):
    return name[0].upper() + name[1:]


def field(name):
    """A wire field name: camelCase from the C++ parameter name."""
    return name[0].lower() + name[1:]


class Type:
    """An element type: a scalar, an enum, wstr, filetime, variant, guid, a struct or an interface."""

    def __init__(self, spec):
        self.spec = spec
        if spec in SCALARS:
            self.kind, self.cpp, self.wire = "scalar", spec, SCALARS[spec]
        elif spec.startswith("enum:"):
            self.kind, self.cpp, self.wire = "enum", spec[5:], "UInt32"
        elif spec in ("wstr", "cwstr"):
            self.kind, self.cpp, self.wire = "wstr", ("LPWSTR" if spec == "wstr" else "LPCWSTR"), "Com.WideText"
        elif spec == "bstr":
            self.kind, self.cpp, self.wire = "bstr", "BSTR", "Com.WideText"
        elif spec == "filetime":
            self.kind, self.cpp, self.wire = "filetime", "FILETIME", "UInt64"
        elif spec == "variant":
            self.kind, self.cpp, self.wire = "variant", "VARIANT", "Com.Variant"
        elif spec == "guid":
            self.kind, self.cpp, self.wire = "guid", "GUID", "Com.Guid"
        elif spec == "formatetc":
            self.kind, self.cpp, self.wire = "formatetc", "FORMATETC", "Com.FormatEtc"
        elif spec == "stgmedium":
            self.kind, self.cpp, self.wire = "stgmedium", "STGMEDIUM", "Com.Medium"
        elif spec.startswith("struct:"):
            self.kind, self.cpp = "struct", spec[7:]
            self.wire = STRUCTS[self.cpp].wire
        elif spec.startswith("iface:"):
            self.kind, self.cpp, self.wire = "iface", spec[6:], "Com.Ref"
        else:
            raise SystemExit("unknown type " + spec)

    def is_pointer_wire(self):
        return self.kind in ("wstr", "bstr", "variant", "guid", "struct", "iface", "formatetc", "stgmedium")

    # Values that own memory of their own and are built by a Write/Read function pair.
    def owned(self):
        return {"variant": "Variant", "formatetc": "FormatEtc", "stgmedium": "Medium"}.get(
            self.kind, self.cpp if self.kind == "struct" else None)

    # Writes value (a C++ expression of this type) into the builder; 'b' is how to reach it:
    # for a field, ("set", target, "Name"); for a list element, ("list", list, index).
    def write(self, where, value, hr="hr", out=None):
        kind = self.kind
        if kind in ("scalar", "enum"):
            cast = "static_cast<uint32_t>(%s)" % value if kind == "enum" else value
            return [setter(where, cast)]
        if kind == "filetime":
            return [setter(where, "FileTimeBits(%s)" % value)]
        if kind == "wstr":
            return ["WriteText(%s, %s);" % (initer(where), value)]
        if kind == "bstr":
            return ["WriteBstr(%s, %s);" % (initer(where), value)]
        if kind == "guid":
            return ["WriteGuid(%s, %s);" % (initer(where), value)]
        if self.owned():
            return ["if (FAILED(%s = Write%s(%s, %s))) return %s;" % (hr, self.owned(), initer(where), value, out or hr)]
        raise SystemExit("cannot write " + kind)

    # Reads the wire value into the C++ lvalue target, allocating with the task allocator.
    def read(self, reader, target, hr="hr", fail="return hr;"):
        kind = self.kind
        if kind == "scalar":
            return ["%s = %s;" % (target, reader)]
        if kind == "enum":
            return ["%s = static_cast<%s>(%s);" % (target, self.cpp, reader)]
        if kind == "filetime":
            return ["%s = FileTimeOf(%s);" % (target, reader)]
        if kind == "wstr":
            return ["if (FAILED(%s = ReadTaskText(%s, %s))) %s" % (hr, reader, target, fail)]
        if kind == "bstr":
            return ["if (FAILED(%s = ReadBstr(%s, %s))) %s" % (hr, reader, target, fail)]
        if kind == "guid":
            return ["%s = ReadGuid(%s);" % (target, reader)]
        if self.owned():
            return ["if (FAILED(%s = Read%s(%s, %s))) %s" % (hr, self.owned(), reader, target, fail)]
        raise SystemExit("cannot read " + kind)


def setter(where, value):
    if where[0] == "set":
        return "%s.set%s(%s);" % (where[1], where[2], value)
    return "%s.set(%s, %s);" % (where[1], where[2], value)


def initer(where):
    if where[0] == "set":
        return "%s.init%s()" % (where[1], where[2])
    return "%s[%s]" % (where[1], where[2])


class Struct:
    def __init__(self, cpp, wire, fields):
        self.cpp, self.wire, self.fields = cpp, wire, []
        counts = set()
        for name, spec in fields:
            if spec.startswith("blob:"):
                counts.add(spec[5:])
            if spec.startswith("list:"):
                counts.add(spec.split(":")[-1])
        for name, spec in fields:
            if name in counts:
                continue
            self.fields.append((name, spec))
        # Interface pointers need the connection: the method that carries the struct moves them.
        self.refs = [(n, s[6:]) for n, s in self.fields if s.startswith("iface:")]

    def schema(self):
        lines = ["struct %s {" % self.wire]
        for i, (name, spec) in enumerate(self.fields):
            if spec.startswith("blob:"):
                wire = "Data"
            elif spec.startswith("list:"):
                wire = "List(%s)" % Type(":".join(spec.split(":")[1:-1])).wire
            else:
                wire = Type(spec).wire
            lines.append("  %s @%d :%s;" % (field(name), i, wire))
        lines.append("}")
        return lines

    def code(self):
        w = ["HRESULT Write%s(wire::%s::Builder out, const %s& value)" % (self.cpp, self.wire, self.cpp), "{",
             "    HRESULT hr = S_OK;"]
        r = ["HRESULT Read%s(wire::%s::Reader in, %s& value)" % (self.cpp, self.wire, self.cpp), "{",
             "    HRESULT hr = S_OK;"]
        f = ["template <>", "void FreeNested<%s>(%s& value) noexcept" % (self.cpp, self.cpp), "{"]
        for name, spec in self.fields:
            acc = cap(field(name))
            if spec.startswith("blob:"):
                count = spec[5:]
                w.append("    out.set%s(kj::arrayPtr(value.%s, value.%s == nullptr ? 0 : value.%s));" % (acc, name, name, count))
                r += ["    {",
                      "        auto blob = in.get%s();" % acc,
                      "        value.%s = static_cast<DWORD>(blob.size());" % count,
                      "        value.%s = nullptr;" % name,
                      "        if (blob.size() > 0) {",
                      "            value.%s = static_cast<BYTE*>(CoTaskMemAlloc(blob.size()));" % name,
                      "            if (value.%s == nullptr) { value.%s = 0; return E_OUTOFMEMORY; }" % (name, count),
                      "            std::memcpy(value.%s, blob.begin(), blob.size());" % name,
                      "        }",
                      "    }"]
                f += ["    CoTaskMemFree(value.%s);" % name, "    value.%s = nullptr;" % name]
                continue
            if spec.startswith("list:"):
                t = Type(":".join(spec.split(":")[1:-1]))
                count = spec.split(":")[-1]
                elem = t.cpp
                w += ["    {",
                      "        const unsigned n = value.%s == nullptr ? 0 : value.%s;" % (name, count),
                      "        auto list = out.init%s(n);" % acc,
                      "        for (unsigned i = 0; i < n; ++i) {"]
                w += ["            " + s for s in t.write(("list", "list", "i"), "value.%s[i]" % name)]
                w += ["        }", "    }"]
                r += ["    {",
                      "        auto list = in.get%s();" % acc,
                      "        value.%s = nullptr;" % name,
                      "        if (list.size() > 0) {",
                      "            if (value.%s != 0 && value.%s != list.size()) return RPC_E_INVALID_DATA;" % (count, count),
                      "            value.%s = static_cast<%s*>(CoTaskMemAlloc(sizeof(%s) * list.size()));" % (name, elem, elem),
                      "            if (value.%s == nullptr) return E_OUTOFMEMORY;" % name,
                      "            std::memset(static_cast<void*>(value.%s), 0, sizeof(%s) * list.size());" % (name, elem),
                      "            value.%s = list.size();" % count,
                      "            for (unsigned i = 0; i < list.size(); ++i) {"]
                r += ["                " + s for s in t.read("list[i]", "value.%s[i]" % name)]
                r += ["            }", "        }", "    }"]
                if t.kind in ("wstr", "variant", "struct", "formatetc"):
                    f += ["    if (value.%s != nullptr)" % name,
                          "        for (DWORD i = 0; i < value.%s; ++i)" % count,
                          "            FreeNested(value.%s[i]);" % name]
                f += ["    CoTaskMemFree(value.%s);" % name, "    value.%s = nullptr;" % name]
                continue
            t = Type(spec)
            if t.kind == "iface":
                r.append("    value.%s = nullptr;" % name)
                f += ["    if (value.%s != nullptr)" % name, "        value.%s->Release();" % name,
                      "    value.%s = nullptr;" % name]
                continue
            w += ["    " + s for s in t.write(("set", "out", acc), "value." + name)]
            r += ["    " + s for s in t.read("in.get%s()" % acc, "value." + name)]
            if t.kind in ("formatetc", "stgmedium"):
                f.append("    FreeNested(value.%s);" % name)
            if t.kind == "wstr":
                f += ["    CoTaskMemFree(value.%s);" % name, "    value.%s = nullptr;" % name]
            elif t.kind == "bstr":
                f += ["    SysFreeString(value.%s);" % name, "    value.%s = nullptr;" % name]
            elif t.kind == "variant":
                f.append("    VariantClear(&value.%s);" % name)
            elif t.kind == "struct":
                f.append("    FreeNested(value.%s);" % name)
        w += ["    return hr;", "}", ""]
        r += ["    return hr;", "}", ""]
        f += ["}", ""]
        return w + r + f + self.ref_code()

    def ref_code(self):
        if not self.refs:
            return []
        # Worker side: each pointer becomes an export and is released here, not on the loop.
        p = ["HRESULT Prepare%sRefs(%s& value, std::vector<Exported>& refs) noexcept" % (self.cpp, self.cpp), "{",
             "    HRESULT hr = S_OK;"]
        w = ["void Write%sRefs(wire::%s::Builder out, std::vector<Exported>& refs, size_t& at, Connection& connection)"
             % (self.cpp, self.wire), "{"]
        r = ["HRESULT Read%sRefs(wire::%s::Reader in, %s& value, Connection& connection)" % (self.cpp, self.wire, self.cpp),
             "{", "    HRESULT hr = S_OK;"]
        for name, iface in self.refs:
            acc = cap(field(name))
            p += ["    {",
                  "        Exported exported;",
                  "        if (SUCCEEDED(hr))",
                  "            hr = PrepareExport(value.%s, %s::kIID, exported);" % (name, iface),
                  "        refs.push_back(std::move(exported));",
                  "        if (value.%s != nullptr)" % name,
                  "            value.%s->Release();" % name,
                  "        value.%s = nullptr;" % name,
                  "    }"]
            w.append("    WriteRef(out.init%s(), std::move(refs[at++]), connection);" % acc)
            r.append("    if (SUCCEEDED(hr))")
            r.append("        hr = ReadRef(connection, in.get%s(), %s::kIID, reinterpret_cast<void**>(&value.%s));" % (acc, iface, name))
        p += ["    return hr;", "}", ""]
        w += ["}", ""]
        r += ["    return hr;", "}", ""]
        return p + w + r

    def declarations(self):
        lines = ["HRESULT Write%s(wire::%s::Builder out, const %s& value);" % (self.cpp, self.wire, self.cpp),
                 "HRESULT Read%s(wire::%s::Reader in, %s& value);" % (self.cpp, self.wire, self.cpp),
                 "template <>", "void FreeNested<%s>(%s& value) noexcept;" % (self.cpp, self.cpp)]
        # the signatures of the reference functions, as ref_code writes them
        code = self.ref_code()
        lines += [code[i] + ";" for i in range(len(code)) if i + 1 < len(code) and code[i + 1] == "{"]
        return lines


def struct(cpp, wire, fields):
    STRUCTS[cpp] = Struct(cpp, wire, fields)


class Param:
    """One parameter of a method: direction, kind, element type and the names it refers to."""

    def __init__(self, name, spec):
        self.name = name
        tokens = spec.split()
        self.dir = tokens[0]
        rest = tokens[1:]
        self.kind = "value"
        self.count = self.fetched = self.iid = None
        self.ctype = None
        self.release = None
        for token in list(rest):
            if token.startswith("release:"):
                self.release = token[8:]  # a BOOL parameter: true hands the medium to the callee
                rest.remove(token)
        if rest[0] in ("unique", "optional", "array", "fill", "iface", "ifaceiid", "struct", "noouter", "opaque"):
            self.kind = rest.pop(0)
        self.unwired = self.kind in ("noouter", "opaque")
        if self.kind == "noouter":
            self.type = None
            self.ctype = "IUnknown*"
            return
        if self.kind == "opaque":
            self.type = None
            self.ctype = rest[0] + ("**" if self.dir == "out" else "*")
            return
        if self.dir == "inout" and rest[0] not in ("wstr", "stgmedium"):
            raise SystemExit("in and out: texts and media only")
        if self.kind == "iface":
            self.type = Type("iface:" + rest[0])
        elif self.kind == "ifaceiid":
            self.iid = rest[0]
            self.type = Type("iface:IUnknown")
            self.void = len(rest) > 1 and rest[1] == "void"
        elif self.kind == "struct":
            self.type = Type("struct:" + rest[0])
        else:
            self.type = Type(rest[0])
        if self.kind == "array":
            self.count = rest[1]
        if self.kind == "fill":
            self.count, self.fetched = rest[1], (rest[2] if len(rest) > 2 else None)

    # How an output comes back as it is in process: a plain value travels there and back, so that one
    # the callee left alone keeps the caller's value; a pointer the callee may leave alone says so.
    def plain(self):
        return self.dir == "out" and self.kind in ("value", "unique") and \
            self.type.kind in ("scalar", "enum", "filetime", "guid")

    def pointer(self):
        return self.dir == "out" and not self.unwired and (
            self.kind in ("iface", "ifaceiid", "array", "struct") or
            (self.kind in ("value", "unique") and self.type.kind in ("wstr", "bstr")))

    def cpp_type(self):
        if self.ctype:
            return self.ctype
        t = self.type
        elem = t.cpp
        if t.kind == "iface":
            elem = t.cpp + "*"
        if self.dir == "inout":
            return elem + "*"
        if self.dir == "in":
            if self.kind == "value":
                return {"wstr": t.cpp, "guid": "REFIID", "variant": "VARIANT*"}.get(t.kind, elem)
            if self.kind == "unique":
                return elem + "*"
            if self.kind == "iface":
                return elem
            if self.kind == "array":
                return elem + "*"
        else:
            if self.kind in ("value", "unique", "optional"):
                return ("IID" if t.kind == "guid" else elem) + "*"
            if self.kind == "iface":
                return elem + "*"
            if self.kind == "ifaceiid":
                return "void**" if self.void else "IUnknown**"
            if self.kind == "array":
                return elem + "**"
            if self.kind == "fill":
                return elem + "*"
            if self.kind == "struct":
                return elem + "**"
        raise SystemExit("no C++ type for %s %s" % (self.dir, self.kind))


class Method:
    def __init__(self, name, params, returns="HRESULT"):
        self.name = name
        # "keep": the outputs travel with a failure too
        self.keep = returns == "keep"
        self.returns = "HRESULT" if self.keep else returns  # "void" for a one-way notification: it is still answered, in order
        self.params = [Param(n, s) for n, s in params]
        self.by_name = {p.name: p for p in self.params}
        for p in self.params:
            if p.type is not None and p.type.kind == "struct" and STRUCTS[p.type.cpp].refs and \
                    not (p.dir == "out" and p.kind == "fill"):
                raise SystemExit("%s: records with interface pointers travel in enumerators' arrays only" % name)
            if self.keep and p.dir == "out" and p.kind in ("iface", "ifaceiid", "array", "struct"):
                raise SystemExit("%s: outputs that come with a failure are values and filled arrays only" % name)

    def wire_name(self):
        # Cap'n Proto names have no underscores: get_Name becomes getName
        parts = self.name.split("_")
        return field(parts[0] + "".join(cap(part) for part in parts[1:]))

    def signature(self):
        return "%s %s(%s) noexcept override" % (
            self.returns, self.name, ", ".join("%s %s" % (p.cpp_type(), p.name) for p in self.params))

    def wanted(self, p):
        """Whether the caller's pointer travels as given or null: every output, and a text the callee
        replaces (a medium has its own absent value)."""
        return not p.unwired and (p.dir == "out" or (p.dir == "inout" and p.type.kind == "wstr"))

    def schema(self, index):
        # A count travels as itself: the arrays it counts may be null (an absent list) or empty.
        ins, outs = [], ["hr :Int32"]
        for p in self.params:
            if p.unwired:
                continue
            f = field(p.name)
            t = p.type
            if self.wanted(p):
                ins.append("%sWanted :Bool" % f)
            if p.plain():
                ins.append("%sBefore :%s" % (f, t.wire))
            if p.pointer():
                outs.append("%sUntouched :Bool" % f)
            if p.dir == "inout":
                ins.append("%s :%s" % (f, "Opt" + t.wire.replace("Com.", "") if t.kind == "stgmedium" else t.wire))
                outs.append("%s :%s" % (f, t.wire))
            elif p.dir == "in":
                if p.kind == "array":
                    ins.append("%s :List(%s)" % (f, t.wire))
                elif p.kind == "unique":
                    ins.append("%s :%s" % (f, "Opt" + t.wire.replace("Com.", "")))
                else:
                    ins.append("%s :%s" % (f, t.wire))
            else:
                if p.kind in ("array", "fill"):
                    outs.append("%s :List(%s)" % (f, t.wire))
                elif p.kind == "unique":
                    outs.append("%s :%s" % (f, t.wire))
                else:
                    outs.append("%s :%s" % (f, t.wire))
        num = lambda items: ", ".join(items)
        return "  %s @%d (%s) -> (%s);" % (self.wire_name(), index, num(ins), num(outs))

    # ---- proxy -------------------------------------------------------------------------------
    def proxy(self, wire_iface):
        lines = ["    " + self.signature(), "    {"]
        # A null pointer travels as absent, so the callee answers for it as it does in process.
        body = []
        exports = []
        for p in self.params:
            if p.kind == "noouter":
                body.append("if (%s != nullptr) return CLASS_E_NOAGGREGATION;" % p.name)
                continue
            if p.kind == "opaque":
                if p.dir == "out":
                    body.append("if (%s != nullptr) *%s = nullptr; // does not travel" % (p.name, p.name))
                else:
                    body.append("(void)%s; // does not travel" % p.name)
                continue
            if p.dir == "inout" and p.type.kind == "wstr":
                continue
            if p.dir == "out":
                if p.kind == "fill" or p.plain() or p.pointer():
                    pass  # as in process, only what the callee wrote changes
                elif p.type.kind == "variant" and p.kind == "value":
                    body.append("if (%s != nullptr) VariantInit(%s);" % (p.name, p.name))
                else:
                    body.append("if (%s != nullptr) *%s = {};" % (p.name, p.name))
            elif p.kind == "iface":
                exports.append(p)
                body.append("Exported export_%s;" % p.name)
                body.append("if (HRESULT prepared = PrepareExport(%s, %s::kIID, export_%s); FAILED(prepared)) return prepared;"
                            % (p.name, p.type.cpp, p.name))
        call_line = "const HRESULT result = Call<wire::%s>([&](wire::%s::Client& client) -> kj::Promise<HRESULT> {" % (wire_iface, wire_iface)
        body.append(call_line)
        req = ["auto request = client.%sRequest();" % self.wire_name(), "HRESULT written = S_OK;", "(void)written;"]
        for p in self.params:
            if self.wanted(p):
                req.append("request.set%sWanted(%s != nullptr);" % (cap(field(p.name)), p.name))
            if p.plain():
                req.append("if (%s != nullptr)" % p.name)
                req.append("    " + p.type.write(("set", "request", cap(field(p.name)) + "Before"), "*" + p.name)[0])
            if p.dir == "out" or p.unwired:
                continue
            acc = cap(field(p.name))
            t = p.type
            if p.dir == "inout" and t.kind == "wstr":
                req.append("if (%s != nullptr)" % p.name)
                req.append("    WriteText(request.init%s(), *%s);" % (acc, p.name))
            elif p.dir == "inout" or (p.kind == "unique" and t.is_pointer_wire()):
                req.append("if (%s != nullptr)" % p.name)
                req.append("    " + t.write(("set", "request.init%s()" % acc, "Value"), "*" + p.name, hr="written",
                                            out="kj::Promise<HRESULT>(written)")[0])
            elif p.kind == "value":
                if t.kind == "variant":
                    req += t.write(("set", "request", acc), "*" + p.name, hr="written", out="kj::Promise<HRESULT>(written)")
                else:
                    req += t.write(("set", "request", acc), p.name, hr="written", out="kj::Promise<HRESULT>(written)")
            elif p.kind == "unique":
                req.append("if (%s != nullptr)" % p.name)
                req.append("    " + t.write(("set", "request.init%s()" % acc, "Value"), "*" + p.name)[0])
            elif p.kind == "iface":
                req.append("WriteRef(request.init%s(), std::move(export_%s), m_manager.Owner());" % (acc, p.name))
            elif p.kind == "array":
                req.append("if (%s != nullptr) {" % p.name)
                req.append("    auto list = request.init%s(%s);" % (acc, p.count))
                req.append("    for (unsigned i = 0; i < %s; ++i) {" % p.count)
                req += ["        " + s for s in t.write(("list", "list", "i"), "%s[i]" % p.name, hr="written", out="kj::Promise<HRESULT>(written)")]
                req.append("    }")
                req.append("}")
        body += ["    " + s for s in req]
        body.append("    return request.send().then([&](auto&& response) -> HRESULT {")
        # outputs come with a failure too: the callee's cleared ones as cleared, the rest as they were
        resp = ["HRESULT hr = response.getHr();", "HRESULT read = S_OK;", "(void)read;"]
        commits = []
        for p in self.params:
            if p.dir == "in" or p.unwired:
                continue
            acc = cap(field(p.name))
            t = p.type
            if p.dir == "inout":
                tmp = "out_" + p.name
                if t.kind == "wstr":
                    resp.append("TaskArrayOwner<OLECHAR> %s;" % tmp)
                    resp.append("{ LPWSTR text = nullptr; if (FAILED(read = ReadTaskText(response.get%s(), text))) return read; %s.adopt(text, 0); }" % (acc, tmp))
                    # the callee's answer replaces the caller's text, which it was free to free
                    commits.append("if (%s != nullptr) {" % p.name)
                    commits.append("    CoTaskMemFree(*%s);" % p.name)
                    commits.append("    *%s = %s.release();" % (p.name, tmp))
                    commits.append("}")
                else:
                    resp.append("TaskArrayOwner<%s> %s;" % (t.cpp, tmp))
                    resp.append("if (%s != nullptr && response.has%s()) {" % (p.name, acc))
                    resp.append("    if (!AllocateTaskArray(%s, 1)) return E_OUTOFMEMORY;" % tmp)
                    resp += ["    " + s for s in t.read("response.get%s()" % acc, "%s[0]" % tmp, hr="read", fail="return read;")]
                    resp.append("}")
                    commits.append("if (%s) {" % tmp)
                    commits.append("    if (HRESULT copied = CopyMediumInto(*%s, %s[0]); FAILED(copied)) return copied;" % (p.name, tmp))
                    commits.append("}")
                continue
            if p.pointer():
                guard = "if (%s != nullptr && !response.get%sUntouched()) " % (p.name, acc)
            else:
                guard = "if (%s != nullptr) " % p.name
            if p.kind in ("value", "unique", "optional"):
                if t.kind == "bstr":
                    tmp = "out_" + p.name
                    resp.append("CComBSTR %s;" % tmp)
                    resp.append("{ BSTR text = nullptr; if (FAILED(read = ReadBstr(response.get%s(), text))) return read; %s.Attach(text); }" % (acc, tmp))
                    commits.append("%s*%s = %s.Detach();" % (guard, p.name, tmp))
                elif t.kind == "wstr" or t.owned():
                    tmp = "out_" + p.name
                    if t.kind == "wstr":
                        resp.append("TaskArrayOwner<OLECHAR> %s;" % tmp)
                        resp.append("{ LPWSTR text = nullptr; if (FAILED(read = ReadTaskText(response.get%s(), text))) return read; %s.adopt(text, 0); }" % (acc, tmp))
                        commits.append("%s*%s = %s.release();" % (guard, p.name, tmp))
                    else:
                        resp.append("TaskArrayOwner<%s> %s;" % (t.cpp, tmp))
                        resp.append("if (!AllocateTaskArray(%s, 1)) return E_OUTOFMEMORY;" % tmp)
                        resp += t.read("response.get%s()" % acc, "%s[0]" % tmp, hr="read", fail="return read;")
                        # the value and what it holds move to the caller; only the block goes
                        commits.append("%sstd::memcpy(static_cast<void*>(%s), static_cast<const void*>(&%s[0]), sizeof(%s));" % (guard, p.name, tmp, t.cpp))
                        commits.append("%sCoTaskMemFree(%s.release());" % (guard, tmp))
                else:
                    resp += [guard + s for s in t.read("response.get%s()" % acc, "*" + p.name, hr="read", fail="return read;")]
            elif p.kind == "iface":
                resp.append("%sif (FAILED(read = ReadRef(m_manager.Owner(), response.get%s(), %s::kIID, reinterpret_cast<void**>(%s)))) return read;"
                            % (guard, acc, t.cpp, p.name))
            elif p.kind == "ifaceiid":
                resp.append("%sif (FAILED(read = ReadRef(m_manager.Owner(), response.get%s(), %s, reinterpret_cast<void**>(%s)))) return read;"
                            % (guard, acc, p.iid, p.name))
            elif p.kind in ("array", "struct"):
                tmp = "out_" + p.name
                resp.append("TaskArrayOwner<%s> %s;" % (t.cpp if t.kind != "iface" else t.cpp + "*", tmp))
                # the callee's null stays null and its empty block an empty block
                if p.kind == "struct":
                    resp.append("%sif (response.has%s()) {" % (guard, acc))
                    resp.append("    if (!%s.allocate(1)) return E_OUTOFMEMORY;" % tmp)
                    resp += ["    " + s for s in t.read("response.get%s()" % acc, "%s[0]" % tmp, hr="read", fail="return read;")]
                    resp.append("}")
                else:
                    resp.append("%sif (response.has%s()) {" % (guard, acc))
                    resp.append("    auto list = response.get%s();" % acc)
                    resp.append("    if (!%s.allocate(list.size())) return E_OUTOFMEMORY;" % tmp)
                    resp.append("    for (unsigned i = 0; i < list.size(); ++i) {")
                    resp += ["        " + s for s in t.read("list[i]", "%s[i]" % tmp, hr="read", fail="return read;")]
                    resp.append("    }")
                    resp.append("}")
                commits.append("%s*%s = %s.release();" % (guard, p.name, tmp))
            elif p.kind == "fill":
                resp.append("{")
                resp.append("    auto list = response.get%s();" % acc)
                resp.append("    if (list.size() > %s || (%s == nullptr && list.size() > 0)) return RPC_E_INVALID_DATA;" % (p.count, p.name))
                resp.append("    unsigned i = 0;")
                resp.append("    for (; i < list.size(); ++i) {")
                resp.append("        %s[i] = {};" % p.name)
                if t.kind == "iface":
                    resp.append("        if (FAILED(read = ReadRef(m_manager.Owner(), list[i], %s::kIID, reinterpret_cast<void**>(&%s[i])))) break;" % (t.cpp, p.name))
                else:
                    resp += ["        " + s for s in t.read("list[i]", "%s[i]" % p.name, hr="read", fail="break;")]
                    if t.kind == "struct" and STRUCTS[t.cpp].refs:
                        resp.append("        if (FAILED(read = Read%sRefs(list[i], %s[i], m_manager.Owner()))) break;" % (t.cpp, p.name))
                resp.append("    }")
                if t.kind not in ("scalar", "enum"):  # plain numbers hold nothing to free
                    resp.append("    if (FAILED(read)) {")
                    resp.append("        for (unsigned j = 0; j <= i && j < list.size(); ++j) FreeFilled(%s[j]);" % p.name)
                    resp.append("        return read;")
                    resp.append("    }")
                if p.fetched:
                    resp.append("    if (%s != nullptr) *%s = list.size();" % (p.fetched, p.fetched))
                resp.append("}")
        pointers = [p for p in self.params if p.pointer()]
        resp += commits
        if pointers:
            resp.append("answered = true;")
        resp.append("return hr;")
        body += ["        " + s for s in resp]
        body.append("    });")
        body.append("});")
        if pointers:
            # no answer came (the connection, or one that did not read): no pointer is left dangling
            body.insert(body.index(call_line), "bool answered = false;")
            body.append("if (!answered) {")
            for p in pointers:
                body.append("    if (%s != nullptr) *%s = nullptr;" % (p.name, p.name))
            body.append("}")
        for p in self.params:
            if p.release:
                # the callee took the medium: here that means the caller's copy goes
                body.append("if (SUCCEEDED(result) && %s && %s != nullptr)" % (p.release, p.name))
                body.append("    ReleaseStgMedium(%s);" % p.name)
        body.append("return result;")
        if self.returns == "void":
            body = ["(void)[&]() -> HRESULT {"] + ["    " + s for s in body] + ["}();"]
        lines += ["        " + s for s in body]
        lines.append("    }")
        lines.append("")
        return lines

    # ---- stub ---------------------------------------------------------------------------------
    def stub(self, iface_cpp):
        name = self.wire_name()
        ctx = cap(name) + "Context"
        lines = ["    kj::Promise<void> %s(%s context) override" % (name, ctx), "    {"]
        b = ["auto params = context.getParams();", "struct In", "{"]
        decl_in, read_in = [], []
        for p in self.params:
            if self.wanted(p):
                decl_in.append("bool %s_wanted = false;" % p.name)
                read_in.append("in.%s_wanted = params.get%sWanted();" % (p.name, cap(field(p.name))))
            if p.plain():
                decl_in.append("%s %s_before{};" % ("IID" if p.type.kind == "guid" else p.type.cpp, p.name))
                read_in += p.type.read("params.get%sBefore()" % cap(field(p.name)), "in.%s_before" % p.name)
            if p.dir == "out" or p.unwired:
                continue
            t = p.type
            acc = cap(field(p.name))
            if (p.dir == "inout" and t.kind != "wstr") or (p.kind == "unique" and t.is_pointer_wire()):
                # optional and owned: an empty holder stands for a null pointer
                decl_in.append("SharedTaskArray<%s> %s = std::make_shared<TaskArrayOwner<%s>>();" % (t.cpp, p.name, t.cpp))
                read_in.append("if (params.get%s().isValue()) {" % acc)
                read_in.append("    if (!AllocateTaskArray(*in.%s, 1)) return Refuse(context, E_OUTOFMEMORY);" % p.name)
                read_in += ["    " + s for s in t.read("params.get%s().getValue()" % acc, "(*in.%s)[0]" % p.name, hr="status",
                                                     fail="return Refuse(context, status);")]
                read_in.append("}")
            elif p.kind == "value":
                if t.kind == "bstr":
                    decl_in.append("CComBSTR %s;" % p.name)
                    read_in.append("{")
                    read_in.append("    BSTR text = nullptr;")
                    read_in.append("    if (FAILED(status = ReadBstr(params.get%s(), text))) return Refuse(context, status);" % acc)
                    read_in.append("    in.%s.Attach(text);" % p.name)
                    read_in.append("}")
                elif t.kind == "wstr":
                    decl_in.append("WideString %s;" % p.name)
                    read_in.append("in.%s = ReadText(params.get%s());" % (p.name, acc))
                elif t.kind == "variant":
                    decl_in.append("SharedTaskArray<VARIANT> %s = std::make_shared<TaskArrayOwner<VARIANT>>();" % p.name)
                    read_in.append("if (!AllocateTaskArray(*in.%s, 1)) return Refuse(context, E_OUTOFMEMORY);" % p.name)
                    read_in.append("if (FAILED(status = ReadVariant(params.get%s(), (*in.%s)[0]))) return Refuse(context, status);" % (acc, p.name))
                else:
                    decl_in.append("%s %s{};" % (t.cpp, p.name))
                    read_in += t.read("params.get%s()" % acc, "in." + p.name, hr="status", fail="return Refuse(context, status);")
            elif p.kind == "unique":
                decl_in.append("std::optional<%s> %s;" % (t.cpp, p.name))
                read_in.append("if (params.get%s().isValue())" % acc)
                read_in.append("    in.%s = %s;" % (p.name, ("static_cast<%s>(params.get%s().getValue())" % (t.cpp, acc)) if t.kind == "enum" else "params.get%s().getValue()" % acc))
            elif p.kind == "iface":
                decl_in.append("ComPtr<%s> %s;" % (t.cpp, p.name))
                read_in.append("if (FAILED(status = ReadRef(Peer(), params.get%s(), %s::kIID, in.%s.ReleaseAndGetVoidAddress()))) return Refuse(context, status);"
                               % (acc, t.cpp, p.name))
            elif p.kind == "array":
                elem = t.cpp + ("*" if t.kind == "iface" else "")
                decl_in.append("SharedTaskArray<%s> %s = std::make_shared<TaskArrayOwner<%s>>();" % (elem, p.name, elem))
                # an absent list is the caller's null; an empty one still a block
                read_in.append("if (params.has%s()) {" % acc)
                read_in.append("    auto list = params.get%s();" % acc)
                read_in.append("    if (!in.%s->allocate(list.size())) return Refuse(context, E_OUTOFMEMORY);" % p.name)
                read_in.append("    for (unsigned i = 0; i < list.size(); ++i) {")
                read_in += ["        " + s for s in t.read("list[i]", "(*in.%s)[i]" % p.name, hr="status", fail="return Refuse(context, status);")]
                read_in.append("    }")
                read_in.append("}")
        # counts that several arrays share must agree
        for p in self.params:
            if p.dir == "in" and p.kind == "array":
                read_in.append("if (params.has%s() && params.get%s().size() != in.%s) return Refuse(context, E_INVALIDARG);"
                               % (cap(field(p.name)), cap(field(p.name)), p.count))
        b += ["    " + s for s in decl_in]
        b += ["} in;", "HRESULT status = S_OK;", "(void)status;", "(void)params;"]
        b += read_in
        # Out
        b += ["struct Out", "{", "    HRESULT hr = S_OK;"]
        call_args, pre, post = [], [], []
        for p in self.params:
            if p.unwired and p.dir == "out":
                # an object that cannot travel is released here; the caller gets null
                pre.append("%s raw_%s = nullptr;" % (p.ctype[:-1], p.name))
                call_args.append("&raw_%s" % p.name)
                post.append("if (raw_%s != nullptr) reinterpret_cast<IUnknown*>(raw_%s)->Release();" % (p.name, p.name))
                continue
            if p.unwired:
                call_args.append("nullptr")
                continue
            t = p.type
            if p.dir == "inout":
                if t.kind == "wstr":
                    b.append("    WideString %s;" % p.name)
                    pre.append("LPWSTR raw_%s = nullptr;" % p.name)
                    pre.append("if (!in.%s.null && (raw_%s = TaskTextCopy(in.%s)) == nullptr) { out.hr = E_OUTOFMEMORY; return out; }"
                               % (p.name, p.name, p.name))
                    call_args.append("in.%s_wanted ? &raw_%s : nullptr" % (p.name, p.name))
                    post.append("out.%s = ToWide(raw_%s);" % (p.name, p.name))
                    post.append("CoTaskMemFree(raw_%s);" % p.name)
                else:
                    b.append("    TaskArrayOwner<%s> %s;" % (t.cpp, p.name))
                    call_args.append("in.%s->get()" % p.name)
                    post.append("out.%s = std::move(*in.%s);" % (p.name, p.name))
                continue
            if p.release:
                post.append("if (in.%s && SUCCEEDED(out.hr) && *in.%s)" % (p.release, p.name))
                post.append("    CoTaskMemFree(in.%s->release()); // the callee took what it held" % p.name)
            if p.dir == "in":
                if p.kind == "unique" and t.is_pointer_wire():
                    call_args.append("in.%s->get()" % p.name)
                elif p.kind == "value":
                    if t.kind == "bstr":
                        call_args.append("static_cast<BSTR>(in.%s)" % p.name)
                    elif t.kind == "wstr":
                        call_args.append(("const_cast<LPWSTR>(in.%s.Get())" if t.cpp == "LPWSTR" else "in.%s.Get()") % p.name)
                    elif t.kind == "variant":
                        call_args.append("&(*in.%s)[0]" % p.name)
                    else:
                        call_args.append("in." + p.name)
                elif p.kind == "unique":
                    call_args.append("in.%s ? &*in.%s : nullptr" % (p.name, p.name))
                elif p.kind == "iface":
                    call_args.append("in.%s.Get()" % p.name)
                elif p.kind == "array":
                    call_args.append("in.%s->get()" % p.name)
                continue
            # out
            if p.kind == "optional":
                if t.owned():
                    b.append("    TaskArrayOwner<%s> %s;" % (t.cpp, p.name))
                    pre.append("if (in.%s_wanted && !AllocateTaskArray(out.%s, 1)) { out.hr = E_OUTOFMEMORY; return out; }" % (p.name, p.name))
                    call_args.append("out.%s.get()" % p.name)
                elif t.kind in ("scalar", "enum", "filetime"):
                    b.append("    %s %s{};" % (t.cpp, p.name))
                    b.append("    bool %s_wanted = false;" % p.name)
                    pre.append("out.%s_wanted = in.%s_wanted;" % (p.name, p.name))
                    call_args.append("in.%s_wanted ? &out.%s : nullptr" % (p.name, p.name))
                else:
                    raise SystemExit("optional outputs: values and records only")
            elif p.kind in ("value", "unique"):
                if t.kind == "bstr":
                    b.append("    CComBSTR %s;" % p.name)
                    b.append("    bool %s_untouched = false;" % p.name)
                    pre.append("BSTR raw_%s = Untouched<OLECHAR>();" % p.name)
                    call_args.append("in.%s_wanted ? &raw_%s : nullptr" % (p.name, p.name))
                    post.append("out.%s_untouched = raw_%s == Untouched<OLECHAR>();" % (p.name, p.name))
                    post.append("if (!out.%s_untouched) out.%s.Attach(raw_%s);" % (p.name, p.name, p.name))
                elif t.kind == "wstr":
                    b.append("    WideString %s;" % p.name)
                    b.append("    bool %s_untouched = false;" % p.name)
                    pre.append("LPWSTR raw_%s = Untouched<OLECHAR>();" % p.name)
                    call_args.append("in.%s_wanted ? &raw_%s : nullptr" % (p.name, p.name))
                    post.append("out.%s_untouched = raw_%s == Untouched<OLECHAR>();" % (p.name, p.name))
                    post.append("if (out.%s_untouched) raw_%s = nullptr;" % (p.name, p.name))
                    post.append("out.%s = ToWide(raw_%s);" % (p.name, p.name))
                    post.append("CoTaskMemFree(raw_%s);" % p.name)
                elif t.owned():
                    b.append("    TaskArrayOwner<%s> %s;" % (t.cpp, p.name))
                    pre.append("if (in.%s_wanted && !AllocateTaskArray(out.%s, 1)) { out.hr = E_OUTOFMEMORY; return out; }" % (p.name, p.name))
                    call_args.append("out.%s.get()" % p.name)
                else:
                    b.append("    %s %s{};" % ("IID" if t.kind == "guid" else t.cpp, p.name))
                    pre.append("out.%s = in.%s_before;" % (p.name, p.name))
                    call_args.append("in.%s_wanted ? &out.%s : nullptr" % (p.name, p.name))
            elif p.kind in ("iface", "ifaceiid"):
                b.append("    Exported %s;" % p.name)
                b.append("    bool %s_untouched = false;" % p.name)
                pre.append("IUnknown* raw_%s = Untouched<IUnknown>();" % p.name)
                post.append("out.%s_untouched = raw_%s == Untouched<IUnknown>();" % (p.name, p.name))
                post.append("if (out.%s_untouched) raw_%s = nullptr;" % (p.name, p.name))
                cast = "reinterpret_cast<%s>(&raw_%s)" % ("void**" if p.kind == "ifaceiid" and p.void else
                                                           ("IUnknown**" if p.kind == "ifaceiid" else t.cpp + "**"), p.name)
                call_args.append("in.%s_wanted ? %s : nullptr" % (p.name, cast))
                iid = ("in." + p.iid) if p.kind == "ifaceiid" else "%s::kIID" % t.cpp
                post.append("if (SUCCEEDED(out.hr) && raw_%s != nullptr) {" % p.name)
                post.append("    const HRESULT exported = PrepareExport(raw_%s, %s, out.%s);" % (p.name, iid, p.name))
                post.append("    if (FAILED(exported)) out.hr = exported;")
                post.append("}")
                post.append("if (raw_%s != nullptr) raw_%s->Release();" % (p.name, p.name))
            elif p.kind in ("array", "struct"):
                elem = t.cpp
                b.append("    TaskArrayOwner<%s> %s;" % (elem, p.name))
                b.append("    bool %s_untouched = false;" % p.name)
                pre.append("%s* raw_%s = Untouched<%s>();" % (elem, p.name, elem))
                call_args.append("in.%s_wanted ? &raw_%s : nullptr" % (p.name, p.name))
                post.append("out.%s_untouched = raw_%s == Untouched<%s>();" % (p.name, p.name, elem))
                post.append("if (out.%s_untouched) raw_%s = nullptr;" % (p.name, p.name))
                if p.kind == "struct":
                    count = "1"
                elif p.count in self.by_name and self.by_name[p.count].dir == "out":
                    count = "out." + p.count
                else:
                    count = "in." + p.count
                post.append("out.%s.adopt(raw_%s, %s);" % (p.name, p.name, count))
            elif p.kind == "fill":
                elem = t.cpp + ("*" if t.kind == "iface" else "")
                if t.kind == "iface":
                    b.append("    std::vector<Exported> %s;" % p.name)
                else:
                    b.append("    TaskArrayOwner<%s> %s;" % (elem, p.name))
                # the caller's array: allocated here, as big as asked, within reason; a block even
                # for no elements, as the caller's own array is
                pre.append("if (in.%s_wanted && in.%s > kMaxFill) { out.hr = E_INVALIDARG; return out; }" % (p.name, p.count))
                if t.kind == "iface":
                    pre.append("std::vector<%s> raw_%s(in.%s_wanted ? std::max<size_t>(in.%s, 1) : 0, nullptr);"
                               % (elem, p.name, p.name, p.count))
                    call_args.append("in.%s_wanted ? raw_%s.data() : nullptr" % (p.name, p.name))
                else:
                    pre.append("TaskArrayOwner<%s> raw_%s;" % (elem, p.name))
                    pre.append("if (in.%s_wanted && !raw_%s.allocate(in.%s)) { out.hr = E_OUTOFMEMORY; return out; }"
                               % (p.name, p.name, p.count))
                    call_args.append("raw_%s.get()" % p.name)
                fetched = self.by_name.get(p.fetched)
                if p.fetched:
                    # without a count to fill in, S_OK says that all were filled
                    got = "(in.%s_wanted ? std::min<ULONG>(out.%s, in.%s) : (out.hr == S_OK ? in.%s : Written(raw_%s.%s, in.%s)))" % (
                        fetched.name, fetched.name, p.count, p.count, p.name, "data()" if t.kind == "iface" else "get()", p.count)
                else:
                    got = "in." + p.count
                got = "!in.%s_wanted ? 0 : %s" % (p.name, got if self.keep else "(SUCCEEDED(out.hr) ? %s : 0)" % got)
                post.append("const ULONG got_%s = %s;" % (p.name, got))
                if t.kind == "iface":
                    post.append("for (ULONG i = 0; i < got_%s; ++i) {" % p.name)
                    post.append("    Exported item;")
                    post.append("    if (raw_%s[i] != nullptr && FAILED(PrepareExport(raw_%s[i], %s::kIID, item))) out.hr = E_NOINTERFACE;" % (p.name, p.name, t.cpp))
                    post.append("    out.%s.push_back(std::move(item));" % p.name)
                    post.append("}")
                    post.append("for (size_t i = 0; i < raw_%s.size(); ++i) if (raw_%s[i] != nullptr) raw_%s[i]->Release();" % (p.name, p.name, p.name))
                else:
                    post.append("out.%s = std::move(raw_%s);" % (p.name, p.name))
                    post.append("out.%s_count = got_%s;" % (p.name, p.name))
                    b.append("    ULONG %s_count = 0;" % p.name)
                    if t.kind == "struct" and STRUCTS[t.cpp].refs:
                        b.append("    std::vector<Exported> %s_refs;" % p.name)
                        post.append("for (ULONG i = 0; i < got_%s; ++i) {" % p.name)
                        post.append("    const HRESULT prepared = Prepare%sRefs(out.%s[i], out.%s_refs);" % (t.cpp, p.name, p.name))
                        post.append("    if (FAILED(prepared)) out.hr = prepared;")
                        post.append("}")
                        post.append("if (FAILED(out.hr)) { // released here, not on the loop")
                        post.append("    out.%s_refs.clear();" % p.name)
                        post.append("    out.%s.reset();" % p.name)
                        post.append("    out.%s_count = 0;" % p.name)
                        post.append("}")
        b += ["};"]
        work = ["Out out;", "(void)in;"] + pre
        if self.returns == "void":
            work.append("object->%s(%s);" % (self.name, ", ".join(call_args)))
        else:
            work.append("out.hr = object->%s(%s);" % (self.name, ", ".join(call_args)))
        work += post
        work.append("return out;")
        write = ["auto results = context.getResults();", "HRESULT hr = out.hr;", "HRESULT written = S_OK;", "(void)written;", "{"]
        wr = []
        for p in self.params:
            if p.dir == "in" or p.unwired:
                continue
            t = p.type
            acc = cap(field(p.name))
            fail = "Fail(results, SUCCEEDED(hr) ? written : hr)"  # a failure keeps its own answer
            if p.pointer():
                wr.append("results.set%sUntouched(out.%s_untouched);" % (acc, p.name))
            if p.dir == "inout" and t.kind != "wstr":
                wr.append("if (out.%s)" % p.name)
                wr.append("    " + t.write(("set", "results", acc), "out.%s[0]" % p.name, hr="written", out=fail)[0])
            elif p.kind == "optional":
                if t.owned():
                    wr.append("if (out.%s)" % p.name)
                    wr.append("    " + t.write(("set", "results", acc), "out.%s[0]" % p.name, hr="written", out=fail)[0])
                else:
                    wr.append("if (out.%s_wanted)" % p.name)
                    wr.append("    " + t.write(("set", "results", acc), "out." + p.name)[0])
            elif p.kind in ("value", "unique"):
                if t.kind == "bstr":
                    wr.append("WriteBstr(results.init%s(), out.%s);" % (acc, p.name))
                elif t.kind == "wstr":
                    wr.append("WriteText(results.init%s(), out.%s.Get());" % (acc, p.name))
                elif t.owned():
                    wr.append("if (out.%s)" % p.name)
                    wr.append("    " + t.write(("set", "results", acc), "out.%s[0]" % p.name, hr="written", out=fail)[0])
                else:
                    wr += t.write(("set", "results", acc), "out." + p.name, hr="written", out=fail)
            elif p.kind in ("iface", "ifaceiid"):
                wr.append("WriteRef(results.init%s(), std::move(out.%s), Peer());" % (acc, p.name))
            elif p.kind == "struct":
                wr.append("if (out.%s.get() != nullptr)" % p.name)
                wr.append("    " + t.write(("set", "results", acc), "out.%s[0]" % p.name, hr="written", out=fail)[0])
            elif p.kind == "array":
                wr.append("if (out.%s.get() != nullptr) {" % p.name)
                wr.append("    auto list = results.init%s(static_cast<unsigned>(out.%s.size()));" % (acc, p.name))
                wr.append("    for (unsigned i = 0; i < out.%s.size(); ++i) {" % p.name)
                wr += ["        " + s for s in t.write(("list", "list", "i"), "out.%s[i]" % p.name, hr="written", out=fail)]
                wr.append("    }")
                wr.append("}")
            elif p.kind == "fill":
                if t.kind == "iface":
                    wr.append("{")
                    wr.append("    auto list = results.init%s(static_cast<unsigned>(out.%s.size()));" % (acc, p.name))
                    wr.append("    for (unsigned i = 0; i < out.%s.size(); ++i)" % p.name)
                    wr.append("        WriteRef(list[i], std::move(out.%s[i]), Peer());" % p.name)
                    wr.append("}")
                else:
                    refs = t.kind == "struct" and STRUCTS[t.cpp].refs
                    wr.append("{")
                    wr.append("    auto list = results.init%s(out.%s_count);" % (acc, p.name))
                    if refs:
                        wr.append("    size_t at = 0;")
                    wr.append("    for (unsigned i = 0; i < out.%s_count; ++i) {" % p.name)
                    wr += ["        " + s for s in t.write(("list", "list", "i"), "out.%s[i]" % p.name, hr="written", out=fail)]
                    if refs:
                        wr.append("        Write%sRefs(list[i], out.%s_refs, at, Peer());" % (t.cpp, p.name))
                    wr.append("    }")
                    wr.append("}")
        write += ["    " + s for s in wr]
        write += ["}", "results.setHr(hr);"]
        b.append("return Dispatch<%s, Out>(" % iface_cpp)
        b.append("    [in](%s* object) mutable {" % iface_cpp)
        b += ["        " + s for s in work]
        b.append("    },")
        b.append("    [%scontext](Out& out) mutable {" % ("this, " if any("Peer()" in w for w in write) else ""))
        b += ["        " + s for s in write]
        b.append("    });")
        lines += ["        " + s for s in b]
        lines.append("    }")
        lines.append("")
        return lines


class Interface:
    def __init__(self, cpp, wire, methods, base=None):
        self.cpp, self.wire = cpp, wire
        self.family = FAMILY[0]
        self.own = [Method(*m) for m in methods]
        self.base = next(i for i in INTERFACES if i.cpp == base) if base else None
        # A derived interface's proxy and stub serve its base's methods too.
        self.methods = (self.base.methods if self.base else []) + self.own

    def schema(self):
        lines = ["interface %s extends(%s) {" % (self.wire, self.base.wire if self.base else "Com.Unknown")]
        lines += [m.schema(i) for i, m in enumerate(self.own)]
        lines.append("}")
        return lines

    def code(self):
        lines = ["class %sProxy final : public InterfaceProxyOf<%s>" % (self.wire, self.cpp), "{", "public:",
                 "    using InterfaceProxyOf::InterfaceProxyOf;", ""]
        for m in self.methods:
            lines += m.proxy(self.wire)
        lines += ["};", ""]
        lines += ["class %sStub final : public StubOf<wire::%s, %s>" % (self.wire, self.wire, self.cpp), "{", "public:",
                  "    using StubOf::StubOf;", "", "protected:"]
        for m in self.methods:
            lines += m.stub(self.cpp)
        lines += ["};", ""]
        return lines


def interface(cpp, wire, methods, base=None):
    INTERFACES.append(Interface(cpp, wire, methods, base))


def family(name):
    """The file the interfaces described next go into."""
    FAMILY[0] = name


def write(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    source, out_capnp, out_dir = sys.argv[1:4]
    families = sys.argv[4:]
    env = {"struct": struct, "interface": interface, "family": family}
    with open(source) as f:
        exec(compile(f.read(), source, "exec"), env)
    includes = env.get("INCLUDES", [])

    schema = ["# Generated by genmarshal.py from interfaces.def: do not edit.", SCHEMA_ID + ";", "",
              'using Cxx = import "/capnp/c++.capnp";', '$Cxx.namespace("zrl::rpc::wire");',
              'using Com = import "/platform/rpc/com.capnp";', ""]
    opts = set()
    for iface in INTERFACES:
        for m in iface.own:
            for p in m.params:
                if (p.kind == "unique" and p.dir == "in") or (p.dir == "inout" and p.type.kind == "stgmedium"):
                    opts.add(p.type.wire)
    for o in sorted(opts):
        schema += ["struct Opt%s {" % o.replace("Com.", ""), "  union {", "    none @0 :Void;", "    value @1 :%s;" % o, "  }", "}", ""]
    for s in STRUCTS.values():
        schema += s.schema() + [""]
    for iface in INTERFACES:
        schema += iface.schema() + [""]
    with open(out_capnp, "w") as f:
        f.write("\n".join(schema))

    used = list(dict.fromkeys(iface.family for iface in INTERFACES))
    if sorted(used) != sorted(families):
        raise SystemExit("interface families %s, but the build lists %s" % (" ".join(used), " ".join(families)))
    banner = "// Generated by genmarshal.py from interfaces.def: do not edit."

    header = [banner, "#pragma once", "", '#include "platform/rpc/generated.h"', ""]
    header += ['#include "%s"' % i for i in includes]
    header += ["", "#include <algorithm>", "#include <cstring>", "#include <optional>", "#include <vector>", "",
               "namespace zrl::rpc {", ""]
    for s in STRUCTS.values():
        header += s.declarations() + [""]
    header += ["void AddGenerated_%s(std::vector<Marshaller>& out);" % name for name in used]
    header += ["", "} // namespace zrl::rpc", ""]
    write(out_dir + "/generated_records.h", header)

    records = [banner, '#include "platform/rpc/generated_records.h"', "", "namespace zrl::rpc {", ""]
    for s in STRUCTS.values():
        records += s.code()
    records += ["void AddGeneratedMarshallers(std::vector<Marshaller>& out)", "{"]
    records += ["    AddGenerated_%s(out);" % name for name in used]
    records += ["}", "", "} // namespace zrl::rpc", ""]
    write(out_dir + "/generated_records.cpp", records)

    for name in used:
        members = [iface for iface in INTERFACES if iface.family == name]
        code = [banner, '#include "platform/rpc/generated_records.h"', "", "namespace zrl::rpc {", "",
                "namespace {", ""]
        for iface in members:
            code += iface.code()
        code += ["} // namespace", "", "void AddGenerated_%s(std::vector<Marshaller>& out)" % name, "{"]
        for iface in members:
            code.append("    out.push_back(Entry<%s, %sProxy, %sStub>());" % (iface.cpp, iface.wire, iface.wire))
        code += ["}", "", "} // namespace zrl::rpc", ""]
        write("%s/generated_%s.cpp" % (out_dir, name), code)


if __name__ == "__main__":
    main()
