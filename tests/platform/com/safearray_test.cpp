/*
 * Exercises the SAFEARRAY functions through their public calls: layout and bounds, element types,
 * copying, locking, resizing, separate descriptor handling and allocation failure. Arrays are
 * mostly held in an ArrayPtr, whose deleter also checks that destruction succeeds, so a lock left
 * behind fails the test. Elements go in and come out as copies, which is why the tests free their
 * own strings and variants right after each put or get. Failure tests inject a failing allocation
 * inside a small scope and then check what state the array was left in.
 */
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Destroying a locked array fails, so the check here catches a lock that a test forgot to undo.
// unique_ptr skips the deleter for null.
struct ArrayDeleter
{
    void operator()(SAFEARRAY* psa) const { EXPECT_EQ(SafeArrayDestroy(psa), S_OK); }
};
using ArrayPtr = std::unique_ptr<SAFEARRAY, ArrayDeleter>;

// Counts references without deleting itself, since it lives on the stack. The count starts at 1
// for the test's own hold, so a return to 1 means that the array gave back what it took.
class Counted final : public IUnknown
{
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

// Gives a distinct string for each number, such as item13 for 13, so a misplaced element shows in
// the failure message.
std::u16string Text(int i)
{
    std::u16string s = u"item";
    for (char c : std::to_string(i))
        s += static_cast<char16_t>(c);
    return s;
}

TEST(SafeArray, BoundsAreKeptInReverseAndTheFirstIndexVariesFastest)
{
    // Dimension 1: 2 elements from 1; dimension 2: 3 from -1; dimension 3: 4 from 10.
    const SAFEARRAYBOUND bounds[3] = {{2, 1}, {3, -1}, {4, 10}};
    ArrayPtr psa(SafeArrayCreate(VT_I4, 3, bounds));
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa.get()), 3u);
    EXPECT_EQ(SafeArrayGetElemsize(psa.get()), 4u);
    EXPECT_EQ(psa->rgsabound[0].cElements, 4u); // the last dimension first
    EXPECT_EQ(psa->rgsabound[0].lLbound, 10);
    EXPECT_EQ(psa->rgsabound[2].lLbound, 1);

    // Lower and upper bound of each dimension, where upper is lower plus count minus 1: -1 + 3 - 1
    // = 1 for the second and 10 + 4 - 1 = 13 for the third.
    const LONG expected[3][2] = {{1, 2}, {-1, 1}, {10, 13}};
    for (UINT dim = 1; dim <= 3; ++dim) {
        LONG lo = 0;
        LONG hi = 0;
        ASSERT_EQ(SafeArrayGetLBound(psa.get(), dim, &lo), S_OK);
        ASSERT_EQ(SafeArrayGetUBound(psa.get(), dim, &hi), S_OK);
        EXPECT_EQ(lo, expected[dim - 1][0]) << dim;
        EXPECT_EQ(hi, expected[dim - 1][1]) << dim;
    }
    LONG ignored = 0;
    // Dimensions are numbered from 1, so 0 and 4 lie just outside on either side of a
    // three-dimensional array.
    EXPECT_EQ(SafeArrayGetLBound(psa.get(), 0, &ignored), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa.get(), 4, &ignored), DISP_E_BADINDEX);

    for (LONG k = 10; k <= 13; ++k)
        for (LONG j = -1; j <= 1; ++j)
            for (LONG i = 1; i <= 2; ++i) {
                const LONG index[3] = {i, j, k};
                // Packs the position into the digits: hundreds for i, tens for j counted from 0,
                // units for k counted from 0. Index {2, 1, 13} gives 200 + 20 + 3 = 223.
                const LONG value = 100 * i + 10 * (j + 1) + (k - 10);
                ASSERT_EQ(SafeArrayPutElement(psa.get(), index, &value), S_OK);
            }
    void* data = nullptr;
    // Access takes a lock along with the pointer, so it has to be paired with the unaccess call
    // below, or the deleter's destroy would fail.
    ASSERT_EQ(SafeArrayAccessData(psa.get(), &data), S_OK);
    const auto* values = static_cast<const LONG*>(data);
    EXPECT_EQ(values[0], 100); // {1, -1, 10}
    EXPECT_EQ(values[1], 200); // {2, -1, 10}: the first index moves first
    EXPECT_EQ(values[2], 110); // {1, 0, 10}
    EXPECT_EQ(values[6], 101); // {1, -1, 11}
    ASSERT_EQ(SafeArrayUnaccessData(psa.get()), S_OK);

    const LONG inside[3] = {2, 1, 13};
    LONG value = 0;
    ASSERT_EQ(SafeArrayGetElement(psa.get(), inside, &value), S_OK);
    EXPECT_EQ(value, 223);
    void* slot = nullptr;
    // The offset is (i - 1) + 2 * (j + 1) + 6 * (k - 10), here 1 + 4 + 18 = 23, the last of the 24
    // elements.
    ASSERT_EQ(SafeArrayPtrOfIndex(psa.get(), inside, &slot), S_OK);
    EXPECT_EQ(slot, &values[23]);
    // The four indices are below the first dimension, above the first, above the second and above
    // the third, with the other indices in range each time.
    for (const auto& outside : {std::array<LONG, 3>{0, 0, 10}, {3, 0, 10}, {1, 2, 10}, {1, 0, 14}})
        EXPECT_EQ(SafeArrayGetElement(psa.get(), outside.data(), &value), DISP_E_BADINDEX);
}

