/*
 * Moves rows between the document and Qt's clipboard and drag and drop. Outgoing rows are rendered
 * by the document into CTransferMimeData, one MIME entry per document format; incoming data goes
 * back to the document through CMimeTransferData. StartRowDrag runs the source side inside one
 * transaction. AcceptDragOver and DropOnto serve the target side and both take their action from
 * DropActionFor, so hovering shows what a left-button drop would do.
 */
#include "configurator/document/widgets/TransferMime.h"

#include <QAbstractScrollArea>
#include <QBuffer>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QWidget>
#include <QtEndian>

namespace {

constexpr int kTransactionDrag = 20;

QString Q(const CString& text)
{
    return QString::fromStdString(text);
}

} // namespace

CTransferMimeData::CTransferMimeData(COPCDocument* document, const std::vector<DWORD>& objectIds, bool cut,
                                     bool rightButton)
    : m_document(document), m_completion(Q(document->GetCompletionFormatName())), m_cut(cut)
{
    // The rows are rendered here, at once, so later edits to them do not change what is pasted.
    for (const auto& [format, bytes] : document->RenderDataStorage(objectIds, cut ? TRUE : FALSE))
        setData(Q(format),
                QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    // The entry is empty because only its presence counts: DropOnto tests it with hasFormat.
    if (rightButton)
        setData(kRightClickDragFormat, QByteArray());
}

// Reading the completion format is the signal that a cut was pasted; asking hasFormat deletes
// nothing. Drags are built with cut false, so their rows are deleted by StartRowDrag instead.
QVariant CTransferMimeData::retrieveData(const QString& format, QMetaType type) const
{
    if (format == m_completion && m_cut && !m_completed) {
        // Set before the deletion, so that a second read, even one made while the rows are being
        // deleted, does not delete again.
        m_completed = true;
        m_document->DeleteCutItems();
    }
    return QMimeData::retrieveData(format, type);
}

bool CMimeTransferData::HasFormat(const CString& format) const
{
    return m_data != nullptr && m_data->hasFormat(Q(format));
}

std::vector<BYTE> CMimeTransferData::GetData(const CString& format)
{
    if (m_data == nullptr)
        return {};
    const QByteArray bytes = m_data->data(Q(format));
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

Qt::DropAction DropActionFor(COPCDocument* document, const QMimeData* data, DWORD levelId,
                             Qt::KeyboardModifiers modifiers)
{
    CTagLevel* level = document->GetDBConnect()->FindLevel(levelId);
    CMimeTransferData transfer(data);
    if (level == nullptr || !document->CanDrop(transfer, level))
        return Qt::IgnoreAction;
    return (modifiers & Qt::ControlModifier) != 0 ? Qt::CopyAction : Qt::MoveAction;
}

bool DropRows(COPCDocument* document, const QMimeData* data, DWORD levelId, Qt::DropAction action)
{
    if (action != Qt::CopyAction && action != Qt::MoveAction)
        return false;
    CMimeTransferData transfer(data);
    return document->DoDrop(transfer, levelId, action == Qt::MoveAction ? DropEffect::Move : DropEffect::Copy) != FALSE;
}

QByteArray EncodeDragImage(const RowDragImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A failed save gives an empty array, which DecodeDragImage rejects by its length.
    if (!image.pixmap.save(&buffer, "PNG"))
        return {};
    char spot[8];
    qToLittleEndian<qint32>(image.hotSpot.x(), spot);
    qToLittleEndian<qint32>(image.hotSpot.y(), spot + 4);
    bytes.append(spot, sizeof spot);
    return bytes;
}

bool DecodeDragImage(const QByteArray& bytes, RowDragImage& image)
{
    // The hot spot is taken from the end, so no PNG length is stored: of 508 bytes the first 500
    // are PNG, x is at 500 and y at 504. Eight bytes or fewer leave no image. On failure the
    // caller's image is untouched.
    if (bytes.size() <= 8)
        return false;
    const char* spot = bytes.constData() + bytes.size() - 8;
    QPixmap pixmap;
    if (!pixmap.loadFromData(bytes.first(bytes.size() - 8), "PNG"))
        return false;
    image.pixmap = pixmap;
    image.hotSpot = QPoint(qFromLittleEndian<qint32>(spot), qFromLittleEndian<qint32>(spot + 4));
    return true;
}

Qt::DropAction StartRowDrag(QWidget* source, COPCDocument* document, const std::vector<DWORD>& objectIds,
                            bool rightButton, const RowDragImage& image, const DragRunner& run)
{
    std::vector<DWORD> rows;
    for (DWORD id : objectIds)
        if (CTagItem* row = document->FindObject(id); row != nullptr && !document->IsFixedItem(row))
            rows.push_back(id);
    if (rows.empty())
        return Qt::IgnoreAction;
    // Opened before the drag loop, so that a drop into this same document and the deletion below
    // share one transaction.
    CTransactionOb transaction(document->Transactions(), kTransactionDrag, TRUE);
    document->UpdateAllViews(nullptr, UpdateHint::BatchEnds);
    auto* drag = new QDrag(source);
    auto* data = new CTransferMimeData(document, rows, false, rightButton);
    if (!image.pixmap.isNull()) {
        data->setData(kBitmapDragFormat, EncodeDragImage(image));
        drag->setPixmap(image.pixmap);
        drag->setHotSpot(image.hotSpot);
    }
    drag->setMimeData(data);
    const Qt::DropAction result = run ? run(*drag) : drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::MoveAction);
    drag->deleteLater();
    if (result == Qt::MoveAction)
        for (DWORD id : rows)
            if (CTagItem* row = document->FindObject(id))
                document->DeleteItem(row, nullptr, FALSE);
    transaction.Close();
    return result;
}

void AcceptDragOver(COPCDocument* document, QDragMoveEvent* event, DWORD levelId)
{
    const Qt::DropAction action =
        levelId == 0 ? Qt::IgnoreAction : DropActionFor(document, event->mimeData(), levelId, event->modifiers());
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

bool DropOnto(QAbstractScrollArea* owner, COPCDocument* document, QDropEvent* event, DWORD levelId,
              const RightDropAsk& ask)
{
    Qt::DropAction action =
        levelId == 0 ? Qt::IgnoreAction : DropActionFor(document, event->mimeData(), levelId, event->modifiers());
    // Asked only once the level has accepted the rows; without a callback a right-button drop is
    // refused.
    if (action != Qt::IgnoreAction && event->mimeData()->hasFormat(kRightClickDragFormat))
        action =
            ask ? ask(owner->viewport()->mapToGlobal(event->position().toPoint()), event->possibleActions(), action)
                : Qt::IgnoreAction;
    if (action == Qt::IgnoreAction || !DropRows(document, event->mimeData(), levelId, action)) {
        event->ignore();
        return false;
    }
    event->setDropAction(action);
    event->accept();
    return true;
}
