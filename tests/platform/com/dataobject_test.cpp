/*
 * Checks a DataAdviseHolder mostly as a data object uses it: Data forwards its advise calls to the
 * holder, and AdviseSink records what arrives. SendOnDataChange closes the loop by asking Data for
 * each format with GetData and passing the result to the sink. The recorded formats, media and
 * bytes then show which advises were served and in what order. The fixture makes a new Data and
 * sink for each test, so reference counts and advise counts start from a known state.
 */
#include "platform/com/dataobject.h"

#include "platform/com/alloc.h"
#include "platform/com/hglobal.h"

#include "com_test_objects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace zrl::test {
namespace {

// The low byte matters: Data renders 0x01 for kData, and the sink's firstBytes are compared with
// it.
constexpr CLIPFORMAT kData = 0xC101;
constexpr CLIPFORMAT kRefused = 0xC102;

// Records each data change in the order of arrival. Only a TYMED_HGLOBAL medium adds to
// firstBytes, so its indexes do not match those of the other two vectors once a call without data
// comes in.
class AdviseSink : public ComObjectRoot, public IAdviseSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(AdviseSink)
    ZRL_INTERFACE_ENTRY(IAdviseSink)
    ZRL_END_INTERFACE_MAP()

    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override
    {
        formats.push_back(format->cfFormat);
        tymeds.push_back(medium->tymed);
        // The byte is copied out during the call because the block does not outlast
        // SendOnDataChange: the test counts global blocks afterwards and expects none left over.
        if (medium->tymed == TYMED_HGLOBAL)
            firstBytes.push_back(*static_cast<BYTE*>(GlobalLock(medium->hGlobal)));
        if (medium->tymed == TYMED_HGLOBAL)
            GlobalUnlock(medium->hGlobal);
        // Runs after the recording, so a callback that changes the advises cannot lose the
        // notification that triggered it.
        if (onChange)
            onChange();
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

    std::vector<CLIPFORMAT> formats;
    std::vector<DWORD> tymeds;
    std::vector<BYTE> firstBytes;
    std::function<void()> onChange;
};

// Renders one byte (the low byte of the format) into a new block; refuses kRefused.
class Data : public ComObjectRoot, public IDataObject
{
public:
    ZRL_BEGIN_INTERFACE_MAP(Data)
    ZRL_INTERFACE_ENTRY(IDataObject)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override
    {
        // Counted before the refusal, so a request for kRefused is included in the total.
        ++getDataCalls;
        if (format->cfFormat == kRefused)
            return DV_E_FORMATETC;
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = GlobalAlloc(GMEM_FIXED, 1);
        // With no release object, the block belongs to whoever receives the medium, and
        // ReleaseStgMedium frees it.
        medium->pUnkForRelease = nullptr;
        *static_cast<BYTE*>(GlobalLock(medium->hGlobal)) = static_cast<BYTE>(format->cfFormat & 0xFF);
        GlobalUnlock(medium->hGlobal);
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink, DWORD* connection) override
    {
        return holder.DAdvise(format, advf, sink, connection);
    }
    HRESULT DUnadvise(DWORD connection) override { return holder.DUnadvise(connection); }
    HRESULT EnumDAdvise(IEnumSTATDATA** advises) override { return holder.EnumDAdvise(advises); }

    // Public so that tests can also call what IDataObject does not offer, such as GetAdviseCount
    // and SendOnDataChange.
    DataAdviseHolder holder;
    int getDataCalls = 0;
};

FORMATETC Format(CLIPFORMAT cf)
{
    return FORMATETC{cf, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
}

class DataAdviseHolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateObject(data), S_OK);
        ASSERT_EQ(CreateObject(sink), S_OK);
    }

    // Advises the fixture's sink and answers the connection. It uses EXPECT because gtest's ASSERT
    // macros return without a value and so cannot stand in a function that returns one.
    DWORD Advise(CLIPFORMAT cf, DWORD advf = 0)
    {
        FORMATETC format = Format(cf);
        DWORD connection = 0;
        EXPECT_EQ(data->DAdvise(&format, advf, sink.Get(), &connection), S_OK);
        EXPECT_NE(connection, 0u);
        return connection;
    }

    ComPtr<ComObject<Data>> data;
    ComPtr<ComObject<AdviseSink>> sink;
};

