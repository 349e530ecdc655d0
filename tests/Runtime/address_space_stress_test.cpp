// Address-space stress (run under the thread sanitizer): twenty threads resolve, browse and
// subscribe while the configuration is reloaded incrementally and fully underneath them.
#include "tests/Runtime/address_space_support.h"

#include <chrono>
#include <thread>

using namespace astest;

TEST_F(AddressSpaceTest, StressResolveBrowseAndSubscribeWhileReloading)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(LoadAndAttach(), S_OK);

    // Names that stay, names that a reload renames or deletes, and names that come and go.
    const std::vector<std::u16string> itemIDs = {u"Device.F1.F2.Item",    u"Device.F1.F2.Real", u"Device.F1.F2.F3.Deep",
                                                 u"Device.F1.F2.G3.Deep", u"Device.F1.F2.Dint", u"Device.F1.F2.Added0",
                                                 u"Device.F1.F2.Added1",  u"Device.Coil"};
    constexpr int kThreads = 20;
    constexpr int kMaxRounds = 2000; // per thread, should the reloads outlast it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::atomic<bool> done{false};
    std::atomic<int> errors{0};
    std::atomic<HRESULT> lastError{S_OK};
    std::atomic<int> stayingResolved{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto rate = Make<RateSource>();
            auto sink = Make<Sink>();
            LPWSTR point = nullptr;
            for (int round = 0; round < kMaxRounds && !done.load(); ++round) {
                const std::u16string& id = itemIDs[static_cast<std::size_t>(t + round) % itemIDs.size()];
                if (Resolves(id) && id == u"Device.F1.F2.Item")
                    stayingResolved.fetch_add(1);

                // One browse of F2 in pages of two; the tree may change between the pages.
                for (int page = 0; page < 8; ++page) {
                    const BrowsePage result = BrowseOnce(nameSpace.Get(), u"Device.F1.F2", &point, 2);
                    if (result.hr != S_OK || result.more == FALSE)
                        break;
                }
                CoTaskMemFree(point);
                point = nullptr;

                zrl::ComPtr<IOPCItemNode> node;
                if (FAILED(runtime->AcquireItem(nullptr, id.c_str(), &node)) || !node)
                    continue; // not in the tree at this moment
                // A reload may remove the node at any moment; only a live node must take part.
                const auto failedAlive = [&node, &lastError](HRESULT hr) {
                    BOOL removed = FALSE;
                    node->IsRemoved(&removed);
                    if (FAILED(hr) && removed == FALSE)
                        lastError.store(hr);
                    return FAILED(hr) && removed == FALSE;
                };
                // Threads share the node of an item ID: S_FALSE says another one is subscribed too,
                // and from Unsubscribe that another one still is.
                const HRESULT subscribed = node->Subscribe(rate.Get(), kItemKeyValue, sink.Get());
                if (failedAlive(subscribed))
                    errors.fetch_add(1);
                Deliver(node.Get(), round);
                if (SUCCEEDED(subscribed) && failedAlive(node->Unsubscribe(rate.Get(), kItemKeyValue, sink.Get())))
                    errors.fetch_add(1);
                runtime->ReleaseItem(node.Get());
            }
        });
    }

    // The configurator's edits, each taken in by the periodic check; every third load is full.
    int loads = 0;
    for (int i = 0; i < 9 && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string added = "Added" + std::to_string(i % 2);
        std::string edit = (i % 2 == 0 ? EditRow("Folders3", 1, "Name = 'G3'") : EditRow("Folders3", 1, "Name = 'F3'"));
        edit += AddRow("DataItems3", 1, added, "LocationType, ModbusType", "4, 3");
        if (i > 0)
            edit += DeleteRow("DataItems3", 6 + i - 1); // the item the previous round added
        RunSqlite(db, edit);
        if (i % 3 == 2) {
            EXPECT_EQ(Load(false), S_OK);
        } else {
            EXPECT_EQ(CheckAndLoad(), OPC_CONFIG_INCREMENTAL);
        }
        ++loads;
    }
    done.store(true);
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(loads, 9);
    EXPECT_EQ(errors.load(), 0) << std::hex << static_cast<unsigned>(lastError.load());
    EXPECT_GT(stayingResolved.load(), 0);
    // The tree ends as the last edit left it.
    EXPECT_TRUE(Resolves(u"Device.F1.F2.G3.Deep"));
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Added0"));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Added1"));
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Item"));
    DWORD count = 0;
    EXPECT_EQ(runtime->GetItemCount(&count), S_OK);
}
