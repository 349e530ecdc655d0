// Where the windows of other parts plug into the main frame, registered once at the program's
// start: record form views by the form class names the document names for a table, and the
// monitor pane. Without a factory the frame shows an empty pane.
//
// A created widget may also implement IDocumentView (the frame adds it to the document's views
// and sends it UpdateHint::All as its initial update), cfgui::ICommandTarget (it gets commands
// first while it is the active view) and cfgui::IRecordFormView (below).
#pragma once

#include "platform/com/types.h"

#include <functional>
#include <string>

class COPCDocument;
class CTagItem;
class QWidget;

namespace cfgui {

using ViewFactory = std::function<QWidget*(COPCDocument& document, QWidget* parent)>;

// A factory for a record form class ("CDeviceView", ...); a second registration replaces the first.
void RegisterFormViewFactory(const std::string& formClass, ViewFactory factory);
// The monitor pane's view.
void RegisterMonitorViewFactory(ViewFactory factory);
ViewFactory FindFormViewFactory(const std::string& formClass);
ViewFactory GetMonitorViewFactory();
// The Multiply command's dialog and run, for a row that may be multiplied.
using MultiplyRunner = std::function<void(COPCDocument& document, CTagItem* row, QWidget* parent)>;
void RegisterMultiplyRunner(MultiplyRunner runner);
MultiplyRunner GetMultiplyRunner();
// Tests start from nothing.
void ClearViewFactories();

// What the frame asks of a record form view.
class IRecordFormView
{
public:
    virtual ~IRecordFormView() = default;
    // Applies the pending edits to the row (the document saves it); FALSE: the edits stay.
    virtual BOOL ApplyEdits() = 0;
    // The form became the main window's active view (true) or stopped being it (false).
    virtual void OnActivateView(bool /*active*/) {}
};

} // namespace cfgui
