/*
 * Runs the COM enumerators for strings, interfaces, formats, advises, GUIDs and connections
 * through Next, Skip, Reset and Clone. The string enumerator carries the tests of position,
 * arguments and failed allocation; the others mainly show how each element type is copied out.
 * What Next hands out belongs to the caller, so the tests free strings and target devices with
 * CoTaskMemFree and release interfaces.
 */
#include "platform/com/enumerators.h"

#include "platform/com/alloc.h"

#include "com_test_objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zrl::test {
namespace {

// Fetches with Next(celt) and answers the strings fetched, freeing them.
std::vector<std::u16string> NextStrings(IEnumString& e, ULONG celt, HRESULT& hr)
{
    // One slot more than asked for, so that a celt of 0 still passes a valid pointer.
    std::vector<LPOLESTR> out(celt + 1, nullptr);
    // A Next that forgets to write the count leaves this value, which is above the celt of any
    // call here and is reported below. The loop is bounded by celt as well, so a wrong count
    // cannot read past the array.
    ULONG fetched = 12345;
    hr = e.Next(celt, out.data(), &fetched);
    std::vector<std::u16string> result;
    for (ULONG i = 0; i < fetched && i < celt; ++i) {
        result.emplace_back(out[i]);
        CoTaskMemFree(out[i]);
    }
    if (fetched > celt)
        ADD_FAILURE() << "fetched " << fetched;
    return result;
}

using Strings = std::vector<std::u16string>;

// Drives one enumerator through a table of steps. The position carries over from row to row, so a
// new row changes what the rows after it must expect, up to the next Reset.
TEST(ComEnumerator, StringSteps)
{
    ComPtr<IEnumString> e;
    ASSERT_EQ(CreateEnumString({u"a", u"bb", u"ccc"}, &e), S_OK);

    enum class Op
    {
        Next,
        Skip,
        Reset
    };
    struct Step
    {
        Op op;
        ULONG celt;
        HRESULT expected;
        Strings strings;
    };
    // S_FALSE means fewer elements than asked for. From position 2, Next(2) gives only "ccc".
    // Skip(5) from position 2 fails but still moves to the end: had it stayed, the Next(3) after
    // it would give "ccc". Skip(3) from the start lands exactly on the end and is a full success,
    // as is Skip(0) there.
    const Step steps[] = {
        {Op::Next, 0, S_OK, {}},          {Op::Next, 2, S_OK, {u"a", u"bb"}},
        {Op::Next, 2, S_FALSE, {u"ccc"}}, {Op::Next, 1, S_FALSE, {}},
        {Op::Reset, 0, S_OK, {}},         {Op::Skip, 1, S_OK, {}},
        {Op::Next, 1, S_OK, {u"bb"}},     {Op::Skip, 5, S_FALSE, {}},
        {Op::Next, 3, S_FALSE, {}},       {Op::Reset, 0, S_OK, {}},
        {Op::Skip, 3, S_OK, {}},          {Op::Skip, 0, S_OK, {}},
        {Op::Reset, 0, S_OK, {}},         {Op::Next, 5, S_FALSE, {u"a", u"bb", u"ccc"}},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        // No step expects E_FAIL, so a call that leaves hr unset shows up.
        HRESULT hr = E_FAIL;
        Strings strings;
        switch (step.op) {
        case Op::Next:
            strings = NextStrings(*e, step.celt, hr);
            break;
        case Op::Skip:
            hr = e->Skip(step.celt);
            break;
        case Op::Reset:
            hr = e->Reset();
            break;
        }
        EXPECT_EQ(hr, step.expected);
        EXPECT_EQ(strings, step.strings);
    }
}

TEST(ComEnumerator, NextArguments)
{
    ComPtr<IEnumString> e;
    ASSERT_EQ(CreateEnumString({u"x", u"y"}, &e), S_OK);
    LPOLESTR out[2] = {};
    // Without a count the caller could not tell how many of several elements arrived, so this is
    // refused. Nothing is consumed either: the next good call still gets "x".
    EXPECT_EQ(e->Next(2, out, nullptr), E_POINTER);
    EXPECT_EQ(e->Next(1, nullptr, nullptr), E_POINTER);
    ASSERT_EQ(e->Next(1, out, nullptr), S_OK); // one element needs no count
    EXPECT_EQ(std::u16string(out[0]), u"x");
    CoTaskMemFree(out[0]);
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
}

TEST(ComEnumerator, CloneSharesDataWithItsOwnPosition)
{
    ComPtr<IEnumString> e;
    ASSERT_EQ(CreateEnumString({u"a", u"b", u"c"}, &e), S_OK);
    ASSERT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumString> clone;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    HRESULT hr = E_FAIL;
    // The clone starts where the original stood, at position 1, and reading from it does not move
    // the original, which gives "b" again below.
    EXPECT_EQ(NextStrings(*clone, 1, hr), Strings{u"b"});
    EXPECT_EQ(NextStrings(*e, 3, hr), (Strings{u"b", u"c"}));
    e = nullptr; // the data outlives the enumerator it came from
    EXPECT_EQ(clone->Reset(), S_OK);
    EXPECT_EQ(NextStrings(*clone, 3, hr), (Strings{u"a", u"b", u"c"}));
}

TEST(ComEnumerator, AllocationFailureInNextFreesTheCopiesAndKeepsThePosition)
{
    ComPtr<IEnumString> e;
    ASSERT_EQ(CreateEnumString({u"first", u"second", u"third"}, &e), S_OK);
    LPOLESTR out[3] = {};
    ULONG fetched = 7;
    {
        // The copy of "first" has already been made when this allocation fails, so Next has
        // something to undo.
        ScopedAllocationFailure failure(2); // the second string
        EXPECT_EQ(e->Next(3, out, &fetched), E_OUTOFMEMORY);
    }
    EXPECT_EQ(fetched, 0u);
    HRESULT hr = E_FAIL;
    // Getting "first" again shows that the failed call did not advance.
    EXPECT_EQ(NextStrings(*e, 1, hr), Strings{u"first"}); // the leak checker sees the rest

    ComPtr<IEnumString> clone;
    ScopedAllocationFailure failure(1);
    EXPECT_EQ(e->Clone(&clone), E_OUTOFMEMORY);
    EXPECT_FALSE(clone);
}

TEST(ComEnumerator, InterfacesAreHandedOutWithAReference)
{
    auto sink = MakeSink();
    ComPtr<IEnumUnknown> e;
    ASSERT_EQ(CreateEnumUnknown({ComPtr<IUnknown>(sink->GetUnknown())}, &e), S_OK);
    // Measured once the enumerator exists, so it includes the enumerator's own reference. That is
    // why the count ends at held - 1 after the enumerator goes.
    const ULONG held = sink->GetRefCountForTesting();
    IUnknown* out = nullptr;
    ASSERT_EQ(e->Next(1, &out, nullptr), S_OK);
    EXPECT_EQ(out, sink->GetUnknown());
    EXPECT_EQ(sink->GetRefCountForTesting(), held + 1);
    out->Release();
    e = nullptr;
    EXPECT_EQ(sink->GetRefCountForTesting(), held - 1);
}

TEST(ComEnumerator, FormatEtcAndStatDataCopyTheTargetDevice)
{
    // Puts data behind the header, so a copy that took only the header and not the full tdSize
    // would fail the memcmp.
    struct Device
    {
        DVTARGETDEVICE header;
        BYTE more[8];
    } device{};
    device.header.tdSize = sizeof(Device);
    device.more[7] = 0x5A;
    FORMATETC format{CLIPFORMAT{0xC001}, &device.header, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};

    std::vector<OwnedFormatEtc> formats(2);
    ASSERT_EQ(formats[0].Assign(format), S_OK);
    // The first entry already has its own copy of the device, so the same FORMATETC can be reused
    // for an entry without one.
    format.ptd = nullptr;
    ASSERT_EQ(formats[1].Assign(format), S_OK);
    ComPtr<IEnumFORMATETC> e;
    ASSERT_EQ(CreateEnumFORMATETC(std::move(formats), &e), S_OK);
    FORMATETC out[2] = {};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(2, out, &fetched), S_OK);
    ASSERT_NE(out[0].ptd, nullptr);
    // A different address with equal bytes: the caller gets a copy, which it frees itself.
    EXPECT_NE(out[0].ptd, &device.header);
    EXPECT_EQ(std::memcmp(out[0].ptd, &device, sizeof(Device)), 0);
    EXPECT_EQ(out[1].ptd, nullptr);
    EXPECT_EQ(out[1].cfFormat, 0xC001);
    CoTaskMemFree(out[0].ptd);

