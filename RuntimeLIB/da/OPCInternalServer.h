// The DA server object: one per client connection. It joins server component 0 and its DA
// component, owns the client's groups and browse position, and passes every client call through
// a traced entry point that counts the call in the DA statistics before the implementation
// checks its arguments. The DA component also makes plain server objects for its own use; they
// do not count as users of the server component.
//
// Locks, outermost first: object lock -> browse lock -> group-list lock -> the server group
// registry's lock. A group's locks come after the group-list lock; the last-update lock is taken
// last, and so is the link lock, which guards only the reading and replacing of the linked
// pointers. No lock is held while a client's sink is called.
#pragma once

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/framework/OPCServer.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/service/sync.h"

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <vector>

struct COPCBranchHandle;

class COPCInternalServer : public zrl::ComObjectRoot,
                           public zrl::ConnectionPointContainerImpl<COPCInternalServer>,
                           public COPCServer,
                           public IOPCServer,
                           public IOPCBrowseServerAddressSpace,
                           public IPersistFile,
                           public IOPCItemProperties,
                           public IOPCBrowse,
                           public IOPCItemIO,
                           public IOPCInternalServer
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCInternalServer)
    ZRL_INTERFACE_ENTRY(IOPCServer)
    ZRL_INTERFACE_ENTRY(IOPCBrowseServerAddressSpace)
    ZRL_INTERFACE_ENTRY2(IPersist, IPersistFile)
    ZRL_INTERFACE_ENTRY(IPersistFile)
    ZRL_INTERFACE_ENTRY(IOPCCommon)
    ZRL_INTERFACE_ENTRY(IOPCItemProperties)
    ZRL_INTERFACE_ENTRY(IOPCBrowse)
    ZRL_INTERFACE_ENTRY(IOPCItemIO)
    ZRL_INTERFACE_ENTRY(IOPCInternalServer)
    ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_END_INTERFACE_MAP()

    COPCInternalServer();
    ~COPCInternalServer() override;

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    auto ConnectionPoints() noexcept { return std::array<zrl::ConnectionPoint*, 1>{&m_shutdown}; }

    // ---- IOPCServer (entry points)
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                     REFIID riid, IUnknown** ppUnk) override;
    using COPCServer::GetErrorString;
    HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) override;
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk) override;

    // ---- IOPCBrowseServerAddressSpace (entry points)
    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                             DWORD dwAccessRightsFilter, IEnumString** ppIEnumString) override;
    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) override;

    // ---- IPersistFile (entry points)
    HRESULT GetClassID(CLSID* pClassID) override;
    HRESULT IsDirty() override;
    HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
    HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) override;
    HRESULT SaveCompleted(LPCOLESTR pszFileName) override;
    HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

    // ---- IOPCItemProperties (entry points)
    HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs, LPWSTR** ppDescriptions,
                                     VARTYPE** ppvtDataTypes) override;
    HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                              HRESULT** ppErrors) override;
    HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                          HRESULT** ppErrors) override;

    // ---- IOPCBrowse and IOPCItemIO (entry points)
    HRESULT GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                          DWORD* pdwPropertyIDs, OPCITEMPROPERTIES** ppItemProperties) override;
    HRESULT Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                   OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                   BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                   BOOL* pbMoreElements, DWORD* pdwCount, OPCBROWSEELEMENT** ppBrowseElements) override;
    HRESULT Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues, WORD** ppwQualities,
                 FILETIME** ppftTimeStamps, HRESULT** ppErrors) override;
    HRESULT WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT, HRESULT** ppErrors) override;

    // ---- IOPCInternalServer
    HRESULT RenameGroup(LPCWSTR oldName, LPCWSTR newName) override;
    HRESULT CreateGroupEnumeratorObject(IUnknown** enumerator) override;
    HRESULT GetNameSpace(IOPCNameSpaceInternal** nameSpace) override;
    HRESULT GetConfiguration(IOPCConfiguration** configuration) override;
    HRESULT GetRuntime(IOPCRuntime** runtime) override;
    HRESULT LookupGroup(OPCHANDLE serverGroup, IOPCInternalGroup** group) override;
    HRESULT SetLastUpdateTime(const FILETIME* time) override;
    HRESULT ShutdownClients(LPCWSTR reason) override;
    HRESULT SetConfiguration(IOPCConfiguration* configuration) override;
    HRESULT GetServerComponent(IOPCServerComponent** component) override;
    HRESULT OnGroupReleased(IOPCInternalGroup* group) override;
    HRESULT DisconnectGroups() override;

    // ---- Implementations behind the entry points (DA 3.0 first, then alphabetical)
    virtual HRESULT _GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                                   DWORD dwPropertyCount, DWORD* pdwPropertyIDs, OPCITEMPROPERTIES** ppItemProperties);
    virtual HRESULT _Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                            OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                            BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                            DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                            OPCBROWSEELEMENT** ppBrowseElements);
    virtual HRESULT _Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues,
                          WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors);
    virtual HRESULT _WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT, HRESULT** ppErrors);
    virtual HRESULT _AddGroup(LPCWSTR szName, BOOL bActive, BOOL bEnable, DWORD dwRequestedUpdateRate,
                              OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                              OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid, IUnknown** ppUnk);
    virtual HRESULT _BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString);
    virtual HRESULT _BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                      VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                      IEnumString** ppIEnumString);
    virtual HRESULT _ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString);
    virtual HRESULT _CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk);
    virtual HRESULT _GetClassID(CLSID* pClassID);
    virtual HRESULT _GetCurFile(LPOLESTR* ppszFileName);
    virtual HRESULT _GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk);
    virtual HRESULT _GetItemIDCoTaskMem(LPWSTR szItemDataID, LPWSTR* szItemID);
    virtual HRESULT _GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                       HRESULT** ppErrors);
    virtual HRESULT _GetStatus(OPCSERVERSTATUS** ppServerStatus);
    virtual HRESULT _IsDirty();
    virtual HRESULT _Load(LPCOLESTR pszFileName, DWORD dwMode);
    virtual HRESULT _LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                                   HRESULT** ppErrors);
    virtual HRESULT _QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                              LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes);
    virtual HRESULT _QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType);
    virtual HRESULT _RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce);
    virtual HRESULT _Save(LPCOLESTR pszFileName, BOOL fRemember);
    virtual HRESULT _SaveCompleted(LPCOLESTR pszFileName);
    virtual HRESULT CreateGroupObject(IOPCInternalGroup** group);
    virtual HRESULT GenerateGroupName(std::u16string* name, BOOL internal);
    virtual HRESULT GetComponentId(DWORD* id);

    // The client group flag 1: counts the call and adds an enabled group.
    HRESULT AddGroupForClient(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                              LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                              DWORD* pRevisedUpdateRate, REFIID riid, IUnknown** ppUnk);
    // Counts the call in the DA statistics before the error text.
    HRESULT FormatSystemError(HRESULT code, LCID locale, LPWSTR* text) override;
    // Keeps a copy of the locale for the groups the server makes for its own calls.
    HRESULT _SetLocaleID(LCID locale) override;

    // ---- Browse position (under the browse lock)
    HRESULT MoveUp() ZRL_REQUIRES(m_browseCs);
    HRESULT MoveToRoot() ZRL_REQUIRES(m_browseCs);
    HRESULT MoveDown(LPCWSTR name) ZRL_REQUIRES(m_browseCs);
    HRESULT MoveTo(LPCWSTR itemID) ZRL_REQUIRES(m_browseCs);
    // The fully qualified item ID of a name seen from a branch (an empty name: the branch's own).
    HRESULT _GetItemID(COPCBranchHandle* root, COPCBranchHandle* branch, LPCWSTR name, LPWSTR* itemID);

    // A private group with one item per property of the item that has a value source. Every
    // result array is task-allocated; the server handles (itemCount of them) are those of the
    // properties with a success result, in property order. S_FALSE when some property has no
    // item; then the group stays for the caller to remove also when itemCount is 0.
    HRESULT CreatePropertyReadGroup(LPCWSTR itemID, DWORD count, const DWORD* propertyIDs,
                                    zrl::ComPtr<IOPCInternalGroup>& group, OPCHANDLE* groupHandle,
                                    HRESULT** propertyResults, DWORD* itemCount, OPCHANDLE** serverHandles);
    // Reads the group's items from the devices, removes them and then the group itself. The
    // states and errors (itemCount each) are task-allocated; null when nothing was read.
    HRESULT ReadPropertyGroup(IOPCInternalGroup* group, OPCHANDLE groupHandle, DWORD itemCount,
                              const OPCHANDLE* serverHandles, OPCITEMSTATE** states, HRESULT** errors);
    // Fills the values of one item's property records (IOPCBrowse); S_FALSE when a record that
    // asked for a value ended without one.
    HRESULT FillPropertyValues(LPCWSTR itemID, OPCITEMPROPERTIES& properties);

    HRESULT RegisterGroup(IOPCInternalGroup* group, LPCWSTR name, BOOL bActive, BOOL bEnable, DWORD updateRate,
                          OPCHANDLE clientGroup, LONG timeBias, FLOAT percentDeadband, LCID locale);
    HRESULT DetachGroup(IOPCInternalGroup* group);
    DWORD GetGroupCount();
    HRESULT GetLastUpdateTime(FILETIME* time);

    HRESULT ConnectToComponent();
    HRESULT BindComponent();
    HRESULT AttachConfiguration();
    void UnbindComponent() noexcept;
    void ResetBrowsePosition() noexcept ZRL_REQUIRES(m_browseCs);

    static LONG GetLiveCount() noexcept;
    static LONG GetCreatedCount() noexcept;

    // For tests and diagnostics.
    DWORD GetAcquireFlag() const noexcept { return m_acquire; }
    IOPCDAComponent* GetDAComponent() const noexcept { return m_daComponent.Get(); }
    size_t GetBrowseDepth();

