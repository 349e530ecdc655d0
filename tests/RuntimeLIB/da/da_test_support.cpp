/*
 * Runs the real DA server classes in a small test environment. SetUp writes the settings and
 * creates a host; a client created after that brings up a component whose store fills the address
 * space built here, and the helpers reach the DA object back through the host. On top of this, the
 * group fixtures add one group, a scripted device and a scheduler wrapper that holds back one-shot
 * tasks, and a sink collects DA 1.0 data blocks. The trace log is shared by all tests and emptied
 * in SetUp. Clients and groups have to be released before the host goes away.
 */
#include "tests/RuntimeLIB/da/da_test_support.h"

namespace datest {

// ---- Address space ------------------------------------------------------------------------------

HRESULT PollTag::GetBrowseFlags(DWORD* flags)
{
    const HRESULT hr = COPCDataTag::GetBrowseFlags(flags);
    // The mark is added to the flags of the base class, and only after that call succeeded, since
    // the flags may not be set otherwise.
    if (SUCCEEDED(hr) && marked)
        *flags |= kBrowseSubtreeA;
    return hr;
}

HRESULT PollTag::IsPropertySupported(DWORD propertyID)
{
    // Property 5006 carries the poll switch and 5007 the poll rate. Each exists only on tags where
    // the test has set it; otherwise the base class decides.
    if ((propertyID == 5006 && poll) || (propertyID == 5007 && rate))
        return S_OK;
    return COPCDataTag::IsPropertySupported(propertyID);
}

HRESULT PollTag::GetPropertyValue(DWORD propertyID, LCID locale, VARIANT* value)
{
    // The condition asks whether a switch was set, not what it says. A tag with poll = false
    // therefore still answers S_OK, with VARIANT_FALSE.
    if (propertyID == 5006 && poll) {
        VariantInit(value);
        value->vt = VT_BOOL;
        value->boolVal = *poll ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // A rate of 0 counts as set too and is returned as 0, which differs from a tag that has no
    // rate property.
    if (propertyID == 5007 && rate) {
        VariantInit(value);
        value->vt = VT_I4;
        value->lVal = *rate;
        return S_OK;
    }
    return COPCDataTag::GetPropertyValue(propertyID, locale, value);
}

zrl::ComPtr<IOPCBranchElement> AddFolder(IOPCBranchElement* parent, const std::u16string& name)
{
    zrl::ComPtr<zrl::ComObject<COPCFolder>> folder;
    EXPECT_EQ(zrl::CreateObject(folder), S_OK);
    // The name is set before the folder joins its parent, so the parent gets a folder that can
    // already be found by name.
    folder->SetName(name.c_str());
    zrl::ComPtr<IOPCBranchElement> element(static_cast<IOPCBranchElement*>(folder.Get()));
    EXPECT_EQ(parent->AddBranch(element.Get()), S_OK);
    return element;
}

// Item IDs follow from the tree, with a dot between the levels: tag A in folder Poll becomes
// Poll.A. A failed ASSERT leaves the function early and the address space incomplete.
void BuildAddressSpace(IOPCNameSpaceInternal* nameSpace)
{
    zrl::ComPtr<IOPCNameSpaceLoader> loader;
    ASSERT_EQ(nameSpace->QueryInterface(IOPCNameSpaceLoader::kIID, reinterpret_cast<void**>(&loader)), S_OK);
    zrl::ComPtr<IOPCRootFolder> rootFolder;
    ASSERT_EQ(loader->GetRoot(&rootFolder), S_OK);
    zrl::ComPtr<IOPCBranchElement> root;
    ASSERT_EQ(rootFolder.As(root), S_OK);

    // This branch offers plain tags of three data types for the general tests. Count is the one
    // created as readable only.
    auto line = AddFolder(root.Get(), u"Line1");
    AddTag(line.Get(), u"Temp", VT_R8);
    AddTag(line.Get(), u"Count", VT_I4, OPC_READABLE);
    AddTag(line.Get(), u"Flag", VT_BOOL);

    auto poll = AddFolder(root.Get(), u"Poll");
    // With a mark but neither property, A is polled at the default rate.
    auto a = AddTag<PollTag>(poll.Get(), u"A");
    a->marked = true;
    auto b = AddTag<PollTag>(poll.Get(), u"B");
    b->marked = true;
    b->rate = 2000;
    auto c = AddTag<PollTag>(poll.Get(), u"C");
    c->marked = true;
    // An explicit 0 stands for the default rate as well, so C ends up in the same poll group as A,
    // while B with 2000 gets a group of its own.
    c->rate = 0;
    auto d = AddTag<PollTag>(poll.Get(), u"D");
    d->marked = true;
    // D is marked like the others but switched off by its property, which covers the case of a
    // single item opting out.
    d->poll = false;

    auto quiet = AddFolder(root.Get(), u"Quiet");
    auto e = AddTag<PollTag>(quiet.Get(), u"E");
    // E asks to be polled but carries no mark, so it must not show up in any poll group.
    e->poll = true;
}

// The tree is built in code and the other arguments are ignored. A null name space is accepted and
// simply leaves nothing to load.
HRESULT TestStore::LoadNameSpace(IOPCNameSpaceInternal* nameSpace, DWORD, const std::u16string&)
{
    if (nameSpace != nullptr)
        BuildAddressSpace(nameSpace);
    return S_OK;
}

HRESULT TestRuntime::CreateRuntimeGroup(IOPCRuntimeGroup** runtimeGroup)
{
    return COPCRuntimeGroup::CreateInstance(runtimeGroup);
}

// ---- Server component and host ------------------------------------------------------------------

void TraceLog::Add(LPCWSTR text, WORD level)
{
    std::lock_guard<std::mutex> guard(lock);
    // A null text is stored as an empty string so that the comparisons in Has and Count need no
    // null check.
    entries.emplace_back(text != nullptr ? text : u"", level);
}

// Text and level must both match exactly. Count, in contrast, looks at the text alone and adds up
// entries of every level.
bool TraceLog::Has(const std::u16string& text, WORD level)
{
    std::lock_guard<std::mutex> guard(lock);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.first == text && e.second == level; });
}

