// The runtime item node: the object behind one item while clients use it. It caches the last
// value record of each element key, keeps the subscribers of each key with their rates, files
// itself into the periodic task of its poll rate and answers the item's attributes through the
// namespace. Subclasses (device and sensor item nodes) override the protected operations.
#pragma once

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"
#include "platform/service/sync.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

struct IOPCConversion;
struct IOPCSimulationSignal;

// Element keys the node answers itself.
inline constexpr DWORD kItemKeyValue = 0;
inline constexpr DWORD kItemPropertyUsageCount = 5002;
inline constexpr DWORD kItemPropertyDataExpired = 5008;
inline constexpr DWORD kItemNoRate = 0xFFFFFFFF;
// Quality of a forced value served by the node itself: good, local override.
inline constexpr WORD kItemQualityForced = 0xDB;
// Quality of property reads of a removed node: bad, configuration error.
inline constexpr WORD kItemQualityConfigError = 4;

// Sets the destination empty (its old content is not released: pass an empty or uninitialised
// VARIANT) and copies the source into it; a failing copy leaves VT_ERROR with the failure code.
// Returns the destination.
VARIANT* CopyVariant(VARIANT* destination, const VARIANT* source) noexcept;

class COPCItemNode : public zrl::ComObjectRoot, public IOPCItemNode, public IOPCItemNodeSetup
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCItemNode)
    ZRL_INTERFACE_ENTRY(IOPCItemNode)
    ZRL_INTERFACE_ENTRY(IOPCItemNodeSetup)
    ZRL_END_INTERFACE_MAP()

    COPCItemNode();
    ~COPCItemNode() override;

    // One identity for both interfaces; the final object class answers them.
    HRESULT QueryInterface(REFIID riid, void** ppv) override = 0;
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;

    // ---- IOPCItemNode, in slot order ----
    HRESULT Subscribe(IOPCRateSource* source, DWORD key, IOPCItemSink* sink) override;
    HRESULT ValidateRequestedType(DWORD key, VARTYPE requested) override;
    HRESULT OnRateChanged(IOPCRateSource* source, DWORD rateMs) override;
    HRESULT ConvertForRead(VARIANT* value, VARTYPE requested, LCID locale) override;
    HRESULT ConvertForWrite(VARIANT* value, VARTYPE requested, LCID locale) override;
    HRESULT ConvertFromDevice(DWORD key, const VARIANT* device, VARIANT* value) override;
    HRESULT ConvertToDevice(DWORD key, const VARIANT* value, VARIANT* device) override;
    HRESULT AddUsage(LONG delta, LONG* count) override;
    HRESULT ReadProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) override;
    HRESULT WriteProperty(IUnknown* operation, DWORD key, const FILETIME& timestamp, WORD quality,
                          const VARIANT* value) override;
    HRESULT GetAccessPath(LPWSTR* accessPath) override;
    HRESULT GetAccessRights(DWORD key, DWORD* rights) override;
    HRESULT GetRateSourceCount(DWORD key, DWORD* count) override;
    HRESULT GetTotalRateSourceCount(DWORD* count) override;
    HRESULT GetItemID(LPWSTR* itemID) override;
    HRESULT GetDataType(DWORD key, VARTYPE* vt) override;
    HRESULT GetPollTask(IOPCPeriodicTask** task) override;
    HRESULT IsDataExpired(BOOL* expired) override;
    HRESULT GetCanonicalDataType(DWORD key, VARTYPE* vt, DWORD reserved) override;
    HRESULT GetDeviceDataType(DWORD key, VARTYPE* vt, DWORD reserved) override;
    HRESULT GetEUInfo(VARIANT* info) override;
    HRESULT GetEUSpan(double* span) override;
    HRESULT GetEUType(DWORD* type) override;
    HRESULT GetActiveSince(FILETIME* since) override;
    HRESULT GetIdleSince(FILETIME* since) override;
    HRESULT IsForced(BOOL* forced) override;
    HRESULT GetForcedValue(VARIANT* value) override;
    HRESULT GetExpiryPeriod(DWORD key, DWORD* periodMs) override;
    HRESULT GetConfiguredScanRate(DWORD key, float* rate) override;
    HRESULT GetKeyRate(DWORD key, DWORD* rateMs) override;
    HRESULT Query(DWORD* value) override;
    HRESULT GetSignal(IOPCSimulationSignal** signal) override;
    HRESULT GetTimeToExpiry(DWORD key, ULONGLONG* remaining) override;
    HRESULT GetUpdateTime(DWORD key, FILETIME* time) override;
    HRESULT GetTimestamp(DWORD key, FILETIME* time) override;
    HRESULT HasPrimarySubscriptions(DWORD reserved, BOOL* has) override;
    HRESULT HasSecondarySubscriptions(DWORD reserved, BOOL* has) override;
    HRESULT IsQualityBadFor(DWORD key) override;
    HRESULT IsQualityGoodFor(DWORD key) override;
    HRESULT IsQualityUncertainFor(DWORD key) override;
    HRESULT OnActivated() override;
    HRESULT OnInserted() override;
    HRESULT OnDormant() override;
    HRESULT OnRemoved() override;
    HRESULT SetAccessPath(LPCWSTR accessPath) override;
    HRESULT SetConversion(IOPCConversion* conversion) override;
    HRESULT SetItemID(LPCWSTR itemID) override;
    HRESULT SetPollTask(IOPCPeriodicTask* task) override;
    HRESULT SetEURange(double low, double high) override;
    HRESULT ClearEURange() override;
    HRESULT SetForced(BOOL forced) override;
    HRESULT SetForcedValue(const VARIANT* value) override;
    HRESULT SetSignal(IOPCSimulationSignal* signal) override;
    HRESULT Attach(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                   COPCLeafHandle* leaf) override;
    HRESULT Initialize(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                       COPCLeafHandle* leaf) override;
    HRESULT SetLockPointer(IUnknown* runtime) override;
    HRESULT SetSimulated(BOOL simulated) override;
    HRESULT SetConversionEnabled(BOOL enabled) override;
    HRESULT Unsubscribe(IOPCRateSource* source, DWORD key, IOPCItemSink* sink) override;
    HRESULT PrepareRead(IUnknown* operation, DWORD keyCount, const DWORD* keys) override;
    HRESULT PrepareWrite(IUnknown* operation, DWORD keyCount, const DWORD* keys) override;
    HRESULT ReadValue(DWORD key, FILETIME* updateTime, FILETIME* timestamp, WORD* quality, VARIANT* value,
                      HRESULT* result) override;
    HRESULT StoreWrittenValue(DWORD key, const FILETIME& updateTime, const FILETIME& timestamp, WORD quality,
                              const VARIANT* value, HRESULT result) override;
    HRESULT UpdateValue(DWORD key, const FILETIME& updateTime, const FILETIME& timestamp, WORD quality,
                        const VARIANT* value, HRESULT result) override;
    HRESULT SetConversionStrictness(DWORD level) override;
    HRESULT MarkRemoved() override;
    HRESULT IsRemoved(BOOL* removed) override;
    HRESULT Notify(const VARIANT* value) override;

    // ---- The class's own operations, overridable by device and sensor item nodes ----
    virtual HRESULT GetProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value);
    virtual HRESULT SetProperty(IUnknown* operation, DWORD key, const FILETIME& timestamp, WORD quality,
                                const VARIANT* value);
    // Milliseconds, 0 when the node has no expiry period of its own.
    virtual DWORD GetExpiryOverride(DWORD key);
    virtual HRESULT ChangeType(VARIANT* destination, const VARIANT* source, USHORT flags, VARTYPE vt);
    virtual HRESULT CheckRequestedType(DWORD key, VARTYPE requested);
    virtual void OnFirstPrimarySubscription() {}
    virtual void OnFirstSecondarySubscription() {}
    virtual void OnLastPrimarySubscription() {}
    virtual void OnLastSecondarySubscription() {}
    virtual HRESULT Refresh() { return S_OK; }
    // Asked before every answer of the node (reads of every sample included); Refresh unless a
    // node knows a cheaper way to tell that nothing changed.
    virtual HRESULT RefreshSettings() { return Refresh(); }
    // Adds / removes one (rate source, sink) subscription of the key in the registry; the rate
    // is the source's update rate. Called under the subscriber lock; must not call out.
    virtual HRESULT AddSubscription(IOPCRateSource* source, DWORD key, IOPCItemSink* sink, DWORD rateMs, BOOL* newKey)
        ZRL_REQUIRES(m_subscriberCs);
    virtual HRESULT RemoveSubscription(IOPCRateSource* source, DWORD key, IOPCItemSink* sink, BOOL* keyGone)
        ZRL_REQUIRES(m_subscriberCs);
    // A task of the runtime for the rate (GetPeriodicTask with GetPeriodicTaskName).
    virtual HRESULT FindPollTask(DWORD rateMs, IOPCPeriodicTask** task);
    // "$$Default@<rate>"; device nodes name the task after their device.
    virtual std::u16string GetPeriodicTaskName(DWORD rateMs);

    // ---- Process-wide statistics ----
    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountItemNode>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountItemNode>::Total(); }
    static LONG GetHookCount1() noexcept; // activations
    static LONG GetHookCount2() noexcept; // dormancies
    static LONG GetReadCount() noexcept;
    static LONG GetWriteCount() noexcept;
    static LONG GetUpdateCount() noexcept;
    static void AddReadCount() noexcept;
    static void AddWriteCount() noexcept;
    static void ResetStatistics() noexcept;

    // Checks whether a value of type `from` may be handed out as `to` at a strictness level.
    static bool IsTypeAccepted(DWORD strictness, VARTYPE from, VARTYPE to) noexcept;