TEST(SafeArray, ElementTypesAndSizes)
{
    struct Expect
    {
        VARTYPE vt;
        UINT size;
        USHORT feature;
    };
    for (const Expect& e : {Expect{VT_UI1, 1, 0}, Expect{VT_BOOL, 2, 0}, Expect{VT_R8, 8, 0},
                            Expect{VT_BSTR, sizeof(BSTR), FADF_BSTR}, Expect{VT_VARIANT, 24, FADF_VARIANT},
                            Expect{VT_DECIMAL, 16, 0}, Expect{VT_UNKNOWN, sizeof(void*), FADF_UNKNOWN}}) {
        // The second argument is the lower bound and the third the count, so this vector has
        // indices 5 and 6.
        ArrayPtr psa(SafeArrayCreateVector(e.vt, 5, 2));
        ASSERT_NE(psa, nullptr);
        VARTYPE vt = VT_EMPTY;
        ASSERT_EQ(SafeArrayGetVartype(psa.get(), &vt), S_OK);
        EXPECT_EQ(vt, e.vt);
        EXPECT_EQ(SafeArrayGetElemsize(psa.get()), e.size);
        // Compared for equality, not bit by bit, so an unexpected extra flag fails the test as
        // well.
        EXPECT_EQ(psa->fFeatures, FADF_HAVEVARTYPE | e.feature);
    }
    // The next three types can't be stored as elements: VT_EMPTY and VT_NULL carry no data, and a
    // by-reference type isn't accepted.
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_I4 | VT_BYREF, 0, 1), nullptr);
    // The product is 2 to the 62nd elements of 24 bytes, more than 64 bits can hold. Cut to 64
    // bits it would be 0, so a size computed without an overflow check would look like a tiny
    // array.
    const SAFEARRAYBOUND huge[2] = {{0x80000000u, 0}, {0x80000000u, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_VARIANT, 2, huge), nullptr);
}