size_t TraceLog::Count(const std::u16string& text)
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == text; }));
}

void TraceLog::Clear()
{
    std::lock_guard<std::mutex> guard(lock);
    entries.clear();
}

// The log is created on first use and lives until the process ends, so components created by the
// host can reach it without being handed a pointer.
TraceLog& Traces()
{
    static TraceLog log;
    return log;
}

// Only the DA kind gets the real component under test. Every other kind is served by a fake that
// is enough to keep the server component running.
HRESULT TestComponent::CreateSubComponent(DWORD kind, IOPCComponent** sub)
{
    if (kind == kUserKindDA)
        return CreateDAComponent(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(sub));
    return zrl::CreateComInstance<comptest::FakeSubComponent>(nullptr, IOPCComponent::kIID,
                                                              reinterpret_cast<void**>(sub));
}

HRESULT TestComponent::CreateRuntime(IOPCRuntime** runtime)
{
    return zrl::CreateComInstance<TestRuntime>(nullptr, IOPCRuntime::kIID, reinterpret_cast<void**>(runtime));
}

HRESULT TestComponent::CreateConfiguration(IOPCConfiguration** store)
{
    return zrl::CreateComInstance<TestStore>(nullptr, IOPCConfiguration::kIID, reinterpret_cast<void**>(store));
}

// The entry is recorded first and then passed on, so the tests see the trace without changing what
// the base class does with it.
HRESULT TestComponent::Trace(LPCWSTR text, WORD level)
{
    Traces().Add(text, level);
    return COPCServerComponent::Trace(text, level);
}

// The result code goes to the base class but not into the log, so tests can check the text and
// level only.
HRESULT TestComponent::TraceResult(LPCWSTR text, WORD level, HRESULT hr)
{
    Traces().Add(text, level);
    return COPCServerComponent::TraceResult(text, level, hr);
}

HRESULT TestHost::CreateComponent(DWORD, IOPCServerComponent** component)
{
    // The attempt is counted before the creation, so a failed one counts too.
    ++created;
    return zrl::CreateComInstance<TestComponent>(nullptr, IOPCServerComponent::kIID,
                                                 reinterpret_cast<void**>(component));
}

// ---- Fixture ------------------------------------------------------------------------------------

void DAStackTest::SetUp()
{
    // Entries of an earlier test would otherwise satisfy Has or raise Count in this one.
    Traces().Clear();
    // The database path must be in the settings before a client starts the component, which
    // happens in NewClient at the earliest.
    comptest::SetString(u"FileName", AnsiToWString(database.Path().string()), u"Configuration");
    comptest::SetDword(u"PeriodicConfigurationUpdate", 0);
    host = std::make_unique<TestHost>();
}

