// Random and cut-off bytes into the text-reply parser and the event-message handler: nothing may
// crash or read outside the bytes given (run under the address sanitizer).
#include "Runtime/ZRLEventListener.h"
#include "Runtime/ZRLStatistics.h"

#include <gtest/gtest.h>

#include <random>

namespace {

constexpr int kRounds = 20000;

std::vector<BYTE> RandomBytes(std::mt19937& random, size_t maxSize, std::string_view alphabet)
{
    std::uniform_int_distribution<size_t> size(0, maxSize);
    std::uniform_int_distribution<int> pick(0, 3);
    std::uniform_int_distribution<size_t> letter(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<BYTE> bytes(size(random));
    for (auto& b : bytes)
        b = pick(random) == 0 ? static_cast<BYTE>(byte(random)) : static_cast<BYTE>(alphabet[letter(random)]);
    return bytes;
}

// A copy in a buffer of its own size, so that the sanitizer sees any read past the end.
template <class Check>
void OnExactCopy(const std::vector<BYTE>& bytes, Check check)
{
    std::unique_ptr<BYTE[]> copy(new BYTE[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    check(std::span<const BYTE>(copy.get(), bytes.size()));
}

TEST(TextFuzzTest, RepliesAndTheirPiecesNeverCrash)
{
    std::mt19937 random(20261217);
    const std::string valid = "%:0$:12 7 0 3 1 2 9 4 5 6;\r";
    for (int round = 0; round < kRounds; ++round) {
        std::vector<BYTE> bytes = RandomBytes(random, 300, "$%:;\r 0123456789.-PQ");
        if (round % 3 == 0) {
            // A valid reply cut off anywhere.
            const size_t cut = std::uniform_int_distribution<size_t>(0, valid.size())(random);
            bytes.assign(valid.begin(), valid.begin() + static_cast<long>(cut));
        }
        OnExactCopy(bytes, [](std::span<const BYTE> reply) {
            std::string payload;
            DWORD error = 0;
            const HRESULT hr = ZRLParseTextReply(reply, payload, error);
            ASSERT_TRUE(hr == S_OK || hr == E_INVALIDARG);
            ASSERT_LE(payload.size(), reply.size());
            if (const auto fields = ZRLSplitStatistics(payload)) {
                ASSERT_LE(fields->size(), 10u);
                for (const auto& field : *fields)
                    (void)ZRLParseStatistic(field);
            }
            if (const auto token = ZRLProductToken(payload)) {
                ASSERT_LE(token->size(), payload.size());
            }
        });
    }
}

TEST(TextFuzzTest, EventMessagesNeverCrash)
{
    std::mt19937 random(1205);
    ZRLEventListener listener(60000); // no runtime: a message that passes ends at the raise
    const std::string valid = "MESSAGE: Event\r\nPARAM: some event text\nrest";
    for (int round = 0; round < kRounds; ++round) {
        std::vector<BYTE> bytes = RandomBytes(random, 1000, "MESSAGE: EventPARM\n\r\xC3\xBC");
        if (round % 2 == 0) {
            const size_t cut = std::uniform_int_distribution<size_t>(0, valid.size())(random);
            bytes.assign(valid.begin(), valid.begin() + static_cast<long>(cut));
            bytes.insert(bytes.end(), bytes.size() % 7, static_cast<BYTE>(0xE2)); // cut UTF-8
        }
        OnExactCopy(bytes, [&](std::span<const BYTE> message) {
            const auto text = ZRLEventListener::ExtractEventText(message);
            if (text) {
                ASSERT_LE(text->size(), 2 * kZRLEventMaxText);
            }
            const HRESULT hr = listener.HandleMessage(message, u"actor");
            ASSERT_EQ(hr, text ? E_NOINTERFACE : S_FALSE);
        });
    }
}

} // namespace
