// The start picture: a borderless window in the middle of the screen, shown once per run while
// the program starts, closed on a 500 ms timer once it has been up for more than 3000 ms and no
// window it owns is open.
#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <QWidget>

namespace cfgui {

class CSplashWnd : public QWidget
{
public:
    static void EnableSplashScreen(bool enable);
    // Nothing when disabled or already up.
    static void ShowSplashScreen(QWidget* parent, bool topmost);
    // Closes the splash unless a window it owns is open; true when it closed.
    static bool HideSplashScreen();
    static CSplashWnd* Current();
    static constexpr int kMinimumMs = 3000;
    static constexpr int kTimerMs = 500;

    ~CSplashWnd() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    CSplashWnd(QWidget* parent, bool topmost, QPixmap picture);
    QPixmap m_picture;
    QElapsedTimer m_shown;
    int m_timer = 0;
};

// The product's start picture (520 x 320).
QPixmap MakeSplashPicture();

} // namespace cfgui