TEST(SafeArray, StringsVariantsAndInterfacesAreCopiedAndReleased)
{
    ArrayPtr strings(SafeArrayCreateVector(VT_BSTR, 0, 3));
    for (LONG i = 0; i < 3; ++i) {
        BSTR s = zrl::AllocBstr(Text(i));
        // A string is passed as the BSTR itself, not by its address. The same goes for interface
        // pointers further down, while numbers and variants are passed by address.
        ASSERT_EQ(SafeArrayPutElement(strings.get(), &i, s), S_OK);
        SysFreeString(s); // the array keeps its own copy
    }
    const LONG one = 1;
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(strings.get(), &one, &got), S_OK);
    EXPECT_EQ(zrl::BstrView(got), u"item1");
    // Puts the string back where it came from. This works because got is a separate copy, so
    // freeing the old element doesn't touch it.
    ASSERT_EQ(SafeArrayPutElement(strings.get(), &one, got), S_OK); // replaces (and frees) the old one
    SysFreeString(got);

    ArrayPtr variants(SafeArrayCreateVector(VT_VARIANT, 0, 2));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"value");
    ASSERT_EQ(SafeArrayPutElement(variants.get(), &one, &v), S_OK);
    VariantClear(&v);
    ASSERT_EQ(SafeArrayGetElement(variants.get(), &one, &v), S_OK);
    EXPECT_EQ(zrl::BstrView(v.bstrVal), u"value");
    VariantClear(&v);

    Counted object;
    {
        ArrayPtr objects(SafeArrayCreateVector(VT_UNKNOWN, 0, 2));
        // The count goes from 1 to 2 on the put and to 3 on the get. Releasing back leaves 2, and
        // destroying the array at the end of the scope drops the last one it held.
        ASSERT_EQ(SafeArrayPutElement(objects.get(), &one, static_cast<IUnknown*>(&object)), S_OK);
        EXPECT_EQ(object.refs, 2u);
        IUnknown* back = nullptr;
        ASSERT_EQ(SafeArrayGetElement(objects.get(), &one, &back), S_OK);
        EXPECT_EQ(back, &object);
        EXPECT_EQ(object.refs, 3u);
        back->Release();
    }
    EXPECT_EQ(object.refs, 1u);
}

TEST(SafeArray, LockedArraysAreNeitherDestroyedNorResized)
{
    ArrayPtr psa(SafeArrayCreateVector(VT_BSTR, 0, 2));
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa.get(), &data), S_OK);
    // A second lock on top of the one taken by the access call. Locks are counted, so both have to
    // be undone before the array can be destroyed.
    ASSERT_EQ(SafeArrayLock(psa.get()), S_OK);
    EXPECT_EQ(psa->cLocks, 2u);
    // The refused calls must leave the array whole, because psa still owns it and destroys it at
    // the end of the test.
    EXPECT_EQ(SafeArrayDestroy(psa.get()), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayDestroyData(psa.get()), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayDestroyDescriptor(psa.get()), DISP_E_ARRAYISLOCKED);
    const SAFEARRAYBOUND bigger{4, 0};
    EXPECT_EQ(SafeArrayRedim(psa.get(), &bigger), DISP_E_ARRAYISLOCKED);
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_BSTR;
    // The variant just borrows the array. Clearing it has to fail while the locks are held, and
    // the type must stay set, since a variant reset to empty would have lost track of an array
    // that still exists.
    holder.parray = psa.get();
    EXPECT_EQ(VariantClear(&holder), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(holder.vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(SafeArrayUnlock(psa.get()), S_OK);
    ASSERT_EQ(SafeArrayUnaccessData(psa.get()), S_OK);
    // The count is already back to 0, so one unlock too many is reported and doesn't wrap the
    // counter.
    EXPECT_EQ(SafeArrayUnlock(psa.get()), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, CopiesAreDeepAndCopyDataNeedsTheSameShape)
{
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 5}};
    ArrayPtr original(SafeArrayCreate(VT_BSTR, 2, bounds));
    // The second dimension runs from 5 to 6, so {1, 6} is the last element.
    const LONG at[2] = {1, 6};
    BSTR s = SysAllocString(u"first");
    ASSERT_EQ(SafeArrayPutElement(original.get(), at, s), S_OK);
    SysFreeString(s);

    SAFEARRAY* raw = nullptr;
    ASSERT_EQ(SafeArrayCopy(original.get(), &raw), S_OK);
    ArrayPtr copy(raw);
    EXPECT_EQ(copy->cLocks, 0u);
    EXPECT_EQ(std::memcmp(copy->rgsabound, original->rgsabound, 2 * sizeof(SAFEARRAYBOUND)), 0);
    // Changes the original after the copy was made. The copy must still say "first", which it
    // wouldn't if the two shared one string.
    s = SysAllocString(u"changed");
    ASSERT_EQ(SafeArrayPutElement(original.get(), at, s), S_OK);
    SysFreeString(s);
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(copy.get(), at, &got), S_OK);
    EXPECT_EQ(zrl::BstrView(got), u"first");
    SysFreeString(got);

    // Copies into an array that already has contents, so the old "first" is replaced by a new copy
    // of the source's string.
    ASSERT_EQ(SafeArrayCopyData(original.get(), copy.get()), S_OK);
    ASSERT_EQ(SafeArrayGetElement(copy.get(), at, &got), S_OK);
    EXPECT_EQ(zrl::BstrView(got), u"changed");
    SysFreeString(got);

    // Same counts as the original, but the second dimension starts at 6 and not at 5. Lower bounds
    // are part of the shape, so the copy is refused.
    const SAFEARRAYBOUND other[2] = {{2, 0}, {2, 6}};
    ArrayPtr shifted(SafeArrayCreate(VT_BSTR, 2, other));
    EXPECT_EQ(SafeArrayCopyData(original.get(), shifted.get()), E_INVALIDARG);
    // Same bounds but doubles for elements. Copying string pointers into them would make no sense,
    // even where both take 8 bytes.
    ArrayPtr numbers(SafeArrayCreate(VT_R8, 2, bounds));
    EXPECT_EQ(SafeArrayCopyData(original.get(), numbers.get()), E_INVALIDARG);

    // raw still holds the earlier pointer, so finding null afterwards shows that the call wrote to
    // it.
    ASSERT_EQ(SafeArrayCopy(nullptr, &raw), S_OK);
    EXPECT_EQ(raw, nullptr);
}

