/*
 * Shows progress for an operation that runs on the same thread, dispatching events from inside
 * Step so that the window can repaint and Cancel can be clicked. The window appears only when a
 * step comes after the show delay; until then there is just the wait cursor. Cancel sets a flag,
 * which Step turns into a CUserException that unwinds the operation. Close, also run by the
 * destructor, keeps a visible window up for its minimum time and then gives back the owner and the
 * cursor. The yes-to-all question box is independent of this state.
 */
#include "configurator/document/widgets/ProgressDlg.h"

#include "configurator/document/DocStrings.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace {

// In milliseconds, compared strictly: after a pump at 1000 the next comes at 1101 or later.
constexpr std::int64_t kPumpInterval = 100;

// A steady clock does not jump when the system time is set; only differences between readings are
// used.
std::int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString Text(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

void DispatchPendingEvents(int waitMs)
{
    if (waitMs <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    // The local loop keeps dispatching events until the timer ends it, so the wait does not freeze
    // the windows.
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    loop.exec();
}

CProgressDlg::CProgressDlg(QWidget* owner, Clock clock, Pump pump)
    : m_owner(owner), m_clock(clock ? std::move(clock) : Clock(SteadyMs)),
      m_pump(pump ? std::move(pump) : Pump(DispatchPendingEvents))
{
    // The show delay counts from here, not from SetParams.
    m_constructed = m_clock();
    // Qt stacks override cursors, so this one needs exactly one restore. m_waitCursor tells
    // whether it is still owed.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_waitCursor = true;
}

CProgressDlg::~CProgressDlg()
{
    Close();
}

void CProgressDlg::SetParams(const ProgressDlgParams& params)
{
    m_params = params;
    m_position = 0;
    m_cancelled = false;
}

// Only records the request, since an exception must not travel through Qt's event dispatch. Hiding
// the window also makes Close skip the minimum display time.
void CProgressDlg::OnCancel()
{
    m_cancelled = true;
    if (m_dialog)
        m_dialog->hide();
}

void CProgressDlg::ShowIfDue()
{
    if (m_dialog || m_clock() - m_constructed < m_params.showDelay)
        return;
    QWidget* owner = m_params.parent != nullptr ? static_cast<QWidget*>(m_params.parent) : m_owner;
    if (owner == nullptr)
        owner = QApplication::activeWindow();
    // An owner that is already disabled is not remembered, so Close will not enable a window that
    // something else had disabled.
    if (owner != nullptr && owner->isEnabled()) {
        owner->setEnabled(false);
        m_disabledOwner = owner;
    }
    auto dialog = std::make_unique<QDialog>(owner);
    dialog->setWindowTitle(Text(cfgdoc::LoadDocString(m_params.caption)));
    auto* layout = new QVBoxLayout(dialog.get());
    m_text = new QLabel(dialog.get());
    m_text->setWordWrap(false);
    layout->addWidget(m_text);
    m_bar = new QProgressBar(dialog.get());
    if (m_params.range > 0) {
        m_bar->setRange(0, m_params.range);
        m_bar->setValue(0);
    } else {
        m_bar->hide();
    }
    layout->addWidget(m_bar);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, dialog.get());
    layout->addWidget(buttons);
    // The dialog itself never closes on Cancel or Esc; the operation sees the flag and unwinds.
    QObject::connect(buttons, &QDialogButtonBox::rejected, [this] { OnCancel(); });
    // Esc arrives through the dialog's own signal, which the button box does not send.
    QObject::connect(dialog.get(), &QDialog::rejected, [this] { OnCancel(); });
    dialog->show();
    m_dialog = std::move(dialog);
    m_appeared = m_clock();
    if (m_waitCursor) {
        QApplication::restoreOverrideCursor();
        m_waitCursor = false;
    }
}

void CProgressDlg::Step(int delta, const std::string& text)
{
    ShowIfDue();
    m_currentText = text;
    m_position += delta;
    if (m_position < 0)
        m_position = 0;
    // Until the window exists, a step only keeps its text and position.
    if (!m_dialog)
        return;
    const QString shown = Text(m_currentText);
    if (m_text->text() != shown)
        m_text->setText(shown);
    if (m_params.range > 0 && m_bar->value() != m_position)
        m_bar->setValue(m_position);
    const std::int64_t now = m_clock();
    // A negative m_lastPump means no pump so far. m_pumping stops a Step called from a dispatched
    // event from pumping again inside the first.
    if (!m_pumping && (m_lastPump < 0 || now - m_lastPump > kPumpInterval)) {
        RunPump(0);
        m_lastPump = now;
    }
    // Tested after the pump, so a click delivered just now ends this same step.
    if (m_cancelled)
        throw CUserException();
}

// The flag is cleared on an exception as well; left set, it would keep later steps from
// dispatching events.
void CProgressDlg::RunPump(int waitMs)
{
    m_pumping = true;
    try {
        m_pump(waitMs);
    } catch (...) {
        m_pumping = false;
        throw;
    }
    m_pumping = false;
}

void CProgressDlg::SetTextFormatted(int delta, const std::string& message, const std::string& insert1,
                                    const std::string& insert2)
{
    Step(delta, cfgdoc::FormatMessage2(message, insert1, insert2));
}

// Can be called repeatedly, as each part is undone only if still in place. With a minimum of 500
// ms and a window shown for 120, it waits another 380.
void CProgressDlg::Close()
{
    if (m_dialog) {
        const std::int64_t shownFor = m_clock() - m_appeared;
        if (m_dialog->isVisible() && shownFor < m_params.minimumDisplay && !m_pumping) {
            // Wait out the minimum display time while events go on being dispatched.
            RunPump(static_cast<int>(m_params.minimumDisplay - shownFor));
        }
        m_dialog.reset();
        // The label and the bar were children of the dialog and went with it.
        m_text = nullptr;
        m_bar = nullptr;
        if (m_disabledOwner)
            m_disabledOwner->setEnabled(true);
        m_disabledOwner = nullptr;
    }
    // Still owed when the operation ended before the window appeared.
    if (m_waitCursor) {
        QApplication::restoreOverrideCursor();
        m_waitCursor = false;
    }
}

int YesToAllMessageBox(const std::string& caption, const std::string& text, QWidget* parent)
{
    QDialog box(parent);
    box.setWindowTitle(Text(caption));
    auto* layout = new QVBoxLayout(&box);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(&box);
    icon->setPixmap(box.style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
    row->addWidget(icon);
    auto* label = new QLabel(Text(text), &box);
    label->setObjectName("text");
    row->addWidget(label, 1);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    struct Choice
    {
        const char* label;
        int id;
    };
    for (const Choice& c : {Choice{"&Yes", IDYES}, Choice{"Yes to &All", IDYESTOALL}, Choice{"&No", IDNO}}) {
        auto* button = new QPushButton(QString::fromUtf8(c.label), &box);
        button->setObjectName(QString::number(c.id));
        if (c.id == IDYES)
            button->setDefault(true);
        // Copied because the click comes during exec, after the loop's list is gone. done(id)
        // makes exec return that id.
        const int id = c.id;
        QObject::connect(button, &QPushButton::clicked, &box, [&box, id] { box.done(id); });
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    const int result = box.exec();
    // Esc and the close box reject the dialog, which ends it with 0.
    return result == QDialog::Rejected ? IDCANCEL : result;
}

int YesToAllMessageBox(unsigned captionId, unsigned textId, QWidget* parent)
{
    return YesToAllMessageBox(cfgdoc::LoadDocString(captionId), cfgdoc::LoadDocString(textId), parent);
}

int CWidgetPrompts::YesToAll(const std::string& caption, const std::string& text)
{
    return YesToAllMessageBox(caption, text, m_parent);
}
