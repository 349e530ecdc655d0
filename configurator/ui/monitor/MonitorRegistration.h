// The monitor's hooks, registered once at the program's start: how the document makes its
// connection to the server, and the monitor pane the main window shows.
#pragma once

void RegisterMonitorHooks();
