// The hooks a program registers at its start, registered once for every test of this suite.
#include "RuntimeLIB/addressspace/OPCNameSpace.h"

#include <gtest/gtest.h>

namespace {

class Hooks : public ::testing::Environment
{
public:
    void SetUp() override { RegisterNameSpaceRuntimeHooks(); }
};

[[maybe_unused]] ::testing::Environment* const g_hooks = ::testing::AddGlobalTestEnvironment(new Hooks);

} // namespace
