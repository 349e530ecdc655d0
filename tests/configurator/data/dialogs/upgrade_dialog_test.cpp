// The upgrade question cannot be answered by one stray OK: the box "Proceed with database
// upgrade" must be ticked first, and the Qt prompts answer the data layer with what was chosen.
#include "configurator/data/dialogs/DataDialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>

namespace {

QApplication& UpgradeApp()
{
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    static QApplication app(argc, argv);
    return app;
}

} // namespace

TEST(UpgradeDialog, OkWaitsForTheProceedBox)
{
    UpgradeApp();
    CStartDBUpgradeDlg dialog("db",
                              "The database structure in datasource 'db' is out-of-date. To upgrade it, click OK.");
    ASSERT_NE(dialog.ProceedBox(), nullptr);
    EXPECT_EQ(dialog.ProceedBox()->text(), "Proceed with database upgrade");
    EXPECT_FALSE(dialog.ProceedBox()->isChecked());
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    const auto texts = dialog.findChildren<QPlainTextEdit*>();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts.front()->isReadOnly());
    EXPECT_TRUE(texts.front()->toPlainText().contains("datasource 'db'"));

    dialog.ProceedBox()->click();
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    dialog.ProceedBox()->click();
    EXPECT_FALSE(dialog.OkButton()->isEnabled());

    // Through the prompts: ticked and OK is a Yes; OK alone cannot be pressed.
    CQtDataPrompts prompts;
    for (const bool tick : {true, false}) {
        QTimer::singleShot(0, [tick] {
            auto* modal = dynamic_cast<CStartDBUpgradeDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(modal, nullptr);
            if (tick)
                modal->ProceedBox()->click();
            modal->OkButton()->click();
            if (modal->isVisible())
                modal->reject();
        });
        EXPECT_EQ(prompts.ConfirmUpgrade("db", "out-of-date"), tick ? 1 : 0);
    }
}
