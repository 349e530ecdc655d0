// DA 1.0 clients of a group: IOPCAsyncIO reads, writes, refreshes and cancels whose results come
// as data streams on the group's IDataObject advises, and the two cached tear-offs themselves.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "tests/RuntimeLIB/da/da_test_support.h"

#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/hglobal.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>

namespace datest {
namespace {

// Offsets in the streams: the data header (size, count, group, transaction, status) and its first
// item's client handle; the write-complete header (count, group, transaction, status) and its
// first record (client handle, result).
constexpr std::size_t kDataCount = 4;
constexpr std::size_t kDataTransaction = 12;
// The data header is five 4-byte fields, so the first item begins at 5 * 4 = 20. The transaction
// is the fourth field, hence 3 * 4 = 12.
constexpr std::size_t kDataFirstClient = 20;
constexpr std::size_t kWriteCount = 0;
constexpr std::size_t kWriteTransaction = 8;
// The write-complete header has no leading size field, so its fields sit 4 bytes earlier than in a
// data stream: transaction at 8, first record at 16. Passing the wrong transaction offset to
// WaitFor compares a different field and finds no proper match.
constexpr std::size_t kWriteFirstClient = 16;
constexpr std::size_t kWriteFirstResult = 20;

// Records the streams in arrival order, so a test can look one up by clipboard format and
// transaction id after the fact. A stream that arrives before the test starts waiting is therefore
// not lost.
class StreamSink : public zrl::ComObjectRoot, public IAdviseSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StreamSink)
    ZRL_INTERFACE_ENTRY(IAdviseSink)
    ZRL_END_INTERFACE_MAP()

