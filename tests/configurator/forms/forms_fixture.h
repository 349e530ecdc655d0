// The fixture of the record-form tests: a real configuration database built from the schema
// script, the sensor document over it, and a form of a class shown offscreen for a row.
#pragma once

#include "configurator/data/Options.h"
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "configurator/sensor/ui/forms/SensorForms.h"
#include "configurator/ui/forms/DefinitionForms.h"

#include "tests/configurator/data/data_fixture.h"
#include "tests/configurator/ui/ui_fixture.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using cfgtest::QueryText;

using cfguitest::kDataItem;
using cfguitest::kDevice;
using cfguitest::kFolder;
constexpr int kConversion = 40503;
constexpr int kSignal = 40504;
constexpr int kDigitalAlarm = 40500;

class FormsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One application object for every test of the program.
        cfguitest::App();
        ASSERT_TRUE(doc.OpenDatabase(db.Path().string())) << prompts.All();
    }

    CTagLevel* Root(const char* table)
    {
        for (CTagLevel* level : doc.GetRootLevel()->m_levels)
            if (level->GetTable()->m_tableName == table)
                return level;
        return nullptr;
    }

    CTagItem* Add(CTagLevel* parent, int type, const std::string& name,
                  std::initializer_list<std::pair<const char*, COleVariant>> values = {})
    {
        CTagItem* row = doc.InsertNewItem(parent, type);
        EXPECT_NE(row, nullptr);
        if (row == nullptr)
            return nullptr;
        doc.SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        for (const auto& [column, value] : values)
            EXPECT_TRUE(doc.SetItemValueByName(row, column, value)) << column;
        EXPECT_TRUE(doc.SaveItem(row, nullptr, FALSE)) << doc.GetLastErrorText();
        return row;
    }

    std::string Query(const std::string& sql) { return QueryText(db.Path(), sql); }

    // The form of a class, shown offscreen, with the row as the selection.
    std::unique_ptr<CTagView> Form(const std::string& className, CTagItem* row)
    {
        auto factories = SensorFormFactories();
        factories.merge(DefinitionFormFactories());
        std::unique_ptr<CTagView> view(factories.at(className)(doc, nullptr));
        view->show();
        view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        // The main frame names the selection when it puts a form into the right pane.
        doc.UpdateAllViews(nullptr, UpdateHint::SubtreeReloaded, row->GetObjectId());
        return view;
    }

    static QLineEdit* Edit(CTagView& view, int id) { return qobject_cast<QLineEdit*>(view.Control(id)); }
    static void Type(QLineEdit* edit, const char* text)
    {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromUtf8(text));
    }
    static void Click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(4, 4)); }
    static void Choose(QComboBox* combo, const QString& text)
    {
        const int at = combo->findText(text);
        ASSERT_GE(at, 0) << text.toStdString();
        combo->setCurrentIndex(at);
        emit combo->activated(at);
    }

    cfgtest::ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
};

} // namespace