protected:
    // The item's property answers: the namespace's item property table for the leaf.
    virtual HRESULT GetLeafPropertyAccessRights(DWORD key, DWORD* rights);
    virtual HRESULT GetLeafPropertyDataType(DWORD key, VARTYPE* vt);
    virtual HRESULT GetLeafPropertyScanRate(DWORD key, float* rate);
    virtual HRESULT GetLeafPropertyValue(DWORD key, LCID locale, VARIANT* value);

    // Brings the node's poll task in line with its subscriptions: joins, moves or leaves the
    // task of the poll rate and adds / removes the (node, key) pairs. Runs with no subscriber
    // lock held (it calls the runtime and the task), serialised by the task lock.
    HRESULT UpdatePollTask();
    void LeavePollTask();

    IOPCNameSpaceInternal* NameSpace() const noexcept { return m_nameSpace.Get(); }
    COPCLeafHandle* LeafHandle() const noexcept { return m_leaf; }
    IOPCRuntime* Runtime() const noexcept { return m_runtime.load(); }
    DWORD GetPollRate() const;
    bool IsSimulatedNode() const noexcept { return m_simulated.load() != 0; }

private:
    struct SourceEntry
    {
        DWORD pairs = 0; // (source, sink) subscriptions through this source
        DWORD rate = kItemNoRate;
    };
    struct Subscription
    {
        DWORD count = 0;   // subscribe calls of this exact triple
        DWORD primary = 0; // of those, made while the source had its primary flag
        DWORD secondary = 0;
    };
    // A vector whose first element lives inside it: almost every node has one subscriber per
    // key and polls one key, so those take no block of their own. For elements that need no
    // destructor.
    template <class T>
    class InlineVector
    {
        static_assert(std::is_trivially_destructible_v<T>);

    public:
        InlineVector() noexcept = default;
        ~InlineVector() { Free(); }
        InlineVector(InlineVector&& other) noexcept { TakeFrom(other); }
        InlineVector& operator=(InlineVector&& other) noexcept
        {
            if (this != &other) {
                Free();
                TakeFrom(other);
            }
            return *this;
        }
        InlineVector(const InlineVector&) = delete;
        InlineVector& operator=(const InlineVector&) = delete;

        T* begin() noexcept { return m_data; }
        T* end() noexcept { return m_data + m_size; }
        const T* begin() const noexcept { return m_data; }
        const T* end() const noexcept { return m_data + m_size; }
        std::size_t size() const noexcept { return m_size; }
        bool empty() const noexcept { return m_size == 0; }
        T& back() noexcept { return m_data[m_size - 1]; }
        template <class... Args>
        T& emplace_back(Args&&... args)
        {
            if (m_size == m_capacity)
                Grow();
            T* slot = ::new (static_cast<void*>(m_data + m_size)) T(std::forward<Args>(args)...);
            ++m_size;
            return *slot;
        }
        void pop_back() noexcept { --m_size; }
        void clear() noexcept { m_size = 0; }

    private:
        T* Inline() noexcept { return reinterpret_cast<T*>(m_inline); }
        void Free() noexcept
        {
            if (m_data != Inline())
                std::allocator<T>().deallocate(m_data, m_capacity);
            m_data = Inline();
            m_size = 0;
            m_capacity = 1;
        }
        void TakeFrom(InlineVector& other) noexcept
        {
            if (other.m_data == other.Inline()) {
                m_data = Inline();
                if (other.m_size != 0)
                    ::new (static_cast<void*>(m_data)) T(std::move(other.m_data[0]));
            } else {
                m_data = other.m_data;
            }
            m_size = other.m_size;
            m_capacity = other.m_capacity;
            other.m_data = other.Inline();
            other.m_size = 0;
            other.m_capacity = 1;
        }
        void Grow()
        {
            const std::uint32_t capacity = m_capacity * 2;
            T* data = std::allocator<T>().allocate(capacity); // throws std::bad_alloc
            std::uninitialized_move(begin(), end(), data);
            if (m_data != Inline())
                std::allocator<T>().deallocate(m_data, m_capacity);
            m_data = data;
            m_capacity = capacity;
        }

        T* m_data = Inline();
        std::uint32_t m_size = 0;
        std::uint32_t m_capacity = 1;
        alignas(T) unsigned char m_inline[sizeof(T)];
    };
    // A node has few subscribers and every value walks them: a vector searched in order, whose
    // erase moves the last entry into the gap.
    template <class K, class V, class Storage = std::vector<std::pair<K, V>>>
    class FlatMap
    {
    public:
        using Entry = std::pair<K, V>;
        using iterator = decltype(std::declval<Storage&>().begin());
        auto begin() noexcept { return m_entries.begin(); }
        auto end() noexcept { return m_entries.end(); }
        auto begin() const noexcept { return m_entries.begin(); }
        auto end() const noexcept { return m_entries.end(); }
        std::size_t size() const noexcept { return m_entries.size(); }
        bool empty() const noexcept { return m_entries.empty(); }
        iterator find(const K& key) noexcept
        {
            return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.first == key; });
        }
        V& operator[](const K& key)
        {
            if (auto it = find(key); it != end())
                return it->second;
            return m_entries.emplace_back(key, V{}).second;
        }
        std::pair<iterator, bool> try_emplace(const K& key)
        {
            if (auto it = find(key); it != end())
                return {it, false};
            m_entries.emplace_back(key, V{});
            return {m_entries.end() - 1, true};
        }
        void clear() noexcept { m_entries.clear(); }
        void erase(iterator it) noexcept
        {
            if (it != m_entries.end() - 1)
                *it = std::move(m_entries.back());
            m_entries.pop_back();
        }

    private:
        Storage m_entries;
    };
    template <class K, class V>
    using SmallFlatMap = FlatMap<K, V, InlineVector<std::pair<K, V>>>;
    struct KeyEntry
    {
        SmallFlatMap<IOPCRateSource*, SourceEntry> sources;
        SmallFlatMap<IOPCItemSink*, DWORD> sinks; // sink -> subscriptions
        SmallFlatMap<std::pair<IOPCRateSource*, IOPCItemSink*>, Subscription> pairs;
        DWORD rate = kItemNoRate;
    };
    struct CacheRecord
    {
        zrl::UniqueVariant value;
        FILETIME timestamp{};
        FILETIME updateTime{};
        HRESULT result = S_OK;
        WORD quality = 0;
    };
    // The keys a node polls, sorted: one or two, so kept inside the node.
    class KeySet
    {
    public:
        using const_iterator = const DWORD*;
        const_iterator begin() const noexcept { return m_keys.begin(); }
        const_iterator end() const noexcept { return m_keys.end(); }
        bool empty() const noexcept { return m_keys.empty(); }
        std::size_t count(DWORD key) const noexcept { return std::binary_search(begin(), end(), key) ? 1 : 0; }
        void insert(DWORD key)
        {
            const auto at = std::lower_bound(begin(), end(), key) - begin();
            if (at != end() - begin() && m_keys.begin()[at] == key)
                return;
            m_keys.emplace_back(key);
            std::rotate(m_keys.begin() + at, m_keys.end() - 1, m_keys.end());
        }
        const_iterator erase(const_iterator it) noexcept
        {
            const auto at = it - begin();
            std::move(m_keys.begin() + at + 1, m_keys.end(), m_keys.begin() + at);
            m_keys.pop_back();
            return begin() + at;
        }
        void clear() noexcept { m_keys.clear(); }

    private:
        InlineVector<DWORD> m_keys;
    };
    // What few items have: an access path, an engineering-unit range. Made on the first
    // set-up that needs it and kept until the node goes, so a reader never sees it replaced.
    struct Extras
    {
        std::u16string accessPath;
        zrl::UniqueVariant euInfo;
        double euLow = 0.0;
        double euHigh = 0.0;
        DWORD euType = 0;
    };

    HRESULT JoinPollTask(DWORD rateMs, const KeySet& keys) ZRL_REQUIRES(m_taskMutex);
    HRESULT NotifySubscribers(DWORD key, HRESULT result, const FILETIME& updateTime, const FILETIME& timestamp,
                              WORD quality, const VARIANT* value);
    void RecomputePollRate() ZRL_REQUIRES(m_subscriberCs);
    HRESULT GetLocaleOf(IUnknown* operation, LCID* locale);
    HRESULT GetValueDataType(DWORD key, DWORD device, VARTYPE* vt);
    HRESULT ChangeTypeInPlace(VARIANT* value, VARTYPE requested, bool exact);
    HRESULT Convert(DWORD key, const VARIANT* in, VARIANT* out, bool toDevice);
    bool FindCached(DWORD key, CacheRecord& copyOfTimes) const;
    // The extras, made when missing; null when they cannot be made.
    Extras* EnsureExtras() noexcept;

    // Members are ordered by size so that none pads.
    std::atomic<IOPCRuntime*> m_runtime{nullptr};

    // Task lock: the poll task and the pairs filed into it. Held across runtime and task calls,
    // never taken under the subscriber or cache lock.
    mutable CRITICAL_SECTION m_taskMutex;
    zrl::ComPtr<IOPCPeriodicTask> m_pollTask ZRL_GUARDED_BY(m_taskMutex);
    KeySet m_taskKeys ZRL_GUARDED_BY(m_taskMutex);

    mutable CRITICAL_SECTION m_linkMutex; // leaf: guards the two links only
    zrl::ComPtr<IOPCConversion> m_conversion ZRL_GUARDED_BY(m_linkMutex);
    zrl::ComPtr<IOPCSimulationSignal> m_signal ZRL_GUARDED_BY(m_linkMutex);
    zrl::ComPtr<IOPCConversion> Conversion() const;
    zrl::ComPtr<IOPCSimulationSignal> Signal() const;

    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace;
    COPCLeafHandle* m_leaf = nullptr;
    // Null-terminated; set once while the node is set up.
    std::unique_ptr<char16_t[]> m_itemID;
    std::atomic<Extras*> m_extras{nullptr};

    // Usage lock: a leaf, taken under the runtime engine's lock.
    mutable CRITICAL_SECTION m_usageMutex ZRL_ACQUIRED_AFTER(m_cacheCs);
    FILETIME m_activeSince ZRL_GUARDED_BY(m_usageMutex){};
    FILETIME m_idleSince ZRL_GUARDED_BY(m_usageMutex){};
    LONG m_usage ZRL_GUARDED_BY(m_usageMutex) = 0;

    DWORD m_taskRate ZRL_GUARDED_BY(m_taskMutex) = kItemNoRate;

    mutable CRITICAL_SECTION m_cacheCs ZRL_ACQUIRED_AFTER(m_subscriberCs);
    FlatMap<DWORD, CacheRecord> m_cache ZRL_GUARDED_BY(m_cacheCs);
    // Set under the cache lock; null while no value is forced (the usual case).
    std::unique_ptr<zrl::UniqueVariant> m_forcedValue ZRL_GUARDED_BY(m_cacheCs);

    mutable CRITICAL_SECTION m_subscriberCs ZRL_ACQUIRED_AFTER(m_taskMutex);
    FlatMap<DWORD, KeyEntry> m_subscribers ZRL_GUARDED_BY(m_subscriberCs);
    DWORD m_pollRate ZRL_GUARDED_BY(m_subscriberCs) = kItemNoRate;
    std::atomic<LONG> m_primary{0};
    std::atomic<LONG> m_secondary{0};
    std::atomic<LONG> m_removed{0};

    // A reload may set these up again on a live node while scans read them.
    std::atomic<BOOL> m_conversionEnabled{FALSE};
    std::atomic<BOOL> m_simulated{FALSE};
    // Set under the cache lock; read by every sample without it.
    std::atomic<BOOL> m_forced{FALSE};
    std::atomic<DWORD> m_strictness{5};
    BOOL m_attached = FALSE;