void DAStackTest::TearDown()
{
    host.reset();
}

// Creating the server object is what starts the component in the host, and releasing the last
// client stops it again.
zrl::ComPtr<IOPCServer> DAStackTest::NewClient()
{
    zrl::ComPtr<IOPCServer> server;
    EXPECT_EQ(zrl::CreateComInstance<COPCDAServerObject>(nullptr, IOPCServer::kIID, reinterpret_cast<void**>(&server)),
              S_OK);
    return server;
}

// The result of GetComponent is ignored on purpose of the callers: the pointer stays empty when no
// component is running, and tests check for that.
zrl::ComPtr<IOPCServerComponent> DAStackTest::Component()
{
    zrl::ComPtr<IOPCServerComponent> component;
    host->GetComponent(0, &component);
    return component;
}

// The path goes from the host to the server component, to its DA sub-component and then to the
// concrete class. Without a running component the result is empty, so callers have to check it.
zrl::ComPtr<DAStackTest::DAObject> DAStackTest::DA()
{
    zrl::ComPtr<IOPCServerComponent> component = Component();
    if (!component)
        return {};
    zrl::ComPtr<IOPCComponent> sub;
    component->GetSubComponent(kUserKindDA, &sub);
    zrl::ComPtr<IOPCDAComponent> da;
    sub.As(da);
    // The cast down relies on TestComponent creating the real DA component for this kind. A fake
    // in its place would make the cast invalid.
    return zrl::ComPtr<DAObject>(static_cast<DAObject*>(da.Get()));
}

// The answer is 0 both for an untouched counter and when no DA component is running.
DWORD DAStackTest::Counter(DWORD index)
{
    DWORD value = 0;
    zrl::ComPtr<DAObject> da = DA();
    if (da)
        da->GetCounter(index, &value);
    return value;
}

void DAStackTest::IdleFirstScheduler()
{
    COPCScheduler* scheduler = GetServerScheduler(kSchedulerFirst);
    ASSERT_NE(scheduler, nullptr);
    // The wait is bounded so that a stuck task fails the test instead of hanging it. A failed
    // ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(scheduler->WaitForIdle(10000));
}

DAStackTest::AddedGroup DAStackTest::AddGroup(IOPCServer* server, LPCWSTR name, DWORD rate, FLOAT* deadband,
                                              BOOL active)
{
    AddedGroup added;
    LONG bias = 0;
    // The fixed 7 is the client handle of every group made here. The result is handed back
    // unchecked in hr, so tests can also ask for groups that are refused or get a revised rate.
    added.hr = server->AddGroup(name, active, rate, 7, &bias, deadband, 0x409, &added.handle, &added.revisedRate,
                                IOPCItemMgt::kIID, reinterpret_cast<IUnknown**>(&added.items));
    return added;
}

zrl::ComPtr<IOPCInternalGroup> DAStackTest::Internal(IUnknown* group)
{
    zrl::ComPtr<IOPCInternalGroup> internal;
    // A null group gives an empty pointer, which lets callers pass on the result of a failed
    // AddGroup.
    if (group != nullptr)
        group->QueryInterface(IOPCInternalGroup::kIID, reinterpret_cast<void**>(&internal));
    return internal;
}

DWORD DAStackTest::GroupCount(IOPCServer* server)
{
    OPCSERVERSTATUS* status = nullptr;
    // The failure value 0xFFFFFFFF cannot be mistaken for a server without groups, whose count is
    // 0.
    if (FAILED(server->GetStatus(&status)) || status == nullptr)
        return 0xFFFFFFFF;
    const DWORD count = status->dwGroupCount;
    // The caller owns the status memory. The vendor string goes first because its pointer is
    // stored inside the structure.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    return count;
}

