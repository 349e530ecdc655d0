// A configuration edited through the data layer loads in the server's store: a full load sees the
// rows, an incremental load sees exactly the adds, renames and deletions made afterwards.
#include "configurator/data/IDs.h"
#include "configurator/data/TagItem.h"
#include "configurator/data/Transactions.h"
#include "tests/Runtime/dbexchange_fixture.h"

namespace {

// What the document does around the data layer's rows: IDs, Sequence numbers, deletion records.
class Editor
{
public:
    // The order matters: the session exists only once the database is connected, the sequence and
    // deletion helpers work on that session, and the tree is loaded last.
    explicit Editor(const std::filesystem::path& db)
    {
        database.SetConnection(std::make_unique<CDBConnect>());
        EXPECT_TRUE(database.GetConnection().Connect(db.string()));
        CSession& session = *database.GetConnection().GetSession();
        sequences.Attach(session);
        deleted.Open(session);
        // Both helpers get the same set of tables, so a table that Add draws a Sequence number for
        // is also one whose rows Remove can record.
        for (CDataAccessBase* table : database.GetConnection().GetTables().m_tables)
            if (table->m_kind != kTableKindRoot) {
                sequences.RegisterTable(table);
                deleted.RegisterTable(table);
            }
        manager.SetSession(&session);
        manager.SetConnection(&database.GetConnection());
        root = std::make_unique<CRootLevel>(&database);
        root->LoadChildren();
    }
    // The tree goes first while its database is still connected, then both helpers let go of the
    // session. The database member is declared first, so it is destroyed last.
    ~Editor()
    {
        root.reset();
        sequences.Detach();
        deleted.Close();
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    // Row can't be deduced from the arguments, so callers name it. The parent needs its own ID
    // already, because that value becomes ParentID; build the tree from the top down.
    template <class Row>
    Row* Add(CTagLevel* parent, const char* table, const char* name,
             std::initializer_list<std::pair<const char*, LONG>> values = {})
    {
        // The object lives until the function returns, so the ID, the Sequence number and the save
        // all fall within its scope.
        CTransactionOb transaction(manager, 1);
        CDataAccessBase* t = database.GetConnection().GetTables().FindTable(table);
        auto* row = new Row;
        row->Create(parent, t, nullptr, &database, TRUE);
        row->SetValue(row->GetColumnIndex("ID"), database.GetConnection().GetIDAllocator()->GetID(table));
        row->SetValue(row->GetColumnIndex("ParentID"), parent->GetID());
        row->SetValue(row->GetColumnIndex("Name"), COleVariant(std::string_view(name)));
        // The counter's key is the table name behind a dollar sign: a row of DataItems1 draws from
        // "$DataItems1".
        row->SetValue(row->GetColumnIndex("Sequence"),
                      COleVariant(LONG{sequences.GetNextValue("$" + std::string(table))}));
        for (const auto& [column, value] : values)
            row->SetValue(row->GetColumnIndex(column), COleVariant(value));
        EXPECT_TRUE(row->Save());
        parent->AddChild(row);
        return row;
    }

    // A new name alone is not enough: the row also takes the next Sequence number of its table, as
    // an added row does.
    void Rename(CTagItem* row, const char* name)
    {
        CTransactionOb transaction(manager, 2);
        row->BeginEdit();
        row->SetValue(row->GetColumnIndex("Name"), COleVariant(std::string_view(name)));
        row->SetValue(row->GetColumnIndex("Sequence"),
                      COleVariant(LONG{sequences.GetNextValue("$" + row->GetTable()->GetEffectiveTableName())}));
        EXPECT_TRUE(row->Save());
    }

    // The deletion is recorded while the row object still exists, and the parent drops its pointer
    // before the object is freed. The caller's pointer is dangling afterwards.
    void Remove(CTagItem* row)
    {
        CTransactionOb transaction(manager, 3);
        EXPECT_TRUE(row->Delete());
        deleted.AddDeletedObject(row, TRUE);
        row->GetParent()->RemoveChild(row);
        delete row;
    }

    CTagLevel* Space() { return root->m_levels.front(); }

    CDocDatabase database;
    CModifiedSequences sequences;
    CDeletedObjects deleted;
    CTransactionObjectsManager manager;
    std::unique_ptr<CRootLevel> root;
};

} // namespace

namespace dbxtest {

TEST_F(ExchangeTest, EditsOfTheDataLayerReachTheServersIncrementalLoad)
{
    Editor editor(db);
    auto* device = editor.Add<CTagLevel>(editor.Space(), "Devices", "Device");
    editor.Add<CTagItem>(device, "DataItems1", "Item", {{"LocationType", 4}, {"ModbusType", 3}});
    auto* gone = editor.Add<CTagItem>(device, "DataItems1", "Gone", {{"LocationType", 4}, {"ModbusType", 3}});
    auto* folder = editor.Add<CTagLevel>(device, "Folders1", "F1");
    editor.Add<CTagItem>(folder, "DataItems2", "Deep", {{"LocationType", 4}, {"ModbusType", 3}});
    ASSERT_EQ(Load(), S_OK);
    EXPECT_TRUE(Resolves(u"Device.Item"));
    EXPECT_TRUE(Resolves(u"Device.Gone"));
    EXPECT_TRUE(Resolves(u"Device.F1.Deep"));

    editor.Add<CTagItem>(device, "DataItems1", "Added", {{"LocationType", 4}, {"ModbusType", 3}});
    // The search goes by name, so it has to run before the rename.
    CTagItem* item = device->FindChild(editor.database.GetConnection().GetTables().FindTable("DataItems1"), "Item");
    ASSERT_NE(item, nullptr);
    editor.Rename(item, "Renamed");
    editor.Remove(gone);
    Reload();
    EXPECT_TRUE(Resolves(u"Device.Added"));
    EXPECT_TRUE(Resolves(u"Device.Renamed"));
    // Two old names must vanish for different reasons: Item was renamed, Gone was deleted.
    EXPECT_FALSE(Resolves(u"Device.Item"));
    EXPECT_FALSE(Resolves(u"Device.Gone"));
    EXPECT_TRUE(Resolves(u"Device.F1.Deep"));

    // A whole folder deleted: the database cascades, the server hides the subtree.
    editor.Remove(folder);
    Reload();
    // Only the folder went through Remove; Deep has no deletion record made by this test, yet its
    // path must stop resolving.
    EXPECT_FALSE(Resolves(u"Device.F1.Deep"));
    EXPECT_TRUE(Resolves(u"Device.Added"));
}

} // namespace dbxtest
