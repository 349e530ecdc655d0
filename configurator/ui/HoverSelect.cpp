/*
 * Selects the row under a resting mouse once a single-shot timer runs out. The event filter on the
 * viewport tracks the row being hovered: entering another row restarts the timer, while clicks,
 * wheel turns, leaving or hiding cancel it. At the timeout the row goes to the callback given at
 * construction or, without one, straight to the selection model.
 */
#include "configurator/ui/HoverSelect.h"

#include "configurator/data/Options.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QMouseEvent>

namespace cfgui {

namespace {

constexpr int kDefaultHoverTime = 500;

} // namespace

CHoverSelection::CHoverSelection(QAbstractItemView* view, Select select)
    : QObject(view), m_view(view), m_viewport(view->viewport()), m_select(std::move(select))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kDefaultHoverTime);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnHoverTimeout(); });
    m_viewport->installEventFilter(this);
    ApplySettings();
}

void CHoverSelection::ApplySettings()
{
    const CSettingsOpt& settings = GetSettingsOptions();
    Apply(settings.EnableHoverSelection != 0, settings.HoverTime);
}

void CHoverSelection::Apply(bool enabled, int hoverTime)
{
    m_enabled = enabled;
    m_timer.setInterval(hoverTime > 0 ? hoverTime : kDefaultHoverTime);
    // Moves without a button pressed reach the viewport only with tracking on.
    m_view->viewport()->setMouseTracking(enabled || m_view->viewport()->hasMouseTracking());
    Reset();
}

void CHoverSelection::Reset()
{
    m_timer.stop();
    m_hot = QPersistentModelIndex();
}

bool CHoverSelection::eventFilter(QObject* watched, QEvent* event)
{
    // Compared by the pointer kept: the view may be half destroyed when its viewport's last
    // events arrive.
    if (watched != m_viewport || !m_enabled)
        return false;
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto* move = static_cast<const QMouseEvent*>(event);
        // A move with a button down belongs to a drag or a rubber band, so no hover may run out
        // during it.
        if (move->buttons() != Qt::NoButton) {
            Reset();
            break;
        }
        const QModelIndex index = m_view->indexAt(move->position().toPoint());
        // Reduced to column 0, so that crossing columns within a row doesn't restart the wait.
        // m_hot stays set after the timeout, so a row is not selected again while the mouse stays
        // on it.
        const QModelIndex row = index.isValid() ? index.siblingAtColumn(0) : index;
        if (row == QModelIndex(m_hot))
            break;
        Reset();
        if (row.isValid()) {
            m_hot = row;
            m_timer.start();
        }
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Leave:
    case QEvent::Wheel:
    case QEvent::Hide:
        Reset();
        break;
    default:
        break;
    }
    return false;
}

void CHoverSelection::OnHoverTimeout()
{
    // The persistent index turns invalid when its row is removed during the wait, and the check
    // below then drops the timeout.
    const QModelIndex index = m_hot;
    if (!m_enabled || !index.isValid() || !m_view->isEnabled() || QApplication::activePopupWidget() != nullptr)
        return;
    // A label being edited keeps its row.
    if (QWidget* focus = QApplication::focusWidget();
        focus != nullptr && focus != m_view && m_view->isAncestorOf(focus))
        return;
    if (m_select) {
        m_select(index);
        return;
    }
    if (QItemSelectionModel* selection = m_view->selectionModel())
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

} // namespace cfgui