// Items are fetched one at a time and collected in a set, so their order does not matter and a
// repeated ID appears once. If no enumerator is delivered with S_OK, the set stays empty.
std::set<std::u16string> DAStackTest::ItemIDs(IOPCItemMgt* group)
{
    std::set<std::u16string> ids;
    zrl::ComPtr<IEnumOPCItemAttributes> enumerator;
    if (group->CreateEnumerator(IEnumOPCItemAttributes::kIID, reinterpret_cast<IUnknown**>(&enumerator)) != S_OK)
        return ids;
    for (;;) {
        OPCITEMATTRIBUTES* attributes = nullptr;
        ULONG fetched = 0;
        const HRESULT hr = enumerator->Next(1, &attributes, &fetched);
        if (fetched == 0 || attributes == nullptr) {
            // Freeing is harmless when the pointer is null, so this one call covers both ways of
            // getting here.
            CoTaskMemFree(attributes);
            break;
        }
        ids.insert(attributes[0].szItemID != nullptr ? attributes[0].szItemID : u"");
        // Each record owns its two strings, its blob and its VARIANT. They have to be released
        // before the array that holds their pointers.
        CoTaskMemFree(attributes[0].szAccessPath);
        CoTaskMemFree(attributes[0].szItemID);
        CoTaskMemFree(attributes[0].pBlob);
        VariantClear(&attributes[0].vEUInfo);
        CoTaskMemFree(attributes);
        // This check comes after the insert so that an item delivered together with a final status
        // is not lost.
        if (hr != S_OK)
            break;
    }
    return ids;
}

// ---- Group I/O ------------------------------------------------------------------------------------

TestDevice::~TestDevice()
{
    // The value may own memory, such as a string taken over by Write.
    VariantClear(&value);
}

HRESULT TestDevice::Read(DWORD, FILETIME* timestamp, WORD* quality, VARIANT* out)
{
    std::lock_guard<std::mutex> guard(lock);
    // The call is counted before the result is decided, so refused reads are included. A refused
    // read leaves the output arguments untouched.
    ++reads;
    if (FAILED(readResult))
        return readResult;
    // VariantCopy clears its destination first, so an uninitialised VARIANT must be made empty or
    // the copy could free a garbage pointer.
    VariantInit(out);
    VariantCopy(out, &value);
    *quality = readQuality;
    *timestamp = GetCurrentFileTime();
    return S_OK;
}

HRESULT TestDevice::Write(DWORD, const FILETIME* timestamp, WORD quality, const VARIANT* in)
{
    std::lock_guard<std::mutex> guard(lock);
    // Failed writes are counted as well, but they return before the stored value, quality and time
    // change.
    ++writes;
    if (FAILED(writeResult))
        return writeResult;
    VariantClear(&value);
    VariantCopy(&value, in);
    writtenQuality = quality;
    // A missing timestamp is stored as a zero FILETIME, which tests can tell from a real one.
    writtenTime = timestamp != nullptr ? *timestamp : FILETIME{};
    return S_OK;
}

void TestDevice::SetValue(double number)
{
    std::lock_guard<std::mutex> guard(lock);
    // Clearing first frees what the old value owned; overwriting the type alone would leak it.
    VariantClear(&value);
    value.vt = VT_R8;
    value.dblVal = number;
}

double TestDevice::Value()
{
    std::lock_guard<std::mutex> guard(lock);
    VARIANT r8;
    VariantInit(&r8);
    double number = -1.0;
    // The conversion goes into a second VARIANT, so the stored value keeps its type. The result is
    // -1.0 when it cannot be converted, for example for a text that is not a number.
    if (SUCCEEDED(VariantChangeType(&r8, &value, 0, VT_R8)))
        number = r8.dblVal;
    VariantClear(&r8);
    return number;
}

void GroupIOTest::SetUp()
{
    DAStackTest::SetUp();
    server = NewClient();
    ASSERT_TRUE(server);
    // The slow rate keeps the group's own cyclic updates from getting in the way of the reads and
    // writes that a test makes itself.
    group = AddGroup(server.Get(), u"io", kSlowRate, nullptr, groupActive);
    ASSERT_TRUE(SUCCEEDED(group.hr));
    internal = Internal(group.items.Get());
}

void GroupIOTest::TearDown()
{
    // Everything that belongs to the group is let go before the server, and the server before the
    // base class destroys the host.
    internal.Release();
    group = AddedGroup{};
    server.Release();
    DAStackTest::TearDown();
}

OPCITEMDEF GroupIOTest::ItemDef(const char16_t* id, BOOL active, OPCHANDLE client, VARTYPE vt)
{
    OPCITEMDEF def{};
    // The structure wants a writable pointer, but the text is not copied here. It must stay valid
    // until AddItems has returned.
    def.szItemID = const_cast<LPWSTR>(id);
    def.bActive = active;
    def.hClient = client;
    def.vtRequestedDataType = vt;
    return def;
}

