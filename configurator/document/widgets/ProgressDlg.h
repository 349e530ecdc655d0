// The delayed progress dialog and the Yes / Yes to all / No box of long operations, on Qt Widgets.
#pragma once

#include "configurator/document/Progress.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QDialog;
class QLabel;
class QProgressBar;
class QWidget;

// Qt's event dispatch as CProgressDlg::Pump: pending events, or events for waitMs.
void DispatchPendingEvents(int waitMs);

// Appears only when the operation outlasts the show delay, stays at least the minimum display
// time, keeps the interface responsive by dispatching pending events at most every 100 ms, and
// turns Cancel into CUserException at the next step.
class CProgressDlg : public IProgress
{
public:
    using Clock = std::function<std::int64_t()>; // milliseconds, monotonic
    // Dispatches pending events; with waitMs above 0 it goes on dispatching them as they come
    // until that time has passed.
    using Pump = std::function<void(int waitMs)>;

    // The clock and the pump default to the steady clock and Qt's event dispatch; the main window
    // passes its own pump, which marks it busy meanwhile.
    explicit CProgressDlg(QWidget* owner = nullptr, Clock clock = {}, Pump pump = {});
    ~CProgressDlg() override;
    CProgressDlg(const CProgressDlg&) = delete;
    CProgressDlg& operator=(const CProgressDlg&) = delete;

    void SetParams(const ProgressDlgParams& params) override;
    const ProgressDlgParams& Params() const override { return m_params; }
    void Step(int delta, const std::string& text) override;
    void SetTextFormatted(int delta, const std::string& message, const std::string& insert1,
                          const std::string& insert2) override;
    void Close() override;
    int Position() const override { return m_position; }

    // The dialog once it appeared (tests look at it and press Cancel).
    QDialog* Dialog() const { return m_dialog.get(); }
    QWidget* DisabledOwner() const { return m_disabledOwner; }
    void OnCancel();

private:
    void ShowIfDue();
    void RunPump(int waitMs);

    QWidget* m_owner;
    Clock m_clock;
    Pump m_pump;
    ProgressDlgParams m_params;
    std::unique_ptr<QDialog> m_dialog;
    QLabel* m_text = nullptr;
    QProgressBar* m_bar = nullptr;
    QPointer<QWidget> m_disabledOwner;
    std::string m_currentText;
    int m_position = 0;
    std::int64_t m_constructed = 0;
    std::int64_t m_appeared = 0;
    std::int64_t m_lastPump = -1;
    bool m_cancelled = false;
    bool m_waitCursor = false;
    bool m_pumping = false; // a step made while the pump runs does not pump again
};

// Yes (6), Yes to all (4), No (7); 2 when the box is closed with Esc or its close box. The box
// does not remember an earlier Yes to all; the caller does.
int YesToAllMessageBox(const std::string& caption, const std::string& text, QWidget* parent = nullptr);
int YesToAllMessageBox(unsigned captionId, unsigned textId, QWidget* parent = nullptr);

// The Yes-to-all question in its box.
class CWidgetPrompts : public IPrompts
{
public:
    explicit CWidgetPrompts(QWidget* parent = nullptr) : m_parent(parent) {}
    int YesToAll(const std::string& caption, const std::string& text) override;

private:
    QWidget* m_parent;
};
