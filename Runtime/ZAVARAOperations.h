// The sensor's read and write operations. The runtime engine hands an operation a fixed list of
// items; preparing it (SetItems) lets every item node register its registers, coils and device
// through the operation's private interface, and the operation merges them into Modbus requests.
// Every execution (Perform) exchanges the requests with the devices, inspection statistics
// through the text commands, and then the nodes take their values out of the replies (read) or
// have put theirs into the requests before the exchange (write).
//
// Threads: Prepare and Execute run on the caller's thread under the operation lock; the
// exchanges run on ZRLExchangePool threads, each filling only its own device's slot, while the
// caller waits. A node's calls into the private interface come from the caller's thread.
#pragma once

#include "Runtime/ZRLDeviceRuntime.h"
#include "Runtime/ZRLItemNode.h"
#include "Runtime/ZRLRequestTable.h"
#include "Runtime/ZRLStatistics.h"
#include "Runtime/ZRLStatisticsNode.h"
#include "RuntimeLIB/framework/OPCOperation.h"

#include <map>
#include <memory>
#include <vector>

// Results of write items whose exchange failed.
inline constexpr HRESULT kZRLWriteDeviceSuspended = HRESULT_FROM_WIN32(21); // ERROR_NOT_READY
inline constexpr HRESULT kZRLWriteBadReply = HRESULT_FROM_WIN32(13);        // ERROR_INVALID_DATA
inline constexpr HRESULT kZRLWriteNotSent = E_ABORT;
inline constexpr HRESULT kZRLWriteExceptionReply = E_FAIL;

// ---- Text-command query --------------------------------------------------------------------

// The text commands of one device for a list of letters (any number: they go out in runs of at
// most twelve). Runs on an exchange thread.
class OperationQuery
{
public:
    explicit OperationQuery(LONG kind) noexcept : m_kind(kind) {}
    void SetDevice(IZRLDevice* device) { m_device = device; }
    void SetWriteValue(LONG value) noexcept { m_writeValue = value; }
    // Fills `response` with one entry per letter; the last run's result.
    HRESULT Perform(IZRLRuntime* runtime, OperationResponse& response, const std::vector<WORD>& letters);

private:
    LONG m_kind;
    zrl::ComPtr<IZRLDevice> m_device;
    LONG m_writeValue = 0;
};

// ---- Shared state of both operations -------------------------------------------------------

class ZRLOperationState
{
protected:
    struct StatisticNode
    {
        zrl::ComPtr<IZRLDevice> device;
        WORD letter = 0;
    };
    struct DeviceLetters
    {
        zrl::ComPtr<IZRLDevice> device;
        std::vector<WORD> letters;
        OperationResponse response;
        HRESULT result = S_OK;
    };

    // Which device a node named while it was being prepared.
    HRESULT NoteDevice(IZRLDevice* device);
    // Takes an inspection-statistics node's letter and device; with `group` its letter also joins
    // its device's run. Other nodes are left alone.
    HRESULT NoteStatisticNode(IOPCItemNode* node, bool group);
    // The device runtime: the one set for tests, else the engine's.
    zrl::ComPtr<IZRLRuntime> DeviceRuntime(IOPCRuntime* engine) const;
    HRESULT AddStatisticNode(IOPCItemNode* node, IZRLDevice* device, WORD letter);
    // One text-command run per device for its letters.
    void RunStatistics(IZRLRuntime* runtime, LONG kind, LONG writeValue);
    const DeviceLetters* FindLetters(IZRLDevice* device) const noexcept;
    IZRLDevice* DeviceOf(IOPCItemNode* node) const noexcept;
    void ClearPreparation() noexcept;

    IOPCItemNode* m_currentNode = nullptr; // the node being prepared, read or written
    zrl::ComPtr<IZRLDevice> m_device;      // the last device named by SetDevice
    std::map<IOPCItemNode*, zrl::ComPtr<IZRLDevice>> m_nodeDevices;
    std::map<IOPCItemNode*, StatisticNode> m_statisticNodes;
    std::vector<DeviceLetters> m_statistics;  // one slot per device with statistics
    zrl::ComPtr<IZRLRuntime> m_deviceRuntime; // set for tests; else asked of the engine
};

// ---- Read operation ------------------------------------------------------------------------