    using Block = std::pair<CLIPFORMAT, std::vector<BYTE>>;

    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override
    {
        // The bytes are copied because the medium belongs to the caller and may be gone once this
        // call returns. A null medium, or one that is not global memory, is still recorded, as an
        // empty block.
        std::vector<BYTE> bytes;
        if (medium != nullptr && medium->tymed == TYMED_HGLOBAL) {
            const SIZE_T size = GlobalSize(medium->hGlobal);
            const BYTE* data = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
            if (data != nullptr)
                bytes.assign(data, data + size);
            GlobalUnlock(medium->hGlobal);
        }
        {
            // The inner scope drops the lock before notify_all, so a woken waiter can take the
            // mutex at once.
            std::lock_guard<std::mutex> guard(mutex);
            blocks.emplace_back(format->cfFormat, std::move(bytes));
        }
        changed.notify_all();
    }
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IMoniker*) override {}
    void OnSave() override {}
    void OnClose() override {}

    // Reads a field by memcpy, since the offset need not suit T's alignment. A field that would
    // run past the end reads as zero: a DWORD at offset 12 needs 16 bytes, so a 14-byte block
    // yields 0.
    template <class T>
    static T At(const std::vector<BYTE>& block, std::size_t offset)
    {
        T value{};
        if (offset + sizeof(T) <= block.size())
            std::memcpy(&value, block.data() + offset, sizeof(T));
        return value;
    }

    // Returns a copy of the first matching block, so the caller can read it without the lock while
    // later streams grow the vector. The result is empty if nothing matches within ten seconds.
    std::optional<Block> WaitFor(CLIPFORMAT format, DWORD transactionID, std::size_t offset)
    {
        std::unique_lock<std::mutex> guard(mutex);
        std::optional<Block> found;
        // The predicate runs under the lock before the first sleep and after each wake-up, which
        // covers streams already received as well as spurious wake-ups.
        changed.wait_for(guard, std::chrono::seconds(10), [&] {
            for (const auto& block : blocks)
                if (block.first == format && At<DWORD>(block.second, offset) == transactionID) {
                    found = block;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Counts what has arrived so far and does not wait. To show that a stream was not sent, let
    // the pending work finish first, or a late one goes unnoticed.
    size_t CountOf(CLIPFORMAT format, DWORD transactionID, std::size_t offset)
    {
        std::lock_guard<std::mutex> guard(mutex);
        size_t n = 0;
        for (const auto& block : blocks)
            n += block.first == format && At<DWORD>(block.second, offset) == transactionID ? 1 : 0;
        return n;
    }

    // Guards blocks, which is appended to in OnDataChange and searched by the test.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Block> blocks;
};

class DA10IOTest : public HeldGroupIOTest
{
protected:
    void SetUp() override
    {
        HeldGroupIOTest::SetUp();
        // The last argument is the client handle that comes back in the streams, so handles[0]
        // appears there as 1 and handles[1] as 2. The third item is added inactive, which the
        // refresh test relies on.
        handles = AddItems(
            {ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Flag", TRUE, 2), ItemDef(u"Line1.Count", FALSE, 3)});
        IdlePolls();
        ASSERT_EQ(group.items->QueryInterface(IOPCAsyncIO::kIID, reinterpret_cast<void**>(&io)), S_OK);
        ASSERT_EQ(group.items->QueryInterface(IDataObject::kIID, reinterpret_cast<void**>(&data)), S_OK);
        zrl::ComPtr<zrl::ComObject<StreamSink>> created;
        ASSERT_EQ(zrl::CreateObject(created), S_OK);
        sink = zrl::ComPtr<StreamSink>(created.Get());
    }
    // Runs even when an assertion in SetUp fails. The port may then be null, which is checked, and
    // connections is still empty, so data is not dereferenced. The interfaces are released before
    // the base class tears down what they came from.
    void TearDown() override
    {
        // A test that stops early can leave port->hold set, so held work is let through and
        // finished before the advises and the sink go away.
        if (port) {
            port->Release();
            IdleSecondScheduler();
        }
        for (DWORD connection : connections)
            data->DUnadvise(connection);
        sink.Release();
        io.Release();
        data.Release();
        HeldGroupIOTest::TearDown();
    }

    // Remembers the connection so that TearDown can end it. EXPECT is used because ASSERT needs a
    // function returning void; a failed advise therefore still returns its connection value,
    // normally 0.
    DWORD Advise(CLIPFORMAT format)
    {
        // TYMED_HGLOBAL matches the one medium type whose bytes OnDataChange copies.
        FORMATETC formatEtc{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        DWORD connection = 0;
        EXPECT_EQ(data->DAdvise(&formatEtc, 0, static_cast<IAdviseSink*>(sink.Get()), &connection), S_OK);
        connections.push_back(connection);
        return connection;
    }

    static constexpr OPCHANDLE kBadHandle = 0x7FFFFFF0;
    std::vector<OPCHANDLE> handles;
    zrl::ComPtr<IOPCAsyncIO> io;
    zrl::ComPtr<IDataObject> data;
    zrl::ComPtr<StreamSink> sink;
    std::vector<DWORD> connections;
};

TEST_F(DA10IOTest, TearOffsAreMadeOnceAndShareTheGroupsIdentity)
{
    zrl::ComPtr<IOPCAsyncIO> again;
    ASSERT_EQ(group.items->QueryInterface(IOPCAsyncIO::kIID, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again.Get(), io.Get());
    zrl::ComPtr<IDataObject> dataAgain;
    // Asked through the other tear-off rather than the group, to show that both lead to the same
    // cached object.
    ASSERT_EQ(io->QueryInterface(IDataObject::kIID, reinterpret_cast<void**>(&dataAgain)), S_OK);
    EXPECT_EQ(dataAgain.Get(), data.Get());
    // COM identity requires that IUnknown, queried from any interface of an object, gives the same
    // pointer.
    zrl::ComPtr<IUnknown> identity;
    ASSERT_EQ(data->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(group.items.Get()));
}

TEST_F(DA10IOTest, ReadsStreamTheirOwnTransactionIdsWithTheAcceptedItems)
{
    const CLIPFORMAT format = GetStreamFormatDataTime();
    const DWORD connection = Advise(format);
    AttachDevice(handles[0], 42.0);
    Deliver(handles[1], 0.0, HoursAgo(1));
    OPCHANDLE h[2] = {handles[0], kBadHandle};
    DWORD first = 0;
    DWORD second = 0;
    HRESULT* errors = nullptr;
    // One good and one bad handle give S_FALSE with a result for each position. The call still
    // starts a transaction for the good item.
    EXPECT_EQ(io->Read(connection, OPC_DS_DEVICE, 2, h, &first, &errors), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    // The caller owns the error array and must free it before the next call overwrites the
    // pointer.
    CoTaskMemFree(errors);
    EXPECT_EQ(io->Read(connection, OPC_DS_CACHE, 1, &handles[1], &second, &errors), S_OK);
    CoTaskMemFree(errors);
    // Zero is the transaction id carried by ordinary data-change streams, so a read must have a
    // nonzero id to be told apart from them.
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);

    auto device = sink->WaitFor(format, first, kDataTransaction);
    ASSERT_TRUE(device);
    // Two handles were passed but the refused one is left out, so the count is 1.
    EXPECT_EQ(StreamSink::At<DWORD>(device->second, kDataCount), 1u);
    EXPECT_EQ(StreamSink::At<OPCHANDLE>(device->second, kDataFirstClient), 1u);
    auto cache = sink->WaitFor(format, second, kDataTransaction);
    ASSERT_TRUE(cache);
    EXPECT_EQ(StreamSink::At<OPCHANDLE>(cache->second, kDataFirstClient), 2u);
    EXPECT_EQ(Counter(61), 2u);
}

TEST_F(DA10IOTest, TheConnectionMustBeAnAdviseInAFormatTheOperationCanUse)
{
    const DWORD dataConnection = Advise(GetStreamFormatData());
    const DWORD writeConnection = Advise(GetStreamFormatWriteComplete());
    // The outputs start with junk values so that the later zero and null prove the failing call
    // cleared them.
    DWORD transaction = 99;
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(io->Read(0x7777, OPC_DS_CACHE, 1, handles.data(), &transaction, &errors), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(transaction, 0u);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(io->Read(writeConnection, OPC_DS_CACHE, 1, handles.data(), &transaction, &errors),
              CONNECT_E_NOCONNECTION);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R8;
    EXPECT_EQ(io->Write(dataConnection, 1, handles.data(), &value, &transaction, &errors), CONNECT_E_NOCONNECTION);
    // The value 3 lies outside the data sources, cache (1) and device (2). The connection is a
    // valid one here, so the source alone causes the refusal.
    EXPECT_EQ(io->Read(dataConnection, static_cast<OPCDATASOURCE>(3), 1, handles.data(), &transaction, &errors),
              E_INVALIDARG);
    EXPECT_EQ(io->Read(dataConnection, OPC_DS_CACHE, 0, handles.data(), &transaction, &errors), E_INVALIDARG);
    EXPECT_EQ(io->Write(writeConnection, 1, handles.data(), nullptr, &transaction, &errors), E_INVALIDARG);
    EXPECT_EQ(io->Refresh(writeConnection, OPC_DS_CACHE, &transaction), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(transaction, 0u);
}

TEST_F(DA10IOTest, WriteCompletesWithAWriteCompleteStream)
{
    const CLIPFORMAT format = GetStreamFormatWriteComplete();
    const DWORD connection = Advise(format);
    // The device starts at 0.0, so finding 3.25 later proves that the write reached it.
    auto temp = AttachDevice(handles[0], 0.0);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R8;
    value.dblVal = 3.25;
    DWORD transaction = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Write(connection, 1, handles.data(), &value, &transaction, &errors), S_OK);
    CoTaskMemFree(errors);
    // S_OK from Write means the request was accepted; the item's own result comes in the stream.
    // Waiting for it also ensures that the device value is read after the write has finished.
    auto stream = sink->WaitFor(format, transaction, kWriteTransaction);
    ASSERT_TRUE(stream);
    EXPECT_EQ(StreamSink::At<DWORD>(stream->second, kWriteCount), 1u);
    EXPECT_EQ(StreamSink::At<OPCHANDLE>(stream->second, kWriteFirstClient), 1u);
    EXPECT_EQ(StreamSink::At<HRESULT>(stream->second, kWriteFirstResult), S_OK);
    EXPECT_EQ(temp->Value(), 3.25);
}

TEST_F(DA10IOTest, CancelOfAQueuedReadSendsNoStream)
{
    const CLIPFORMAT format = GetStreamFormatData();
    const DWORD connection = Advise(format);
    // The hold must be set before Read, or the operation could complete before Cancel reaches it.
    port->hold.store(true);
    DWORD transaction = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Read(connection, OPC_DS_CACHE, 1, handles.data(), &transaction, &errors), S_OK);
    CoTaskMemFree(errors);
    EXPECT_EQ(io->Cancel(transaction), S_OK);
    // A transaction can be cancelled once; the second attempt fails just like an id that was not
    // issued.
    EXPECT_EQ(io->Cancel(transaction), E_FAIL);
    EXPECT_EQ(io->Cancel(0xFFFFFFF0), E_FAIL);
    // The held work has to run to its end before counting, otherwise a count of 0 would prove
    // nothing.
    port->Release();
    IdleSecondScheduler();
    EXPECT_EQ(sink->CountOf(format, transaction, kDataTransaction), 0u);
}

TEST_F(DA10IOTest, RefreshStreamsTheActiveItemsOfAnActiveGroup)
{
    const CLIPFORMAT format = GetStreamFormatDataTime();
    const DWORD connection = Advise(format);
    Deliver(handles[0], 7.0, HoursAgo(1));
    DWORD transaction = 0;
    ASSERT_EQ(io->Refresh(connection, OPC_DS_CACHE, &transaction), S_OK);
    ASSERT_NE(transaction, 0u);
    auto stream = sink->WaitFor(format, transaction, kDataTransaction);
    ASSERT_TRUE(stream);
    // Two of the three items are active. The second has had no value delivered in this test, yet
    // it is still counted.
    EXPECT_EQ(StreamSink::At<DWORD>(stream->second, kDataCount), 2u);

    zrl::ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(group.items.As(state), S_OK);
    BOOL inactive = FALSE;
    DWORD revised = 0;
    // Null arguments leave the other settings alone, so the active state is the one thing changed.
    // The same refresh that worked above must now fail and reset transaction to 0.
    ASSERT_EQ(state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(io->Refresh(connection, OPC_DS_CACHE, &transaction), E_FAIL);
    EXPECT_EQ(transaction, 0u);
}

TEST_F(DA10IOTest, AnAdviseReceivesTheGroupsDataChanges)
{
    const CLIPFORMAT format = GetStreamFormatDataTime();
    // The value is delivered before the advise exists, so the stream awaited below has to come
    // from the new subscription picking up present values.
    Deliver(handles[0], 7.0, GetCurrentFileTime());
    Advise(format);
    auto stream = sink->WaitFor(format, 0, kDataTransaction);
    ASSERT_TRUE(stream) << "the first update with a subscriber sends every item";
    EXPECT_GE(StreamSink::At<DWORD>(stream->second, kDataCount), 1u);

    zrl::ComPtr<IEnumSTATDATA> advises;
    EXPECT_EQ(data->EnumDAdvise(&advises), S_OK);
    EXPECT_TRUE(advises);
    EXPECT_EQ(Counter(65), 1u);
    EXPECT_EQ(Counter(67), 1u);
}

TEST_F(DA10IOTest, RemovedGroupRefusesTheTearOffsOperations)
{
    const DWORD connection = Advise(GetStreamFormatData());
    // The client still holds io and data after the removal, so the objects stay alive and must
    // answer with E_FAIL.
    ASSERT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
    DWORD transaction = 0;
    HRESULT* errors = nullptr;
    EXPECT_EQ(io->Read(connection, OPC_DS_CACHE, 1, handles.data(), &transaction, &errors), E_FAIL);
    EXPECT_EQ(io->Refresh(connection, OPC_DS_CACHE, &transaction), E_FAIL);
    EXPECT_EQ(io->Cancel(1), E_FAIL);
    // This is the same format that was accepted before the removal, so the refusal comes from the
    // removed group and not from the format.
    FORMATETC formatEtc{GetStreamFormatData(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD another = 0;
    EXPECT_EQ(data->DAdvise(&formatEtc, 0, static_cast<IAdviseSink*>(sink.Get()), &another), E_FAIL);
    EXPECT_EQ(data->QueryGetData(&formatEtc), E_FAIL);
    zrl::ComPtr<IEnumSTATDATA> advises;
    EXPECT_EQ(data->EnumDAdvise(&advises), E_FAIL);
    EXPECT_EQ(data->DUnadvise(connection), E_FAIL);
    // The connection can no longer be unadvised, so it is dropped from the list and TearDown does
    // not try again.
    connections.clear();
}

} // namespace
} // namespace datest
