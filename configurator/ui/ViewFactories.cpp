/*
 * Keeps each factory in a function-local static that is built on first use, so registering works
 * even from another file's static initialiser. Lookups hand out a copy of the std::function; an
 * unregistered one comes back empty and must be tested before the call, since calling an empty one
 * throws.
 */
#include "configurator/ui/ViewFactories.h"

#include <map>

namespace cfgui {
namespace {

// Only the user-interface thread registers and reads these.
std::map<std::string, ViewFactory>& FormFactories()
{
    static std::map<std::string, ViewFactory> factories;
    return factories;
}

ViewFactory& MonitorFactory()
{
    static ViewFactory factory;
    return factory;
}

MultiplyRunner& Multiply()
{
    static MultiplyRunner runner;
    return runner;
}

} // namespace

void RegisterMultiplyRunner(MultiplyRunner runner)
{
    Multiply() = std::move(runner);
}

MultiplyRunner GetMultiplyRunner()
{
    return Multiply();
}

void RegisterFormViewFactory(const std::string& formClass, ViewFactory factory)
{
    FormFactories()[formClass] = std::move(factory);
}

void RegisterMonitorViewFactory(ViewFactory factory)
{
    MonitorFactory() = std::move(factory);
}

ViewFactory FindFormViewFactory(const std::string& formClass)
{
    auto it = FormFactories().find(formClass);
    // find rather than operator[], which would insert an empty entry for each unknown name.
    return it == FormFactories().end() ? ViewFactory{} : it->second;
}

ViewFactory GetMonitorViewFactory()
{
    return MonitorFactory();
}

void ClearViewFactories()
{
    FormFactories().clear();
    MonitorFactory() = {};
    Multiply() = {};
}

} // namespace cfgui
