// What the document tells its views and the main window: update hints and the messages that
// rearrange the right pane. Views implement IDocumentView, the main window IDocumentFrame; tests
// record both. Rows are named by object id, never by pointer, so a receiver that keeps one can
// always check whether the row still exists.
#pragma once

#include "platform/com/types.h"

#include <string>
#include <vector>

// The system-wide list of update hints.
enum class UpdateHint : int
{
    All = 0,             // everything must be redrawn
    TreeDestroying = 1,  // the row tree is about to be destroyed
    SubtreeReloaded = 2, // object: the level
    ItemInserted = 3,    // object: the new row, created in memory and attached
    ItemWritten = 4,     // object: the row written (and each row that references it)
    ItemRemoved = 5,     // object: the row leaving the tree (and each row that referenced it)
    SortChanged = 6,
    ColumnVisibility = 7, // column: caption id and new visibility
    LanguageReloaded = 8,
    ItemStateChanged = 9, // object: the row whose edit state or values changed in memory
    NothingWritten = 10,  // object: the row SaveItem found nothing to write for
    CutMarkChanged = 11,  // object: the row
    BatchBegins = 13,     // the first edit transaction opened
    BatchEnds = 14,       // the last edit transaction closed
    OptionsApplied = 15,
    SubtreeReloading = 16, // object: the level
};

struct CDAColVisChanged
{
    UINT caption = 0;
    BOOL visible = FALSE;
};

class IDocumentView
{
public:
    virtual ~IDocumentView() = default;
    // sender: the view that caused the change, or null. objectId 0 when the hint names no row.
    virtual void OnUpdate(IDocumentView* sender, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column) = 0;
};

// The posted messages to the main window (they arrive after the current operation returns).
class IDocumentFrame
{
public:
    virtual ~IDocumentFrame() = default;
    // WM_APP+1: show these views in the right pane; empty names: none.
    virtual void PostShowViews(const std::string& listClass, const std::string& formClass) = 0;
    // WM_APP+2: make the record form view the active view.
    virtual void PostActivateForm() = 0;
    // WM_COMMAND 40013 to the tree view (tree true) or 40003 to the list view: start the label edit.
    virtual void PostLabelEdit(bool tree) = 0;
    // The database was attached again (after a compaction): menus, title and views start afresh.
    virtual void UpdateMainFrame() {}
};

// Records every hint and message in order (tests; a headless run).
class CRecordingViews : public IDocumentView, public IDocumentFrame
{
public:
    struct Event
    {
        int hint = -1; // the hint number, or -1 for a frame message
        DWORD objectId = 0;
        std::string
            message; // frame message: "ShowViews list|form", "ActivateForm", "LabelEdit tree|list", "UpdateMainFrame"
        CDAColVisChanged column;
    };

    void OnUpdate(IDocumentView*, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column) override
    {
        Event e;
        e.hint = static_cast<int>(hint);
        e.objectId = objectId;
        if (column != nullptr)
            e.column = *column;
        events.push_back(e);
    }
    void PostShowViews(const std::string& listClass, const std::string& formClass) override
    {
        events.push_back({-1, 0, "ShowViews " + listClass + "|" + formClass, {}});
    }
    void PostActivateForm() override { events.push_back({-1, 0, "ActivateForm", {}}); }
    void PostLabelEdit(bool tree) override
    {
        events.push_back({-1, 0, tree ? "LabelEdit tree" : "LabelEdit list", {}});
    }
    void UpdateMainFrame() override { events.push_back({-1, 0, "UpdateMainFrame", {}}); }

    // The hints in order, optionally only those naming one row.
    std::vector<int> Hints() const
    {
        std::vector<int> out;
        for (const Event& e : events)
            if (e.hint >= 0)
                out.push_back(e.hint);
        return out;
    }
    void Clear() { events.clear(); }

    std::vector<Event> events;
};
