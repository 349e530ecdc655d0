// The event categories: a fixed set of nine, each knowing its ID, event type, description, the
// attributes an event of it can carry and, for condition categories, the names of its
// conditions. Set up once by the AE component and only read afterwards, so no operation locks.
#pragma once

#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/object.h"

#include <atomic>
#include <map>
#include <set>
#include <string>

class COPCEventCategory : public zrl::ComObjectRoot, public IOPCEventCategory, public IOPCEventCategoryInfo
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEventCategory)
    ZRL_INTERFACE_ENTRY(IOPCEventCategory)
    ZRL_INTERFACE_ENTRY(IOPCEventCategoryInfo)
    ZRL_END_INTERFACE_MAP()

    COPCEventCategory(DWORD id, DWORD eventType, std::u16string description);
    ~COPCEventCategory() override;

    // IOPCEventCategory
    HRESULT GetDescription(LPWSTR* description) override;
    HRESULT GetID(DWORD* id) override;
    HRESULT GetEventType(DWORD* eventType) override;
    HRESULT QueryConditionNames(DWORD* count, LPWSTR** names) override;
    HRESULT QueryEventAttributes(DWORD* count, DWORD** ids, LPWSTR** descriptions, VARTYPE** types) override;
    HRESULT SetID(DWORD id) override;
    HRESULT SetDescription(LPCWSTR description) override;
    HRESULT SetEventType(DWORD eventType) override;
    HRESULT GetAttributeType(DWORD attributeId, VARTYPE* type) override;
    HRESULT AddAttribute(DWORD attributeId, LPCWSTR description, VARTYPE type) override;

    // IOPCEventCategoryInfo: what the runtime engine asks of a category.
    HRESULT GetEventKind(DWORD* kind) override;

    // Live and total instance counts for the server's diagnostics.
    static LONG GetInstanceCount() noexcept;
    static LONG GetTotalInstanceCount() noexcept;

protected:
    // The set-ups, one per kind of category; each ends with the acknowledgement set-up.
    HRESULT SetupAcknowledgement();
    HRESULT SetupOperator();
    HRESULT SetupParameterChange();
    HRESULT SetupBatch();
    HRESULT SetupFailure();

private:
    struct Attribute
    {
        std::u16string description;
        VARTYPE type;
    };

    DWORD m_id;
    DWORD m_eventType;
    std::u16string m_description;
    std::map<DWORD, Attribute> m_attributes;

    static std::atomic<LONG> s_live;
    static std::atomic<LONG> s_total;
};

// Base of the condition categories: adds the set of condition names (ordinal order).
class COPCConditionCategory : public COPCEventCategory
{
public:
    using COPCEventCategory::COPCEventCategory;

    HRESULT QueryConditionNames(DWORD* count, LPWSTR** names) override;
    // E_FAIL when the name is already there.
    HRESULT AddConditionName(LPCWSTR name);

protected:
    HRESULT SetupLimit();
    HRESULT SetupDigital();
    HRESULT SetupAlarmActive();

private:
    std::set<std::u16string> m_conditionNames;
};

// The nine categories. FinalConstruct runs the category's set-up; its failure destroys the
// object.
class COPCLimitCategory : public COPCConditionCategory
{
public:
    COPCLimitCategory() : COPCConditionCategory(kCategoryLimit, OPC_CONDITION_EVENT, u"Limit") {}
    HRESULT FinalConstruct() { return SetupLimit(); }
};

class COPCDigitalCategory : public COPCConditionCategory
{
public:
    COPCDigitalCategory() : COPCConditionCategory(kCategoryDigital, OPC_CONDITION_EVENT, u"Digital") {}
    HRESULT FinalConstruct() { return SetupDigital(); }
};

class COPCAlarmActiveCategory : public COPCConditionCategory
{
public:
    COPCAlarmActiveCategory() : COPCConditionCategory(kCategoryAlarmActive, OPC_CONDITION_EVENT, u"Alarm Active") {}
    HRESULT FinalConstruct() { return SetupAlarmActive(); }
};

class COPCOperatorProcessChangeCategory : public COPCEventCategory
{
public:
    COPCOperatorProcessChangeCategory()
        : COPCEventCategory(kCategoryOperatorProcessChange, OPC_TRACKING_EVENT, u"Operator Process Change")
    {}
    HRESULT FinalConstruct() { return SetupOperator(); }
};

class COPCSystemConfigurationCategory : public COPCEventCategory
{
public:
    COPCSystemConfigurationCategory()
        : COPCEventCategory(kCategorySystemConfiguration, OPC_TRACKING_EVENT, u"System Configuration")
    {}
    HRESULT FinalConstruct() { return SetupParameterChange(); }
};

class COPCAdvancedControlCategory : public COPCEventCategory
{
public:
    COPCAdvancedControlCategory() : COPCEventCategory(kCategoryAdvancedControl, OPC_TRACKING_EVENT, u"Advanced Control")
    {}
    HRESULT FinalConstruct() { return SetupParameterChange(); }
};

class COPCSystemMessageCategory : public COPCEventCategory
{
public:
    COPCSystemMessageCategory() : COPCEventCategory(kCategorySystemMessage, OPC_SIMPLE_EVENT, u"System Message") {}
    HRESULT FinalConstruct() { return SetupAcknowledgement(); }
};

class COPCBatchStatusCategory : public COPCEventCategory
{
public:
    COPCBatchStatusCategory() : COPCEventCategory(kCategoryBatchStatus, OPC_SIMPLE_EVENT, u"Batch Status") {}
    HRESULT FinalConstruct() { return SetupBatch(); }
};

class COPCDeviceFailureCategory : public COPCEventCategory
{
public:
    COPCDeviceFailureCategory() : COPCEventCategory(kCategoryDeviceFailure, OPC_SIMPLE_EVENT, u"Device Failure") {}
    HRESULT FinalConstruct() { return SetupFailure(); }
};

// Creates a category of class T, set up, and returns its IOPCEventCategory with one reference.
template <class T>
HRESULT CreateEventCategory(IOPCEventCategory** category)
{
    if (category == nullptr)
        return E_INVALIDARG;
    *category = nullptr;
    zrl::ComObject<T>* object = nullptr;
    HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return hr;
    hr = object->QueryInterface(IOPCEventCategory::kIID, reinterpret_cast<void**>(category));
    object->Release();
    return hr;
}
