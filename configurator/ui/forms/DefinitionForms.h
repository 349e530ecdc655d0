// The forms of the definition tables that data items refer to: digital and limit alarm
// definitions, simulation signals and value conversions.
#pragma once

#include "configurator/ui/forms/TagView.h"

#include <map>
#include <string>

class CDigitalAlarmView : public CTagView
{
public:
    explicit CDigitalAlarmView(COPCDocument& document, QWidget* parent = nullptr);

protected:
    void ApplyRules() override;
};

class CLimitAlarmView : public CTagView
{
public:
    explicit CLimitAlarmView(COPCDocument& document, QWidget* parent = nullptr);

protected:
    void ApplyRules() override;
};

class CSignalView : public CTagView
{
public:
    explicit CSignalView(COPCDocument& document, QWidget* parent = nullptr);
    virtual void UpdateParameterControls();

protected:
    void ApplyRules() override { UpdateParameterControls(); }
};

class CConversionView : public CTagView
{
public:
    explicit CConversionView(COPCDocument& document, QWidget* parent = nullptr);
    virtual void UpdateParameterControls();

protected:
    void ApplyRules() override { UpdateParameterControls(); }
    bool CheckBeforeSave() override;
};

// The factories of the four forms, by form class name.
std::map<std::string, TagViewFactory> DefinitionFormFactories();
