/*
 * Builds a database failure as it travels upward: ThrowOLEDBException starts it, AddMessage queues
 * one text per level, and GetErrorText joins them for display.
 */
#include "configurator/data/OLEDBException.h"

#include "configurator/data/Messages.h"

const char* COLEDBException::what() const noexcept
{
    // Building the text may itself throw, which noexcept forbids; m_what keeps the returned
    // pointer valid until the next call.
    try {
        m_what = GetErrorText(TRUE);
        return m_what.c_str();
    } catch (...) {
        return "database failure";
    }
}

void COLEDBException::AddMessage(UINT id, std::initializer_list<std::string_view> inserts)
{
    m_ids.push_back(id);
    m_messages.push_back(FormatMessageText(id, inserts));
}

CString COLEDBException::GetErrorText(BOOL withProviderErrors) const
{
    CString text;
    // Queued "read", then "load", comes out as "load", then "read".
    for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it)
        text += *it + "\r\n";
    if (withProviderErrors)
        for (const CDBErrorRecord& record : m_errors.Records())
            text += record.description + "\n";
    if (text.empty())
        text = LoadMessage(50000);
    return text;
}

void ThrowOLEDBException(HRESULT hr, const CDBErrorInfo* errors, UINT messageId,
                         std::initializer_list<std::string_view> inserts)
{
    CDBErrorInfo info = errors && !errors->Empty() ? *errors : GetDBErrorInfo();
    COLEDBException e(hr, std::move(info));
    // Id 0 queues no message.
    if (messageId)
        e.AddMessage(messageId, inserts);
    throw e;
}
