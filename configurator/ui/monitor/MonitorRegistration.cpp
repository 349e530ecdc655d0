/*
 * Hands two factories to the program, one for the document's server connection and one for the
 * monitor view, whose parent widget owns it.
 */
#include "configurator/ui/monitor/MonitorRegistration.h"

#include "configurator/ui/ViewFactories.h"
#include "configurator/ui/monitor/MonitorView.h"
#include "configurator/ui/monitor/OPCServerConnect.h"

void RegisterMonitorHooks()
{
    SetMonitorConnectionFactory(&CreateMonitorConnection);
    cfgui::RegisterMonitorViewFactory(
        [](COPCDocument& document, QWidget* parent) -> QWidget* { return new COPCMonitorView(&document, parent); });
}
