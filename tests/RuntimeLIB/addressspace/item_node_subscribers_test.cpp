// The subscriber registry of an item node under a longer run of subscriptions and removals than
// the everyday one or two, checked after every step against a plain model: rate sources per key,
// the key's rate, the keys in the poll task, and which sinks a value reaches.
#include "tests/RuntimeLIB/addressspace/item_node_fixture.h"

#include <algorithm>
#include <set>
#include <tuple>

using namespace itemtest;

namespace {

TEST(ItemNodeSubscribers, RegistryFollowsEverySubscribeAndUnsubscribe)
{
    ItemNodeFixture f;
    auto node = f.CreateNode();
    const DWORD rates[] = {400, 100, 700};
    zrl::ComPtr<FakeRateSource> sources[3];
    for (int i = 0; i < 3; ++i)
        sources[i] = FakeRateSource::Make(rates[i]);
    zrl::ComPtr<FakeSink> sinks[4];
    for (auto& sink : sinks)
        sink = FakeSink::Make();

    // (subscribe?, source, key, sink)
    const std::tuple<bool, int, DWORD, int> steps[] = {
        {true, 0, 0, 0},  {true, 2, 5, 3},  {true, 1, 9, 2},  {true, 0, 0, 1},  {true, 1, 0, 2},
        {false, 1, 9, 2}, {true, 0, 5, 0},  {true, 1, 0, 3},  {true, 0, 0, 0},  {false, 0, 0, 0},
        {false, 0, 0, 1}, {false, 1, 0, 2}, {true, 2, 0, 1},  {false, 0, 5, 0}, {false, 0, 0, 0},
        {false, 1, 0, 3}, {true, 1, 9, 1},  {false, 2, 0, 1}, {false, 2, 5, 3}, {false, 1, 9, 1},
    };
    std::multiset<std::tuple<int, DWORD, int>> model;
    double sent = 0.0;
    for (std::size_t n = 0; n < std::size(steps); ++n) {
        SCOPED_TRACE(n);
        const auto [subscribe, source, key, sink] = steps[n];
        if (subscribe) {
            ASSERT_TRUE(SUCCEEDED(node->Subscribe(sources[source].Get(), key, sinks[sink].Get())));
            model.insert({source, key, sink});
        } else {
            ASSERT_TRUE(SUCCEEDED(node->Unsubscribe(sources[source].Get(), key, sinks[sink].Get())));
            model.erase(model.find({source, key, sink}));
        }

        DWORD total = 0;
        ASSERT_EQ(node->GetTotalRateSourceCount(&total), S_OK);
        std::set<std::pair<int, DWORD>> sourceKeys;
        std::set<DWORD> keys;
        for (const auto& [s, k, _] : model) {
            sourceKeys.insert({s, k});
            keys.insert(k);
        }
        EXPECT_EQ(total, sourceKeys.size());
        DWORD fastest = kItemNoRate;
        for (DWORD k : {0u, 5u, 9u}) {
            std::set<int> keySources;
            std::set<int> keySinks;
            for (const auto& [s, mk, sk] : model) {
                if (mk == k) {
                    keySources.insert(s);
                    keySinks.insert(sk);
                }
            }
            DWORD count = 99, rate = 0;
            ASSERT_EQ(node->GetRateSourceCount(k, &count), S_OK);
            EXPECT_EQ(count, keySources.size()) << "key " << k;
            DWORD expectedRate = kItemNoRate;
            for (int s : keySources)
                expectedRate = std::min(expectedRate, rates[s]);
            fastest = std::min(fastest, expectedRate);
            if (!keySources.empty()) {
                ASSERT_EQ(node->GetKeyRate(k, &rate), S_OK);
                EXPECT_EQ(rate, expectedRate) << "key " << k;
            }

            // A value of the key reaches each of its sinks once, and no other.
            std::size_t before[4];
            for (int i = 0; i < 4; ++i)
                before[i] = sinks[i]->Count();
            VARIANT value = R8(++sent);
            ASSERT_EQ(node->UpdateValue(k, FILETIME{1, 0}, FILETIME{1, 0}, 0xC0, &value, S_OK), S_OK);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(sinks[i]->Count() - before[i], keySinks.count(i)) << "key " << k << " sink " << i;
        }

        // The poll task of the fastest rate holds exactly the subscribed keys.
        std::set<DWORD> polled;
        for (const auto& task : f.runtime->AllTasks()) {
            for (const auto& [pairNode, pairKey] : task->Pairs()) {
                if (pairNode == static_cast<IOPCItemNode*>(node.Get())) {
                    DWORD taskRate = 0;
                    task->GetRate(&taskRate);
                    EXPECT_EQ(taskRate, fastest);
                    polled.insert(pairKey);
                }
            }
        }
        EXPECT_EQ(polled, keys);
    }
}

} // namespace