// Just the last dimension can change. It varies slowest, so growing it appends at the end and
// shrinking cuts from the end, and the remaining elements keep their offsets.
TEST(SafeArray, RedimChangesTheLastDimensionAndKeepsIndices)
{
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    ArrayPtr psa(SafeArrayCreate(VT_BSTR, 2, bounds));
    for (LONG j = 1; j <= 3; ++j)
        for (LONG i = 0; i < 2; ++i) {
            const LONG index[2] = {i, j};
            BSTR s = zrl::AllocBstr(Text(10 * i + j));
            ASSERT_EQ(SafeArrayPutElement(psa.get(), index, s), S_OK);
            SysFreeString(s);
        }
    const SAFEARRAYBOUND longer{5, 1};
    ASSERT_EQ(SafeArrayRedim(psa.get(), &longer), S_OK);
    LONG hi = 0;
    ASSERT_EQ(SafeArrayGetUBound(psa.get(), 2, &hi), S_OK);
    EXPECT_EQ(hi, 5);
    const LONG kept[2] = {1, 3};
    const LONG added[2] = {1, 5};
    BSTR got = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa.get(), kept, &got), S_OK);
    EXPECT_EQ(zrl::BstrView(got), u"item13");
    SysFreeString(got);
    // Slots gained by growing are null strings. got held another pointer before, so the null
    // really comes from the array.
    ASSERT_EQ(SafeArrayGetElement(psa.get(), added, &got), S_OK);
    EXPECT_EQ(got, nullptr);

    const SAFEARRAYBOUND shorter{1, 1}; // drops (and frees) the strings of 2 and 3
    ASSERT_EQ(SafeArrayRedim(psa.get(), &shorter), S_OK);
    const LONG first[2] = {1, 1};
    ASSERT_EQ(SafeArrayGetElement(psa.get(), first, &got), S_OK);
    EXPECT_EQ(zrl::BstrView(got), u"item11");
    SysFreeString(got);
    EXPECT_EQ(SafeArrayGetElement(psa.get(), kept, &got), DISP_E_BADINDEX);

    {
        // Makes the first allocation fail. The resize must then leave the old bounds standing,
        // which the upper bound of 1 confirms below.
        zrl::ScopedAllocationFailure fail(1);
        EXPECT_EQ(SafeArrayRedim(psa.get(), &longer), E_OUTOFMEMORY);
    }
    ASSERT_EQ(SafeArrayGetUBound(psa.get(), 2, &hi), S_OK);
    EXPECT_EQ(hi, 1);
}

