// Rows on the system clipboard and in drags as MIME data with the document's private formats,
// and the view side of a drag: the drop effect, the right-button drop menu, starting a drag.
#pragma once

#include "configurator/document/OPCDocument.h"

#include <QMimeData>
#include <QPixmap>
#include <QPoint>

#include <functional>

class QAbstractScrollArea;
class QDrag;
class QDragMoveEvent;
class QDropEvent;
class QWidget;

// The rows of one copy, cut or drag. When a paste of cut rows asks for the completion format,
// the move completes here: the cut rows are deleted.
class CTransferMimeData : public QMimeData
{
public:
    CTransferMimeData(COPCDocument* document, const std::vector<DWORD>& objectIds, bool cut, bool rightButton = false);

    bool IsCut() const { return m_cut; }
    bool Completed() const { return m_completed; }

protected:
    QVariant retrieveData(const QString& format, QMetaType type) const override;

private:
    COPCDocument* m_document;
    QString m_completion;
    bool m_cut;
    mutable bool m_completed = false;
};

// A drop's or paste's MIME data seen by the document.
class CMimeTransferData : public ITransferData
{
public:
    explicit CMimeTransferData(const QMimeData* data) : m_data(data) {}
    bool HasFormat(const CString& format) const override;
    std::vector<BYTE> GetData(const CString& format) override;

private:
    const QMimeData* m_data;
};

// Copy with Ctrl, move without; none when the document refuses the rows for the level.
Qt::DropAction DropActionFor(COPCDocument* document, const QMimeData* data, DWORD levelId,
                             Qt::KeyboardModifiers modifiers);
// Hands a drop to the document; true when it took the rows.
bool DropRows(COPCDocument* document, const QMimeData* data, DWORD levelId, Qt::DropAction action);
// A drag started with the right button asks: "Move Here", "Copy Here" or "Cancel"; only the
// allowed effects are offered and the default one is marked. IgnoreAction: cancelled.
using RightDropAsk =
    std::function<Qt::DropAction(const QPoint& globalPos, Qt::DropActions allowed, Qt::DropAction defaultAction)>;
// A drag over a view's level `levelId` (0: none) is accepted with the action a drop would take.
void AcceptDragOver(COPCDocument* document, QDragMoveEvent* event, DWORD levelId);
// A drop on a view (`owner`'s viewport) onto `levelId`; a right-button drag asks first. True when
// the document took the rows; the event is accepted or ignored accordingly.
bool DropOnto(QAbstractScrollArea* owner, COPCDocument* document, QDropEvent* event, DWORD levelId,
              const RightDropAsk& ask);

// The image under the cursor while one row is dragged, with the point of it that the cursor holds.
struct RowDragImage
{
    QPixmap pixmap;
    QPoint hotSpot;
};
// The drag image format: the image as PNG followed by the hot spot, x then y, as 32-bit integers.
QByteArray EncodeDragImage(const RowDragImage& image);
bool DecodeDragImage(const QByteArray& bytes, RowDragImage& image);

// Runs the drag's modal loop (tests replace it); the action the drop took.
using DragRunner = std::function<Qt::DropAction(QDrag& drag)>;
// Drags rows from a view inside one edit transaction; a move deletes them from the source. A
// drag image without pixmap shows none.
Qt::DropAction StartRowDrag(QWidget* source, COPCDocument* document, const std::vector<DWORD>& objectIds,
                            bool rightButton, const RowDragImage& image = {}, const DragRunner& run = {});