protected:
    using COPCServer::GetServerComponent;

    // Counts the call (index into the DA statistics).
    void CountCall(DWORD index) noexcept;
    HRESULT UnregisterGroup(IOPCInternalGroup* group, const std::u16string& name, OPCHANDLE handle) noexcept
        ZRL_REQUIRES(m_groupCs);
    // Whether the server component reports the failed state.
    bool IsServerFailed();
    LCID GetClientLocale() const noexcept { return m_clientLocale.load(); }

    DWORD m_acquire = 0;

private:
    IOPCInternalServer* Self() noexcept { return this; }

    COPCInstanceCount<kCountInternalServer> m_instanceCount;
    DWORD m_componentId = 0;
    zrl::ComPtr<IOPCServerComponent> m_serverComponent;
    zrl::ComPtr<IOPCDAComponent> m_daComponent;
    zrl::ComPtr<IOPCConfiguration> m_configuration ZRL_GUARDED_BY(m_linkCs);
    zrl::ComPtr<IPersistFile> m_persist;
    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace;
    DWORD m_organization = 0;
    zrl::ComPtr<IOPCRuntime> m_runtime ZRL_GUARDED_BY(m_linkCs);
    CRITICAL_SECTION m_cs;
    // Leaf lock of the linked pointers' reads: groups ask for them while their server holds its
    // group-list lock, which comes after the object lock. The name space, organization and
    // persistence are written under m_cs and m_linkCs and read under either, which the
    // annotations cannot say.
    CRITICAL_SECTION m_linkCs ZRL_ACQUIRED_AFTER(m_groupCs);

    std::map<std::u16string, zrl::ComPtr<IOPCInternalGroup>> m_groups ZRL_GUARDED_BY(m_groupCs);
    DWORD m_groupNameCounter ZRL_GUARDED_BY(m_groupCs) = 0;
    CRITICAL_SECTION m_groupCs ZRL_ACQUIRED_AFTER(m_browseCs);

    std::vector<COPCBranchHandle*> m_browsePosition ZRL_GUARDED_BY(m_browseCs);
    std::vector<COPCBranchHandle*> m_retired ZRL_GUARDED_BY(m_browseCs);
    CRITICAL_SECTION m_browseCs ZRL_ACQUIRED_AFTER(m_cs);

    FILETIME m_lastUpdate ZRL_GUARDED_BY(m_updateCs){};
    CRITICAL_SECTION m_updateCs;

    bool m_registered = false;
    std::atomic<LCID> m_clientLocale{kLocaleSystemDefault};

    zrl::ConnectionPointFor<IOPCShutdown> m_shutdown{this};
};

// The class a client's activation creates: it holds a user reference on its server component.
class COPCDAServerObject : public COPCInternalServer
{
public:
    COPCDAServerObject() { m_acquire = 1; }
};

// A plain server object (no user of the server component), asked for IOPCServer.
HRESULT CreateInternalServerObject(IOPCServer** server);