TEST_F(DataAdviseHolderTest, AdviseUnadviseAndEnumerate)
{
    ComPtr<IEnumSTATDATA> advises;
    ASSERT_EQ(data->EnumDAdvise(&advises), S_OK);
    STATDATA statData{};
    // Starts at 9 so that the 0 checked below must have been written by Next, even though there
    // was nothing to fetch.
    ULONG fetched = 9;
    EXPECT_EQ(advises->Next(1, &statData, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    const DWORD first = Advise(kData, ADVF_PRIMEFIRST);
    const DWORD second = Advise(kRefused);
    EXPECT_NE(first, second);

    ASSERT_EQ(data->EnumDAdvise(&advises), S_OK);
    STATDATA listed[2] = {};
    ASSERT_EQ(advises->Next(2, listed, &fetched), S_OK);
    // Entries are listed in the order they were advised, each with the flags and format it was
    // given.
    EXPECT_EQ(listed[0].dwConnection, first);
    EXPECT_EQ(listed[0].advf, static_cast<DWORD>(ADVF_PRIMEFIRST));
    EXPECT_EQ(listed[0].formatetc.cfFormat, kData);
    EXPECT_EQ(listed[0].pAdvSink, static_cast<IAdviseSink*>(sink.Get()));
    EXPECT_EQ(listed[1].dwConnection, second);
    // Next hands out each sink with a reference of its own. Without these releases the count at
    // the end of the test would not come back to 1.
    for (STATDATA& s : listed)
        s.pAdvSink->Release();

    EXPECT_EQ(data->DUnadvise(first), S_OK);
    EXPECT_EQ(data->DUnadvise(first), OLE_E_NOCONNECTION);
    // 0 stands for no connection, which is why Advise checks that it never receives it.
    EXPECT_EQ(data->DUnadvise(0), OLE_E_NOCONNECTION);
    EXPECT_EQ(data->holder.GetAdviseCount(), 1u);

    StatDataEntry entry;
    EXPECT_EQ(data->holder.GetAdvise(second, entry), S_OK);
    EXPECT_EQ(entry.format.Get().cfFormat, kRefused);
    EXPECT_EQ(data->holder.GetAdvise(first, entry), OLE_E_NOCONNECTION);

    FORMATETC format = Format(kData);
    // Starts at 5 to show that a refused DAdvise still clears the connection.
    DWORD connection = 5;
    EXPECT_EQ(data->DAdvise(&format, 0, nullptr, &connection), E_INVALIDARG);
    EXPECT_EQ(connection, 0u);
    EXPECT_EQ(data->DAdvise(nullptr, 0, sink.Get(), &connection), E_INVALIDARG);
    {
        // The first allocation inside DAdvise fails. The count checked after this block is still
        // 1, the kRefused advise, so a failed call leaves no partial entry behind.
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(data->DAdvise(&format, 0, sink.Get(), &connection), E_OUTOFMEMORY);
    }
    EXPECT_EQ(data->holder.GetAdviseCount(), 1u);
    data->holder.UnadviseAll();
    advises = nullptr; // its copies held the sink
    // Emptied for the same reason: a sink held by this entry would add to the count, which must be
    // down to the fixture's own pointer.
    entry = StatDataEntry{};
    EXPECT_EQ(sink->GetRefCountForTesting(), 1u);
}

TEST_F(DataAdviseHolderTest, AdvisesRefusedWhenNotSupported)
{
    // Built with false, the holder answers every advise call with the same code, even DUnadvise
    // for a connection it never gave out.
    DataAdviseHolder holder(false);
    FORMATETC format = Format(kData);
    DWORD connection = 5;
    EXPECT_EQ(holder.DAdvise(&format, 0, sink.Get(), &connection), OLE_E_ADVISENOTSUPPORTED);
    EXPECT_EQ(connection, 0u);
    EXPECT_EQ(holder.DUnadvise(1), OLE_E_ADVISENOTSUPPORTED);
    ComPtr<IEnumSTATDATA> advises;
    EXPECT_EQ(holder.EnumDAdvise(&advises), OLE_E_ADVISENOTSUPPORTED);
}

TEST_F(DataAdviseHolderTest, SendOnDataChangeCallsEachAdviseOutsideTheLock)
{
    // Taken before any rendering, as the baseline for the leak check below.
    const std::size_t blocks = GlobalBlockCount();
    const DWORD data1 = Advise(kData);
    Advise(kRefused); // GetData fails: skipped
    // With ADVF_NODATA the sink is told of the change with an empty medium, so 0xAB never shows up
    // in firstBytes.
    Advise(0xC1AB, ADVF_NODATA);
    Advise(0xC1CD, ADVF_ONLYONCE);
    // The sink unadvises its first connection from inside a call: no deadlock.
    sink->onChange = [&] { data->DUnadvise(data1); };

    // The callback runs in all three sink calls, but only its first DUnadvise finds the
    // connection. The failed GetData for kRefused does not turn the overall result into an error.
    EXPECT_EQ(data->holder.SendOnDataChange(data.Get()), S_OK);
    EXPECT_EQ(sink->formats, (std::vector<CLIPFORMAT>{kData, 0xC1AB, 0xC1CD}));
    EXPECT_EQ(sink->tymeds, (std::vector<DWORD>{TYMED_HGLOBAL, TYMED_NULL, TYMED_HGLOBAL}));
    // 0x01 comes from 0xC101 and 0xCD from 0xC1CD.
    EXPECT_EQ(sink->firstBytes, (std::vector<BYTE>{0x01, 0xCD}));
    // The three are kData, kRefused and 0xC1CD.
    EXPECT_EQ(data->getDataCalls, 3);      // not for ADVF_NODATA
    EXPECT_EQ(GlobalBlockCount(), blocks); // every medium released

    // The first unadvised itself, the once-only one went after its call.
    EXPECT_EQ(data->holder.GetAdviseCount(), 2u);
    sink->onChange = nullptr;
    EXPECT_EQ(data->holder.SendOnDataChange(data.Get()), S_OK);
    // Two advises remain: kRefused is skipped again and 0xC1AB is notified once more, which makes
    // 3 + 1 = 4.
    EXPECT_EQ(sink->formats.size(), 4u);
    EXPECT_EQ(data->holder.SendOnDataChange(nullptr), E_INVALIDARG);
}

} // namespace
} // namespace zrl::test
