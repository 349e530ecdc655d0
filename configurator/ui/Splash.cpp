/*
 * Paints a picture in code and shows it in a single frameless window that a timer takes down
 * again. EnableSplashScreen(true) has to come before ShowSplashScreen, since the flag starts false
 * and showing then does nothing. The window deletes itself once closed, and its destructor clears
 * the shared pointer the static methods work on.
 */
#include "configurator/ui/Splash.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

namespace cfgui {
namespace {

bool g_enabled = false;
CSplashWnd* g_splash = nullptr;

} // namespace

QPixmap MakeSplashPicture()
{
    // A new pixmap has undefined pixels, so the gradient must fill all of it before the text is
    // drawn.
    QPixmap picture(520, 320);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, 0, 320);
    gradient.setColorAt(0, QColor(20, 60, 110));
    gradient.setColorAt(1, QColor(10, 25, 50));
    painter.fillRect(picture.rect(), gradient);
    painter.setPen(Qt::white);
    QFont title = painter.font();
    title.setPointSize(28);
    title.setBold(true);
    painter.setFont(title);
    painter.drawText(QRect(0, 90, 520, 60), Qt::AlignCenter, QStringLiteral("Tarnwick"));
    QFont subtitle = painter.font();
    subtitle.setPointSize(12);
    subtitle.setBold(false);
    painter.setFont(subtitle);
    painter.drawText(QRect(0, 160, 520, 30), Qt::AlignCenter, QStringLiteral("ZRL Tarnwick Configurator"));
    painter.drawText(QRect(0, 270, 510, 30), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Version 1.0.0.11"));
    return picture;
}

void CSplashWnd::EnableSplashScreen(bool enable)
{
    g_enabled = enable;
}

CSplashWnd* CSplashWnd::Current()
{
    return g_splash;
}

CSplashWnd::CSplashWnd(QWidget* parent, bool topmost, QPixmap picture) : QWidget(parent), m_picture(std::move(picture))
{
    setObjectName("Splash");
    Qt::WindowFlags flags = Qt::SplashScreen | Qt::FramelessWindowHint;
    if (topmost)
        flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(m_picture.size());
}

CSplashWnd::~CSplashWnd()
{
    if (g_splash == this)
        g_splash = nullptr;
}

void CSplashWnd::ShowSplashScreen(QWidget* parent, bool topmost)
{
    if (!g_enabled || g_splash != nullptr)
        return;
    QPixmap picture = MakeSplashPicture();
    if (picture.isNull())
        return;
    g_splash = new CSplashWnd(parent, topmost, std::move(picture));
    g_splash->m_shown.start();
    // On a 1920 x 1080 screen at the origin the centres are (959, 539) and (259, 159), which puts
    // the corner at (700, 380).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        g_splash->move(screen->geometry().center() - g_splash->rect().center());
    g_splash->show();
    g_splash->m_timer = g_splash->startTimer(kTimerMs);
    // Drawn now: the start-up that follows keeps the event loop busy.
    g_splash->repaint();
}

bool CSplashWnd::HideSplashScreen()
{
    if (g_splash == nullptr)
        return false;
    // Child windows are destroyed with the splash, so a visible one keeps it up.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window != g_splash && window->isVisible() && window->parentWidget() == g_splash)
            return false;
    g_splash->close();
    return true;
}

void CSplashWnd::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

void CSplashWnd::timerEvent(QTimerEvent* event)
{
    // The tick near 3000 ms closes it only if more than 3000 ms have passed; otherwise a later
    // tick tries again.
    if (event->timerId() == m_timer && m_shown.elapsed() > kMinimumMs && HideSplashScreen())
        return;
    QWidget::timerEvent(event);
}

} // namespace cfgui