class ZRLReadOperation : public COPCReadOperation, public IZRLItemReadOperation, protected ZRLOperationState
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLReadOperation)
    ZRL_INTERFACE_ENTRY(IOPCReadOperation)
    ZRL_INTERFACE_ENTRY2(IOPCOperation, IOPCReadOperation)
    ZRL_INTERFACE_ENTRY(IZRLItemReadOperation)
    ZRL_END_INTERFACE_MAP()

    // The device runtime to use instead of the engine's (tests).
    void SetDeviceRuntime(IZRLRuntime* runtime);

    // Prepare: the nodes register their addresses, the requests are merged.
    HRESULT SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options) override;
    HRESULT PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys) override;
    // Execute: the exchanges, then the nodes take their values.
    HRESULT Perform(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                    HRESULT* errors) override;
    HRESULT ReadTarget(IOPCItemNode* target, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) override;

    // IZRLItemReadOperation
    HRESULT AddDiscreteInputs(IZRLDevice* device, WORD address, WORD count) override;
    HRESULT AddInputRegisters(IZRLDevice* device, WORD address, WORD count) override;
    HRESULT DecodeRegisterResponse(IZRLDevice* device, LONG locationType, WORD address, WORD count, FILETIME* timestamp,
                                   WORD* quality, WORD* values) override;
    HRESULT DecodeBitResponse(IZRLDevice* device, LONG locationType, WORD address, WORD count, FILETIME* timestamp,
                              WORD* quality, DWORD* values) override;
    HRESULT AddCoils(IZRLDevice* device, WORD address, WORD count) override;
    HRESULT AddHoldingRegisters(IZRLDevice* device, WORD address, WORD count) override;
    HRESULT GetZRLResponse(WORD letter, FILETIME* timestamp, WORD* quality, DWORD* value) override;
    HRESULT SetDevice(IZRLDevice* device) override;

    // For tests.
    const ZRLRequestTable* GetRequestTable() const noexcept { return m_requests.get(); }

private:
    template <class Decode>
    HRESULT Assemble(IZRLDevice* device, LONG locationType, WORD address, WORD count, FILETIME* timestamp,
                     WORD* quality, Decode decode);

    ZRLAddressMap m_discreteInputs;
    ZRLAddressMap m_coils;
    ZRLAddressMap m_inputRegisters;
    ZRLAddressMap m_holdingRegisters;
    std::unique_ptr<ZRLRequestTable> m_requests;
    std::unique_ptr<ZRLResponseTable> m_responses;
};

// ---- Write operation -----------------------------------------------------------------------

class ZRLWriteOperation : public COPCWriteOperation, public IZRLItemWriteOperation, protected ZRLOperationState
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLWriteOperation)
    ZRL_INTERFACE_ENTRY(IOPCWriteOperation)
    ZRL_INTERFACE_ENTRY2(IOPCOperation, IOPCWriteOperation)
    ZRL_INTERFACE_ENTRY(IZRLItemWriteOperation)
    ZRL_END_INTERFACE_MAP()

    void SetDeviceRuntime(IZRLRuntime* runtime);

    HRESULT SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options) override;
    HRESULT PrepareTarget(IOPCItemNode* target, DWORD keyCount, const DWORD* keys) override;
    // The nodes encode their values, the requests are exchanged, and every item whose request
    // or command did not succeed gets a failure result (never S_OK).
    HRESULT Perform(DWORD count, const VARIANT* values, HRESULT* errors) override;
    HRESULT WriteItem(IOPCItemNode* target, DWORD key, const FILETIME& timestamp, WORD quality,
                      const VARIANT* value) override;

    // IZRLItemWriteOperation
    HRESULT AddCoils(IZRLDevice* device, WORD address, WORD count) override;
    HRESULT AddHoldingRegisters(IZRLDevice* device, WORD address, WORD count) override;
    HRESULT EncodeRegisterValues(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                                 const WORD* values) override;
    HRESULT EncodeBitValues(IZRLDevice* device, LONG locationType, WORD address, WORD count,
                            const DWORD* values) override;
    HRESULT SetDevice(IZRLDevice* device) override;

    const ZRLRequestTable* GetRequestTable() const noexcept { return m_requests.get(); }

private:
    struct RequestRef
    {
        std::size_t device = 0;  // index in the request table (= response slot)
        std::size_t request = 0; // index in the device's request list
    };
    template <class Encode>
    HRESULT EncodeValues(IZRLDevice* device, LONG locationType, WORD address, WORD count, Encode encode);
    HRESULT RequestResult(const RequestRef& ref) const;

    ZRLAddressMap m_coils;
    ZRLAddressMap m_holdingRegisters;
    std::unique_ptr<ZRLRequestTable> m_requests;
    std::unique_ptr<ZRLResponseTable> m_responses;
    // Per written item (node, key): the requests its values went into.
    std::map<std::pair<IOPCItemNode*, DWORD>, std::vector<RequestRef>> m_encoded;
    DWORD m_currentKey = 0;
};