std::vector<OPCHANDLE> GroupIOTest::AddItems(std::vector<OPCITEMDEF> defs)
{
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // Handles come back in the order of the definitions. They stay 0 if the call delivers no
    // results.
    std::vector<OPCHANDLE> handles(defs.size(), 0);
    EXPECT_EQ(group.items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors), S_OK);
    if (results != nullptr)
        for (size_t i = 0; i < defs.size(); ++i)
            handles[i] = results[i].hServer;
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return handles;
}

void GroupIOTest::IdlePolls()
{
    // The first scheduler is emptied before the second, so work that its tasks put on the second
    // one is waited for too.
    IdleFirstScheduler();
    COPCScheduler* scheduler = GetServerScheduler(kSchedulerSecond);
    ASSERT_NE(scheduler, nullptr);
    ASSERT_TRUE(scheduler->WaitForIdle(10000));
}

// An unknown handle gives an empty node, so callers check the pointer rather than an error code.
zrl::ComPtr<IOPCItemNode> GroupIOTest::NodeOf(OPCHANDLE serverHandle)
{
    zrl::ComPtr<IOPCInternalGroupItem> item;
    zrl::ComPtr<IOPCItemNode> node;
    if (SUCCEEDED(internal->FindItem(serverHandle, &item)))
        item->GetItemNode(&node);
    return node;
}

zrl::ComPtr<TestDevice> GroupIOTest::AttachDevice(OPCHANDLE serverHandle, double value)
{
    zrl::ComPtr<zrl::ComObject<TestDevice>> device;
    EXPECT_EQ(zrl::CreateObject(device), S_OK);
    // The device gets its value before the node knows it, so no read can see it without one.
    device->SetValue(value);
    zrl::ComPtr<IOPCItemNode> node = NodeOf(serverHandle);
    EXPECT_TRUE(node);
    if (node) {
        // The signal is in place before the node is switched to simulated, so the node is not
        // simulated without a device.
        node->SetSignal(device.Get());
        node->SetSimulated(TRUE);
    }
    return zrl::ComPtr<TestDevice>(device.Get());
}

// A value is pushed straight into the node, without a device read. The receive time is now, while
// the source timestamp, quality and result are the caller's, which allows old or bad values to be
// tested.
void GroupIOTest::Deliver(OPCHANDLE serverHandle, double value, const FILETIME& timestamp, WORD quality, HRESULT result)
{
    zrl::ComPtr<IOPCItemNode> node = NodeOf(serverHandle);
    ASSERT_TRUE(node);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    node->UpdateValue(0, GetCurrentFileTime(), timestamp, quality, &v, result);
}

GroupIOTest::Cached GroupIOTest::CacheOf(OPCHANDLE serverHandle)
{
    Cached cached;
    zrl::ComPtr<IOPCInternalGroupItem> item;
    // An unknown item gives the default Cached record instead of a failure.
    if (FAILED(internal->FindItem(serverHandle, &item)))
        return cached;
    VARIANT v;
    VariantInit(&v);
    FILETIME timestamp{};
    item->ReadValue(&v, &cached.quality, &timestamp, &cached.result);
    VARIANT r8;
    VariantInit(&r8);
    // The quality and result are filled in by ReadValue in any case, but the value keeps its
    // default if it cannot be turned into a double.
    if (SUCCEEDED(VariantChangeType(&r8, &v, 0, VT_R8)))
        cached.value = r8.dblVal;
    VariantClear(&r8);
    VariantClear(&v);
    return cached;
}

FILETIME GroupIOTest::HoursAgo(int hours)
{
    const ULONGLONG now = zrl::FileTimeToUInt64(GetCurrentFileTime());
    // FILETIME counts in steps of 100 nanoseconds, so one hour is 3600 * 10,000,000 =
    // 36,000,000,000 steps. Two hours ago is now minus 72,000,000,000.
    return zrl::UInt64ToFileTime(now - static_cast<ULONGLONG>(hours) * 36'000'000'000ull);
}

double GroupIOTest::AsDouble(const VARIANT& v)
{
    VARIANT r8;
    VariantInit(&r8);
    double number = -1.0;
    // The function takes a non-const source, hence the cast. With a separate destination the
    // source is only read.
    if (SUCCEEDED(VariantChangeType(&r8, const_cast<VARIANT*>(&v), 0, VT_R8)))
        number = r8.dblVal;
    VariantClear(&r8);
    return number;
}

// ---- Held one-shot tasks ----------------------------------------------------------------------------

bool TaskHoldPort::Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                            IUnknown* holder)
{
    // Periodic tasks always pass straight through, and so do one-shot tasks while holding is off.
    if (!hold.load() || periodMs != 0)
        return m_inner->Schedule(callback, context, due, periodMs, id, holder);
    // A held task is really scheduled, but an hour ahead (3600 seconds of 10,000,000 steps), and
    // the requested due time is dropped. The caller still gets a genuine ID and can cancel the
    // task as usual.
    const FILETIME later = zrl::UInt64ToFileTime(zrl::FileTimeToUInt64(GetCurrentFileTime()) + 3600ull * 10'000'000ull);
    if (!m_inner->Schedule(callback, context, later, 0, id, holder))
        return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_held.push_back(*id);
    return true;
}

