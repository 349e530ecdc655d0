/*
 * Keeps the process-wide pointers to the document and the prompts, and supplies the behaviour used
 * when neither is specialised. Message boxes go through DataMessageBox to whichever prompts object
 * is current. Both pointers are plain globals without locking or ownership, so a registered object
 * must be unregistered before it dies.
 */
#include "configurator/data/DataHooks.h"

#include "configurator/data/Messages.h"
#include "configurator/data/TagItem.h"
#include "configurator/data/Utilities.h"

#include <cstdio>

namespace {

IDataDocument* g_document = nullptr;
IDataPrompts* g_prompts = nullptr;

// Without a user interface every question is declined and every message goes to stderr.
class CDeclinePrompts final : public IDataPrompts
{
public:
    int MessageBox(std::string_view text, UINT style) override
    {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        // The low four bits hold the button set; without the mask, MB_YESNO with an icon flag
        // (0x24) would not equal MB_YESNO (4).
        return (style & 0xF) == MB_YESNO ? IDNO : IDOK;
    }
    int ChooseFile(const CFileDialogRequest&, CString&) override { return IDCANCEL; }
    int CompactRepair(CCompactRepairRequest&) override { return IDCANCEL; }
    void ShowProperties(std::string_view, std::string_view, const std::vector<std::pair<CString, CString>>&) override {}
    int ConfirmUpgrade(std::string_view, std::string_view) override { return 0; }
    void ShowErrors(std::string_view text, const std::vector<CString>&) override { MessageBox(text, MB_OK); }
};

} // namespace

CTagLevel* IDataDocument::CreateLevel(CTagLevel*, CDataAccessBase*)
{
    return new CTagLevel;
}
CTagItem* IDataDocument::CreateItem(CTagLevel*, CDataAccessBase*)
{
    return new CTagItem;
}
// Pairs with the plain new in CreateLevel; a document that allocates levels differently must
// override both.
void IDataDocument::DestroyLevel(CTagLevel* level)
{
    delete level;
}
void IDataDocument::DestroyItem(CTagItem* item)
{
    delete item;
}

// Only exceptions derived from std::exception become FALSE; others pass through. The level must
// not be null.
BOOL IDataDocument::SafeLoadChildren(CTagLevel* level)
{
    try {
        level->LoadChildren();
        return TRUE;
    } catch (const std::exception&) {
        return FALSE;
    }
}

// The leading :: selects the free function; without it the call would find this member and recurse
// endlessly.
void IDataDocument::EvaluateDefaultValue(VARIANT& out, std::string_view defaultText)
{
    ::EvaluateDefaultValue(out, defaultText);
}

void IDataDocument::DiscardItemChanges(CTagItem* item, void*)
{
    if (item)
        item->CancelEdit();
}

IDataDocument* GetDataDocument() noexcept
{
    return g_document;
}
void SetDataDocument(IDataDocument* document) noexcept
{
    g_document = document;
}

IDataPrompts& GetDataPrompts() noexcept
{
    static CDeclinePrompts decline;
    return g_prompts ? *g_prompts : decline;
}

// Null brings back the declining prompts.
void SetDataPrompts(IDataPrompts* prompts) noexcept
{
    g_prompts = prompts;
}

int DataMessageBox(UINT id, UINT style, std::initializer_list<std::string_view> inserts)
{
    return GetDataPrompts().MessageBox(FormatMessageText(id, inserts), style);
}
