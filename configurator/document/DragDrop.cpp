// The document's side of drag and drop and of pasting from another configurator: the private
// formats (named after the server class, so configurators of different servers never exchange
// rows), the check of a payload against a target level, and the drop itself.
#include "configurator/document/DragDrop.h"

#include "configurator/data/Clipboard.h"
#include "configurator/data/Messages.h"
#include "configurator/data/TablesDef.h"
#include "configurator/document/OPCDocument.h"

namespace {

// 50228 ends in a space because ReportMoveRefused puts the reason, 50234 or 50235, straight after
// it in the same text.
const CMessageEntry kDragDropMessages[] = {
    {50228, "Can't move source to destination. "},
    {50234, "The destination item is the same as the source item."},
    {50235, "The destination item is a subitem of source item."},
};
const CMessageTable kDragDropMessageTable(kDragDropMessages);

} // namespace

// The class ID in text form keeps the three formats of one server apart from those of another.
// Without a server class a fixed word takes its place, so two documents that both lack one still
// agree on the format names.
CString COPCDocument::GetClipboardFormatSuffix()
{
    CLSID clsid{};
    CString name;
    if (!GetDAServerClass(clsid, name))
        return "Tarnwick";
    // A GUID in braces takes 38 characters and the terminator one more, so 40 is enough.
    OLECHAR text[40]{};
    StringFromGUID2(clsid, text, 40);
    return ToUtf8(text);
}

CString COPCDocument::GetDescriptorFormatName()
{
    return CString(kClipboardDescMime) + ";server=" + GetClipboardFormatSuffix();
}

CString COPCDocument::GetDataFormatName()
{
    return CString(kClipboardDataMime) + ";server=" + GetClipboardFormatSuffix();
}

CString COPCDocument::GetCompletionFormatName()
{
    return CString(kClipboardDataMime) + "-done;server=" + GetClipboardFormatSuffix();
}

// Serializes the rows once, then loads the bytes back so that the descriptor is made from exactly
// what will travel. If those bytes can't be loaded the map comes back empty, and nothing is
// offered.
std::map<CString, std::vector<BYTE>> COPCDocument::RenderDataStorage(const std::vector<DWORD>& objectIds, BOOL cut)
{
    std::map<CString, std::vector<BYTE>> formats;
    std::vector<BYTE> data = CopyItems(objectIds, cut);
    std::unique_ptr<CDataStorage> payload;
    try {
        payload = CDataStorage::Load(data.data(), data.size());
    } catch (const std::exception&) {
        return formats;
    }
    CDescDataStorage descriptor;
    descriptor.Describe(*payload);
    formats[GetDescriptorFormatName()] = descriptor.Save();
    formats[GetDataFormatName()] = std::move(data);
    // This format carries no bytes. CheckPayload wants it present, and DoPasteItems asks for it as
    // a signal once the rows have arrived.
    formats[GetCompletionFormatName()] = {};
    return formats;
}

// Decides from the descriptor alone, so the rows themselves are not requested just to test a
// target. All three formats must be there, and a descriptor that can't be read counts as a
// refusal, not as an error to show.
BOOL COPCDocument::CheckPayload(ITransferData& data, CTagLevel* level)
{
    if (level == nullptr || !data.HasFormat(GetDescriptorFormatName()) || !data.HasFormat(GetDataFormatName()) ||
        !data.HasFormat(GetCompletionFormatName()))
        return FALSE;
    try {
        const std::vector<BYTE> bytes = data.GetData(GetDescriptorFormatName());
        const CDescDataStorage descriptor = CDescDataStorage::Load(bytes.data(), bytes.size());
        return !descriptor.Names().empty() && descriptor.CanPasteOn(level);
    } catch (const std::exception&) {
        return FALSE;
    }
}

BOOL COPCDocument::CanDrop(ITransferData& data, CTagLevel* level)
{
    if (!IsConnected() || IsReadOnly() || level == nullptr || level->IsBeingEdited())
        return FALSE;
    if (CanDropCustom(data, level))
        return TRUE;
    return CheckPayload(data, level);
}

// Looks up each top-level entry of the payload in the open tree by table and location. With
// \\Srv\A\T as a source, the target \\Srv\A gives 50234 because the row is there already; with
// \\Srv\A as a source, a target below it gives 50235. An entry that isn't found raises no
// objection, and the first reason ends the checking.
BOOL COPCDocument::CheckMoveTarget(const CDataLevel& payload, CTagLevel* target)
{
    CTablesDef& tables = Connection().GetTables();
    auto check = [&](const CDataItem& entry) -> UINT {
        CDataAccessBase* table = tables.FindTable(entry.GetTableName());
        CTagItem* source = table != nullptr ? FindItemByPath(table, entry.GetLocation()) : nullptr;
        if (source == nullptr)
            return 0;
        if (source == target || source->GetParent() == target)
            return 50234;
        if (target->IsWithin(source))
            return 50235;
        return 0;
    };
    UINT reason = 0;
    for (const auto& item : payload.Items())
        if (reason == 0)
            reason = check(*item);
    for (const auto& level : payload.Levels())
        if (reason == 0)
            reason = check(*level);
    if (reason == 0)
        return TRUE;
    ReportMoveRefused(reason);
    return FALSE;
}

void COPCDocument::ReportMoveRefused(UINT reason)
{
    ShowMessage(LoadMessage(50228) + LoadMessage(reason), MB_OK | MB_ICONSTOP);
}

BOOL COPCDocument::TransferFrom(ITransferData& data, DWORD levelId, BOOL move, IProgress* progress)
{
    // The level is looked up by its id, so a target that has gone since the caller chose it ends
    // here.
    CTagLevel* target = GetDBConnect()->FindLevel(levelId);
    if (target == nullptr || !CheckPayload(data, target))
        return FALSE;
    const std::vector<BYTE> bytes = data.GetData(GetDataFormatName());
    std::unique_ptr<CDataStorage> payload;
    try {
        payload = CDataStorage::Load(bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        ShowMessage(FormatMessageText(50396, {e.what()}), MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    // Rows moved within their own database cannot land on themselves or below themselves.
    if (move && payload->GetSourceDatabase() == GetPathName() && !CheckMoveTarget(*payload, target))
        return FALSE;
    // The bytes that were checked above are handed on, without asking the source for them a second
    // time.
    return PasteItems(bytes, levelId, progress);
}

// A paste learns from the payload's own mark whether the rows were cut. Unreadable bytes count as
// a copy here, and TransferFrom then loads them again and reports the failure.
BOOL COPCDocument::DoPasteItems(ITransferData& data, DWORD levelId, IProgress* progress)
{
    const std::vector<BYTE> bytes =
        data.HasFormat(GetDataFormatName()) ? data.GetData(GetDataFormatName()) : std::vector<BYTE>();
    BOOL move = FALSE;
    try {
        move = !bytes.empty() && CDataStorage::Load(bytes.data(), bytes.size())->IsMove();
    } catch (const std::exception&) {
        move = FALSE;
    }
    if (!TransferFrom(data, levelId, move, progress))
        return FALSE;
    // The source deletes its cut rows only now that every row arrived.
    if (move)
        data.GetData(GetCompletionFormatName());
    return TRUE;
}

// For a drop the effect decides about the move, not the mark in the payload, and the completion
// format is not requested.
BOOL COPCDocument::DoDrop(ITransferData& data, DWORD levelId, DropEffect effect, IProgress* progress)
{
    return TransferFrom(data, levelId, effect == DropEffect::Move, progress);
}
