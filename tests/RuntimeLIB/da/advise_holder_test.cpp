// DA 1.0 data streams of the runtime group and the advise holder that carries them.
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include "RuntimeLIB/da/OPCDataAdviseHolder.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/bstr.h"
#include "platform/com/hglobal.h"

#include <cstring>

using namespace rgtest;

namespace {

using AdviseHolderTest = RuntimeGroupFixture;

// Copies the bytes during the call, because the medium belongs to the sender and may be released
// once OnDataChange returns. Tests then compare the copies at leisure, whatever happened to the
// original block.
class RecordingAdviseSink : public zrl::ComObjectRoot, public IAdviseSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(RecordingAdviseSink)
    ZRL_INTERFACE_ENTRY(IAdviseSink)
    ZRL_END_INTERFACE_MAP()

    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override
    {
        std::vector<BYTE> bytes;
        if (medium != nullptr && medium->tymed == TYMED_HGLOBAL) {
            const SIZE_T size = GlobalSize(medium->hGlobal);
            const BYTE* data = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
            if (data != nullptr)
                bytes.assign(data, data + size);
            GlobalUnlock(medium->hGlobal);
        }
        // Taken only after the copy is done, and held over both pushes so that formats and blocks
        // with the same index belong to the same call. A medium of another kind still adds an
        // empty block, which keeps the number of calls right.
        std::lock_guard lock(mutex);
        formats.push_back(format->cfFormat);
        blocks.push_back(std::move(bytes));
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

    // Returns a copy, so a test can read it without the lock and must call again to see later
    // blocks.
    std::vector<std::vector<BYTE>> Blocks()
    {
        std::lock_guard lock(mutex);
        return blocks;
    }

    std::mutex mutex;
    std::vector<CLIPFORMAT> formats;
    std::vector<std::vector<BYTE>> blocks;
};

// Reads through memcpy because an offset within a stream need not suit the alignment of T. An
// offset past the end fails the test and yields a zero value instead of a read outside the block.
template <class T>
T At(const std::vector<BYTE>& block, std::size_t offset)
{
    T value{};
    EXPECT_LE(offset + sizeof(T), block.size());
    if (offset + sizeof(T) <= block.size())
        std::memcpy(&value, block.data() + offset, sizeof(T));
    return value;
}

// Only copies the contents; the block still belongs to the caller, who releases the medium
// afterwards.
std::vector<BYTE> Bytes(HGLOBAL block)
{
    const SIZE_T size = GlobalSize(block);
    const BYTE* data = static_cast<const BYTE*>(GlobalLock(block));
    std::vector<BYTE> bytes(data, data + size);
    GlobalUnlock(block);
    return bytes;
}

// The defaults describe a request for the whole content (lindex -1) in global memory. Tests for
// refusals change one of them.
FORMATETC Format(CLIPFORMAT cf, DWORD tymed = TYMED_HGLOBAL, LONG lindex = -1)
{
    return FORMATETC{cf, nullptr, DVASPECT_CONTENT, lindex, tymed};
}

// Three items, the second a three-character BSTR.
struct ThreeItems
{
    OPCHANDLE handles[3] = {11, 12, 13};
    FILETIME times[3] = {{1, 0}, {2, 0}, {3, 0}};
    WORD qualities[3] = {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD, OPC_QUALITY_GOOD};
    VARIANT values[3];
    HRESULT results[3] = {S_OK, S_OK, S_OK};

