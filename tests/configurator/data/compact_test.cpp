// Compact/Repair never loses the database: whatever step fails (its name, the backup, the folder,
// a full disk), the file stays byte for byte as it was, and a success leaves every row in place.
#include "data_fixture.h"

#include "platform/db/database_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/resource.h>

using cfgtest::ExecSql;
using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

namespace {

std::string Bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes past `bytes` in any file fail as on a full disk, until the object goes.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = SIG_DFL;
};

enum class Obstacle
{
    None,
    BackupNameTaken,   // a folder holds the backup's name
    NoTemporaryName,   // the name leaves no room for a temporary file beside it
    DiskFullOnBackup,  // the backup copy cannot be written whole
    DiskFullOnCompact, // the compacted copy cannot be written whole
};

struct CompactCase
{
    const char* name;
    const char* file;
    bool backup;
    Obstacle obstacle;
    const char* backupFile; // where the backup is expected on success ("" for none)
};

void PrintTo(const CompactCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class CompactFailures : public ::testing::TestWithParam<CompactCase>
{};

TEST_P(CompactFailures, TheDatabaseSurvivesEveryStep)
{
    const CompactCase& c = GetParam();
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase built;
    std::string fileName = c.file;
    if (c.obstacle == Obstacle::NoTemporaryName)
        fileName = std::string(247, 'n') + ".mdb";
    const std::filesystem::path file = built.Dir().Path() / fileName;
    if (file != built.Path())
        std::filesystem::copy_file(built.Path(), file);
    std::string rows;
    for (int i = 0; i < 300; ++i)
        rows += "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (" + std::to_string(1000 + i) + ", 1, 'D" +
                std::to_string(i) + "', 1);";
    ExecSql(file, rows + "DELETE FROM Devices WHERE ID > 1009; PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string before = Bytes(file);
    ASSERT_FALSE(before.empty());
    const std::string devices =
        QueryText(file, "SELECT group_concat(Name, '|') FROM (SELECT Name FROM Devices ORDER BY ID)");
    if (c.obstacle == Obstacle::BackupNameTaken)
        std::filesystem::create_directories(GetBackupPath(file) / "in-the-way");

    CDBConnect connection;
    ULONGLONG sizeBefore = 0, sizeAfter = 0;
    BOOL ok = FALSE;
    {
        const bool full = c.obstacle == Obstacle::DiskFullOnBackup || c.obstacle == Obstacle::DiskFullOnCompact;
        // The compacted copy is smaller than the file; the backup is as large as it.
        const rlim_t limit = c.obstacle == Obstacle::DiskFullOnBackup ? before.size() / 2 : 8192;
        std::optional<FileSizeLimit> disk;
        if (full)
            disk.emplace(limit);
        ok = connection.CompactDatabaseFile(file, c.backup ? TRUE : FALSE, sizeBefore, sizeAfter);
    }
    EXPECT_TRUE(std::filesystem::exists(file)) << prompts.All();
    if (c.obstacle == Obstacle::None) {
        EXPECT_TRUE(ok) << prompts.All();
        EXPECT_EQ(QueryText(file, "SELECT group_concat(Name, '|') FROM (SELECT Name FROM Devices ORDER BY ID)"),
                  devices);
        EXPECT_EQ(QueryText(file, "PRAGMA integrity_check"), "ok");
        EXPECT_LT(sizeAfter, sizeBefore);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(prompts.All().find("Can't "), std::string::npos) << prompts.All();
        EXPECT_TRUE(Bytes(file) == before) << "the database was changed";
    }
    if (*c.backupFile != '\0') {
        const auto backup = file.parent_path() / c.backupFile;
        EXPECT_EQ(GetBackupPath(file), backup);
        EXPECT_EQ(QueryText(backup, "SELECT group_concat(Name, '|') FROM (SELECT Name FROM Devices ORDER BY ID)"),
                  devices);
    }
    // No temporary file stays behind.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Compact, CompactFailures,
    ::testing::Values(CompactCase{"WithExtension", "config.mdb", true, Obstacle::None, "config.~db"},
                      CompactCase{"NoExtension", "cfgdb", true, Obstacle::None, "cfgdb.~db"},
                      CompactCase{"ABackupItself", "config.~db", true, Obstacle::None, "config.~db.~db"},
                      CompactCase{"NoExtensionNoBackup", "cfgdb", false, Obstacle::None, ""},
                      CompactCase{"BackupNameTaken", "cfgdb", true, Obstacle::BackupNameTaken, ""},
                      CompactCase{"NoTemporaryName", "", false, Obstacle::NoTemporaryName, ""},
                      CompactCase{"DiskFullOnBackup", "cfgdb", true, Obstacle::DiskFullOnBackup, ""},
                      CompactCase{"DiskFullOnCompact", "cfgdb", false, Obstacle::DiskFullOnCompact, ""}),
    [](const ::testing::TestParamInfo<CompactCase>& each) { return std::string(each.param.name); });

TEST(CompactCopy, ADatabaseIsNeverCopiedOntoItself)
{
    zrl::test::ConfigurationDatabase db;
    const std::string before = Bytes(db.Path());
    CDBErrorInfo errors;
    for (const auto& target : {db.Path(), db.Dir().Path() / "." / db.Path().filename()}) {
        EXPECT_TRUE(FAILED(zrl::db::CopyDatabase(db.Path(), target, errors)));
        EXPECT_NE(errors.Text().find("onto itself"), std::string::npos) << errors.Text();
        EXPECT_TRUE(Bytes(db.Path()) == before);
    }
}
