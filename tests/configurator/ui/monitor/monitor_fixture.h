// Shared by the monitor's window tests: the offscreen application, a configuration database with
// one device and its data items, and the document on it.
#pragma once

#include "configurator/data/Options.h"
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "configurator/ui/monitor/OPCServerConnect.h"
#include "tests/configurator/data/data_fixture.h"
#include "tests/support/database_builder.h"

#include <QApplication>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace monitortest {

// Gives a window test its QApplication, runs SQL on the configuration database, and finds rows of
// the document by name. App() returns one instance for the whole process. FindDevice loads the
// levels it walks through and the children of the device it returns, so FindItem can then search
// that device; both return null when no name matches.
inline QApplication& App()
{
    // QApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "test_cfgmonitor";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline void Exec(const zrl::test::ConfigurationDatabase& db, const char* sql)
{
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.Path().c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
    // Copied before sqlite3_free releases the text; the handle is closed before the assertion,
    // which returns from the function on failure.
    const std::string error = message == nullptr ? "" : message;
    sqlite3_free(message);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << error;
}

inline CTagLevel* FindDevice(CTarnwickDoc& doc, const char* name)
{
    for (CTagLevel* root : doc.GetRootLevel()->m_levels) {
        if (root->GetTable()->m_tableName != "AddressSpaceRoot")
            continue;
        root->LoadChildren();
        for (CTagLevel* device : root->m_levels)
            if (doc.GetItemName(device) == name) {
                // Done only for the match; devices passed over are not loaded here.
                device->LoadChildren();
                return device;
            }
    }
    return nullptr;
}

inline CTagItem* FindItem(CTarnwickDoc& doc, CTagLevel* level, const char* name)
{
    for (CTagItem* row : level->m_items)
        if (doc.GetItemName(row) == name)
            return row;
    return nullptr;
}

// A connection that gives up on a call after two seconds.
inline std::unique_ptr<IMonitorConnection> QuickConnection()
{
    CMonitorSettings settings;
    settings.commandTimeout = std::chrono::milliseconds(2000);
    return std::make_unique<COPCServerConnect>(settings);
}

} // namespace monitortest
