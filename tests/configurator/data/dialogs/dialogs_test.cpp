// The data layer's dialogs, driven offscreen: what each gathers goes back into its request, and
// the Qt prompts answer the data layer's questions.
#include "configurator/data/DBConnect.h"
#include "configurator/data/dialogs/DataDialogs.h"
#include "configurator/sensor/TarnwickTables.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>

#include <cstdlib>

namespace {

// The schema's tables, handed to the data layer before any test connects, as the document does.
[[maybe_unused]] const bool kSchemaTablesRegistered = (RegisterTarnwickTables(), true);

QApplication& App()
{
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals.
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    // The last argument, 0, leaves a platform already set in the environment in force.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Never destroyed: tearing Qt down among the other static objects at exit is not safe.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs `act` on the modal widget once the next dialog is open.
void WhenModal(std::function<void(QWidget*)> act)
{
    // A zero timer fires when an event loop next runs, which is the dialog's own loop. It must
    // therefore be queued before the call that opens the dialog, since that call blocks until the
    // dialog is closed.
    QTimer::singleShot(0, [act] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        act(modal);
    });
}

} // namespace

TEST(DataDialogs, CompactRepairGathersItsAnswers)
{
    App();
    CCompactRepairRequest request;
    // With no open database on offer, the dialog has to fall back to the choice of another file.
    request.offerOpenDatabase = FALSE;
    CCompactRepairDlg dialog(request);
    EXPECT_FALSE(dialog.OpenDatabaseButton()->isEnabled());
    EXPECT_TRUE(dialog.OtherDatabaseButton()->isChecked());
    EXPECT_FALSE(dialog.PasswordEdit()->isEnabled()); // blank password by default
    dialog.accept();                                  // nothing chosen: stays open
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    dialog.PathEdit()->setText("/data/other.mdb");
    dialog.BlankPasswordBox()->setChecked(false);
    EXPECT_TRUE(dialog.PasswordEdit()->isEnabled());
    dialog.PasswordEdit()->setText("secret");
    dialog.BackupBox()->setChecked(false);
    dialog.accept();
    // The same dialog accepts now that a path is present, and only then are the answers looked for
    // in `request`.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(request.otherDatabase, "/data/other.mdb");
    EXPECT_EQ(request.password, "secret");
    // The test never enters a user name, so "Admin" is the default that comes through.
    EXPECT_EQ(request.userName, "Admin");
    EXPECT_FALSE(request.backup);
    EXPECT_FALSE(request.useOpenDatabase);

    // The opposite case: the open database is offered and chosen, so the path field is disabled
    // and accept needs no path.
    CCompactRepairRequest open;
    open.offerOpenDatabase = TRUE;
    open.useOpenDatabase = TRUE;
    CCompactRepairDlg second(open);
    EXPECT_FALSE(second.PathEdit()->isEnabled());
    second.accept();
    EXPECT_TRUE(open.useOpenDatabase);
}

TEST(DataDialogs, PropertiesAndErrorsShowWhatTheyAreGiven)
{
    App();
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    CDBPropertiesDlg properties(db.Path().string(), GetProviderDescription(*connection.GetDataSource()),
                                connection.GetProperties());
    ASSERT_GE(properties.Table()->rowCount(), 4);
    // Column 0 holds the property's name and column 1 its value; the first row carries the data
    // source.
    EXPECT_EQ(properties.Table()->item(0, 1)->text().toStdString(), db.Path().string());
    EXPECT_EQ(properties.Table()->horizontalHeaderItem(0)->text(), "Name");
    EXPECT_EQ(properties.FileNameEdit()->text().toStdString(), db.Path().string());
    EXPECT_FALSE(properties.ProviderEdit()->text().isEmpty());
    EXPECT_TRUE(properties.FileNameEdit()->isReadOnly());

    CErrorsDialog errors("Can't open rowset.", {"Database 'x': no such table: T"});
    // The dialog is never shown, so isVisible() would be false throughout. isVisibleTo() asks
    // whether the widget would appear if its parent did, which tells the collapsed state from the
    // expanded one.
    EXPECT_FALSE(errors.Details()->isVisibleTo(&errors));
    errors.DetailsButton()->click();
    EXPECT_TRUE(errors.Details()->isVisibleTo(&errors));
    EXPECT_EQ(errors.DetailsButton()->text(), "&Details <<");
    EXPECT_TRUE(errors.Details()->toPlainText().contains("no such table"));
}

TEST(DataDialogs, QtPromptsAnswerTheDataLayer)
{
    App();
    CQtDataPrompts prompts;
    WhenModal([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->text().contains("Read Only mode"));
        box->button(QMessageBox::Yes)->click();
    });
    EXPECT_EQ(prompts.MessageBox("Do you want to open it in Read Only mode?", MB_YESNO | MB_ICONQUESTION), IDYES);

    zrl::test::DatabaseScratchDir dir;
    CFileDialogRequest request;
    // FALSE asks for a save dialog, so the chosen file need not exist yet.
    request.open = FALSE;
    request.initialPath = (dir / "new").string();
    request.filters = {{"mdb", "Configuration Databases"}};
    EXPECT_EQ(BuildFileFilter(request), "Configuration Databases (*.mdb)");
    // Capturing by reference works because the handler runs inside ChooseFile below, while `dir`
    // is still alive.
    WhenModal([&](QWidget* modal) {
        auto* files = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(files, nullptr);
        files->selectFile(QString::fromStdString((dir / "chosen").string()));
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // cast still runs the file dialog's own version.
        static_cast<QDialog*>(files)->accept();
    });
    CString path;
    EXPECT_EQ(prompts.ChooseFile(request, path), IDOK);
    // "chosen" was selected without an extension; the filter's "mdb" is added to the returned
    // path.
    EXPECT_EQ(path, (dir / "chosen.mdb").string());

    // Rejecting the upgrade dialog must come back as 0, the answer that declines.
    WhenModal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    EXPECT_EQ(prompts.ConfirmUpgrade("db", "The database structure in datasource 'db' is out-of-date."), 0);
}