    auto sink = MakeSink();
    std::vector<StatDataEntry> advises(1);
    format.ptd = &device.header;
    ASSERT_EQ(advises[0].format.Assign(format), S_OK);
    advises[0].advf = ADVF_NODATA;
    advises[0].connection = 42;
    ComPtr<IEnumSTATDATA> statData;
    ASSERT_EQ(CreateEnumSTATDATA(std::move(advises), &statData), S_OK);
    STATDATA data{};
    {
        // Copying out this entry needs an allocation. When it fails the position stays, so the
        // same call afterwards still delivers connection 42.
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(statData->Next(1, &data, nullptr), E_OUTOFMEMORY);
    }
    ASSERT_EQ(statData->Next(1, &data, nullptr), S_OK);
    EXPECT_EQ(data.dwConnection, 42u);
    EXPECT_EQ(data.advf, static_cast<DWORD>(ADVF_NODATA));
    // The entry was given no sink, so there is nothing to release here.
    EXPECT_EQ(data.pAdvSink, nullptr);
    ASSERT_NE(data.formatetc.ptd, nullptr);
    CoTaskMemFree(data.formatetc.ptd);

    // A device smaller than its own header is refused.
    device.header.tdSize = 4;
    // A tdSize of 4 covers no more than the tdSize field itself.
    OwnedFormatEtc bad;
    EXPECT_EQ(bad.Assign(format), E_INVALIDARG);
}

TEST(ComEnumerator, GuidsAndConnections)
{
    const GUID a{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    ComPtr<IEnumGUID> guids;
    // GUID_NULL is an element like any other and does not end the list, so Next(2) is a full
    // success.
    ASSERT_EQ(CreateEnumGUID({a, GUID_NULL}, &guids), S_OK);
    GUID out[2]{};
    ULONG fetched = 0;
    EXPECT_EQ(guids->Next(2, out, &fetched), S_OK);
    EXPECT_EQ(out[0], a);
    EXPECT_EQ(out[1], GUID_NULL);

    auto sink = MakeSink();
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(CreateEnumConnections({ConnectionData{ComPtr<IUnknown>(sink->GetUnknown()), 9}}, &connections), S_OK);
    ComPtr<IEnumConnections> clone;
    // Only the clone is read, which shows that cookie and interface are carried over to it.
    ASSERT_EQ(connections->Clone(&clone), S_OK);
    CONNECTDATA data{};
    ASSERT_EQ(clone->Next(1, &data, nullptr), S_OK);
    EXPECT_EQ(data.dwCookie, 9u);
    EXPECT_EQ(data.pUnk, sink->GetUnknown());
    data.pUnk->Release();
}

} // namespace
} // namespace zrl::test
