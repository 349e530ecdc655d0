// tarnwick [database or data-link file]
#include "configurator/sensor/ui/TarnwickApp.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    cfgsensor::RegisterTarnwickHooks();
    int result = 1;
    {
        cfgsensor::CTarnwickApp app;
        if (app.InitInstance(cfgsensor::CTarnwickApp::ParseCommandLine(QApplication::arguments())))
            result = QApplication::exec();
        const int exitCode = app.ExitInstance();
        if (result == 0)
            result = exitCode;
    }
    return result;
}