private:
    [[no_unique_address]] COPCInstanceCount<kCountItemNode> m_instanceCount;
};

struct IOPCNode;
struct IOPCFolder;
struct IOPCBranchElement;
struct IOPCLeafElement;

// An item node of a device: holds the nodes of the item's path and its leaf with the leaf's
// data-item configuration, and polls in the tasks of its device ("<device>@<rate>").
class COPCDeviceItemNode : public COPCItemNode
{
public:
    COPCDeviceItemNode();
    ~COPCDeviceItemNode() override;

    HRESULT Initialize(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                       COPCLeafHandle* leaf) override;
    HRESULT Refresh() override;
    std::u16string GetPeriodicTaskName(DWORD rateMs) override;

    const std::u16string& GetDeviceName() const noexcept { return m_deviceName; }
    BOOL IsArrayItem() const noexcept { return m_isArray.load(); }
    LONG GetArrayLowerBound() const noexcept { return m_arrayLowerBound.load(); }
    DWORD GetArrayElementCount() const noexcept { return m_arrayCount.load(); }

protected:
    // The leaf's data-item configuration (its IUnknown; null when the leaf has none). Whether
    // the item is an array, and its bounds, come from the configuration's vector settings.
    IUnknown* LeafConfiguration() const noexcept { return m_leafConfig.Get(); }
    virtual HRESULT ReadArrayInfo(IUnknown* configuration, BOOL* isArray, LONG* lowerBound, DWORD* count);

    std::vector<zrl::ComPtr<IOPCNode>> m_pathNodes;
    std::vector<zrl::ComPtr<IOPCBranchElement>> m_pathElements;
    std::vector<zrl::ComPtr<IOPCFolder>> m_pathFolders;
    zrl::ComPtr<IOPCNode> m_leafNode;
    zrl::ComPtr<IOPCLeafElement> m_leafElement;
    zrl::ComPtr<IUnknown> m_leafConfig;

private:
    // Refreshed by every read: atomics, as reads run on many threads.
    std::atomic<BOOL> m_isArray{FALSE};
    std::atomic<LONG> m_arrayLowerBound{0};
    std::atomic<DWORD> m_arrayCount{0};
    std::u16string m_deviceName;
};
