// A configuration database that goes bad under a running server: the check and a forced reload
// answer a traced failure, the file is left as it is, and the address space already loaded keeps
// serving its items.
#include "tests/Runtime/address_space_support.h"

#include <fstream>

using namespace astest;

namespace {

std::string Contents(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Overwrite(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct Damage
{
    const char* name;
    void (*apply)(const std::filesystem::path&);
};

const Damage kDamages[] = {
    {"garbage", [](const std::filesystem::path& f) { Overwrite(f, std::string(4096, '\x5A')); }},
    {"empty", [](const std::filesystem::path& f) { Overwrite(f, ""); }},
    {"third", [](const std::filesystem::path& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) / 3); }},
    {"three quarters",
     [](const std::filesystem::path& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) * 3 / 4); }},
};

class BadDatabaseTest : public AddressSpaceTest, public ::testing::WithParamInterface<Damage>
{
};

} // namespace

TEST_P(BadDatabaseTest, FailsClearlyAndKeepsTheLoadedItems)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(LoadAndAttach(), S_OK);
    auto node = Acquire(u"Device.F1.F2.Item");
    ASSERT_TRUE(node);

    GetParam().apply(db);
    const std::string damaged = Contents(db);
    // The periodic check never asks for a reload of a file it cannot read.
    WORD code = 0xFFFF;
    const HRESULT check = store->CheckForUpdate(&code);
    EXPECT_TRUE(FAILED(check) || code == OPC_CONFIG_UNCHANGED) << std::hex << check << " " << code;

    // A full reload forced anyway fails with a serious trace and hides nothing.
    host->traces.clear();
    const HRESULT load = Load(false);
    EXPECT_TRUE(FAILED(load) || load == S_FALSE) << std::hex << load;
    EXPECT_TRUE(host->HasTrace(800, u"Failed"));
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Item"));
    BOOL removed = TRUE;
    EXPECT_EQ(node->IsRemoved(&removed), S_OK);
    EXPECT_EQ(removed, FALSE);
    runtime->ReleaseItem(node.Get());
    EXPECT_EQ(Contents(db), damaged) << "the server changed the file it could not read";
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadDatabaseTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& param) {
                             std::string name = param.param.name;
                             for (char& c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });
