/*
 * Checks that a UniqueVariant clears the value it holds once, and gives up that duty when the
 * value is released or moved. A counting object placed in the VARIANT makes this visible: its
 * count drops by one when the VARIANT holding it is cleared. Both tests start from one reference
 * of their own, so a final count of 1 means that no holder is left.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Counts its references, so a test sees whether a VARIANT holding it was cleared.
struct CountedUnknown final : IUnknown
{
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Does not delete at zero, because the tests keep the object on the stack.
    ULONG Release() override { return --refs; }
};

// Adds the reference that clearing value later gives back; value must be empty, since its old
// content is overwritten without a clear.
void Hold(VARIANT& value, CountedUnknown& object)
{
    object.AddRef();
    value.vt = VT_UNKNOWN;
    value.punkVal = &object;
}

TEST(UniqueVariant, ClearsWhatItOwnsUnlessReleased)
{
    enum class Ending
    {
        ScopeExit,
        Put,
        MoveAssignedOver,
        Released
    };
    const struct
    {
        Ending ending;
        ULONG refsAfter;
    } cases[] = {
        {Ending::ScopeExit, 1},
        {Ending::Put, 1},
        {Ending::MoveAssignedOver, 1},
        {Ending::Released, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ending));
        CountedUnknown object;
        VARIANT handed;
        VariantInit(&handed);
        {
            zrl::UniqueVariant value;
            Hold(*value, object);
            ASSERT_EQ(object.refs, 2u);
            switch (c.ending) {
            case Ending::ScopeExit:
                break;
            case Ending::Put:
                EXPECT_EQ(value.put()->vt, VT_EMPTY);
                EXPECT_EQ(object.refs, 1u);
                break;
            case Ending::MoveAssignedOver:
                value = zrl::UniqueVariant();
                EXPECT_EQ(value->vt, VT_EMPTY);
                EXPECT_EQ(object.refs, 1u);
                break;
            // The reference moves to handed, so the count stays 2 after the scope ends, until
            // VariantClear below brings it to 1.
            case Ending::Released:
                handed = value.release();
                EXPECT_EQ(value->vt, VT_EMPTY);
                break;
            }
        }
        EXPECT_EQ(object.refs, c.refsAfter);
        if (c.ending == Ending::Released) {
            EXPECT_EQ(handed.punkVal, &object);
            VariantClear(&handed);
            EXPECT_EQ(object.refs, 1u);
        }
    }
}

TEST(UniqueVariant, MoveHandsTheValueOnOnce)
{
    CountedUnknown object;
    {
        zrl::UniqueVariant first;
        Hold(*first, object);
        zrl::UniqueVariant second(std::move(first));
        EXPECT_EQ(first->vt, VT_EMPTY);
        EXPECT_EQ(second->punkVal, &object);
        zrl::UniqueVariant third;
        third = std::move(second);
        EXPECT_EQ(object.refs, 2u);
    }
    EXPECT_EQ(object.refs, 1u);
}

} // namespace
