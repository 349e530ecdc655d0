/*
 * Checks two structure sizes and how Win32 codes and success codes map to HRESULTs.
 */
#include "platform/com/types.h"

#include <gtest/gtest.h>

TEST(ComTypes, WindowsSizesAndResultHelpers)
{
    EXPECT_EQ(sizeof(VARIANT), 24u);
    EXPECT_EQ(sizeof(FILETIME), 8u);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_EQ(HRESULT_FROM_WIN32(2), MakeHResult(0x80070002u));
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}
