// The sensor project's record forms (devices, device parameters, folders, data items and the
// inspection-statistics rows) and the Multiply dialog of data items with their Modbus addresses.
#pragma once

#include "configurator/document/widgets/MultiplyDlg.h"
#include "configurator/ui/forms/TagView.h"

#include <map>
#include <string>

class QButtonGroup;

class CDataItemView : public CTagView
{
public:
    explicit CDataItemView(COPCDocument& document, QWidget* parent = nullptr);

    void UpdateBitField();
    void UpdateBitControls();
    void OnLocationTypeChanged();
    void UpdateSimulationControls();
    void OnModbusTypeChanged();
    void UpdateConversionControls();
    // The additional properties: the dialog runs through the runner (tests drive it).
    void EditAdditionalProperties(const DialogRunner& run = RunModal);

protected:
    void ApplyRules() override;

private:
    // The texts of the location and type buttons, the document's texts of the stored values.
    void UpdateChoiceTexts();
    int ModbusType();
    int LocationType();
    void OnTypeClicked(int type);
    void UpdateNumberOfElements();
    void UpdateAlarmControls();
    void ApplyNoConfig();
    QButtonGroup* m_types = nullptr;
    QButtonGroup* m_locations = nullptr;
    int m_lastType = -1;
    QString m_stringLength = QStringLiteral("0");
};

class CDeviceView : public CTagView
{
public:
    explicit CDeviceView(COPCDocument& document, QWidget* parent = nullptr);
    void UpdateParametersControl();
    void UpdateEventPortControl();

protected:
    void ApplyRules() override;
    bool CheckBeforeSave() override;

private:
    QString m_loadedAddress;
};

class CDeviceParametersView : public CTagView
{
public:
    explicit CDeviceParametersView(COPCDocument& document, QWidget* parent = nullptr);
};

class CFolder1View : public CTagView
{
public:
    explicit CFolder1View(COPCDocument& document, QWidget* parent = nullptr);

protected:
    void ApplyRules() override;
};

class CInspectionStatisticsDataItemView : public CTagView
{
public:
    explicit CInspectionStatisticsDataItemView(COPCDocument& document, QWidget* parent = nullptr);
    void EditAdditionalProperties(const DialogRunner& run = RunModal);

protected:
    void ApplyRules() override;
};

class CInspectionStatisticsFolderView : public CTagView
{
public:
    explicit CInspectionStatisticsFolderView(COPCDocument& document, QWidget* parent = nullptr);
};

// Multiply of a data item: each copy's Modbus address, from the item's own on.
class CDataItemMultiplyDlg : public CMultiplyDlg
{
public:
    explicit CDataItemMultiplyDlg(QWidget* parent = nullptr);

    long FirstAddress = 0;
    long AddressIncrement = 1;

    bool Exchange() override;
    COPCDocument::MultiplyParams Params() const override;
    void Prepare(COPCDocument& document, CTagItem* row) override;

protected:
    void InitChild() override;
};

// The dialog that multiplies a row of the table.
std::unique_ptr<CMultiplyDlg> CreateMultiplyDialog(CTagItem* row, QWidget* parent = nullptr);

// The factories of the six forms, by form class name.
std::map<std::string, TagViewFactory> SensorFormFactories();
