// Rows moved and copied between two configurators with different databases: the peer process
// renders its rows as MIME data, the test process receives the same formats and bytes as the
// system would hand them over, and a request for the completion format travels back to the peer.
// Within one configurator, a move onto the rows' own parent or below themselves is refused.
#include "configurator/document/widgets/TransferMime.h"
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "tests/configurator/data/data_fixture.h"
#include "tests/support/database_builder.h"

#include <QApplication>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

// Qt's font set-up keeps a fontconfig pattern for the life of the process, and the application
// object, never destroyed here, keeps what its start allocated; the leak checker of the sanitizer
// build is told so.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:QApplicationPrivate::initialize\nleak:QColormap::initialize\n";
}

namespace {

using cfgtest::QueryText;
using namespace std::chrono_literals;

QApplication& App()
{
    static int argc = 1;
    static char name[] = "test_cfgdragdrop";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

void Exec(const zrl::test::ConfigurationDatabase& db, const char* sql)
{
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.Path().c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
    const std::string error = message == nullptr ? "" : message;
    sqlite3_free(message);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << error;
}

// The other configurator: commands on its standard input, answers line by line.
class Peer
{
public:
    explicit Peer(const std::string& database)
    {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = ZRL_PEER_PATH;
        std::string path = database;
        char* argv[] = {program.data(), path.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Peer()
    {
        Send("quit");
        ::close(in_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Send(const std::string& line)
    {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = ::write(in_, text.data(), text.size());
    }

    // The next line, or "" when none came within the time-out.
    std::string ReadLine(std::chrono::milliseconds timeout = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto at = buffer_.find('\n'); at != std::string::npos) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[4096];
            const ssize_t got = ::read(out_, chunk, sizeof chunk);
            if (got <= 0)
                return {};
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// The peer's rows as they arrive in this process; asking for a format the peer renders late
// passes the request on to the peer, as the system does for the program that owns the data.
class ReceivedMimeData : public QMimeData
{
public:
    ReceivedMimeData(Peer& peer, const std::string& kind, const std::string& name) : m_peer(peer)
    {
        m_peer.Send("rows " + kind + " " + name);
        for (std::string line = m_peer.ReadLine(); line != "end" && !line.empty(); line = m_peer.ReadLine()) {
            const auto first = line.find(' ', 7);
            const QString format =
                QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(line.substr(7, first - 7))));
            setData(format, QByteArray::fromHex(QByteArray::fromStdString(line.substr(first + 1))));
        }
    }
    std::vector<std::string> answers;

protected:
    QVariant retrieveData(const QString& format, QMetaType type) const override
    {
        const QVariant data = QMimeData::retrieveData(format, type);
        if (data.toByteArray().isEmpty()) {
            m_peer.Send("request " + format.toUtf8().toHex().toStdString());
            const_cast<ReceivedMimeData*>(this)->answers.push_back(m_peer.ReadLine());
        }
        return data;
    }

private:
    Peer& m_peer;
};

const char* const kSourcePlant = R"sql(
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (10, 1, 'Source', 1, '127.0.0.1', 9, 1, 1);
INSERT INTO Folders1 (ID, ParentID, Name, Sequence) VALUES (20, 10, 'F1', 1);
INSERT INTO DataItems2 (ID, ParentID, Name, Sequence, LocationType, ModbusType) VALUES (30, 20, 'T1', 1, 4, 3);
INSERT INTO DataItems2 (ID, ParentID, Name, Sequence, LocationType, ModbusType) VALUES (31, 20, 'T2', 2, 4, 3);
INSERT INTO Folders1 (ID, ParentID, Name, Sequence) VALUES (21, 10, 'F2', 2);
)sql";

const char* const kTargetPlant = R"sql(
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (10, 1, 'Target', 1, '127.0.0.2', 9, 1, 1);
)sql";

class TransferTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { App(); }

    void SetUp() override
    {
        Exec(source_, kSourcePlant);
        Exec(target_, kTargetPlant);
        ASSERT_TRUE(doc_.OpenDatabase(target_.Path().string())) << prompts_.All();
    }

    CTagLevel* Level(CTarnwickDoc& doc, const char* name)
    {
        for (CTagLevel* root : doc.GetRootLevel()->m_levels) {
            root->LoadChildren();
            for (CTagLevel* level : root->m_levels)
                if (doc.GetItemName(level) == name) {
                    level->LoadChildren();
                    return level;
                }
        }
        return nullptr;
    }

    zrl::test::ConfigurationDatabase source_;
    zrl::test::ConfigurationDatabase target_;
    cfgtest::ScriptedPrompts prompts_;
    CTarnwickDoc doc_;
};

TEST_F(TransferTest, CutInOneConfiguratorPastedInAnotherMovesTheRowsOnlyOnceAllArrived)
{
    Peer peer(source_.Path().string());
    ASSERT_EQ(peer.ReadLine(), "ready");
    ReceivedMimeData rows(peer, "cut", "F1");
    for (const CString& format :
         {doc_.GetDescriptorFormatName(), doc_.GetDataFormatName(), doc_.GetCompletionFormatName()})
        EXPECT_TRUE(rows.hasFormat(QString::fromStdString(format))) << format;

    // Not under a conversion root: nothing is pasted and the source keeps its rows.
    CMimeTransferData transfer(&rows);
    CTagLevel* conversions = nullptr;
    for (CTagLevel* root : doc_.GetRootLevel()->m_levels)
        if (root->GetTable()->m_tableName == "ConversionsRoot")
            conversions = root;
    ASSERT_NE(conversions, nullptr);
    EXPECT_FALSE(doc_.CanDrop(transfer, conversions));
    EXPECT_FALSE(doc_.DoPasteItems(transfer, conversions->GetObjectId()));
    EXPECT_TRUE(rows.answers.empty());

    CTagLevel* device = Level(doc_, "Target");
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(doc_.CanDrop(transfer, device));
    ASSERT_TRUE(doc_.DoPasteItems(transfer, device->GetObjectId())) << prompts_.All();
    EXPECT_EQ(QueryText(target_.Path(), "SELECT group_concat(Name, ',') FROM (SELECT d.Name FROM DataItems2 d "
                                        "JOIN Folders1 f ON d.ParentID = f.ID WHERE f.Name = 'F1' ORDER BY d.Name)"),
              "T1,T2");
    ASSERT_EQ(rows.answers, (std::vector<std::string>{"ok 0"}));
    EXPECT_EQ(QueryText(source_.Path(), "SELECT count(*) FROM Folders1 WHERE Name = 'F1'"), "0");
    EXPECT_EQ(QueryText(source_.Path(), "SELECT count(*) FROM DataItems2"), "0");
    EXPECT_EQ(QueryText(source_.Path(), "SELECT count(*) FROM Folders1 WHERE Name = 'F2'"), "1");
}

TEST_F(TransferTest, ADropCopiesOrMovesFromAnotherConfiguratorAndAnotherServersRowsAreRefused)
{
    Peer peer(source_.Path().string());
    ASSERT_EQ(peer.ReadLine(), "ready");
    CTagLevel* device = Level(doc_, "Target");
    ASSERT_NE(device, nullptr);

    ReceivedMimeData dragged(peer, "drag", "F2");
    EXPECT_EQ(DropActionFor(&doc_, &dragged, device->GetObjectId(), Qt::ControlModifier), Qt::CopyAction);
    EXPECT_EQ(DropActionFor(&doc_, &dragged, device->GetObjectId(), Qt::NoModifier), Qt::MoveAction);
    ASSERT_TRUE(DropRows(&doc_, &dragged, device->GetObjectId(), Qt::MoveAction)) << prompts_.All();
    EXPECT_EQ(QueryText(target_.Path(), "SELECT count(*) FROM Folders1 WHERE Name = 'F2'"), "1");
    // A drag is not a cut: its source deletes the rows itself when the drop moved them.
    EXPECT_TRUE(dragged.answers.empty());
    EXPECT_EQ(QueryText(source_.Path(), "SELECT count(*) FROM Folders1 WHERE Name = 'F2'"), "1");

    // The same rows under the formats of another server's configurator.
    QMimeData foreign;
    for (const QString& format : dragged.formats())
        foreign.setData(QString(format).replace("server=", "server={00000000-0000-0000-0000-000000000001}"),
                        dragged.data(format));
    EXPECT_EQ(DropActionFor(&doc_, &foreign, device->GetObjectId(), Qt::NoModifier), Qt::IgnoreAction);
    EXPECT_FALSE(DropRows(&doc_, &foreign, device->GetObjectId(), Qt::CopyAction));

    // Bytes that are no payload are refused with a message, and nothing is written.
    QMimeData broken;
    for (const QString& format : dragged.formats())
        broken.setData(format, format.contains("desc") ? dragged.data(format) : QByteArray("not rows"));
    EXPECT_FALSE(DropRows(&doc_, &broken, device->GetObjectId(), Qt::CopyAction));
    EXPECT_EQ(QueryText(target_.Path(), "SELECT count(*) FROM Folders1"), "1");
}

TEST_F(TransferTest, AMoveWithinOneDatabaseOntoItsOwnParentOrBelowItselfIsRefused)
{
    CTarnwickDoc doc;
    ASSERT_TRUE(doc.OpenDatabase(source_.Path().string())) << prompts_.All();
    CTagLevel* device = Level(doc, "Source");
    ASSERT_NE(device, nullptr);
    device->LoadChildren();
    CTagLevel* folder = nullptr;
    for (CTagLevel* level : device->m_levels)
        if (doc.GetItemName(level) == "F1")
            folder = level;
    ASSERT_NE(folder, nullptr);

    CTransferMimeData rows(&doc, {folder->GetObjectId()}, false);
    EXPECT_FALSE(DropRows(&doc, &rows, device->GetObjectId(), Qt::MoveAction));
    EXPECT_NE(prompts_.All().find("The destination item is the same as the source item."), std::string::npos)
        << prompts_.All();
    EXPECT_FALSE(DropRows(&doc, &rows, folder->GetObjectId(), Qt::MoveAction));
    EXPECT_EQ(QueryText(source_.Path(), "SELECT count(*) FROM Folders1"), "2");
    // A copy onto its own parent is a copy with a new name.
    ASSERT_TRUE(DropRows(&doc, &rows, device->GetObjectId(), Qt::CopyAction)) << prompts_.All();
    EXPECT_EQ(QueryText(source_.Path(), "SELECT count(*) FROM Folders1"), "3");
}

} // namespace
