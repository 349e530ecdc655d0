// What the generated echo objects and callers (echo_generated.h, made from interfaces.def) build
// on: a transcript of values, a seeded maker of distinctive values, and the frees of what a made
// value holds. The same call on an echo in this process and on one in another process must leave
// the same transcript.
#pragma once

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/clipboard.h"
#include "platform/com/comptr.h"
#include "platform/com/hglobal.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/safearray.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_diagnostics.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace zrl::test::echo {

class Transcript
{
public:
    void Label(const char* name)
    {
        m_text += ' ';
        m_text += name;
        m_text += '=';
    }
    void Number(uint64_t value)
    {
        char buffer[24];
        std::snprintf(buffer, sizeof buffer, "%llx,", static_cast<unsigned long long>(value));
        m_text += buffer;
    }
    void Word(const char* word)
    {
        m_text += word;
        m_text += ',';
    }
    const std::string& Text() const noexcept { return m_text; }

private:
    std::string m_text;
};

// splitmix64: the same seed makes the same values in every process.
class Maker
{
public:
    explicit Maker(uint64_t seed) : m_state(seed) {}
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }
    bool OneIn(uint32_t n) { return Below(n) == 0; }

    // Mostly S_OK; S_FALSE with outputs; now and then a failure, which leaves the outputs empty.
    HRESULT Result()
    {
        switch (Below(8)) {
        case 0:
            return S_FALSE;
        case 1:
            return static_cast<HRESULT>(0x80040200u + Below(16));
        default:
            return S_OK;
        }
    }

private:
    uint64_t m_state;
};

inline uint64_t Hash(const std::string& text)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : text)
        h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// ---- Transcript entries ----------------------------------------------------------------------

template <class T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) void Note(Transcript& t, T value)
{
    t.Number(static_cast<uint64_t>(value));
}
inline void Note(Transcript& t, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    t.Number(bits);
}
inline void Note(Transcript& t, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    t.Number(bits);
}
inline void Note(Transcript& t, const OLECHAR* text)
{
    if (text == nullptr) {
        t.Word("null");
        return;
    }
    t.Word("text");
    for (const OLECHAR* p = text; *p != 0; ++p)
        t.Number(static_cast<uint16_t>(*p));
    t.Word("end");
}
// A BSTR is the same C++ type as LPWSTR: its own names, so that every character counts.
inline void NoteBstr(Transcript& t, BSTR text)
{
    if (text == nullptr) {
        t.Word("null");
        return;
    }
    t.Word("bstr");
    for (OLECHAR c : zrl::BstrView(text))
        t.Number(static_cast<uint16_t>(c));
    t.Word("end");
}
inline void Note(Transcript& t, const FILETIME& time)
{
    t.Number((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}
inline void Note(Transcript& t, const GUID& guid)
{
    t.Number(guid.Data1);
    t.Number(guid.Data2);
    t.Number(guid.Data3);
    for (BYTE b : guid.Data4)
        t.Number(b);
}
inline void NoteBytes(Transcript& t, const void* data, size_t size)
{
    t.Number(size);
    for (size_t i = 0; i < size; ++i)
        t.Number(static_cast<const BYTE*>(data)[i]);
}

void Note(Transcript& t, const VARIANT& value);
void Note(Transcript& t, const FORMATETC& format);
void Note(Transcript& t, const STGMEDIUM& medium);
// An interface pointer: null, or what its object's probe (IPersist::GetClassID) answers.
void NoteObject(Transcript& t, IUnknown* object);

// ---- Made values (task memory, as a caller or callee would allocate) -------------------------

template <class T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) void Make(Maker& m, T& out)
{
    static const uint64_t kEdges[] = {0, 1, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x7FFFFFFF, 0xFFFF};
    out = static_cast<T>(m.OneIn(2) ? kEdges[m.Below(6)] : m.Next());
}
inline void Make(Maker& m, float& out)
{
    static const float kValues[] = {0.0f, -0.0f, 3.25f, 1e-38f, -7.5e30f};
    out = kValues[m.Below(5)];
}
inline void Make(Maker& m, double& out)
{
    static const double kValues[] = {0.0, -0.0, 0.1, 1e-308, -2.5e300};
    out = kValues[m.Below(5)];
}
void Make(Maker& m, LPWSTR& out); // null, empty, or text with characters beyond the BMP
inline void Make(Maker& m, LPCWSTR& out)
{
    LPWSTR text = nullptr;
    Make(m, text);
    out = text;
}
inline void Make(Maker& m, FILETIME& out)
{
    static const uint64_t kTimes[] = {0, 0xFFFFFFFFFFFFFFFFull, 0x01D9ABCD89ABCDEFull, 116444736000000001ull};
    const uint64_t bits = m.OneIn(2) ? kTimes[m.Below(4)] : m.Next();
    out = FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}
// null, empty, or characters beyond the BMP with embedded NULs
void MakeBstr(Maker& m, BSTR& out);
void Make(Maker& m, GUID& out);
void Make(Maker& m, VARIANT& out);
void Make(Maker& m, FORMATETC& out);
void Make(Maker& m, STGMEDIUM& out);
// New bytes into a medium's own block where it has one (as GetDataHere writes), else a new medium.
void Overwrite(Maker& m, STGMEDIUM& medium);
// A blob of 0 to 3 bytes; null when empty.
void MakeBlob(Maker& m, BYTE*& blob, DWORD& size);

inline void Free(LPWSTR& text)
{
    CoTaskMemFree(text);
    text = nullptr;
}
inline void Free(LPCWSTR& text)
{
    CoTaskMemFree(const_cast<LPWSTR>(text));
    text = nullptr;
}
inline void FreeBstr(BSTR& text)
{
    SysFreeString(text);
    text = nullptr;
}
inline void Free(VARIANT& value)
{
    VariantClear(&value);
}
void Free(FORMATETC& format);
inline void Free(STGMEDIUM& medium)
{
    ReleaseStgMedium(&medium);
}
template <class T>
requires(std::is_arithmetic_v<T> || std::is_enum_v<T>) void Free(T&) {}
inline void Free(FILETIME&) {}
inline void Free(GUID&) {}
template <class I>
requires std::is_base_of_v<IUnknown, I>
void Free(I*& object)
{
    if (object != nullptr)
        object->Release();
    object = nullptr;
}

// The state every echo object shares: the digest of what its last call brought, which its probe
// (IPersist::GetClassID) answers.
class EchoCore : public zrl::ComObjectRoot
{
public:
    explicit EchoCore(uint64_t seed = 0) : m_digest(seed) {}

protected:
    uint64_t Record(const Transcript& in)
    {
        const uint64_t digest = Hash(in.Text());
        m_digest.store(digest);
        return digest;
    }
    HRESULT Probe(CLSID* out) const
    {
        if (out == nullptr)
            return E_POINTER;
        const uint64_t d = m_digest.load();
        Maker spread(d);
        const uint64_t more = spread.Next();
        *out = GUID{static_cast<uint32_t>(d), static_cast<uint16_t>(d >> 32), static_cast<uint16_t>(d >> 48), {}};
        std::memcpy(out->Data4, &more, sizeof more);
        return S_OK;
    }

private:
    std::atomic<uint64_t> m_digest;
};

template <class Echo>
HRESULT CreateEchoOf(uint64_t seed, REFIID iid, void** out)
{
    zrl::ComObject<Echo>* object = nullptr;
    HRESULT hr = zrl::CreateObject(&object, seed);
    if (FAILED(hr))
        return hr;
    hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

} // namespace zrl::test::echo
