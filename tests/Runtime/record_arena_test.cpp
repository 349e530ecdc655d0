#include "Runtime/ZRLRecordArena.h"
#include "Runtime/ZRLRecords.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Item = zrl::ComObject<ZRLDataItemRecord>;

std::vector<zrl::ComPtr<Item>> MakeItems(std::size_t count)
{
    std::vector<zrl::ComPtr<Item>> items(count);
    for (auto& item : items)
        EXPECT_EQ(zrl::CreateObject(item), S_OK);
    return items;
}

// Records share blocks, and the blocks go back once their records have gone, whichever thread
// lets the last one go and in whatever order.
TEST(RecordArena, BlocksGoBackWithTheirLastRecord)
{
    const std::size_t before = zrl_records::LiveRecordBlocks();
    auto items = MakeItems(5000);
    const std::size_t during = zrl_records::LiveRecordBlocks();
    EXPECT_GT(during, before);
    EXPECT_LT(during - before, items.size() / 20) << "records share blocks";
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i]->SetID(static_cast<LONG>(i));

    // Every other record goes here, the rest on another thread; none overlaps another.
    for (std::size_t i = 0; i < items.size(); i += 2)
        items[i].Release();
    for (std::size_t i = 1; i < items.size(); i += 2) {
        LONG id = -1;
        ASSERT_EQ(items[i]->GetID(&id), S_OK);
        ASSERT_EQ(id, static_cast<LONG>(i));
    }
    std::thread other([&] { items.clear(); });
    other.join();
    // The thread's open block stays for the next records.
    EXPECT_LE(zrl_records::LiveRecordBlocks(), before + 1);

    auto again = MakeItems(10);
    EXPECT_LE(zrl_records::LiveRecordBlocks(), before + 1) << "the open block takes new records";
}

} // namespace
