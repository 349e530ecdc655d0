// Asynchronous writes of both kinds race on one group: the pooled write operations and the group's
// locks must be taken in one order whoever runs the request.
#include "tests/RuntimeLIB/da/da_test_support.h"
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include <algorithm>
#include <thread>

namespace datest {
namespace {

using rgtest::RecordingCallback;

// One test lets two client threads issue requests on the same group at the same time, Write for
// the first item and WriteVQT for the second, and then waits for the recording callback to hear of
// every one. A deadlock shows as a blocked join or a timed-out wait, and a failed write shows in a
// completion's item result.
class AsyncIOStressTest : public GroupIOTest
{};

TEST_F(AsyncIOStressTest, WriteAndWriteVQTOnOneGroup)
{
    constexpr int kRounds = 200;
    zrl::ComPtr<IOPCAsyncIO3> io;
    ASSERT_EQ(group.items.As(io), S_OK);
    auto handles = AddItems({ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Flag", TRUE, 2)});
    IdlePolls();
    AttachDevice(handles[0], 0.0);
    AttachDevice(handles[1], 0.0);

    auto sink = rgtest::Make<RecordingCallback>();
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(group.items.As(container), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);

    // The two threads use separate transaction id ranges, 1 to 200 here and from 0x10000 in the
    // other, so no two requests share an id.
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_R8;
            value.dblVal = i;
            DWORD cancelID = 0;
            HRESULT* errors = nullptr;
            EXPECT_EQ(io->Write(1, &handles[0], &value, static_cast<DWORD>(i + 1), &cancelID, &errors), S_OK);
            CoTaskMemFree(errors);
        }
    });
    std::thread vqtWriter([&] {
        for (int i = 0; i < kRounds; ++i) {
            OPCITEMVQT vqt{};
            VariantInit(&vqt.vDataValue);
            vqt.vDataValue.vt = VT_BOOL;
            vqt.vDataValue.boolVal = i % 2 != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            vqt.bQualitySpecified = TRUE;
            vqt.wQuality = OPC_QUALITY_GOOD;
            DWORD cancelID = 0;
            HRESULT* errors = nullptr;
            EXPECT_EQ(io->WriteVQT(1, &handles[1], &vqt, static_cast<DWORD>(0x10000 + i), &cancelID, &errors), S_OK);
            CoTaskMemFree(errors);
        }
    });
    writer.join();
    vqtWriter.join();

    {
        // wait_for runs the predicate with sink->mutex held, so it reads calls directly. It must
        // see 2 * 200 = 400 calls of kind 'W'; calls of other kinds do not count. The inner scope
        // gives the mutex back before Calls() is used below.
        std::unique_lock lock(sink->mutex);
        const bool all = sink->changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::count_if(sink->calls.begin(), sink->calls.end(),
                                 [](const RecordingCallback::Call& call) { return call.kind == 'W'; }) == 2 * kRounds;
        });
        EXPECT_TRUE(all) << "every write completes";
    }
    for (const auto& call : sink->Calls())
        if (call.kind == 'W') {
            ASSERT_EQ(call.items.size(), 1u);
            EXPECT_EQ(call.items[0].result, S_OK);
        }

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

} // namespace
} // namespace datest
