// Hover selection of the tree, the list and the monitor: an item under a resting mouse becomes
// the selected one after the hover time, when the Settings value EnableHoverSelection is set.
#pragma once

#include <QObject>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QTimer>

#include <functional>

class QAbstractItemView;

namespace cfgui {

class CHoverSelection : public QObject
{
public:
    // select: what selecting the hovered item means for the view; none: it becomes the current
    // and only selected item.
    using Select = std::function<void(const QModelIndex&)>;

    explicit CHoverSelection(QAbstractItemView* view, Select select = {});

    // Takes EnableHoverSelection and HoverTime from the Settings options (at creation and after
    // the options changed).
    void ApplySettings();
    void Apply(bool enabled, int hoverTime);
    bool IsEnabled() const noexcept { return m_enabled; }
    int HoverTime() const noexcept { return m_timer.interval(); }
    // The item the mouse rests on (invalid: none).
    QModelIndex HotIndex() const { return m_hot; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Reset();
    void OnHoverTimeout();

    QAbstractItemView* m_view;
    QObject* m_viewport;
    Select m_select;
    QTimer m_timer;
    QPersistentModelIndex m_hot;
    bool m_enabled = false;
};

} // namespace cfgui