TEST(SafeArray, DescriptorAndDataCanBeManagedSeparately)
{
    SAFEARRAY* psa = nullptr;
    // The descriptor comes without data. The element size and the bounds have to be filled in
    // before the data is allocated, because the size is worked out from them: 3 * 2 * 8 = 48
    // bytes.
    ASSERT_EQ(SafeArrayAllocDescriptor(2, &psa), S_OK);
    psa->cbElements = sizeof(double);
    psa->rgsabound[0] = {3, 0};
    psa->rgsabound[1] = {2, 0};
    VARTYPE vt = VT_I4;
    // An array made this way has no recorded element type, so asking for it fails and doesn't
    // guess from the size.
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), E_INVALIDARG);
    ASSERT_EQ(SafeArrayAllocData(psa), S_OK);
    // The data is already there. A second allocation would lose the first block, so it is refused.
    EXPECT_EQ(SafeArrayAllocData(psa), E_INVALIDARG);
    EXPECT_EQ(zrl::SafeArrayElementCount(psa), 6u);
    ASSERT_EQ(SafeArrayDestroyData(psa), S_OK);
    EXPECT_EQ(psa->pvData, nullptr);
    ASSERT_EQ(SafeArrayDestroyDescriptor(psa), S_OK);

    EXPECT_EQ(SafeArrayAllocDescriptor(0, &psa), E_INVALIDARG);
    // This variant of the call records the element type. The array never gets data, and destroying
    // it has to work all the same.
    ASSERT_EQ(SafeArrayAllocDescriptorEx(VT_VARIANT, 1, &psa), S_OK);
    ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_VARIANT);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, EveryAllocationFailureIsReportedWithoutLeaks)
{
    // Fails the first allocation, then the second, and so on until creation succeeds, so each
    // allocation inside the call gets its turn. The limit keeps a call that never succeeds from
    // looping forever.
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 10u);
        SAFEARRAY* psa;
        {
            // The scope ends the injected failure before the result is checked or destroyed, so
            // those steps run with normal allocation.
            zrl::ScopedAllocationFailure fail(n);
            psa = SafeArrayCreateVector(VT_VARIANT, 0, 4);
        }
        if (psa != nullptr) {
            EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
            break;
        }
    }

    ArrayPtr source(SafeArrayCreateVector(VT_VARIANT, 0, 3));
    for (LONG i = 0; i < 3; ++i) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        // Strings inside the variants make the copy allocate for each element, so failures can
        // also strike halfway through the elements.
        v.bstrVal = zrl::AllocBstr(Text(i));
        ASSERT_EQ(SafeArrayPutElement(source.get(), &i, &v), S_OK);
        VariantClear(&v);
    }
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 20u);
        SAFEARRAY* copy = reinterpret_cast<SAFEARRAY*>(&n); // must be reset to null on failure
        HRESULT hr;
        {
            zrl::ScopedAllocationFailure fail(n);
            hr = SafeArrayCopy(source.get(), &copy);
        }
        if (hr == S_OK) {
            EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(copy, nullptr);
    }

    ArrayPtr target(SafeArrayCreateVector(VT_VARIANT, 0, 3));
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 20u);
        HRESULT hr;
        {
            zrl::ScopedAllocationFailure fail(n);
            // The same target is reused after each failed attempt, so a failure must leave it in a
            // state that the next copy can overwrite.
            hr = SafeArrayCopyData(source.get(), target.get());
        }
        if (hr == S_OK)
            break;
        EXPECT_EQ(hr, E_OUTOFMEMORY);
    }
    const LONG two = 2;
    VARIANT v;
    ASSERT_EQ(SafeArrayGetElement(target.get(), &two, &v), S_OK);
    EXPECT_EQ(zrl::BstrView(v.bstrVal), u"item2");
    VariantClear(&v);
}

} // namespace