    // The BSTR belongs to values[1] until VariantClear frees it in the destructor. It is the one
    // value here that needs room in a stream beyond its VARIANT.
    ThreeItems()
    {
        values[0] = I4(5);
        VariantInit(&values[1]);
        values[1].vt = VT_BSTR;
        values[1].bstrVal = SysAllocString(u"abc");
        values[2] = itemtest::R8(2.5);
    }
    ~ThreeItems()
    {
        for (VARIANT& value : values)
            VariantClear(&value);
    }
};

TEST_F(AdviseHolderTest, StreamLayouts)
{
    struct Case
    {
        CLIPFORMAT cf;
        std::size_t size;
        std::size_t header;
        DWORD offsets[3];
    };
    // Values start after the 20-byte group header and three item headers: 20 + 3 * 20 = 80 with
    // times, 20 + 3 * 12 = 56 without. A VARIANT takes 16 bytes, so the second value is at 96. Its
    // text adds 12 more, a 4-byte length, 6 bytes of characters and 2 further bytes, which puts
    // the third at 96 + 28 = 124 and the end at 140.
    const Case cases[] = {
        {GetStreamFormatDataTime(), 140, 20, {80, 96, 124}},
        {GetStreamFormatData(), 116, 12, {56, 72, 100}},
    };
    for (const Case& c : cases) {
        ThreeItems data;
        FORMATETC format = Format(c.cf);
        STGMEDIUM medium{};
        // The TRUE asks for a new block in the empty medium, which the test then owns and releases
        // once the bytes are copied.
        ASSERT_EQ(runtimeGroup->BuildDataStream(&format, 9, S_OK, 3, data.handles, data.times, data.qualities,
                                                data.values, data.results, &medium, TRUE, FALSE),
                  S_OK);
        const auto block = Bytes(medium.hGlobal);
        ReleaseStgMedium(&medium);
        ASSERT_EQ(block.size(), c.size);
        // The header fields are four bytes each: total size, item count, group handle, transaction
        // id (the 9 passed above) and status.
        EXPECT_EQ(At<DWORD>(block, 0), c.size);
        EXPECT_EQ(At<DWORD>(block, 4), 3u);
        EXPECT_EQ(At<DWORD>(block, 8), 77u);
        EXPECT_EQ(At<DWORD>(block, 12), 9u);
        EXPECT_EQ(At<HRESULT>(block, 16), S_OK);
        for (int i = 0; i < 3; ++i) {
            const std::size_t header = 20 + c.header * static_cast<std::size_t>(i);
            EXPECT_EQ(At<OPCHANDLE>(block, header), data.handles[i]);
            EXPECT_EQ(At<DWORD>(block, header + 4), c.offsets[i]);
            EXPECT_EQ(At<WORD>(block, header + 8), OPC_QUALITY_GOOD);
        }
        EXPECT_EQ(At<VARTYPE>(block, c.offsets[1]), VT_BSTR);
        EXPECT_EQ(At<DWORD>(block, c.offsets[1] + 16), 6u) << "the BSTR's length in bytes";
        EXPECT_EQ(At<char16_t>(block, c.offsets[1] + 20), u'a');
    }
}

TEST_F(AdviseHolderTest, FailureStatusUncertainQualityAndSmallMedia)
{
    ThreeItems data;
    FORMATETC format = Format(GetStreamFormatDataTime());
    STGMEDIUM medium{};
    ASSERT_EQ(runtimeGroup->BuildDataStream(&format, 0, E_FAIL, 3, data.handles, data.times, data.qualities,
                                            data.values, data.results, &medium, TRUE, FALSE),
              S_OK);
    auto block = Bytes(medium.hGlobal);
    ReleaseStgMedium(&medium);
    ASSERT_EQ(block.size(), 20u) << "a failure status: the header alone";
    EXPECT_EQ(At<DWORD>(block, 4), 0u);
    EXPECT_EQ(At<HRESULT>(block, 16), E_FAIL);

    data.qualities[2] = OPC_QUALITY_UNCERTAIN;
    ASSERT_EQ(runtimeGroup->BuildDataStream(&format, 0, S_OK, 3, data.handles, data.times, data.qualities, data.values,
                                            data.results, &medium, TRUE, FALSE),
              S_OK);
    block = Bytes(medium.hGlobal);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(At<HRESULT>(block, 16), S_FALSE) << "an uncertain item makes the status S_FALSE";

    data.qualities[2] = 0x80; // neither bad nor uncertain
    ASSERT_EQ(runtimeGroup->BuildDataStream(&format, 0, S_OK, 3, data.handles, data.times, data.qualities, data.values,
                                            data.results, &medium, TRUE, FALSE),
              S_OK);
    block = Bytes(medium.hGlobal);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(At<HRESULT>(block, 16), S_OK);

    STGMEDIUM small{};
    small.tymed = TYMED_HGLOBAL;
    // One byte less than the 140 that these three items need. With FALSE the given block is used
    // as it is, so the call refuses it, and the block remains the test's to free.
    small.hGlobal = GlobalAlloc(GMEM_FIXED, 139);
    EXPECT_EQ(runtimeGroup->BuildDataStream(&format, 0, S_OK, 3, data.handles, data.times, data.qualities, data.values,
                                            data.results, &small, FALSE, FALSE),
              STG_E_MEDIUMFULL);
    GlobalFree(small.hGlobal);
    STGMEDIUM stream{};
    stream.tymed = TYMED_ISTREAM;
    EXPECT_EQ(runtimeGroup->BuildDataStream(&format, 0, S_OK, 3, data.handles, data.times, data.qualities, data.values,
                                            data.results, &stream, FALSE, FALSE),
              DV_E_TYMED);
    // A format that is not one of the streams gives E_INVALIDARG here, while DAdvise answers
    // DV_E_FORMATETC for the same value.
    FORMATETC other = Format(1);
    EXPECT_EQ(runtimeGroup->BuildDataStream(&other, 0, S_OK, 3, data.handles, data.times, data.qualities, data.values,
                                            data.results, &medium, TRUE, FALSE),
              E_INVALIDARG);
}

TEST_F(AdviseHolderTest, WriteCompleteStream)
{
    // A write result of S_FALSE travels as S_OK when every item is included.
    for (const BOOL includeAll : {TRUE, FALSE}) {
        // This layout has a 16-byte header without a size field, so the count is at 0 and the
        // transaction id at 8. Each item adds a handle and a result, 8 bytes, which gives 16 + 2 *
        // 8 = 32. Times, qualities and values are null because the stream does not carry them.
        OPCHANDLE handles[2] = {21, 22};
        HRESULT results[2] = {S_FALSE, E_FAIL};
        FORMATETC format = Format(GetStreamFormatWriteComplete());
        STGMEDIUM medium{};
        ASSERT_EQ(runtimeGroup->BuildDataStream(&format, 4, S_OK, 2, handles, nullptr, nullptr, nullptr, results,
                                                &medium, TRUE, includeAll),
                  S_OK);
        const auto block = Bytes(medium.hGlobal);
        ReleaseStgMedium(&medium);
        ASSERT_EQ(block.size(), 32u);
        EXPECT_EQ(At<DWORD>(block, 0), 2u);
        EXPECT_EQ(At<DWORD>(block, 4), 77u);
        EXPECT_EQ(At<DWORD>(block, 8), 4u);
        EXPECT_EQ(At<OPCHANDLE>(block, 16), 21u);
        // The S_FALSE of the first item turns into S_OK in the TRUE round and is kept in the FALSE
        // round. The E_FAIL of the second is the same in both.
        EXPECT_EQ(At<HRESULT>(block, 20), includeAll ? S_OK : S_FALSE);
        EXPECT_EQ(At<OPCHANDLE>(block, 24), 22u);
        EXPECT_EQ(At<HRESULT>(block, 28), E_FAIL);
    }
}

TEST_F(AdviseHolderTest, AdviseIsRefusedForWrongFormats)
{
    auto sink = Make<RecordingAdviseSink>();
    DWORD connection = 0;
    struct Case
    {
        FORMATETC format;
        HRESULT expected;
    };
    DVTARGETDEVICE device{};
    device.tdSize = sizeof(DVTARGETDEVICE);
    FORMATETC withDevice = Format(GetStreamFormatData());
    withDevice.ptd = &device;
    // Each case departs from an acceptable request in one point: an index of 0 instead of -1, a
    // target device, a stream medium, or an unknown clipboard format.
    for (const Case& c :
         {Case{Format(GetStreamFormatData(), TYMED_HGLOBAL, 0), DV_E_LINDEX}, Case{withDevice, DV_E_FORMATETC},
          Case{Format(GetStreamFormatData(), TYMED_ISTREAM), DV_E_TYMED}, Case{Format(1), DV_E_FORMATETC}}) {
        FORMATETC format = c.format;
        EXPECT_EQ(runtimeGroup->DAdvise(&format, 0, sink.Get(), &connection), c.expected);
    }
    // A refused request must not leave a connection behind.
    EXPECT_EQ(rg->HasDataAdvise(), S_FALSE);
}

TEST_F(AdviseHolderTest, AdvisedClientReceivesDataChangesAndRefreshes)
{
    auto node = NewNode(u"A");
    auto other = NewNode(u"B");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    FORMATETC query = Format(GetStreamFormatDataTime());
    // Kept in a variable because the test sets this item's value directly further down.
    auto item = NewItem(node.Get(), 1);
    Add(item.Get());
    Add(NewItem(other.Get(), 2).Get());
    Idle();
    EXPECT_EQ(runtimeGroup->QueryGetData(&query), DV_E_FORMATETC) << "no data change since the items changed";

    auto sink = Make<RecordingAdviseSink>();
    FORMATETC format = Format(GetStreamFormatDataTime());
    DWORD connection = 0;
    ASSERT_EQ(runtimeGroup->DAdvise(&format, 0, sink.Get(), &connection), S_OK);
    EXPECT_NE(connection, 0u);
    EXPECT_EQ(rg->HasDataAdvise(), S_OK);
    EXPECT_EQ(component->Counter(82), 1u);
    // The advise has to be in place before time moves on. Both items then go out in one stream,
    // and QueryGetData accepts the format it refused above.
    AdvanceMs(50);
    auto blocks = sink->Blocks();
    ASSERT_EQ(blocks.size(), 1u) << "an advise alone is a subscriber";
    EXPECT_EQ(At<DWORD>(blocks[0], 4), 2u);
    EXPECT_EQ(runtimeGroup->QueryGetData(&query), S_OK);
    EXPECT_GE(component->Counter(85), 1u);

    // A result of S_FALSE is left out of a rendering but kept in a refresh to one advise.
    HRESULT result = S_FALSE;
    WORD quality = OPC_QUALITY_GOOD;
    FILETIME time{5, 0};
    VARIANT value = I4(3);
    // Item 1 now carries S_FALSE, so GetData renders one item out of two and reports S_FALSE in
    // the header, while the refresh after it still sends both.
    item->UpdateValue(&result, &time, &time, &quality, &value);
    STGMEDIUM medium{};
    ASSERT_EQ(runtimeGroup->GetData(&query, &medium), S_OK);
    auto rendered = Bytes(medium.hGlobal);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(At<DWORD>(rendered, 4), 1u);
    EXPECT_EQ(At<HRESULT>(rendered, 16), S_FALSE);

    // The refresh goes to the named connection, and its 44 comes back as the transaction id at
    // offset 12. An unknown connection gets an error and adds no block, as the count of three
    // further down confirms.
    ASSERT_EQ(rg->SendAdviseRefresh(connection, kDataSourceCache, 44), S_OK);
    blocks = sink->Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(At<DWORD>(blocks[1], 4), 2u);
    EXPECT_EQ(At<DWORD>(blocks[1], 12), 44u);
    EXPECT_EQ(rg->SendAdviseRefresh(connection + 1000, kDataSourceCache, 45), CONNECT_E_NOCONNECTION);

    OPCHANDLE handles[2] = {1, 2};
    HRESULT results[2] = {S_OK, E_FAIL};
    // The connection was made for the format with times, yet it also carries a write-complete
    // stream. The second item's result is at 16 + 8 + 4 = 28.
    ASSERT_EQ(rg->SendAdviseStream(connection, GetStreamFormatWriteComplete(), 46, S_FALSE, 2, handles, nullptr,
                                   nullptr, nullptr, results),
              S_OK);
    blocks = sink->Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    ASSERT_EQ(blocks[2].size(), 32u);
    EXPECT_EQ(At<DWORD>(blocks[2], 0), 2u);
    EXPECT_EQ(At<DWORD>(blocks[2], 8), 46u);
    EXPECT_EQ(At<HRESULT>(blocks[2], 28), E_FAIL);

    // A connection ends once: the second call finds nothing and says so with OLE_E_NOCONNECTION,
    // not with the CONNECT_E_NOCONNECTION of a refresh.
    EXPECT_EQ(runtimeGroup->DUnadvise(connection), S_OK);
    EXPECT_EQ(runtimeGroup->DUnadvise(connection), OLE_E_NOCONNECTION);
    EXPECT_EQ(rg->HasDataAdvise(), S_FALSE);
}

TEST(DataAdviseHolder, AdviseUnadviseAndEnumeration)
{
    zrl::ComPtr<IDataAdviseHolder> holder;
    ASSERT_EQ(COPCDataAdviseHolder::CreateInstance(&holder), S_OK);
    zrl::ComPtr<IEnumSTATDATA> advises;
    ASSERT_EQ(holder->EnumAdvise(&advises), S_OK);
    STATDATA data{};
    // Starts at 9 so that the 0 proves Next wrote the count even though the list is empty.
    ULONG fetched = 9;
    EXPECT_EQ(advises->Next(1, &data, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    auto sink = Make<RecordingAdviseSink>();
    FORMATETC format = Format(GetStreamFormatData());
    DWORD first = 0;
    DWORD second = 0;
    // The same sink may be advised twice and gets two different connections. The flag is kept with
    // its connection, and the enumeration must give it back with the first entry.
    ASSERT_EQ(holder->Advise(nullptr, &format, ADVF_ONLYONCE, sink.Get(), &first), S_OK);
    ASSERT_EQ(holder->Advise(nullptr, &format, 0, sink.Get(), &second), S_OK);
    EXPECT_NE(first, second);
    ASSERT_EQ(holder->EnumAdvise(&advises), S_OK);
    STATDATA two[2] = {};
    ASSERT_EQ(advises->Next(2, two, &fetched), S_OK);
    EXPECT_EQ(two[0].dwConnection, first);
    EXPECT_EQ(two[0].advf, static_cast<DWORD>(ADVF_ONLYONCE));
    // Next hands out each sink with a reference of its own, which the caller must release or the
    // sink would never be destroyed.
    for (STATDATA& entry : two)
        entry.pAdvSink->Release();
    EXPECT_EQ(holder->Unadvise(0), OLE_E_NOCONNECTION);
    EXPECT_EQ(holder->Unadvise(first), S_OK);
    EXPECT_EQ(holder->Unadvise(first), OLE_E_NOCONNECTION);
    // The second advise is still registered here, so the null data object meets a holder that is
    // not empty.
    EXPECT_EQ(holder->SendOnDataChange(nullptr, 0, 0), S_OK);
}

} // namespace