void TaskHoldPort::Release()
{
    std::vector<DWORD> held;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The IDs are swapped out under the lock and rescheduled after it is released, so the
        // inner scheduler is not called while the mutex is held.
        held.swap(m_held);
    }
    hold.store(false);
    // A zero FILETIME lies far in the past, so each held task becomes due at once.
    for (DWORD id : held)
        m_inner->Reschedule(id, FILETIME{}, 0); // false for a cancelled task
}

void HeldGroupIOTest::SetUp()
{
    GroupIOTest::SetUp();
    original = GetRuntimeScheduler(kRuntimeSchedulerSecond);
    ASSERT_NE(original, nullptr);
    port = std::make_unique<TaskHoldPort>(original);
    // The wrapper is installed after the group exists and forwards to the original scheduler,
    // which is kept for TearDown.
    SetRuntimeScheduler(kRuntimeSchedulerSecond, port.get());
}

void HeldGroupIOTest::TearDown()
{
    // The port is missing if SetUp stopped early. Otherwise the held tasks are let run and waited
    // for while the group they work on still exists.
    if (port) {
        port->Release();
        IdleSecondScheduler();
    }
    SetRuntimeScheduler(kRuntimeSchedulerSecond, original);
    GroupIOTest::TearDown();
    // The port is destroyed last, after the original scheduler is back and the group is gone, so
    // nothing that still refers to it is left with a dangling pointer.
    port.reset();
}

void HeldGroupIOTest::IdleSecondScheduler()
{
    COPCScheduler* scheduler = GetServerScheduler(kSchedulerSecond);
    ASSERT_NE(scheduler, nullptr);
    ASSERT_TRUE(scheduler->WaitForIdle(10000));
}

// ---- DA 1.0 advise sink -------------------------------------------------------------------------------

void AdviseStreamSink::OnDataChange(FORMATETC* format, STGMEDIUM* medium)
{
    std::vector<BYTE> bytes;
    // Any other medium, or none, is still recorded, as a block without bytes.
    if (medium != nullptr && medium->tymed == TYMED_HGLOBAL) {
        // GlobalSize can report more than was asked for at allocation, so a block may have extra
        // bytes at its end.
        const SIZE_T size = GlobalSize(medium->hGlobal);
        const BYTE* data = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
        if (data != nullptr)
            bytes.assign(data, data + size);
        GlobalUnlock(medium->hGlobal);
    }
    {
        // The bytes are copied before the lock is taken, and waiting threads are woken after it is
        // released, so they do not run straight into a held mutex.
        std::lock_guard<std::mutex> guard(mutex);
        blocks.emplace_back(format->cfFormat, std::move(bytes));
    }
    changed.notify_all();
}

std::optional<AdviseStreamSink::Block> AdviseStreamSink::WaitFor(CLIPFORMAT format, DWORD transactionID,
                                                                 std::size_t offset, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<Block> found;
    // The condition is checked before the first wait, so a block that arrived earlier is found at
    // once. It matches on the format and on the transaction ID read at the given offset; after the
    // timeout the result is empty.
    changed.wait_for(lock, timeout, [&] {
        for (const Block& block : blocks)
            if (block.first == format && At<DWORD>(block.second, offset) == transactionID) {
                found = block;
                return true;
            }
        return false;
    });
    return found;
}

// The caller gets a copy and can walk through it while further blocks arrive.
std::vector<AdviseStreamSink::Block> AdviseStreamSink::Blocks()
{
    std::lock_guard<std::mutex> guard(mutex);
    return blocks;
}

} // namespace datest
