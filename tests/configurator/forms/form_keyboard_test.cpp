// The record forms from the keyboard and on their first showing: every mnemonic is the form's own
// and moves the focus to its field, no key throws edits away, Tab leaves a multi-line text, and a
// new row starts at the top with the focus in its name.
#include "tests/configurator/forms/forms_fixture.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <map>

namespace {

using cfguitest::kDataItem;
using cfguitest::kDevice;
using cfguitest::kFolder;
constexpr int kLimitAlarm = 40501;
constexpr int kDeviceParameters = 207;

// One key of a form: the widget whose text carries it.
struct Mnemonic
{
    QKeySequence key;
    QWidget* owner;
    QString text;
};

std::vector<Mnemonic> Mnemonics(CTagView& view)
{
    std::vector<Mnemonic> out;
    auto take = [&](QWidget* owner, const QString& text) {
        // A widget that is never shown has no key in force.
        if (!owner->isVisibleTo(&view))
            return;
        if (const QKeySequence key = QKeySequence::mnemonic(text); !key.isEmpty())
            out.push_back({key, owner, text});
    };
    for (QLabel* label : view.findChildren<QLabel*>())
        take(label, label->text());
    for (QAbstractButton* button : view.findChildren<QAbstractButton*>())
        take(button, button->text());
    for (QGroupBox* box : view.findChildren<QGroupBox*>())
        take(box, box->title());
    return out;
}

class FormKeysTest : public FormsTest
{
protected:
    // One row per form, each the selection of its form.
    std::map<std::string, CTagItem*> Rows()
    {
        auto* dev = dynamic_cast<CTagLevel*>(Add(Root("AddressSpaceRoot"), kDevice, "Dev"));
        EXPECT_NE(dev, nullptr);
        return {
            {"CDeviceView", dev},
            {"CFolder1View", Add(dev, kFolder, "F1")},
            {"CDataItemView", Add(dev, kDataItem, "Tag", {{"LocationType", COleVariant(LONG{4})}})},
            {"CDeviceParametersView", Add(Root("DeviceParametersRoot"), kDeviceParameters, "Params")},
            {"CDigitalAlarmView", Add(Root("AlarmDefinitionsRoot"), 40500, "Door")},
            {"CLimitAlarmView", Add(Root("AlarmDefinitionsRoot"), kLimitAlarm, "Level")},
            {"CSignalView", Add(Root("SimulationSignalsRoot"), 40504, "Wave")},
            {"CConversionView", Add(Root("ConversionsRoot"), 40503, "Scale")},
        };
    }
};

TEST_F(FormKeysTest, EveryKeyOfAFormIsItsOwnAndALabelsKeyMovesTheFocusToItsField)
{
    for (const auto& [className, row] : Rows()) {
        SCOPED_TRACE(className);
        auto view = Form(className, row);
        std::map<int, QString> seen;
        for (const Mnemonic& m : Mnemonics(*view)) {
            const auto [at, fresh] = seen.emplace(m.key[0].toCombined(), m.text);
            EXPECT_TRUE(fresh) << m.text.toStdString() << " and " << at->second.toStdString();
            auto* label = qobject_cast<QLabel*>(m.owner);
            if (label == nullptr)
                continue;
            QWidget* field = label->buddy();
            ASSERT_NE(field, nullptr) << m.text.toStdString();
            EXPECT_TRUE(view->isAncestorOf(field));
            if (!field->isEnabled())
                continue;
            view->Control(CTagView::kApplyButton)->setFocus();
            QTest::keyClick(QApplication::focusWidget(), m.key[0].key(), m.key[0].keyboardModifiers());
            EXPECT_EQ(QApplication::focusWidget(), field) << m.text.toStdString();
        }
        // Reset throws edits away: no key of its own.
        EXPECT_TRUE(QKeySequence::mnemonic(view->Button(CTagView::kResetButton)->text()).isEmpty());
    }
}

TEST_F(FormKeysTest, NoAltKeyThrowsTheEditsAway)
{
    for (const auto& [className, row] : Rows()) {
        SCOPED_TRACE(className);
        auto view = Form(className, row);
        QLineEdit* name = Edit(*view, CTagView::kNameControl);
        Type(name, "Edited");
        ASSERT_TRUE(view->IsModified());
        const QKeySequence apply = QKeySequence::mnemonic(view->Button(CTagView::kApplyButton)->text());
        // A key clicks its button a moment later; it is pressed at once.
        int resets = 0;
        QObject::connect(view->Button(CTagView::kResetButton), &QAbstractButton::pressed, [&resets] { ++resets; });
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            const QKeyCombination key(Qt::AltModifier, static_cast<Qt::Key>(letter));
            if (apply[0] == key)
                continue;
            // From a button, so that no field takes the letter as text.
            view->Button(CTagView::kApplyButton)->setFocus();
            QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
            ASSERT_EQ(resets, 0) << "Alt+" << letter;
            ASSERT_EQ(name->text(), "Edited") << "Alt+" << letter;
            ASSERT_TRUE(view->IsModified()) << "Alt+" << letter;
        }
        view->Reset();
    }
}

TEST_F(FormKeysTest, TabLeavesAMultiLineText)
{
    auto* dev = dynamic_cast<CTagLevel*>(Add(Root("AddressSpaceRoot"), kDevice, "Dev"));
    auto view =
        Form("CDataItemView", Add(dev, kDataItem, "Tag", {{"Description", COleVariant(std::string_view("Left"))}}));
    auto* description = qobject_cast<QPlainTextEdit*>(view->Control(1042));
    description->setFocus();
    QTest::keyClick(description, Qt::Key_Tab);
    EXPECT_EQ(description->toPlainText(), "Left");
    EXPECT_NE(QApplication::focusWidget(), description);
    EXPECT_FALSE(view->IsModified());
}

TEST_F(FormKeysTest, ANewRowStartsAtTheTopWithTheFocusInItsName)
{
    auto* dev = dynamic_cast<CTagLevel*>(Add(Root("AddressSpaceRoot"), kDevice, "Dev"));
    auto view = Form("CDataItemView", Add(dev, kDataItem, "Tag"));
    view->resize(400, 200); // the form scrolls
    QScrollBar* scroll = view->findChild<QScrollArea*>()->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0);
    scroll->setValue(scroll->maximum());
    view->Button(CTagView::kAddNewButton)->setFocus();

    view->AddNew();
    CTagItem* created = doc.FindObject(view->ObjectId());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetEditState(), kEditStateNew);
    EXPECT_EQ(scroll->value(), 0);
    // The main window then focuses the form itself; typing goes to the name.
    view->Button(CTagView::kApplyButton)->setFocus();
    view->setFocus();
    EXPECT_EQ(QApplication::focusWidget(), view->Control(CTagView::kNameControl));
    QTest::keyClicks(QApplication::focusWidget(), "Fresh");
    EXPECT_EQ(Edit(*view, CTagView::kNameControl)->text(), "Fresh");
}

} // namespace
