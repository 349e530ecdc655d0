// Rows moved or copied by drag and drop or through the clipboard, between views of one
// configurator or between two configurators: the formats the rows travel in, and what a drop or a
// paste reads them from. The user-interface layer maps this onto the system's MIME data.
#pragma once

#include "configurator/data/DataTypes.h"

#include <map>
#include <vector>

// The data object of a drop or a paste, seen through the formats it offers. Asking for a format's
// data reaches the source, which is how a paste of cut rows completes the move there.
class ITransferData
{
public:
    virtual ~ITransferData() = default;
    virtual bool HasFormat(const CString& format) const = 0;
    virtual std::vector<BYTE> GetData(const CString& format) = 0;
};

enum class DropEffect
{
    None = 0,
    Copy = 1,
    Move = 2,
};

// A data object held in memory (tests, and the formats a document renders).
class CTransferFormats : public ITransferData
{
public:
    bool HasFormat(const CString& format) const override { return formats.count(format) != 0; }
    std::vector<BYTE> GetData(const CString& format) override
    {
        requested.push_back(format);
        auto found = formats.find(format);
        return found == formats.end() ? std::vector<BYTE>() : found->second;
    }

    std::map<CString, std::vector<BYTE>> formats;
    std::vector<CString> requested;
};

// Marker formats of the views: a drag started with the right button, and the drag image.
inline constexpr const char* kRightClickDragFormat = "application/x-tarnwick-right-drag";
inline constexpr const char* kBitmapDragFormat = "application/x-tarnwick-drag-image";
