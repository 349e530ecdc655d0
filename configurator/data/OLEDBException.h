// Database failures of the data layer: the provider's error records and the messages that each
// level of the call chain adds on the way up to the operation's boundary, which shows them.
#pragma once

#include "configurator/data/DataTypes.h"
#include "platform/db/errors.h"

#include <exception>
#include <initializer_list>
#include <string_view>
#include <vector>

class COLEDBException : public std::exception
{
public:
    COLEDBException() = default;
    COLEDBException(HRESULT hr, CDBErrorInfo errors) : m_hr(hr), m_errors(std::move(errors)) {}

    const char* what() const noexcept override;

    // Appends a catalogue message with up to three inserts.
    void AddMessage(UINT id, std::initializer_list<std::string_view> inserts = {});
    // The queued messages, most recently added first, each followed by "\r\n"; with provider
    // errors also the providers' descriptions, each followed by a line break.
    CString GetErrorText(BOOL withProviderErrors = TRUE) const;
    // The provider's error records (the caller owns the copy).
    std::vector<CDBErrorRecord> GetErrorRecords() const { return m_errors.Records(); }
    HRESULT GetResult() const noexcept { return m_hr; }
    const std::vector<UINT>& GetMessageIds() const noexcept { return m_ids; }

private:
    HRESULT m_hr = E_FAIL;
    CDBErrorInfo m_errors;
    std::vector<UINT> m_ids;
    std::vector<CString> m_messages;
    mutable CString m_what;
};

// Throws a COLEDBException with the failing call's result, the failing object's error records
// (or the thread's error information when it has none) and its first message.
[[noreturn]] void ThrowOLEDBException(HRESULT hr, const CDBErrorInfo* errors, UINT messageId,
                                      std::initializer_list<std::string_view> inserts = {});
